/* The library's own side of the provider interface: what its four providers
 * (HTTP, S3, GCS, Azure) do beyond the five slots of a cloud_provider, in
 * owned C++ types that never cut a URL or a header value.
 *
 * The transport and the R layer reach a provider only through the functions
 * at the end (provider_sign, provider_sign_call, provider_hint,
 * provider_retarget, provider_endpoint). They find the extra operations of a built-in
 * descriptor in its entry of the provider table (provider_table.h), by the
 * descriptor's address (provider_ops_of); a descriptor a caller wrote has
 * none, and is used through its documented slots alone: its sign fills a
 * curl_request of the documented size, its hint reads a response_headers of
 * the documented size, and nothing past its `free` is ever read.
 *
 * The built-in descriptors' documented slots are thin adapters over the same
 * operations (provider_sign_record, provider_hint_record): a C caller gets
 * the documented fields only, and a URL too long for curl_request.url is
 * refused with a message, never cut.
 *
 * Ownership: a provider_request owns its texts and wipes them when it goes
 * (a URL may carry a SAS token, a line a bearer token or a signature).
 * Errors: operations return 0 or -1 with a message in a std::string; out of
 * memory inside them becomes "failed to sign the request". Threads: none;
 * configurations are read-only but for retarget, which the transport calls
 * between requests. */
#ifndef NIMBRA_PROVIDERS_PROVIDER_INTERFACE_H
#define NIMBRA_PROVIDERS_PROVIDER_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "providers/cloud_provider.h"

/* One signed request: where it goes and its header lines, whole. */
struct provider_request {
    std::string url;                  /* complete URL, query (a SAS token) included */
    std::vector<std::string> headers; /* complete lines "Name: value", no line end, in order */
    /* Set by a sign that failed because its credential source had no
     * credentials to give (a token service refused, a helper failed), so
     * that the failure is reported as one of credentials. */
    bool credentials_failed = false;

    provider_request() = default;
    ~provider_request();
    provider_request(const provider_request &) = delete;
    provider_request &operator=(const provider_request &) = delete;

    /* The value of the first line called `name` (any case), "" when none:
     * a scheme that signs the transport's conditions (If-Match) reads them. */
    std::string header(const char *name) const;
};

/* A request other than a range read: an object's metadata or one page of a
 * listing. Texts are never null ("" for none). */
struct provider_call {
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
};

/* A failed answer as hint and retarget read it: the documented record (texts
 * cut to their fields, what a caller's hint gets) and its texts whole. */
struct provider_answer {
    response_headers headers {};
    std::string content_type;
    std::string bucket_region;
    std::string request_id;
};

/* The operations a built-in provider has beyond the documented slots. */
struct provider_ops {
    /* sizeof(provider_ops) as the table was compiled: an operation added
     * later is read only from a table whose size covers it. */
    size_t size;
    /* A range read: the request's URL and lines as the documented sign sets
     * them, whole. `request` may already hold the transport's own lines
     * (Accept-Encoding, a condition), which stay first; the provider appends
     * after them and may sign them. 0, or -1 with `error` ("" lets the caller
     * word it). */
    int (*sign)(const void *config, const char *range, int64_t now, provider_request &request,
                std::string &error);
    /* May be null: the provider then serves range reads only (plain HTTP).
     * `call` without a Range line: its method signed as given, a listing's
     * URL with the service's list query. As sign otherwise. */
    int (*sign_call)(const void *config, const provider_call &call, int64_t now, provider_request &request,
                     std::string &error);
    /* May be null. The provider's advice about a failed answer, alone: the
     * words the documented hint puts between " [Hint: " and "]"; "" for
     * none. */
    std::string (*hint)(const void *config, const provider_answer &answer);
    /* May be null. Called with a failed answer (a status other than 200 and
     * 206) before its message is made: 1 when it changed `config` so that the
     * same request, signed anew, may succeed (an S3 bucket in another region),
     * and the caller then sends it once more; 0 when nothing changed. At most
     * once per request. */
    int (*retarget)(void *config, const provider_answer &answer);
    /* May be null: the endpoint is then the scheme and authority of the
     * provider's URL. "scheme://host[:port]" of the service the requests go
     * to, without what names one bucket in it (an S3 bucket written into the
     * host, virtual-hosted): the key under which every bucket behind one
     * endpoint is one link to learn. */
    std::string (*endpoint)(const void *config);
    /* May be null: the provider has no credentials that change. Brings the
     * credentials its signing takes up to date for a request made at `now`
     * (seconds since 1970, UTC), fetching new ones when they are due. Called
     * by whoever starts requests, before they enter the transfer engine:
     * signing itself never fetches, so that a token request never runs
     * inside another request's transfer. A failure is kept by the source and
     * reported by the signing that follows. Throws std::bad_alloc. */
    void (*refresh)(const void *config, int64_t now);
    /* Whether the service answers one request for several ranges with a
     * multipart/byteranges 206 (a plain web server may; the object stores
     * serve one range per request). Read only from a table whose size covers it. */
    bool several_ranges;
};

/* Whether `provider` is one of the library's own whose service may answer
 * several ranges in one request (provider_ops::several_ranges). */
bool provider_takes_several_ranges(const cloud_provider *provider);

/* The extra operations of one of the library's own descriptors; null for any
 * other (a caller's), whatever it holds. */
const provider_ops *provider_ops_of(const cloud_provider *provider);

/* Signs a range read through `provider`: its own operation when it is built
 * in, else its documented sign into a documented curl_request, whose lines
 * then follow those already in `request`. 0, or -1 with the message in
 * `error` ("" when the provider gave none). */
int provider_sign(const cloud_provider *provider, const void *config, const char *range, int64_t now,
                  provider_request &request, std::string &error);

/* The provider's refresh (above) for requests made at `now`; nothing for a provider
 * without one (a caller's, whose documented sign fetches what it needs).
 * Call it on entry to every operation that sends requests signed through
 * `provider`, outside the transfer engine. Never throws: out of memory leaves
 * the credentials as they were, and signing reports what is missing. */
void provider_refresh(const cloud_provider *provider, const void *config, int64_t now);

/* Whether `provider` signs requests other than range reads (listing, HEAD). */
bool provider_signs_calls(const cloud_provider *provider);

/* Signs `call`; -1 with a message when provider_signs_calls is false. */
int provider_sign_call(const cloud_provider *provider, const void *config, const provider_call &call,
                       int64_t now, provider_request &request, std::string &error);

/* The advice of one of the library's own providers (its hint operation,
 * which reads the answer's texts whole); "" for none and for a caller's
 * descriptor, whose documented hint only appends to a message
 * (provider_hint). */
std::string provider_advice(const cloud_provider *provider, const void *config, const provider_answer &answer);

/* Appends the provider's hint to `message` as the documented hint does,
 * kept below `capacity` bytes: " [Hint: <advice>]" for a built-in provider,
 * what a caller's hint appends (it gets the documented record and a buffer
 * of `capacity` bytes) for any other. */
void provider_hint(const cloud_provider *provider, const void *config, const provider_answer &answer,
                   std::string &message, size_t capacity);

/* The URL of the service `provider`'s requests go to: its endpoint operation
 * when it has one, else its whole URL (whose scheme and authority are it). */
std::string provider_endpoint(const cloud_provider *provider, const void *config);

/* The provider's retarget (above); 0 for a provider without one. */
int provider_retarget(const cloud_provider *provider, void *config, const provider_answer &answer);

/* The documented sign slot of a built-in descriptor over its own `sign`:
 * the lines already in `record` are given to it first; the URL goes into
 * record->url when it fits (else -1 with a message saying so, no line
 * added), its new lines are appended to record->headers. */
int provider_sign_record(int (*sign)(const void *, const char *, int64_t, provider_request &, std::string &),
                         const void *config, const char *range, int64_t now, curl_request *record, char *error,
                         size_t error_capacity);

/* The documented hint slot of a built-in descriptor over its own `hint`:
 * reads only the documented fields of `headers`, and appends
 * " [Hint: <advice>]" as provider_append_hint does. */
int provider_hint_record(std::string (*hint)(const void *, const provider_answer &), const void *config,
                         const response_headers *headers, char *message, size_t capacity);

/* Appends " [Hint: <advice>]" (nothing for "") to `message`, cut so that the
 * message stays below `capacity` bytes; a message with no room left is not
 * touched. */
void provider_append_hint(std::string &message, size_t capacity, const std::string &advice);

/* Overwrites a secret's bytes (OPENSSL_cleanse) before its storage is freed. */
void provider_wipe(std::string &secret);

class credential_source;

/* Asks `source` for the credentials of a request made at `now` (seconds
 * since 1970, UTC), fetching them when due: the body of a provider's
 * refresh. Its failure stays with the source (credential_source::cached).
 * Throws std::bad_alloc. */
void provider_refresh_source(credential_source &source, int64_t now);

/* Appends "Authorization: Bearer <token>" with the token that `source` holds
 * at `now` (seconds since 1970, UTC), as its last refresh left it
 * (credential_source::cached: never a fetch); the provider's refresh before
 * each operation renews it shortly before it expires, also between the
 * requests of a long read. Returns 1 when a token was there, 0 when the
 * source has none (the request goes unsigned), -1 with the source's failure
 * in `error` and request.credentials_failed set. Throws std::bad_alloc. */
int provider_add_bearer(credential_source &source, int64_t now, provider_request &request, std::string &error);

#endif
