// Every source of providers/ as one translation unit, for the R package (Makevars) and the
// core's unity build (cmake/batches.cmake):
// they share most of their headers, so one compile replaces nine. File-local
// names must be unique across them (scripts/check-layering checks it).

#include "providers/answers.cpp"
#include "providers/azure_provider.cpp"
#include "providers/cloud_provider.cpp"
#include "providers/gcs_provider.cpp"
#include "providers/http_provider.cpp"
#include "providers/listing.cpp"
#include "providers/location.cpp"
#include "providers/provider_interface.cpp"
#include "providers/provider_table.cpp"
#include "providers/s3_provider.cpp"
