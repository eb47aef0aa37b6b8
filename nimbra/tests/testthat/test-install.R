# What an install from the source tree (make install, make demo) leaves: the
# vignette the help pages point to, tarnlib's everyday functions under
# library(nimbra), and objects rebuilt exactly when a header they use changed.

test_that("the vignette the help pages point to is installed", {
  expect_silent(v <- utils::vignette("remote-files", package = "nimbra"))
  expect_s3_class(v, "vignette")
  expect_true(file.exists(file.path(v$Dir, "doc", v$PDF)))
})

test_that("library(nimbra) makes tarnlib's everyday functions available", {
  everyday <- c("tarn_ls", "tarn_node", "tarn_read", "tarn_info", "tarn_close")
  expect_true(all(everyday %in% getNamespaceExports("nimbra")))
  for (name in everyday) {
    expect_identical(getExportedValue("nimbra", name), getExportedValue("tarnlib", name))
  }
})

test_that("a repeated install compiles only the objects whose headers changed", {
  repo <- repo_dir()
  script <- if (is.na(repo)) "" else file.path(repo, "scripts", "install-package")
  if (!file.exists(script)) skip("the project's scripts are not reachable")
  pkg <- file.path(tempfile("deps-"), "depstest")
  dir.create(file.path(pkg, "src"), recursive = TRUE)
  writeLines(c("Package: depstest", "Version: 0.1", "Title: Test", "Description: Test.",
               "License: MIT", "Authors@R: person('a', 'b', role = c('aut', 'cre'), email = 'a@b.c')"),
             file.path(pkg, "DESCRIPTION"))
  writeLines("useDynLib(depstest)", file.path(pkg, "NAMESPACE"))
  writeLines("OBJECTS = a.o b.o", file.path(pkg, "src", "Makevars"))
  writeLines("#define WIDTH 1", file.path(pkg, "src", "a.h"))
  writeLines(c("#include \"a.h\"", "int a_width() { return WIDTH; }"), file.path(pkg, "src", "a.cpp"))
  writeLines("int b_value() { return 2; }", file.path(pkg, "src", "b.cpp"))
  lib <- tempfile("lib-")
  dir.create(lib)
  install <- function() {
    out <- processx::run("bash", c(script, pkg, lib), error_on_status = FALSE)
    expect_identical(out$status, 0L, info = out$stderr)
  }
  # Times one second apart, whatever the file system's resolution.
  stamp <- function(path) file.mtime(path)
  objects <- file.path(pkg, "src", c("a.o", "b.o"))
  install()
  first <- stamp(objects)
  Sys.sleep(1.1)
  install()
  expect_identical(stamp(objects), first)
  writeLines("#define WIDTH 2", file.path(pkg, "src", "a.h"))
  install()
  second <- stamp(objects)
  expect_true(second[1] > first[1])
  expect_identical(second[2], first[2])
  # An object with no record of its headers is compiled anew.
  Sys.sleep(1.1)
  unlink(file.path(pkg, "src", "b.d"))
  install()
  expect_true(stamp(objects)[2] > first[2])
})
