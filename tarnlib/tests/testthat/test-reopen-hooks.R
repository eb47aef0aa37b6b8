# A file object that its opener gave a recipe ("tarn_reopen") is reopened by
# the opener's reopen hook when a copy of it (as a worker of another process
# gets it) is first used; nodes of the copy work through the reopened file.

reopen_content <- list(x = 1:5, s = c("a", "b"))
reopen_path <- write_tarn(reopen_content)

# A file opened as a package "travel" would: marked, with a recipe.
open_travelling <- function(path = reopen_path) {
  f <- tarn_open(path)
  attr(f$filename, "pkgname") <- "travel"
  attr(f, "tarn_reopen") <- list(path = path)
  f
}

reopen_calls <- new.env()
set_reopen_hook <- function(hook = function(recipe) open_travelling(recipe$path)) {
  reopen_calls$n <- 0
  tarn_register_reopen_hook("travel", function(recipe) {
    reopen_calls$n <- reopen_calls$n + 1
    hook(recipe)
  })
}

copy_of <- function(x) unserialize(serialize(x, NULL))

test_that("a copy reopens once through its opener's hook; its file and nodes share the reopened file", {
  set_reopen_hook()
  on.exit(tarn_register_reopen_hook("travel", NULL))
  f <- open_travelling()
  on.exit(tarn_close(f), add = TRUE)
  copy <- copy_of(list(file = f, x = tarn_node(f, "x"), s = tarn_node(f, "s")))
  expect_identical(tarn_read(copy$x, 2, 3), 2:4)
  expect_identical(tarn_read(copy$s), c("a", "b"))
  expect_identical(tarn_ls(copy$file), tarn_ls(f))
  expect_identical(reopen_calls$n, 1)
  expect_identical(tarn_file_of(copy$x)$filename, f$filename)
  # A copy of the reopened copy, in a third process, reopens in its turn.
  again <- copy_of(copy$x)
  expect_identical(tarn_read(again), 1:5)
  expect_identical(reopen_calls$n, 2)
  # Closing the copy closes the file reopened for it, not the original.
  expect_true(tarn_close(copy$file))
  expect_error(tarn_read(copy$x), "is closed", fixed = TRUE)
  expect_identical(tarn_read(tarn_node(f, "x"), 1, 1), 1L)
  expect_identical(reopen_calls$n, 2)
})

test_that("a copy is not reopened to be closed, nor without a recipe or a hook", {
  f <- open_travelling()
  on.exit(tarn_close(f))
  set_reopen_hook()
  on.exit(tarn_register_reopen_hook("travel", NULL), add = TRUE)
  expect_false(tarn_close(copy_of(f)))
  expect_identical(reopen_calls$n, 0)
  bare <- f
  attr(bare, "tarn_reopen") <- NULL
  expect_error(tarn_read(copy_of(tarn_node(bare, "x"))), "was opened in another R process", fixed = TRUE)
  tarn_register_reopen_hook("travel", NULL)
  expect_error(tarn_read(copy_of(tarn_node(f, "x"))), "was opened in another R process", fixed = TRUE)
  expect_identical(reopen_calls$n, 0)
})

test_that("the hook's own error goes on as it is; a hook that returns no file is refused", {
  f <- open_travelling()
  on.exit(tarn_close(f))
  on.exit(tarn_register_reopen_hook("travel", NULL), add = TRUE)
  set_reopen_hook(function(recipe) {
    stop(structure(class = c("travel_changed", "error", "condition"),
                   list(message = "it changed", call = NULL)))
  })
  expect_error(tarn_read(copy_of(tarn_node(f, "x"))), class = "travel_changed")
  set_reopen_hook(function(recipe) list())
  expect_error(tarn_read(copy_of(tarn_node(f, "x"))), "returned no file object", fixed = TRUE)
  # The hook is replaced and removed as a condition hook is.
  expect_true(is.function(tarn_register_reopen_hook("travel", NULL)))
  expect_error(tarn_register_reopen_hook("", NULL), "'pkgname' must be one non-empty string")
  expect_error(tarn_register_reopen_hook("travel", 1), "'hook' must be a function")
})
