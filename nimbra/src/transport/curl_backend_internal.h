/* The backend's parsing of response headers, reachable from outside
 * curl_backend.cpp for the fuzzer (fuzz/) only; the backend itself calls it
 * through libcurl's header callback. Not part of the package's interface.
 *
 * curl_backend_reset_headers starts a record for a request at byte
 * `requested_offset`, as the backend does before each attempt.
 * curl_backend_header_line takes one header line of `length` bytes (with its
 * line end, not terminated, as libcurl hands it over) into `headers` and
 * returns the bytes taken: `length`, or 0 when the response must be stopped
 * there (its abort_reason says why). Neither allocates nor fails otherwise. */
#ifndef NIMBRA_TRANSPORT_CURL_BACKEND_INTERNAL_H
#define NIMBRA_TRANSPORT_CURL_BACKEND_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "providers/cloud_provider.h"

void curl_backend_reset_headers(response_headers *headers, int64_t requested_offset);
size_t curl_backend_header_line(response_headers *headers, char *line, size_t length);

#endif
