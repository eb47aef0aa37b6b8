// The libcurl range backend: signed GET requests with a Range header, the
// parsing of their answers, and the messages of everything that can go wrong.
#include "transport/curl_backend.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "transport/curl_backend_internal.h"
#include "transport/response_checks.h"
#include "transport/transfer_policy.h"
#include "util/redact.h"

// The policy's interrupted flag and libcurl's result are ints; the records
// keep them as 32-bit fields, so the two must be the same type.
static_assert(std::is_same<int32_t, int>::value, "int32_t must be int");

#if defined(__GNUC__)
#define BACKEND_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define BACKEND_PRINTF(fmt, args)
#endif

static const char kUserAgent[] = "nimbra (R package; +https://github.com/nimbra-r/nimbra)";

/* The size probe asks for one byte; this is where its answer (or the error
 * body, or the start of a whole object sent anyway) lands. */
static const int64_t kProbeBufferSize = 4096;

namespace {

/* One request and what came back: the exported record, which the callbacks
 * fill, with the texts of its fixed fields kept whole beside it. Lives in the
 * storage of one get_size or read_range call. */
struct exchange {
    range_response response;
    std::string content_type;
    std::string bucket_region;
    std::string request_id;
    std::string effective_url;
    response_checks *checks = nullptr;  /* the backend's checks, which see every header line; null for none */
};

}  // namespace

BACKEND_PRINTF(2, 3)
static void curl_backend_set_error(curl_backend *backend, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(backend->error, sizeof backend->error, format, args);
    va_end(args);
}

/* ASCII-only, so that header names compare the same in every locale. */
static int lower_ascii(int c)
{
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

static bool starts_with_nocase(const char *text, size_t text_length, const char *prefix)
{
    size_t n = strlen(prefix);
    if (text_length < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (lower_ascii((unsigned char) text[i]) != lower_ascii((unsigned char) prefix[i]))
            return false;
    }
    return true;
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* The value of a header line: the bytes after `prefix_length`, without
 * leading blanks and tabs or trailing blanks, tabs, CR and LF. */
static std::string header_value(const char *line, size_t line_length, size_t prefix_length)
{
    size_t start = prefix_length;
    size_t end = line_length;
    if (start >= end)
        return std::string();
    while (start < end && (line[start] == ' ' || line[start] == '\t'))
        start++;
    while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r' ||
                           line[end - 1] == '\n'))
        end--;
    return std::string(line + start, end - start);
}

/* Copies `value` into a fixed field of `capacity` bytes, cut to fit (the
 * field's documented rule; the whole value is kept beside it). */
static void set_field(char *field, size_t capacity, const std::string &value)
{
    snprintf(field, capacity, "%s", value.c_str());
}

/* Forgets everything a previous response (or attempt) left, but the offset. */
static void reset_headers(exchange *x, int64_t requested_offset)
{
    response_headers *headers = &x->response.headers;
    x->content_type.clear();
    x->bucket_region.clear();
    x->request_id.clear();
    headers->status = 0;
    headers->range_start = -1;
    headers->range_total = -1;
    headers->content_length = -1;
    headers->blob_length = -1;
    headers->content_type[0] = '\0';
    headers->bucket_region[0] = '\0';
    headers->request_id[0] = '\0';
    headers->requested_offset = requested_offset;
    headers->abort_reason = 0;
    headers->content_type_whole = nullptr;
    headers->bucket_region_whole = nullptr;
    headers->request_id_whole = nullptr;
}

/* A status line: "HTTP/<version> <code> <reason>". Returns the count of bytes
 * taken, 0 to stop the transfer. */
static size_t take_status_line(exchange *x, const char *line, size_t length)
{
    response_headers *headers = &x->response.headers;
    reset_headers(x, headers->requested_offset);
    const char *blank = static_cast<const char *>(memchr(line, ' ', length));
    if (blank == nullptr)
        return length;
    const char *end = line + length;
    const char *p = blank + 1;
    while (p < end && *p == ' ')
        p++;
    int32_t status = 0;
    // A status has three digits; a longer number is held rather than overflowing.
    while (p < end && is_digit(*p)) {
        if (status < 100000)
            status = status * 10 + (*p - '0');
        p++;
    }
    headers->status = status;
    if (status == 200 && headers->requested_offset > 0) {
        // The whole object is coming for a range that starts later: none of
        // it is wanted, so stop before the body.
        headers->abort_reason = 1;
        return 0;
    }
    return length;
}

/* "bytes START-END/TOTAL", where START-END or TOTAL may be '*'. Returns the
 * count of bytes taken, 0 to stop the transfer. */
static size_t take_content_range(response_headers *headers, const char *line, size_t length,
                                 size_t prefix_length)
{
    const std::string value = header_value(line, length, prefix_length);
    const char *p = value.c_str();
    if (starts_with_nocase(p, strlen(p), "bytes"))
        p += 5;
    while (*p == ' ')
        p++;
    if (is_digit(*p)) {
        char *after = nullptr;
        headers->range_start = strtoll(p, &after, 10);
        p = after;
        if (headers->status == 206 && headers->range_start != headers->requested_offset) {
            // Bytes from another position would land as if they were the
            // ones asked for: refuse them before the body arrives.
            headers->abort_reason = 2;
            return 0;
        }
    }
    const char *slash = strchr(p, '/');
    if (slash != nullptr) {
        p = slash + 1;
        while (*p == ' ')
            p++;
        if (is_digit(*p))
            headers->range_total = strtoll(p, nullptr, 10);
    }
    return length;
}

/* A decimal header value; text that is not a number gives 0. */
static int64_t number_value(const char *line, size_t length, size_t prefix_length)
{
    return strtoll(header_value(line, length, prefix_length).c_str(), nullptr, 10);
}

/* Any header line but the status line. */
static size_t take_header_line(exchange *x, response_headers *headers, const char *line, size_t length)
{

    static const char kContentRange[] = "content-range:";
    static const char kContentLength[] = "content-length:";
    static const char kBlobLength[] = "x-ms-blob-content-length:";
    static const char kContentType[] = "content-type:";
    static const char kBucketRegion[] = "x-amz-bucket-region:";
    static const char kAmzRequestId[] = "x-amz-request-id:";
    static const char kMsRequestId[] = "x-ms-request-id:";
    // A name matches only when something follows its colon.
    auto is = [line, length](const char *name, size_t name_length) {
        return length > name_length && starts_with_nocase(line, length, name);
    };

    if (is(kContentRange, sizeof kContentRange - 1)) {
        return take_content_range(headers, line, length, sizeof kContentRange - 1);
    } else if (is(kContentLength, sizeof kContentLength - 1)) {
        headers->content_length = number_value(line, length, sizeof kContentLength - 1);
    } else if (is(kBlobLength, sizeof kBlobLength - 1)) {
        headers->blob_length = number_value(line, length, sizeof kBlobLength - 1);
    } else if (is(kContentType, sizeof kContentType - 1)) {
        x->content_type = header_value(line, length, sizeof kContentType - 1);
        set_field(headers->content_type, sizeof headers->content_type, x->content_type);
    } else if (is(kBucketRegion, sizeof kBucketRegion - 1)) {
        x->bucket_region = header_value(line, length, sizeof kBucketRegion - 1);
        set_field(headers->bucket_region, sizeof headers->bucket_region, x->bucket_region);
    } else if (is(kAmzRequestId, sizeof kAmzRequestId - 1)) {
        x->request_id = header_value(line, length, sizeof kAmzRequestId - 1);
        set_field(headers->request_id, sizeof headers->request_id, x->request_id);
    } else if (is(kMsRequestId, sizeof kMsRequestId - 1)) {
        x->request_id = header_value(line, length, sizeof kMsRequestId - 1);
        set_field(headers->request_id, sizeof headers->request_id, x->request_id);
    }
    return length;
}

/* libcurl's CURLOPT_HEADERFUNCTION: one complete header line (with its line
 * end) at a time, of every response including redirects and interim ones. */
static size_t backend_header_callback(char *line, size_t size, size_t count, void *data)
{
    exchange *x = static_cast<exchange *>(data);
    response_headers *headers = &x->response.headers;
    size_t length = size * count;
    if (length <= 4)
        return length;  // the empty line that ends a header block, or nothing of use
    // No exception may cross libcurl: out of memory stops the transfer.
    try {
        if (x->checks != nullptr && !response_checks_take_line(x->checks, line, length)) {
            headers->abort_reason = 3;  // a redirect this request must not follow
            return 0;
        }
        if (memcmp(line, "HTTP/", 5) == 0)
            return take_status_line(x, line, length);
        return take_header_line(x, headers, line, length);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

/* libcurl's CURLOPT_WRITEFUNCTION: stores body bytes straight into the
 * caller's buffer. When they no longer fit, keeps what fits and returns 0,
 * which makes libcurl stop the transfer (a write error that perform turns
 * into success: the buffer is full, which is all that was asked for). */
static size_t backend_write_callback(char *data, size_t size, size_t count, void *userdata)
{
    range_response *response = &static_cast<exchange *>(userdata)->response;
    response_body *body = &response->body;
    size_t length = size * count;
    int64_t room = body->capacity - body->used;
    if (room < 0)
        room = 0;
    if ((uint64_t) length <= (uint64_t) room) {
        if (length > 0)
            memcpy(body->data + body->used, data, length);
        body->used += (int64_t) length;
        return length;
    }
    if (room > 0)
        memcpy(body->data + body->used, data, (size_t) room);
    body->used += room;
    int32_t status = response->headers.status;
    if (status != 200 && status != 206) {
        // An error page longer than the buffer (a CDN's 503 page against the
        // size probe's 4 KiB, say): keep its start for the message and let the
        // rest pass, so that the transfer completes and a transient status is
        // still retried.
        return length;
    }
    body->overflow = 1;
    return 0;
}

static void reset_response(exchange *x, int64_t requested_offset)
{
    x->response.body.used = 0;
    x->response.body.overflow = 0;
    reset_headers(x, requested_offset);
}

/* Points the record's *_whole fields at the texts kept whole, for the hint. */
static void expose_whole_texts(exchange *x)
{
    response_headers &headers = x->response.headers;
    headers.content_type_whole = x->content_type.empty() ? nullptr : x->content_type.c_str();
    headers.bucket_region_whole = x->bucket_region.empty() ? nullptr : x->bucket_region.c_str();
    headers.request_id_whole = x->request_id.empty() ? nullptr : x->request_id.c_str();
}

struct slist_deleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using header_list = std::unique_ptr<curl_slist, slist_deleter>;

/* Signs, configures and performs one request, repeating it while the policy
 * says so. 0: a response arrived, its status still to be judged by the caller;
 * -1: the message is in backend->error. The caller has set the body's data and
 * capacity. */
static int curl_backend_perform(curl_backend *backend, const std::string &range, int64_t requested_offset,
                                exchange *x)
{
    range_response *response = &x->response;
    const cloud_provider *provider = backend->provider;
    curl_request request;
    memset(&request, 0, sizeof request);
    char sign_error[CURL_BACKEND_ERROR_CAPACITY];
    sign_error[0] = '\0';
    // One time for the request: every retry reuses the same signature.
    int64_t now = (int64_t) time(nullptr);

    // The transport's own lines go ahead of the provider's, so that a scheme
    // that signs conditions (If-Match) sees them.
    if (response_checks_begin(backend->checks, &request) != 0) {
        curl_slist_free_all(request.headers);
        curl_backend_set_error(backend, "%s: out of memory preparing the request", provider->name);
        return -1;
    }
    int signed_result = provider->sign(backend->config, range.c_str(), now, &request, sign_error, sizeof sign_error);
    header_list headers(request.headers);  // freed on every path from here on
    if (signed_result != 0) {
        sign_error[sizeof sign_error - 1] = '\0';
        curl_backend_set_error(backend, "%s: %s", provider->name,
                               sign_error[0] != '\0' ? sign_error : "failed to prepare the request");
        return -1;
    }
    response_checks_signed(backend->checks, &request);
    x->checks = backend->checks;

    // After the provider's lines. Should the append fail, the request goes
    // without a range, and the whole object that comes back is handled like
    // any answer that ignores Range.
    const std::string range_line = "Range: " + range;
    struct curl_slist *with_range = curl_slist_append(headers.get(), range_line.c_str());
    if (with_range != nullptr) {
        headers.release();
        headers.reset(with_range);
    }

    CURL *easy = backend->easy;
    curl_easy_reset(easy);  // no option of the previous request survives
    cloud_curl_setup(easy, &response->interrupted);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    // The whole URL, sent as it is: libcurl would otherwise remove "." and
    // ".." segments, so "a/../x" would fetch "x" and no longer match what was signed.
    curl_easy_setopt(easy, CURLOPT_URL, curl_request_url(&request));
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, backend_write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, x);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, backend_header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // A proxy's "200 Connection established" would read as a server ignoring Range.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl 7.88 follows redirects without end; a loop would hold R until interrupted.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 30L);

    bool stopped_by_callback = false;
    for (int attempt = 0;; attempt++) {
        reset_response(x, requested_offset);
        response->curl_code = curl_easy_perform(easy);
        if (response->body.overflow || response->headers.abort_reason != 0) {
            stopped_by_callback = true;
            break;
        }
        if (!cloud_should_retry(&response->interrupted, response->curl_code, easy, attempt))
            break;
    }
    headers.reset();
    expose_whole_texts(x);

    if (response->body.overflow)
        response->curl_code = CURLE_OK;
    response->redirect_count = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &response->redirect_count);
    const char *effective_url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective_url);
    x->effective_url = effective_url != nullptr ? effective_url : "";
    snprintf(response->effective_url, sizeof response->effective_url, "%s", x->effective_url.c_str());

    if (stopped_by_callback) {
        // libcurl left that connection mid-answer; start the next request on
        // a fresh handle. If none can be had, the next operation tries again.
        cloud_release_curl(easy);
        backend->easy = curl_easy_init();
    }

    if (cloud_transfer_interrupted(&response->interrupted, response->curl_code, provider->name,
                                   backend->error, sizeof backend->error))
        return -1;

    const char *url = provider->url(backend->config);
    if (response_checks_refused_redirect(backend->checks, provider->name, url, backend->error,
                                         sizeof backend->error))
        return -1;
    if (response->headers.abort_reason == 1) {
        curl_backend_set_error(backend,
                               "%s: the server does not support HTTP Range requests (it returned the whole "
                               "file instead of bytes %lld-%lld of '%s')",
                               provider->name, (long long) requested_offset,
                               (long long) (requested_offset + response->body.capacity - 1), url);
        return -1;
    }
    if (response->headers.abort_reason == 2) {
        curl_backend_set_error(backend,
                               "%s: the server returned bytes starting at %lld instead of the requested "
                               "offset %lld ('%s')",
                               provider->name, (long long) response->headers.range_start,
                               (long long) requested_offset, url);
        return -1;
    }
    if (response->curl_code != CURLE_OK) {
        cloud_format_error(backend->error, sizeof backend->error, provider->name, url, response->curl_code, 0,
                           nullptr, 0);
        return -1;
    }
    return 0;
}

/* curl_backend_perform, and once more when the answer failed in a way the
 * provider can mend (its retarget: an S3 bucket in another region). */
static int curl_backend_send(curl_backend *backend, const std::string &range, int64_t requested_offset,
                             exchange *x)
{
    if (curl_backend_perform(backend, range, requested_offset, x) != 0)
        return -1;
    const int32_t status = x->response.headers.status;
    const cloud_provider *provider = backend->provider;
    if (status != 200 && status != 206 && provider->retarget != nullptr &&
        provider->retarget(backend->config, &x->response.headers) != 0)
        return curl_backend_perform(backend, range, requested_offset, x);
    return 0;
}

/* The message of a response whose status is neither 200 nor 206: the status
 * with up to 1024 bytes of the body, the request id, the provider's hint. */
static void curl_backend_http_error(curl_backend *backend, const exchange *x)
{
    const range_response *response = &x->response;
    const cloud_provider *provider = backend->provider;
    // The body may echo the request's credentials: quote it redacted.
    const std::string quote =
        response_checks_quote(backend->checks, response->body.data, response->body.used, response->body.capacity);
    cloud_format_error(backend->error, sizeof backend->error, provider->name, provider->url(backend->config),
                       0, response->headers.status, quote.data(), (int64_t) quote.size());
    if (!x->request_id.empty()) {
        size_t length = strlen(backend->error);
        if (length + 1 < sizeof backend->error)
            snprintf(backend->error + length, sizeof backend->error - length, " [request id: %s]",
                     x->request_id.c_str());
    }
    if (provider->hint != nullptr)
        provider->hint(backend->config, &response->headers, backend->error, sizeof backend->error);
}

/* Steps shared by both operations: the platform hook, then a handle. */
static bool curl_backend_ready(curl_backend *backend)
{
    cloud_check_reinit_curl(&backend->easy);
    if (backend->easy == nullptr)
        backend->easy = curl_easy_init();
    if (backend->easy == nullptr) {
        curl_backend_set_error(backend, "%s: failed to initialize libcurl", backend->provider->name);
        return false;
    }
    return true;
}

static bool starts_with_text_html(const std::string &content_type)
{
    return starts_with_nocase(content_type.c_str(), content_type.size(), "text/html");
}

/* A fresh exchange whose body goes to `data` (capacity bytes). */
static std::unique_ptr<exchange> new_exchange(unsigned char *data, int64_t capacity)
{
    std::unique_ptr<exchange> x(new exchange);
    memset(&x->response, 0, sizeof x->response);
    x->response.body.data = data;
    x->response.body.capacity = capacity;
    return x;
}

static int64_t get_size(curl_backend *backend)
{
    unsigned char buffer[kProbeBufferSize];
    std::unique_ptr<exchange> x = new_exchange(buffer, kProbeBufferSize);
    if (curl_backend_send(backend, "bytes=0-0", 0, x.get()) != 0)
        return -1;

    const response_headers &headers = x->response.headers;
    if (response_checks_judge(backend->checks, &headers, -1, 1, x->response.body.used,
                              x->response.body.overflow != 0, backend->provider->name,
                              backend->provider->url(backend->config), backend->error,
                              sizeof backend->error) != 0)
        return -1;
    if (headers.status != 200 && headers.status != 206) {
        curl_backend_http_error(backend, x.get());
        return -1;
    }
    const cloud_provider *provider = backend->provider;
    const char *url = provider->url(backend->config);
    if (starts_with_text_html(x->content_type)) {
        // Name where the redirects ended, without its query (that is where
        // sign-in pages keep their tokens) or a password.
        std::string suffix;
        if (x->response.redirect_count > 0)
            suffix = " after a redirect to '" + redact_url(x->effective_url.substr(0, x->effective_url.find('?'))) + "'";
        curl_backend_set_error(backend,
                               "%s: '%s' returned an HTML page (%s) instead of the file%s; it may require "
                               "signing in, or the URL is not a direct link to the file",
                               provider->name, url, x->content_type.c_str(), suffix.c_str());
        return -1;
    }

    // A 206's Content-Length is that of the one byte asked for, and a 200 has
    // no Content-Range: each status has its own sources of the size.
    int64_t size = -1;
    if (headers.status == 206)
        size = headers.range_total >= 0 ? headers.range_total : headers.blob_length;
    else
        size = headers.blob_length >= 0 ? headers.blob_length : headers.content_length;
    if (size < 0) {
        curl_backend_set_error(backend,
                               "%s: could not determine the size of '%s' (no usable Content-Range or "
                               "Content-Length header)",
                               provider->name, url);
        return -1;
    }
    response_checks_set_size(backend->checks, size);
    return size;
}

static int64_t read_range(curl_backend *backend, int64_t offset, int64_t length, void *destination)
{
    const std::string range =
        "bytes=" + std::to_string((long long) offset) + "-" + std::to_string((long long) (offset + length - 1));
    std::unique_ptr<exchange> x = new_exchange(static_cast<unsigned char *>(destination), length);
    if (curl_backend_send(backend, range, offset, x.get()) != 0)
        return -1;
    if (response_checks_judge(backend->checks, &x->response.headers, offset, length, x->response.body.used,
                              x->response.body.overflow != 0, backend->provider->name,
                              backend->provider->url(backend->config), backend->error, sizeof backend->error) != 0)
        return -1;
    if (x->response.headers.status == 206 || x->response.headers.status == 200)
        return x->response.body.used;
    curl_backend_http_error(backend, x.get());
    return -1;
}

static int64_t curl_backend_get_size(void *context, cloud_stream *)
{
    curl_backend *backend = static_cast<curl_backend *>(context);
    if (!curl_backend_ready(backend))
        return -1;
    try {
        return get_size(backend);
    } catch (const std::bad_alloc &) {
        curl_backend_set_error(backend, "%s: out of memory", backend->provider->name);
        return -1;
    }
}

static int64_t curl_backend_read_range(void *context, cloud_stream *, int64_t offset, int64_t length,
                                       void *destination)
{
    curl_backend *backend = static_cast<curl_backend *>(context);
    if (!curl_backend_ready(backend))
        return -1;
    try {
        return read_range(backend, offset, length, destination);
    } catch (const std::bad_alloc &) {
        curl_backend_set_error(backend, "%s: out of memory", backend->provider->name);
        return -1;
    }
}

static void curl_backend_free(void *context)
{
    curl_backend *backend = static_cast<curl_backend *>(context);
    if (backend == nullptr)
        return;
    if (backend->easy != nullptr)
        cloud_release_curl(backend->easy);
    response_checks_free(backend->checks);
    if (backend->provider != nullptr && backend->provider->free != nullptr && backend->config != nullptr)
        backend->provider->free(backend->config);
    free(backend);
}

static const char *curl_backend_last_error(void *context)
{
    const curl_backend *backend = static_cast<const curl_backend *>(context);
    return backend != nullptr ? backend->error : "";
}

extern "C" {

const cloud_backend_ops curl_backend_vtable = {
    curl_backend_read_range, /* bytes stored, 0..length, or -1 */
    curl_backend_get_size,   /* the object's size, or -1 */
    curl_backend_free,       /* handle, configuration, record; null ignored */
    curl_backend_last_error, /* the most recent failure; "" for none or a null backend */
};

curl_backend *curl_backend_create(const cloud_provider *provider, void *config)
{
    curl_backend *backend = static_cast<curl_backend *>(calloc(1, sizeof(curl_backend)));
    if (backend == nullptr) {
        if (provider != nullptr && provider->free != nullptr)
            provider->free(config);
        return nullptr;
    }
    backend->provider = provider;
    backend->config = config;
    backend->easy = curl_easy_init();
    backend->checks = response_checks_create();
    if (backend->easy == nullptr || backend->checks == nullptr) {
        curl_backend_free(backend);  // frees the configuration too
        return nullptr;
    }
    return backend;
}

}  // extern "C"

/* The header parsing for the fuzzer: transport/curl_backend_internal.h. The
 * response checks read every line too, as in a transfer. */
struct header_parse {
    exchange x;
    ~header_parse() { response_checks_free(x.checks); }
};

header_parse *curl_backend_header_parse_new(int64_t requested_offset)
{
    header_parse *parse = new (std::nothrow) header_parse();
    if (parse == nullptr)
        return nullptr;
    reset_headers(&parse->x, requested_offset);
    parse->x.checks = response_checks_create();
    if (parse->x.checks == nullptr) {
        delete parse;
        return nullptr;
    }
    return parse;
}

size_t curl_backend_header_line(header_parse *parse, char *line, size_t length)
{
    return backend_header_callback(line, 1, length, &parse->x);
}

const response_headers *curl_backend_header_parse_result(const header_parse *parse)
{
    return &parse->x.response.headers;
}

void curl_backend_header_parse_free(header_parse *parse)
{
    delete parse;
}
