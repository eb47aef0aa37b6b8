/* The curl range backend: the one piece of code that talks to a server.
 *
 * A curl_backend joins a storage provider (a cloud_provider descriptor and its
 * configuration) with one libcurl easy handle, and serves the operations of
 * cloud_backend_ops for one remote object through curl_backend_vtable (the
 * object's size, a byte range into the caller's buffer, the last error, free)
 * and curl_backend_batch (read_blocks, many blocks at once). The backend
 * registers that extension for its table as the library loads
 * (stream/backend_extensions.h), so a stream made the documented way,
 * cloud_stream_create over curl_backend_vtable, gets it as one made with
 * cloud_stream_create_ex and both does.
 *
 * Every request runs through the process-wide transfer engine
 * (transport/transfer_engine.h): one connection pool for all backends, the
 * single-range operations on the backend's own easy handle, read_blocks on
 * the engine's handles, concurrently. The backend's part is the same for
 * every request, whichever operation it serves: the provider's credentials
 * brought up to date on entry to each operation (provider_refresh, before
 * any request enters the engine, so that a token fetch is a request of its
 * own and never runs inside another), signing, with the response
 * checks' request lines (Accept-Encoding: identity, the object's conditions)
 * ahead of it, the options of each attempt, and the checks of the answer
 * (transport/response_checks.h: validators, Content-Range of the whole range
 * asked for, encoding, redirects of signed requests, redacted error bodies)
 * with the messages of every failure.
 *
 * Every request is a GET carrying "Range: bytes=FIRST-LAST", sent to the whole
 * URL the provider signed (providers/provider_interface.h), its path as it is: dot
 * segments are not removed (CURLOPT_PATH_AS_IS), so what is signed is what is
 * sent. The provider signs it once per operation; libcurl performs it under the process-wide
 * transfer policy (time-outs, CA bundle, interrupt polling, retries with
 * back-off: transport/transfer_policy.h), following redirects. When the
 * answer fails and a built-in provider's retarget mends its configuration (an S3
 * bucket in another region), the request is signed and sent once more. The
 * size is learned with a one-byte request ("bytes=0-0").
 *
 * Ownership: from curl_backend_create on, the backend owns the provider
 * configuration (also when the call fails) and its easy handle; the vtable's
 * free releases the handle, the configuration (through the provider's free)
 * and the record. Once a cloud_stream was created over it, the stream owns the
 * backend and frees it at close.
 *
 * Errors: every failing operation returns -1 and leaves exactly one message in
 * `error`, formatted from the failure's record (curl_backend_last_outcome),
 * beginning with the provider's name ("HTTP: ...", "S3: ...") and quoting the
 * object's URL as the provider shows it (never with credentials
 * the provider adds). A success never clears the message, so last_error keeps
 * the most recent failure. A failure leaves the backend usable.
 *
 * Threads: none. One operation at a time, on the thread that owns the stream;
 * the engine drives every transfer on that thread and libcurl never raises
 * signals (CURLOPT_NOSIGNAL). Sizes and offsets are bytes.
 *
 * range_response and response_body describe the single-request record of
 * earlier versions; the engine's range_transfer has taken their place. */
#ifndef NIMBRA_TRANSPORT_CURL_BACKEND_H
#define NIMBRA_TRANSPORT_CURL_BACKEND_H

#include <stdint.h>

#include <curl/curl.h>

#include "providers/cloud_provider.h"
#include "stream/cloud_stream.h"
#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the backend's error text, terminator included. */
#define CURL_BACKEND_ERROR_CAPACITY 4096

/* Where the body of one response goes. */
typedef struct response_body {
    unsigned char *data;  /* destination, owned by the operation's caller */
    int64_t used;         /* bytes stored so far; 0 at the start of each attempt */
    int64_t capacity;     /* size of `data` */
    int32_t overflow;     /* 1 once part of the body did not fit and the transfer was stopped */
} response_body;

/* One request, living in the storage of one get_size or read_range call: the
 * backend allocates nothing for a response. */
typedef struct range_response {
    int32_t curl_code;          /* CURLcode of the last attempt; forced to 0 when the transfer
                                 * was stopped only because `body` was full */
    response_headers headers;   /* the header callback's data */
    response_body body;         /* the write callback's data */
    int32_t interrupted;        /* 1 once the user interrupted (transfer or back-off) */
    long redirect_count;        /* redirects libcurl followed in the last attempt */
    char effective_url[4096];   /* the last URL libcurl used, cut to 4095 characters (messages
                                 * quote it whole); "" when it gives none */
} range_response;

typedef struct curl_backend {
    const cloud_provider *provider;          /* whose sign, hint, url, name and free are used */
    void *config;                            /* the provider's configuration; owned */
    CURL *easy;                              /* owned, reused for every request (so its connection is
                                              * kept); replaced after a transfer a callback stopped;
                                              * null when that replacement failed (recreated by the
                                              * next operation) */
    char error[CURL_BACKEND_ERROR_CAPACITY]; /* most recent failure; "" after creation */
    struct response_checks *checks;          /* owned: what the object was when first answered, and
                                              * the checks of every answer (transport/response_checks.h) */
    struct transfer_outcome *outcome;        /* owned: the record of the most recent failure
                                              * (transport/outcome.h); kind none until one, and after
                                              * curl_backend_forget_outcome */
    struct curl_backend_fetches *fetches;    /* owned: the fetches started and not yet finished
                                              * (start_blocks); null until the first */
} curl_backend;

/* Creates a backend for `provider` and `config` with a fresh easy handle.
 * Takes ownership of `config` in every case: when the record or the handle
 * cannot be created, the configuration is freed through provider->free (when
 * there is one) and the result is null, with no message. No request is made. */
NIMBRA_EXPORT curl_backend *curl_backend_create(const cloud_provider *provider, void *config);

/* The operations, for cloud_stream_create_ex with a curl_backend as context
 * (the stream argument is not used). In curl_backend_batch:
 *   read_blocks(backend, stream, blocks, count, object_size)
 *       The blocks over up to cloud_settings().max_connections connections (see
 *       transfer_engine::fetch_blocks), each answer checked like read_range's,
 *       and with object_size the first block's like get_size's (its size from
 *       Content-Range, an HTML page refused). 0, or -1 with the message of
 *       the first failed block in `error`.
 *   read_planned(backend, stream, blocks, count, connections)
 *       The same without the size, over up to `connections` connections,
 *       which the pool then holds open too. When every block is a small
 *       range (at most 64 KiB) apart from the others and the provider is
 *       a plain web server's (provider_ops::several_ranges), several go in
 *       one request (up to cloud_settings().max_ranges_per_request, and
 *       4000 bytes of Range text), read from its multipart (or merged) 206
 *       and checked as strictly as one range's; a range the answer left
 *       out is asked for alone. A server that sends the whole object is
 *       stopped at its status line, its endpoint remembered for the
 *       process, and asked one range per request from then on. Without
 *       object_size, read_blocks groups its blocks the same way.
 *   start_blocks, poll_blocks, finish_blocks
 *       read_planned's requests in the background of the process's transfer
 *       engine (transfer_engine::start): they move whenever any request of
 *       the process is driven, the stream's polls included, with the same
 *       retries, checks and messages. A fetch not done at finish_blocks, or at
 *       free, is cancelled. A fetch that a user interrupt ended is given up
 *       (finish_blocks 1, no block stored), not failed.
 *   endpoint_key(backend, out, capacity)
 *       "scheme://host:port" of the provider's endpoint (provider_endpoint:
 *       an S3 endpoint without the virtual-hosted bucket in its host; else
 *       the provider's URL), the port written out for http and https, the
 *       user information dropped: every bucket or container behind one
 *       endpoint is one link to learn.
 *   last_outcome(backend)
 *       The record behind `error` (curl_backend_last_outcome), or null while
 *       nothing failed: the stream keeps it beside the text it takes.
 * In curl_backend_vtable:
 *   read_range(backend, stream, offset, length, destination)
 *       GET "bytes=offset-(offset+length-1)" straight into `destination`.
 *       Returns the bytes stored, 0..length: fewer than asked when the server
 *       sent fewer (at the object's end; before it, a short answer, with its
 *       message in `error`), `length` when it sent more (the rest is
 *       dropped), and for a 200 answer to offset 0 (a server that ignores
 *       Range) the object's first `length` bytes. Returns -1 with the message
 *       in `error` for an HTTP status other than 200 and 206 (after the
 *       retries the policy allows; the error body is quoted in the message only),
 *       a whole object sent for an offset above 0, a 206 starting at another
 *       offset, a libcurl failure, a failed signing, or a user interrupt.
 *   get_size(backend, stream)
 *       The object's size from a "bytes=0-0" request: the total of
 *       Content-Range (206) or x-ms-blob-content-length, else Content-Length
 *       (200 only). -1 with a message when the request fails, the answer is a
 *       text/html page, or it carries no usable length. An empty object,
 *       answered 416 with a Content-Range total of 0, has size 0.
 *   free(backend)        null is ignored.
 *   last_error(backend)  the `error` text; "" for a null backend; never null. */
extern NIMBRA_EXPORT const cloud_backend_ops curl_backend_vtable;
extern NIMBRA_EXPORT const cloud_backend_batch curl_backend_batch;

#ifdef __cplusplus
}

#include "transport/outcome.h"

/* The record of the backend's most recent failure, behind its message in
 * `error`; kind none when nothing failed since creation or since the last
 * curl_backend_forget_outcome. A caller that wants to know what one operation
 * did forgets the record first, so that an earlier failure never stands for a
 * later one. Valid until the next operation or free. */
const transfer_outcome &curl_backend_last_outcome(const curl_backend *backend);
void curl_backend_forget_outcome(curl_backend *backend);
#endif

#endif
