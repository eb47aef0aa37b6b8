/* Request text utilities: the small text conversions that the storage
 * providers need to build and sign a request (an object path in a URL, a
 * base64 key or signature, the signing time in UTC, a user-given endpoint).
 *
 * Every function is stateless and reentrant: it uses only its arguments and
 * constant tables, allocates nothing and writes no message. Results go into
 * buffers supplied by the caller together with their capacity in bytes; for a
 * text output the capacity includes the terminating NUL. Inputs are
 * NUL-terminated byte strings. The providers word their own errors. */
#ifndef NIMBRA_UTIL_TEXT_UTILS_H
#define NIMBRA_UTIL_TEXT_UTILS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the percent-encoded form of `text` into `out`, for use as the path of
 * a URL. Letters, digits, "/", "-", ".", "_" and "~" are copied; every other
 * byte (including each byte of a UTF-8 sequence) becomes "%" and two
 * upper-case hexadecimal digits, so "/" still separates path segments.
 *
 * Always terminates `out` when out_capacity >= 1; with 0 nothing is written.
 * A result that does not fit is cut silently, never inside an escape: the
 * text stops before the first byte that would start at index out_capacity - 3
 * or later (so a capacity of 3 or less gives the empty text). */
NIMBRA_EXPORT void cloud_url_encode_path(const char *text, char *out, size_t out_capacity);

/* Writes the base64 text (RFC 4648 standard alphabet, "=" padding) of the
 * `length` bytes at `data` into `out`, terminated; 0 bytes give "".
 * Returns 0, or -1 with nothing written when out_capacity is less than
 * 4 * ceil(length / 3) + 1. */
NIMBRA_EXPORT int cloud_base64_encode(const unsigned char *data, size_t length, char *out,
                                      size_t out_capacity);

/* Decodes the base64 `text` into `out` (which is not terminated).
 * Line feed, carriage return, space and "=" are skipped wherever they stand
 * ("=" is not checked as padding); trailing bits that do not make a whole
 * byte are dropped. Returns the number of bytes written (0 or more), or -1
 * when a character is outside the standard alphabet (tab, "-", "_", bytes of
 * 0x80 or more, ...) or the bytes do not fit in out_capacity; on -1, `out`
 * may already hold some bytes. A result larger than INT_MAX does not fit. */
NIMBRA_EXPORT int cloud_base64_decode(const char *text, unsigned char *out, size_t out_capacity);

/* Converts `seconds` since 1970-01-01 00:00:00 UTC into a broken-down UTC
 * calendar record (year since 1900, month 0-11, weekday 0 = Sunday, day of
 * year 0-365, tm_isdst 0), with the reentrant C library conversion; it does
 * not depend on the process's time zone or locale. Times before 1970 convert
 * where the C library supports them. Returns 0, or the conversion's non-zero
 * error code (typically EOVERFLOW when the year does not fit); `calendar`
 * must not be used then. */
NIMBRA_EXPORT int cloud_utc_time(int64_t seconds, struct tm *calendar);

/* Splits a user-given endpoint such as "HTTP://store:9000/base/?x=1" into
 *   scheme: "http" or "https" (always lower case; "https" when the endpoint
 *           names no scheme; only these two are recognised, in any case),
 *   host:   the text up to the first "/" or "?", port included ("store:9000"),
 *   prefix: the path up to the first "?", without trailing slashes ("/base");
 *           empty, or beginning with "/" and never ending with one.
 * A query part is ignored. Each output is terminated.
 *
 * Returns 0, or -1 when the host part is empty (as in "https://" or
 * "https:///x") or a part, with its terminator, does not fit its capacity.
 * On -1 nothing has been written, except when only the prefix is too long:
 * scheme and host are written then and prefix is the empty text. */
NIMBRA_EXPORT int cloud_split_endpoint(const char *endpoint,
                                       char *scheme, size_t scheme_capacity,
                                       char *host, size_t host_capacity,
                                       char *prefix, size_t prefix_capacity);

#ifdef __cplusplus
}
#endif

#endif
