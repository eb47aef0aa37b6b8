/* The one reading of an HTTP Content-Range value, for every part of the
 * library that meets one: the range backend's answers and their checks, and
 * the size a store's metadata answer tells (providers/provider_table.h).
 * Pure; C++ only. */
#ifndef NIMBRA_UTIL_CONTENT_RANGE_H
#define NIMBRA_UTIL_CONTENT_RANGE_H

#include <stdint.h>

#include <string>

/* The one parser of a Content-Range value: "bytes FIRST-LAST/TOTAL",
 * "bytes FIRST-LAST/" with an asterisk for the total (total -1), or "bytes "
 * with an asterisk, a slash and TOTAL, for an unsatisfiable range (first and
 * last -1); numbers of at most 18 digits, FIRST <= LAST < TOTAL. False,
 * with all three -1, for anything else: a value that cannot be read whole is
 * never read in part. */
bool content_range_parse(const std::string &text, int64_t *first, int64_t *last, int64_t *total);

#endif
