// Every source of r_api/ as one translation unit, for Makevars: one compile
// replaces six. File-local names must be unique across them (scripts/check-layering checks it).

#include "r_api/boundary.cpp"
#include "r_api/objects.cpp"
#include "r_api/r_safely.cpp"
#include "r_api/result_room.cpp"
#include "r_api/r_values.cpp"
#include "r_api/routines.cpp"
