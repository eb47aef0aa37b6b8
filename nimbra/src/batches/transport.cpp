// Every source of transport/ but curl_backend.cpp, response_checks.cpp and
// transfer_engine.cpp as one translation unit, for the R package (Makevars) and the
// core's unity build (cmake/batches.cmake):
// they share most of their headers, so one compile replaces five. Those three
// compile alone: each defines a type holding a file-local one, which GCC warns
// about outside the file it was compiled from. File-local names must be
// unique across these.

#include "transport/byte_ranges.cpp"
#include "transport/http_request.cpp"
#include "transport/object_request.cpp"
#include "transport/outcome.cpp"
#include "transport/redirects.cpp"
#include "transport/transfer_policy.cpp"
