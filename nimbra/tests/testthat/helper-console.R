# An interactive R session on a pseudo-terminal, as a user at a console has
# one: R started with --interactive on the terminal side of a pty made by
# python3's pty module, the lines of `input` typed ahead, and everything the
# session writes to its terminal (stdout and stderr alike, in the order
# written) returned as one string. The session must end itself (q()). With
# `ctrl_c_after_s`, Ctrl-C is typed that many seconds after the session wrote
# the line "BEFORE-READ", as a user at the keyboard would; the terminal then
# drops what was typed ahead, and the lines of `after_ctrl_c` are typed a
# second later instead.
terminal_runner <- c(
  "import os, pty, select, sys, time",
  "input_path, output_path, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])",
  "ctrl_c_after, after_path = float(sys.argv[4]), sys.argv[5]",
  "command = sys.argv[6:]",
  "pid, fd = pty.fork()",
  "if pid == 0:",
  "    os.execv(command[0], command)",
  "with open(input_path, 'rb') as f:",
  "    os.write(fd, f.read())",
  "out = bytearray()",
  "deadline = time.monotonic() + limit",
  "ctrl_c_at = type_after_at = None",
  "while time.monotonic() < deadline:",
  "    if ctrl_c_after > 0 and ctrl_c_at is None and b'BEFORE-READ\\r\\n' in out:",
  "        ctrl_c_at = time.monotonic() + ctrl_c_after",
  "    if ctrl_c_at is not None and time.monotonic() >= ctrl_c_at:",
  "        os.write(fd, b'\\x03')",
  "        ctrl_c_at, ctrl_c_after, type_after_at = None, 0, time.monotonic() + 1",
  "    if type_after_at is not None and time.monotonic() >= type_after_at:",
  "        with open(after_path, 'rb') as f:",
  "            os.write(fd, f.read())",
  "        type_after_at = None",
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

run_on_terminal <- function(input, limit_s = 90, ctrl_c_after_s = 0, after_ctrl_c = character()) {
  runner <- tempfile(fileext = ".py")
  writeLines(terminal_runner, runner)
  typed <- tempfile()
  writeLines(input, typed)
  after <- tempfile()
  writeLines(after_ctrl_c, after)
  output <- tempfile()
  withr::with_envvar(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)), {
    system2(server_python(),
            c(shQuote(runner), shQuote(typed), shQuote(output), limit_s, ctrl_c_after_s, shQuote(after),
              shQuote(file.path(R.home("bin"), "R")), "--interactive", "--no-readline",
              "--no-save", "--no-restore", "-q"),
            stdout = FALSE, stderr = FALSE)
  })
  if (!file.exists(output)) stop("the terminal session left no output")
  rawToChar(readBin(output, "raw", file.size(output)))
}
