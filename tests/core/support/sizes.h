/* Byte sizes the suites share. */
#ifndef NIMBRA_TESTS_SIZES_H
#define NIMBRA_TESTS_SIZES_H

#include <stdint.h>

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1048576;

#endif
