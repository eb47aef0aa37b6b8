# The package that opened a file (named by the "pkgname" attribute of its
# filename) may register a hook that turns the errors raised on that file
# into conditions of its own. Files without a hook, interrupts, and a hook
# that declines or fails leave the error as tarnlib raised it.

hook_content <- list(m = matrix(1:6, 2), s = c("a", "b"))
hook_file <- write_tarn(hook_content)
# tarnlib's own error of a kind (see ?tarn_error).
tarn_error_class <- function(kind) c(paste0("tarn_", kind, "_error"), "tarn_error", "error", "condition")

# A file opened through the probe's callbacks, marked as its opener would.
open_marked <- function(pkgname = "probe") {
  obj <- probe("probe_open", hook_file)
  attr(obj$filename, "pkgname") <- pkgname
  obj
}

# Registers `hook` for the probe, counting its calls; the caller removes it
# with drop_probe_hook().
hook_calls <- new.env()
set_probe_hook <- function(hook) {
  hook_calls$n <- 0
  tarn_register_condition_hook("probe", function(error, file) {
    hook_calls$n <- hook_calls$n + 1
    hook(error, file)
  })
}
drop_probe_hook <- function() tarn_register_condition_hook("probe", NULL)

probe_condition <- function(error, file) {
  structure(class = c("probe_error", "error", "condition"),
            list(message = paste("probe says:", conditionMessage(error)), call = NULL,
                 original = error, file = file))
}

test_that("every function's error on a hooked file becomes the hook's condition", {
  set_probe_hook(probe_condition)
  on.exit(drop_probe_hook())
  on.exit(probe("probe_fail_reads", FALSE), add = TRUE)
  obj <- open_marked()
  node <- tarn_node(obj, "m")
  closed <- open_marked()
  tarn_close(closed)
  cases <- list(
    read_callback = function() {
      probe("probe_fail_reads", TRUE)
      on.exit(probe("probe_fail_reads", FALSE))
      tarn_read(node)
    },
    read_slice = function() tarn_read(node, c(5, 1)),
    node = function() tarn_node(obj, "no/such"),
    ls = function() tarn_ls(closed),
    info = function() tarn_info(closed),
    attrs = function() tarn_attrs(closed),
    root = function() tarn_root(closed),
    add = function() tarn_add(obj, "new", 1),
    set_attr = function() tarn_set_attr(node, "a", 1),
    close = function() tarn_close("not a file"))
  # The class of tarnlib's own error in each case, which the hook is given.
  kinds <- c(read_callback = "io", read_slice = "selection", node = "path", ls = "closed",
             info = "closed", attrs = "closed", root = "closed", add = "argument",
             set_attr = "argument", close = "argument")
  for (label in names(cases)) {
    e <- tryCatch(cases[[label]](), error = identity)
    if (label == "close") {
      # Not a file object: no opener to ask.
      expect_identical(class(e), tarn_error_class(kinds[[label]]), info = label)
      next
    }
    expect_identical(class(e), c("probe_error", "error", "condition"), info = label)
    expect_identical(class(e$original), tarn_error_class(kinds[[label]]), info = label)
    expect_null(e$original$failure_id)
    expect_identical(conditionMessage(e), paste("probe says:", conditionMessage(e$original)),
                     info = label)
    # The hook is given the file object, also for a node.
    expect_s3_class(e$file, "tarn_file")
    expect_identical(attr(e$file$filename, "pkgname"), "probe", info = label)
  }
  expect_match(conditionMessage(tryCatch(cases$read_callback(), probe_error = identity)),
               "probe says: probe: the read failed on purpose (50% done)", fixed = TRUE)
  # A failure the callback numbered comes with its number, to the hook and
  # without one; the error is otherwise the plain one.
  probe("probe_fail_reads", "numbered")
  e <- tryCatch(tarn_read(node), error = identity)
  expect_identical(e$original$failure_id, 42)
  expect_identical(conditionMessage(e$original), "probe: failure number 42")
  expect_identical(class(e$original), tarn_error_class("io"))
  expect_identical(conditionCall(e$original), quote(tarn_read(node)))
  raw <- tryCatch(.Call(tarnlib:::C_tarn_r_read, node, NULL, NULL), error = identity)
  expect_identical(class(raw), tarn_error_class("io"))
  expect_identical(raw$failure_id, 42)
  probe("probe_fail_reads", FALSE)
  # Calls that succeed give their values as before.
  expect_identical(tarn_read(node), hook_content$m)
  expect_identical(tarn_ls(obj), names(hook_content))
  tarn_close(obj)
})

test_that("a hook that declines, fails or returns no error leaves tarnlib's error", {
  obj <- open_marked()
  on.exit(tarn_close(obj))
  on.exit(drop_probe_hook(), add = TRUE)
  expected <- tryCatch(.Call(tarnlib:::C_tarn_r_node, obj, "no/such"), error = conditionMessage)
  hooks <- list(declines = function(error, file) NULL,
                fails = function(error, file) stop("the hook itself broke"),
                warning = function(error, file) simpleWarning("only a warning"),
                text = function(error, file) "not a condition")
  for (label in names(hooks)) {
    set_probe_hook(hooks[[label]])
    e <- tryCatch(tarn_node(obj, "no/such"), error = identity)
    expect_identical(class(e), tarn_error_class("path"), info = label)
    expect_identical(conditionMessage(e), expected, info = label)
    # It names the user's call, as it does without a hook.
    expect_identical(conditionCall(e), quote(tarn_node(obj, "no/such")), info = label)
    expect_identical(hook_calls$n, 1, info = label)
  }
})

test_that("files of other openers, or of none, never reach the hook", {
  set_probe_hook(probe_condition)
  on.exit(drop_probe_hook())
  local_file <- tarn_open(hook_file)
  on.exit(tarn_close(local_file), add = TRUE)
  other <- open_marked("someone_else")
  on.exit(tarn_close(other), add = TRUE)
  unmarked <- probe("probe_open", hook_file)
  on.exit(tarn_close(unmarked), add = TRUE)
  for (obj in list(local_file, other, unmarked)) {
    node <- tarn_node(obj, "m")
    e <- tryCatch(tarn_read(node, c(9, 9)), error = identity)
    expect_identical(class(e), tarn_error_class("selection"))
    expect_identical(conditionCall(e), quote(tarn_read(node, c(9, 9))))
  }
  expect_identical(hook_calls$n, 0)
  # Once removed, the probe's own files are left alone too.
  drop_probe_hook()
  mine <- open_marked()
  on.exit(tarn_close(mine), add = TRUE)
  expect_identical(class(tryCatch(tarn_node(mine, "no/such"), error = identity)),
                   tarn_error_class("path"))
})

test_that("an interrupt reported by a stream goes on as R's interrupt, past the hook", {
  set_probe_hook(probe_condition)
  on.exit(drop_probe_hook())
  on.exit(probe("probe_fail_reads", FALSE), add = TRUE)
  obj <- open_marked()
  on.exit(tarn_close(obj), add = TRUE)
  node <- tarn_node(obj, "s")
  probe("probe_fail_reads", "interrupt")
  got <- tryCatch(tarn_read(node), interrupt = function(i) class(i),
                  error = function(e) paste("an error:", conditionMessage(e)))
  expect_identical(got, c("interrupt", "condition"))
  expect_identical(hook_calls$n, 0)
  probe("probe_fail_reads", FALSE)
  expect_identical(tarn_read(node), hook_content$s)
})

test_that("registering checks its arguments and returns the previous hook", {
  first <- function(error, file) NULL
  second <- function(error, file) NULL
  expect_null(tarn_register_condition_hook("registration_test", first))
  expect_invisible(tarn_register_condition_hook("registration_test", second))
  expect_identical(tarn_register_condition_hook("registration_test", NULL), second)
  expect_null(tarn_register_condition_hook("registration_test", NULL))
  for (bad in list(NA_character_, "", c("a", "b"), 1)) {
    expect_error(tarn_register_condition_hook(bad, first), "'pkgname' must be one non-empty string")
  }
  expect_error(tarn_register_condition_hook("registration_test", "f"), "'hook' must be a function")
})
