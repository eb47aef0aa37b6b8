/* The provider interface as callers of the library see it: the records a
 * caller allocates or fills, in exactly their documented layout (a C program
 * compiled from that layout alone must work with them, so nothing is ever
 * appended to them), and the one operation on a request.
 *
 * A provider is a create function, which turns a location and credentials
 * into a configuration record, and a constant descriptor, through which the
 * curl backend and the request preview use that record. The caller picks the
 * create function and the matching descriptor together. A configuration is
 * opaque outside its provider and is released only through its `free`.
 *
 * The library's own four descriptors have more to them than these five
 * slots (whole URLs, requests other than range reads, answers read whole, a
 * bucket's region followed): providers/provider_interface.h, which the
 * library finds in its provider table (providers/provider_table.h) by the
 * descriptor's address, so a caller's own descriptor is only ever used
 * through its five slots.
 *
 * Threads: none of their own; descriptors are constant, and sign, hint and
 * url only read the configuration. */
#ifndef NIMBRA_PROVIDERS_CLOUD_PROVIDER_H
#define NIMBRA_PROVIDERS_CLOUD_PROVIDER_H

#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>

#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of a request URL, terminator included. */
#define CURL_REQUEST_URL_CAPACITY 6160

/* The values the transport parsed from the headers of one response; a
 * provider's hint receives it. Every status line ("HTTP/...") starts the
 * record afresh (except requested_offset), so after redirects and interim
 * answers only the final response's values remain. The text fields are
 * NUL-terminated and cut to fit (the transport keeps them whole for the
 * library's own providers). */
typedef struct response_headers {
    int32_t status;           /* code of the most recent status line; 0 until one was seen */
    int64_t range_start;      /* first position in Content-Range; -1 when absent or not a number ('*') */
    int64_t range_total;      /* complete length in Content-Range (after '/'); -1 when absent or '*' */
    int64_t content_length;   /* Content-Length; -1 when absent */
    int64_t blob_length;      /* x-ms-blob-content-length; -1 when absent */
    char content_type[128];   /* Content-Type; "" when absent */
    char bucket_region[64];   /* x-amz-bucket-region; "" when absent */
    char request_id[128];     /* x-amz-request-id or x-ms-request-id, whichever came last; "" when absent */
    int64_t requested_offset; /* first byte asked for; set before each attempt, kept across status lines */
    int32_t abort_reason;     /* 0 none; 1 a 200 (whole object) answered a request at offset > 0;
                               * 2 a 206 whose Content-Range starts elsewhere than requested_offset;
                               * 3 a redirect to another host that a signed request must not follow.
                               * Set by the header callback, which stops the transfer there. */
} response_headers;

/* The request a provider's sign builds. Whoever sets one up starts it
 * empty (an empty url, no header lines) and frees the list with
 * curl_slist_free_all once the request was sent or shown, also when sign
 * failed. A URL longer than the field is never cut: the library's own
 * providers refuse to sign it into this record. */
typedef struct curl_request {
    char url[CURL_REQUEST_URL_CAPACITY]; /* complete URL, query included */
    struct curl_slist *headers;          /* header lines ("Name: value", no line end), in append order */
} curl_request;

typedef struct cloud_provider {
    /* Display name, the prefix of every message about its requests: "HTTP", "S3", "GCS", "Azure". */
    const char *name;
    /* Fills `request` for one range request: writes its URL and appends its header lines, never the
     * Range line (the caller appends "Range: " + `range` afterwards; a scheme that signs headers
     * signs exactly that text). `now`: seconds since 1970-01-01 UTC. Returns 0, or non-zero with an
     * optional message in `error` (at most error_capacity bytes; empty lets the caller word it);
     * lines already appended stay for the caller to free. Only reads `config`. */
    int (*sign)(const void *config, const char *range, int64_t now, curl_request *request,
                char *error, size_t error_capacity);
    /* May be null. Appends a provider-specific hint to `message` (a failed request's text, which
     * fits `capacity`), never writing past `capacity`; leaves a full message unchanged. Called only
     * for HTTP statuses other than 200 and 206. The result is not used. */
    int (*hint)(const void *config, const response_headers *headers, char *message, size_t capacity);
    /* The object's URL as messages quote it, without any credential; lives as long as `config`. */
    const char *(*url)(const void *config);
    /* Releases `config` and all it holds; null is ignored. */
    void (*free)(void *config);
} cloud_provider;

/* Appends a copy of `line` to the request's header list. Returns 0, or -1
 * when libcurl cannot allocate (the list is then unchanged). */
NIMBRA_EXPORT int curl_request_add_header(curl_request *request, const char *line);

#ifdef __cplusplus
}
#endif

#endif
