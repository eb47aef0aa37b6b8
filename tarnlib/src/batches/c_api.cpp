// Every source of c_api/ as one translation unit, for Makevars: one compile
// replaces ten. File-local names must be unique across them (scripts/check-layering checks it).

#include "c_api/array_reader.cpp"
#include "c_api/arrays.cpp"
#include "c_api/element_io.cpp"
#include "c_api/error_slot.cpp"
#include "c_api/files.cpp"
#include "c_api/iterators.cpp"
#include "c_api/machine.cpp"
#include "c_api/nodes.cpp"
#include "c_api/parallel.cpp"
#include "c_api/r_objects.cpp"
