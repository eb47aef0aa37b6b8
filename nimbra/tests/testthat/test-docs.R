# What the installed documentation tells a new user: the first release's news
# speaks of no earlier behaviour, the help shows the calls as they are meant
# to be made, and the vignette covers what a first week needs.

test_that("the news of the first release speaks of no earlier behaviour", {
  news <- system.file("NEWS.md", package = "nimbra")
  expect_true(nzchar(news))
  text <- paste(readLines(news, warn = FALSE), collapse = " ")
  text <- gsub("[[:space:]]+", " ", text)
  for (phrase in c("as before", "no more", "no longer", "earlier", "old behaviour", "previously",
                   "before, ", "now leaves", "still meaning", "new setting", "new argument")) {
    expect_false(grepl(phrase, text, ignore.case = TRUE), info = phrase)
  }
})

test_that("?nimbraStat shows several objects in one call", {
  rd <- tools::Rd_db("nimbra")[["nimbraStat.Rd"]]
  examples <- paste(capture.output(tools::Rd2ex(rd)), collapse = "\n")
  expect_match(examples, "nimbraStat(c(", fixed = TRUE)
  expect_false(grepl("lapply", examples, fixed = TRUE))
})

test_that("the vignette covers listing, describing, many points or series, progress and interrupts", {
  rmd <- system.file("doc", "remote-files.Rmd", package = "nimbra")
  expect_true(nzchar(rmd))
  text <- paste(readLines(rmd, warn = FALSE), collapse = "\n")
  for (word in c("nimbraList(", "nimbraStat(", "tarn_read_points(", "tarn_read_slices(",
                 "progress = FALSE", "Ctrl-C", "tarn_error")) {
    expect_true(grepl(word, text, fixed = TRUE), info = word)
  }
})
