# What an install from the source tree (make install, make demo) leaves: the
# packages in the user's library, the vignette the help pages point to,
# tarnlib's user-facing functions under library(nimbra), and objects rebuilt
# exactly when a header they use changed.

test_that("the vignette the help pages point to is installed", {
  expect_silent(v <- utils::vignette("remote-files", package = "nimbra"))
  expect_s3_class(v, "vignette")
  expect_true(file.exists(file.path(v$Dir, "doc", v$PDF)))
})

test_that("library(nimbra) makes every user-facing function of tarnlib available", {
  # Only the hook registries (and the live file behind a travelled copy) are
  # for packages that open files, not for users.
  for_packages <- c("tarn_register_condition_hook", "tarn_register_reopen_hook", "tarn_file_of")
  user_facing <- setdiff(getNamespaceExports("tarnlib"), for_packages)
  expect_setequal(intersect(getNamespaceExports("nimbra"), getNamespaceExports("tarnlib")),
                  user_facing)
  for (name in user_facing) {
    expect_identical(getExportedValue("nimbra", name), getExportedValue("tarnlib", name),
                     info = name)
  }
  # Each has its entry in ?reexports, which R CMD check alone would not
  # require of a function it finds documented in tarnlib.
  rd <- readRDS(system.file("help", "aliases.rds", package = "nimbra"))
  expect_true(all(user_facing %in% names(rd)))
})

test_that("make install puts the packages in the user library, where a plain session finds them", {
  repo <- repo_dir()
  if (is.na(repo)) skip("the project's source tree is not reachable")
  # The README's command wires the copy into the user library.
  dry <- processx::run("make", c("-n", "-C", repo, "install"), error_on_status = FALSE)
  expect_match(dry$stdout, "scripts/install-user-library .*tarnlib nimbra")
  # A user library that does not exist yet, as on a fresh machine.
  home <- tempfile("home-")
  user_lib <- file.path(home, "R", "library")
  env <- c("current", HOME = home, R_LIBS_USER = user_lib, R_LIBS = "", R_LIBS_SITE = "")
  from <- dirname(find.package("nimbra"))
  out <- processx::run("bash", c(file.path(repo, "scripts", "install-user-library"), from,
                                 "tarnlib", "nimbra"),
                       env = env, error_on_status = FALSE)
  expect_identical(out$status, 0L, info = out$stderr)
  expect_match(out$stdout, user_lib, fixed = TRUE)
  expect_true(all(file.exists(file.path(user_lib, c("tarnlib", "nimbra"), "DESCRIPTION"))))
  check <- processx::run("Rscript", c("-e", "library(nimbra); cat(find.package('nimbra'))"),
                         env = env, error_on_status = FALSE)
  expect_identical(check$status, 0L, info = check$stderr)
  expect_identical(normalizePath(check$stdout), normalizePath(file.path(user_lib, "nimbra")))
  # Again over the first copy; no staging folder is left behind.
  out <- processx::run("bash", c(file.path(repo, "scripts", "install-user-library"), from,
                                 "tarnlib", "nimbra"), env = env, error_on_status = FALSE)
  expect_identical(out$status, 0L, info = out$stderr)
  expect_setequal(list.files(user_lib, all.files = TRUE, no.. = TRUE), c("tarnlib", "nimbra"))
  # A user library that cannot be written is refused; nothing goes elsewhere.
  blocked <- file.path(home, "file-not-folder")
  writeLines("", blocked)
  env[["R_LIBS_USER"]] <- file.path(blocked, "lib")
  out <- processx::run("bash", c(file.path(repo, "scripts", "install-user-library"), from, "nimbra"),
                       env = env, error_on_status = FALSE)
  expect_false(out$status == 0L)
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
