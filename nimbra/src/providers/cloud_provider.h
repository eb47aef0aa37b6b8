/* The provider interface: what the transport needs to know about one kind of
 * remote location (plain HTTP, S3, GCS, Azure) without knowing which it is.
 *
 * A provider is a create function, which turns a location and credentials
 * into a configuration record, and a constant descriptor, through which the
 * curl backend and the request preview use that record. The caller picks the
 * create function and the matching descriptor together. A configuration is
 * opaque outside its provider, changes after creation only through the
 * descriptor's `retarget`, and is released only through its `free`.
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
 * record afresh (except requested_offset), so after redirects and interim answers only the final
 * response's values remain. The fixed text fields are NUL-terminated and cut
 * to fit; the *_whole pointers at the end carry the same values uncut. */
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
    /* The three texts above whole (a longer value is only cut in its field). Set
     * by the backend before it calls a hint, pointing at text it owns that lives
     * until the hint returns; null where the caller set none (a zeroed record)
     * or the header was absent. Readers take these when not null. */
    const char *content_type_whole;
    const char *bucket_region_whole;
    const char *request_id_whole;
} response_headers;

/* The request a provider's sign builds. Whoever sets one up (the backend, the
 * preview) starts it zeroed (an empty url, null pointers), except that the
 * backend's list may already hold the transport's own lines (Accept-Encoding,
 * and a condition If-Match or If-Unmodified-Since, which a scheme that signs
 * those headers reads from the list); it frees the list
 * with curl_slist_free_all once the request was sent or shown, also when sign
 * failed. The URL to send is whole_url when it is set, else url. */
typedef struct curl_request {
    char url[CURL_REQUEST_URL_CAPACITY]; /* complete URL, query included; cut to 6159 characters */
    struct curl_slist *headers;          /* header lines ("Name: value", no line end), in append order */
    const char *whole_url;               /* the same URL uncut, text of the provider's configuration
                                          * (lives as long as it); set by every provider here */
    char *owned_url;                     /* null, or a URL built for this one request (a listing
                                          * page's query differs from page to page), to which
                                          * whole_url then points; malloc'd, freed by
                                          * curl_request_release */
} curl_request;

/* A request other than a range read, for sign_request: what the object's
 * metadata or a listing needs. Texts are never null ("" for none). */
typedef struct provider_call {
    const char *method;     /* "GET" or "HEAD"; signed as given, since a signature covers the method */
    int32_t listing;        /* 0: the configuration's object; 1: one page of the listing of its
                             * container (bucket), below */
    const char *prefix;     /* listing: only names that begin with this ("" for every name) */
    const char *delimiter;  /* listing: "" lists every name below the prefix; "/" stops each name
                             * at the first "/" after the prefix and lists the part up to it
                             * once, as a common prefix (a "directory") */
    const char *page_token; /* listing: "" for the first page, else the token the previous page
                             * ended with, as the service wrote it */
    int32_t page_size;      /* listing: the most entries one page may hold (1 to 1000); 0 leaves
                             * it to the service */
} provider_call;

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
    /* May be null: the provider then signs range reads only (plain HTTP). Fills `request` (zeroed
     * by the caller) for `call`, a request without a Range line: its method is signed as given,
     * and a listing's URL (the container's, with the service's list query built from the call's
     * prefix, delimiter, token and page size) goes into request->owned_url. Returns 0, or non-zero
     * with an optional message in `error` as sign does; the caller releases the request with
     * curl_request_release either way. Only reads `config`. */
    int (*sign_request)(const void *config, const provider_call *call, int64_t now,
                        curl_request *request, char *error, size_t error_capacity);
    /* May be null (descriptors written before it have it zeroed). Called with a failed answer
     * (HTTP status other than 200 and 206) before its message is made: returns 1 when it has
     * changed `config` so that the same request, signed anew, may succeed (an S3 bucket that
     * answers it lives in another region), and the caller then sends the request once more;
     * 0 when nothing changed. Called at most once per request. */
    int (*retarget)(void *config, const response_headers *headers);
} cloud_provider;

/* Appends a copy of `line` to the request's header list. Returns 0, or -1
 * when libcurl cannot allocate (the list is then unchanged). */
NIMBRA_EXPORT int curl_request_add_header(curl_request *request, const char *line);

/* The URL a request goes to: whole_url when set, else url. */
NIMBRA_EXPORT const char *curl_request_url(const curl_request *request);

/* Frees the request's header lines and owned URL, wiping the URL first (a SAS
 * token may be part of it), and leaves the record zeroed. */
NIMBRA_EXPORT void curl_request_release(curl_request *request);

#ifdef __cplusplus
}

#include <string>

/* Sets the request's URL: whole_url to `url` (which must outlive the request's
 * use), url to its first CURL_REQUEST_URL_CAPACITY - 1 characters for callers
 * that read only the fixed field. */
void provider_set_url(curl_request *request, const std::string &url);

/* Overwrites a secret's bytes (OPENSSL_cleanse) before its storage is freed. */
void provider_wipe(std::string &secret);

class credential_source;

/* Appends "Authorization: Bearer <token>" with the token that `source` holds
 * at `now` (seconds since 1970, UTC): asked at each request, the source renews
 * it shortly before it expires, also in the middle of a long read. The line's
 * copy is wiped; a line libcurl cannot append is left out. Returns 1 when a
 * token was there, 0 when the source has none (the request goes unsigned), -1
 * with the source's failure, or a note that memory ran out, in `error`. */
int provider_add_bearer(credential_source &source, int64_t now, curl_request *request, char *error,
                        size_t error_capacity);

/* Sets the request's URL to a copy of `url` that the request owns (owned_url,
 * to which whole_url then points; url cut to its field). Throws
 * std::bad_alloc when the copy cannot be made. */
void provider_set_owned_url(curl_request *request, const std::string &url);
#endif

#endif
