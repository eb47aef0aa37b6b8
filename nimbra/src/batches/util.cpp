// Every source of util/ as one translation unit, for the R package (Makevars) and the
// core's unity build (cmake/batches.cmake):
// they share most of their headers, so one compile replaces five. File-local
// names must be unique across them (scripts/check-layering checks it).

#include "util/content_range.cpp"
#include "util/digest.cpp"
#include "util/redact.cpp"
#include "util/sigv4.cpp"
#include "util/settings_registry.cpp"
#include "util/text_utils.cpp"
