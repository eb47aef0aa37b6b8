// Every source of disk_cache/ as one translation unit, for the R package (Makevars) and the
// core's unity build (cmake/batches.cmake). File-local names must be unique across them
// (scripts/check-layering checks it).

#include "disk_cache/disk_cache.cpp"
