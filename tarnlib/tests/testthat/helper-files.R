# Small helpers shared by the tests: temporary files and raw byte surgery on
# them, to build damaged files from good ones.

tmp_tarn <- function() {
  tempfile("tarnlib-test-", fileext = ".tarn")
}

# Writes a file holding `values` (a named list) at the root and closes it.
write_tarn <- function(values, path = tmp_tarn()) {
  f <- tarn_create(path)
  for (name in names(values)) tarn_add(f, name, values[[name]])
  tarn_close(f)
  path
}

read_bytes <- function(path) {
  readBin(path, "raw", file.size(path))
}

# Little-endian unsigned integer of `width` bytes as a double.
le_uint <- function(bytes, at, width) {
  sum(as.numeric(bytes[at + seq_len(width) - 1]) * 256^(seq_len(width) - 1))
}

le_bytes <- function(value, width) {
  out <- raw(width)
  for (i in seq_len(width)) {
    out[i] <- as.raw(value %% 256)
    value <- value %/% 256
  }
  out
}

# A copy of `path` with `bytes` written at 0-based offset `at`.
patch_copy <- function(path, at, bytes) {
  b <- read_bytes(path)
  b[at + seq_along(bytes)] <- bytes
  out <- tempfile("tarnlib-damaged-", fileext = ".tarn")
  writeBin(b, out)
  out
}
