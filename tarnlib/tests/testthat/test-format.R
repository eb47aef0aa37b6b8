# The bytes on disk are those ?tarn_format describes, so that other readers
# can be written from that page alone.

test_that("the header holds the signature, the version and both lengths", {
  path <- write_tarn(list(x = 1:3))
  b <- read_bytes(path)
  expect_identical(b[1:8], as.raw(c(0x54, 0x41, 0x52, 0x4E, 0x0D, 0x0A, 0x1A, 0x0A)))
  expect_identical(le_uint(b, 9, 2), 1) # major version
  expect_identical(le_uint(b, 11, 2), 0) # minor version
  expect_identical(le_uint(b, 13, 4), 0) # flags
  expect_equal(32 + le_uint(b, 17, 8) + le_uint(b, 25, 8), length(b))
})

test_that("records, attributes and element data are laid out as documented", {
  path <- tmp_tarn()
  f <- tarn_create(path)
  tarn_set_attr(f, "a", c("x", NA))
  tarn_add(f, "s", c("ab", NA, "c"))
  tarn_add(f, "l", c(TRUE, NA, FALSE))
  tarn_close(f)
  b <- read_bytes(path)
  u32 <- function(v) le_bytes(v, 4)
  u64 <- function(v) le_bytes(v, 8)
  txt <- function(s) c(u32(nchar(s, "bytes")), charToRaw(s))

  root <- c(as.raw(1), txt(""), u32(1), txt("a"), as.raw(4), u64(2), txt("x"), u32(2^32 - 1), u32(2))
  s_rec <- c(as.raw(2), txt("s"), u32(0), as.raw(4), as.raw(1), u64(3))
  l_rec <- c(as.raw(2), txt("l"), u32(0), as.raw(1), as.raw(1), u64(3))
  meta_len <- length(root) + length(s_rec) + 16 + length(l_rec) + 16
  data_at <- 32 + meta_len
  # Offsets table, then the bytes. NA sets the top bit of the entry that
  # ends the element.
  na_end <- function(v) {
    x <- u64(v)
    x[8] <- as.raw(0x80)
    x
  }
  s_data <- c(u64(0), u64(2), na_end(2), u64(3), charToRaw("abc"))
  l_data <- as.raw(c(1, 0xFF, 0))

  expected <- c(
    as.raw(c(0x54, 0x41, 0x52, 0x4E, 0x0D, 0x0A, 0x1A, 0x0A)), le_bytes(1, 2), le_bytes(0, 2),
    u32(0), u64(meta_len), u64(length(s_data) + length(l_data)),
    root,
    s_rec, u64(data_at), u64(length(s_data)),
    l_rec, u64(data_at + length(s_data)), u64(length(l_data)),
    s_data, l_data
  )
  expect_identical(b, expected)
})
