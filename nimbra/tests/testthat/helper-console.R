# An interactive R session on a pseudo-terminal, as a user at a console has
# one: R started with --interactive on the terminal side of a pty made by
# python3's pty module, the lines of `input` typed ahead, and everything the
# session writes to its terminal (stdout and stderr alike, in the order
# written) returned as one string. The session must end itself (q()).
terminal_runner <- c(
  "import os, pty, select, sys, time",
  "input_path, output_path, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])",
  "command = sys.argv[4:]",
  "pid, fd = pty.fork()",
  "if pid == 0:",
  "    os.execv(command[0], command)",
  "with open(input_path, 'rb') as f:",
  "    os.write(fd, f.read())",
  "out = bytearray()",
  "deadline = time.monotonic() + limit",
  "while time.monotonic() < deadline:",
  "    ready, _, _ = select.select([fd], [], [], 0.2)",
  "    if not ready:",
  "        continue",
  "    try:",
  "        chunk = os.read(fd, 65536)",
  "    except OSError:",  # EIO: the session ended and closed the terminal
  "        break",
  "    if not chunk:",
  "        break",
  "    out += chunk",
  "else:",
  "    os.kill(pid, 9)",
  "os.waitpid(pid, 0)",
  "with open(output_path, 'wb') as f:",
  "    f.write(out)")

run_on_terminal <- function(input, limit_s = 90) {
  runner <- tempfile(fileext = ".py")
  writeLines(terminal_runner, runner)
  typed <- tempfile()
  writeLines(input, typed)
  output <- tempfile()
  withr::with_envvar(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)), {
    system2(server_python(),
            c(shQuote(runner), shQuote(typed), shQuote(output), limit_s,
              shQuote(file.path(R.home("bin"), "R")), "--interactive", "--no-readline",
              "--no-save", "--no-restore", "-q"),
            stdout = FALSE, stderr = FALSE)
  })
  if (!file.exists(output)) stop("the terminal session left no output")
  rawToChar(readBin(output, "raw", file.size(output)))
}
