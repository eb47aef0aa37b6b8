/* The backend's parsing of response headers (its own fields and the response
 * checks' record, transport/response_checks.h), reachable from outside
 * curl_backend.cpp for the fuzzer (fuzz/) and the tests only; the backend itself calls it
 * through libcurl's header callback. Not part of the package's interface.
 *
 * curl_backend_header_parse_new starts the parse of one response to a request
 * at byte `requested_offset`, as the backend does before each attempt (null
 * when memory runs out); free it with curl_backend_header_parse_free.
 * curl_backend_header_line takes one header line of `length` bytes (with its
 * line end, not terminated, as libcurl hands it over) and returns the bytes
 * taken: `length`, or 0 when the response must be stopped there (the result's
 * abort_reason says why). curl_backend_header_parse_result is the record the
 * lines filled so far, valid until the parse is freed. */
#ifndef NIMBRA_TRANSPORT_CURL_BACKEND_INTERNAL_H
#define NIMBRA_TRANSPORT_CURL_BACKEND_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "providers/cloud_provider.h"

struct header_parse;

header_parse *curl_backend_header_parse_new(int64_t requested_offset);
size_t curl_backend_header_line(header_parse *parse, char *line, size_t length);
const response_headers *curl_backend_header_parse_result(const header_parse *parse);
void curl_backend_header_parse_free(header_parse *parse);

/* Forgets which endpoints answered a request for several ranges with the whole
 * object (they are asked one range per request for the rest of the process):
 * for tests, which reuse one server for many cases. */
void curl_backend_forget_single_range_endpoints(void);

#endif
