// The sources of core/, io/, format/ and file/ (errors, byte sources, the
// TARN layout, an open file) as one translation unit, for Makevars: they
// share their headers, so one compile replaces ten. File-local names must be
// unique across them (scripts/check-layering checks it).

#include "core/error.cpp"
#include "io/byte_source.cpp"
#include "io/local_file.cpp"
#include "io/callback_source.cpp"
#include "format/values.cpp"
#include "format/tree.cpp"
#include "format/decode.cpp"
#include "format/encode.cpp"
#include "format/selection.cpp"
#include "format/slab_rows.cpp"
#include "file/tarn_file.cpp"
