# Damaged and foreign files for the bad-input tests, kept in tables so that
# the fuzzers (fuzz/) take the same files as their first inputs. testthat sources
# helpers by name: this one comes after helper-files.R, whose functions it uses.

# A file with one double array "x" at the root. Its metadata (after the
# 32-byte header) is the root record (kind, name length, attribute count,
# child count: 13 bytes) and the record of "x": kind at 45, name length at
# 46, name at 50, attribute count at 51, type at 55, dimension count at 56,
# extent at 57, data offset at 65, data length at 73; data from 81.
good <- write_tarn(list(x = c(1.5, 2.5, 3.5)))
text_file <- write_tarn(list(s = c("ab", "cd")))
plain <- tempfile("tarnlib-plain-")
writeLines("just some text, not a TARN file", plain)
empty <- tempfile("tarnlib-empty-")
file.create(empty)
truncated_copy <- function(path, keep) {
  out <- tempfile("tarnlib-truncated-", fileext = ".tarn")
  writeBin(read_bytes(path)[seq_len(keep)], out)
  out
}

# Files that cannot be opened, with what the error must say.
open_cases <- list(
  list("missing file", file.path(tempdir(), "no-such-file.tarn"), "cannot open .*No such file"),
  list("a directory", tempdir(), "not a regular file"),
  list("not a TARN file", plain, "is not a TARN file"),
  list("empty file", empty, "is not a TARN file"),
  list("header cut short", truncated_copy(good, 20), "truncated"),
  list("metadata cut short", truncated_copy(good, 60), "truncated"),
  list("data cut short", truncated_copy(good, 100), "truncated"),
  list("newer major version", patch_copy(good, 8, le_bytes(2, 2)), "format version 2\\.0"),
  list("absurd metadata length", patch_copy(good, 16, le_bytes(2^40, 8)), "claims .* metadata"),
  list("metadata longer than file", patch_copy(good, 16, le_bytes(5000, 8)), "truncated"),
  list("absurd child count", patch_copy(good, 41, le_bytes(2^32 - 1, 4)), "claims 4294967295 children"),
  list("absurd attribute count", patch_copy(good, 51, le_bytes(2^31, 4)), "claims 2147483648 attributes"),
  list("unknown node kind", patch_copy(good, 45, as.raw(7)), "unknown kind 7"),
  list("name longer than metadata", patch_copy(good, 46, le_bytes(1e6, 4)), "metadata ends inside"),
  list("unknown element type", patch_copy(good, 55, as.raw(9)), "unknown element type 9"),
  list("too many dimensions", patch_copy(good, 56, as.raw(40)), "40 dimensions"),
  list("absurd extent", patch_copy(good, 57, le_bytes(2^62, 8)), "absurd extent|more elements"),
  list("extent disagrees with data", patch_copy(good, 57, le_bytes(4, 8)), "data length is 24"),
  list("data offset past the end", patch_copy(good, 65, le_bytes(2^40, 8)), "outside the data region"),
  list("data offset inside metadata", patch_copy(good, 65, le_bytes(40, 8)), "outside the data region"),
  list("data length past the end", patch_copy(good, 73, le_bytes(2^60, 8)), "data length is"),
  list("trailing metadata bytes", patch_copy(good, 16, le_bytes(48, 8)), "damaged|metadata ends")
)

# "s" holds 2 elements: its offset table (0, 2, 4) starts at byte 81.
text_offset_cases <- list(
  list("offset past the text", patch_copy(text_file, 81 + 16, le_bytes(1000, 8))),
  list("offsets out of order", patch_copy(text_file, 81 + 8, le_bytes(5, 8))),
  list("first offset not zero", patch_copy(text_file, 81, le_bytes(1, 8))),
  list("NA with a length", patch_copy(text_file, 81 + 15, as.raw(0x80)))
)
