// The libcurl range backend: signed GET requests with a Range header, the
// parsing of their answers, and the messages of everything that can go wrong.
#include "transport/curl_backend.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "providers/provider_interface.h"
#include "stream/backend_extensions.h"
#include "stream/fetch_scheduler.h"
#include "transport/byte_ranges.h"
#include "transport/curl_backend_internal.h"
#include "transport/header_text.h"
#include "transport/redirects.h"
#include "transport/response_checks.h"
#include "transport/transfer_engine.h"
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

/* The size probe asks for one byte; this is where its answer (or the error
 * body, or the start of a whole object sent anyway) lands. */
static const int64_t kProbeBufferSize = 4096;

using header_text::header_value;
using header_text::starts_with_nocase;

namespace {

/* The headers of one request's answer, as the header callback takes them: the
 * documented record's fields, with their texts kept whole beside them (the
 * record cuts them), and the request's side of the response checks, which
 * see every line. */
struct exchange {
    response_headers *headers = nullptr;      /* the transfer's record */
    std::string content_type;
    std::string bucket_region;
    std::string request_id;
    response_check_request *checks = nullptr; /* null for none */
    bool several = false;                     /* the request asked for several ranges */
    int64_t range_last = -1;                  /* the last byte its Content-Range names; -1 for none */
};

}  // namespace

/* Records the backend's failure: its record, and its message in `error`. */
static void curl_backend_fail(curl_backend *backend, const transfer_outcome &outcome)
{
    snprintf(backend->error, sizeof backend->error, "%s", outcome_message(outcome).c_str());
    try {
        *backend->outcome = outcome;
    } catch (const std::bad_alloc &) {
        *backend->outcome = transfer_outcome();
        backend->outcome->kind = outcome_kind::other;
        backend->outcome->detail = "out of memory";
    }
}

/* The failures the backend words itself. */
static void curl_backend_fail_with(curl_backend *backend, const char *detail)
{
    curl_backend_fail(backend, other_outcome(backend->provider->name, detail));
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
    response_headers *headers = x->headers;
    x->content_type.clear();
    x->bucket_region.clear();
    x->request_id.clear();
    x->range_last = -1;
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
}

/* A status line whose code is `status`. Returns the count of bytes taken, 0
 * to stop the transfer. */
static size_t take_status_line(exchange *x, int32_t status, size_t length)
{
    response_headers *headers = x->headers;
    reset_headers(x, headers->requested_offset);
    headers->status = status;
    if (status == 200 && (headers->requested_offset > 0 || x->several)) {
        // The whole object is coming for a range that starts later, or for
        // several ranges, of which it would bring a few bytes among all the
        // others: stop before the body.
        headers->abort_reason = 1;
        return 0;
    }
    return length;
}

/* A Content-Range, read by the one strict parser: a value it cannot read
 * whole tells neither the start nor the total. Returns the count of bytes
 * taken, 0 to stop the transfer. */
static size_t take_content_range(exchange *x, response_headers *headers, const char *line, size_t length,
                                 size_t prefix_length)
{
    int64_t first = -1, last = -1, total = -1;
    if (!content_range_parse(header_value(line, length, prefix_length), &first, &last, &total))
        return length;
    headers->range_start = first;
    headers->range_total = total;
    x->range_last = last;
    // Several ranges may come back merged into one that begins anywhere
    // before the first: its bytes are placed by the range it names.
    if (headers->status == 206 && first >= 0 && first != headers->requested_offset && !x->several) {
        // Bytes from another position would land as if they were the
        // ones asked for: refuse them before the body arrives.
        headers->abort_reason = 2;
        return 0;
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
    auto is = [line, length](const char *name) { return header_text::is_header_line(line, length, name); };

    if (is(kContentRange)) {
        return take_content_range(x, headers, line, length, sizeof kContentRange - 1);
    } else if (is(kContentLength)) {
        headers->content_length = number_value(line, length, sizeof kContentLength - 1);
    } else if (is(kBlobLength)) {
        headers->blob_length = number_value(line, length, sizeof kBlobLength - 1);
    } else if (is(kContentType)) {
        x->content_type = header_value(line, length, sizeof kContentType - 1);
        set_field(headers->content_type, sizeof headers->content_type, x->content_type);
    } else if (is(kBucketRegion)) {
        x->bucket_region = header_value(line, length, sizeof kBucketRegion - 1);
        set_field(headers->bucket_region, sizeof headers->bucket_region, x->bucket_region);
    } else if (is(kAmzRequestId)) {
        x->request_id = header_value(line, length, sizeof kAmzRequestId - 1);
        set_field(headers->request_id, sizeof headers->request_id, x->request_id);
    } else if (is(kMsRequestId)) {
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
    response_headers *headers = x->headers;
    size_t length = size * count;
    if (length <= 4)
        return length;  // the empty line that ends a header block, or nothing of use
    // No exception may cross libcurl: out of memory stops the transfer.
    try {
        if (x->checks != nullptr)
            response_checks_take_line(x->checks, line, length);
        int status = 0;
        if (header_text::status_line(line, length, &status))
            return take_status_line(x, status, length);
        return take_header_line(x, headers, line, length);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

/* The count of bytes a 206's Content-Range names; -1 for none. */
static int64_t x_range_count(const exchange &x, const response_headers &headers)
{
    return headers.range_start >= 0 && x.range_last >= headers.range_start ? x.range_last - headers.range_start + 1
                                                                           : -1;
}

/* The answer as the provider's hint and retarget read it. */
static provider_answer answer_of(const exchange &x)
{
    provider_answer answer;
    answer.headers = *x.headers;
    answer.content_type = x.content_type;
    answer.bucket_region = x.bucket_region;
    answer.request_id = x.request_id;
    return answer;
}

namespace {

struct check_request_deleter {
    void operator()(response_check_request *req) const { response_check_request_free(req); }
};

struct slist_deleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

/* What one request of the backend holds from its signing to its verdict: the
 * signed request (URL and header lines, released with it), the parse of its
 * answer, and its side of the response checks. Every attempt and retry
 * reuses the one signature. */
struct backend_request {
    std::string range;  /* "bytes=FIRST-LAST", or several such ranges */
    provider_request request;
    std::unique_ptr<curl_slist, slist_deleter> lines;  /* request.headers, as libcurl takes them */
    exchange x;
    std::unique_ptr<response_check_request, check_request_deleter> checks;
    std::string effective_url;
    int generation = 0;  /* the client's configuration generation it was signed in */

    backend_request() = default;
    backend_request(const backend_request &) = delete;
    backend_request &operator=(const backend_request &) = delete;
};

/* The backend's part of every request the transfer engine runs for it: the
 * request side of the response checks, signing and the options of each
 * attempt, then the checks of the answer and the words of any failure. */
class backend_client : public transfer_engine::client {
public:
    explicit backend_client(curl_backend *backend) : backend_(backend) {}
    const char *provider_name() const { return backend_->provider->name; }

    bool prepare(transfer_engine::range_transfer &t) override;
    void begin_attempt(transfer_engine::range_transfer &t) override;
    bool header_line(transfer_engine::range_transfer &t, const char *line, size_t length) override;
    bool resend(transfer_engine::range_transfer &t) override;
    void check(CURL *easy, transfer_engine::range_transfer &t) override;
    void release(transfer_engine::range_transfer &t) override;

private:
    bool sign(transfer_engine::range_transfer &t, backend_request &r);
    void judge(transfer_engine::range_transfer &t, backend_request &r);
    void judge_ranges(transfer_engine::range_transfer &t, backend_request &r);

    curl_backend *backend_;
    // Bumped whenever the provider's retarget changed the configuration: a
    // request signed before that, which failed, goes again signed anew.
    int generation_ = 0;
};

}  // namespace

/* Records one failure of the request: its record and its message. */
static void fail(transfer_engine::range_transfer &t, transfer_outcome outcome)
{
    t.ok = false;
    t.outcome = std::move(outcome);
    t.error = outcome_message(t.outcome);
}

/* A failure of kind other, its words formatted after the provider's name
 * through a buffer of the backend's message size. */
BACKEND_PRINTF(3, 4)
static void fail_with(transfer_engine::range_transfer &t, const char *provider, const char *format, ...)
{
    char text[CURL_BACKEND_ERROR_CAPACITY];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fail(t, other_outcome(provider, text));
}

bool backend_client::prepare(transfer_engine::range_transfer &t)
{
    const cloud_provider *provider = backend_->provider;
    try {
        std::unique_ptr<backend_request> r(new backend_request);
        r->checks.reset(response_check_request_create());
        if (r->checks == nullptr)
            throw std::bad_alloc();
        r->range = !t.ranges.empty() ? byte_ranges_header(t.ranges)
                                     : "bytes=" + std::to_string((long long) t.offset) + "-" +
                                           std::to_string((long long) (t.offset + t.length - 1));
        r->generation = generation_;
        bool signed_ok = sign(t, *r);
        t.context = r.release();
        return signed_ok;
    } catch (const std::bad_alloc &) {
        fail(t, other_outcome(provider->name, "out of memory"));
        return false;
    }
}

bool backend_client::sign(transfer_engine::range_transfer &t, backend_request &r)
{
    const cloud_provider *provider = backend_->provider;
    std::string sign_error;
    int64_t now = (int64_t) time(nullptr);

    // The transport's own lines go ahead of the provider's, so that a scheme
    // that signs conditions (If-Match) sees them.
    if (response_checks_begin(backend_->checks, r.checks.get(), r.request) != 0) {
        fail(t, other_outcome(provider->name, "out of memory preparing the request"));
        return false;
    }
    if (provider_sign(provider, backend_->config, r.range.c_str(), now, r.request, sign_error) != 0) {
        fail(t, sign_failure_outcome(provider->name,
                                     !sign_error.empty() ? sign_error : "failed to prepare the request",
                                     r.request.credentials_failed));
        return false;
    }
    // Sealed before the secrets are noted: what they redact is what is sent.
    const bool carries = seal_request(r.request.url, r.request.headers);
    response_checks_signed(r.checks.get(), r.request);
    r.x.checks = r.checks.get();

    // After the provider's lines. Should an append fail, the request goes
    // without that line (without a range, the whole object that comes back
    // is handled like any answer that ignores Range).
    r.request.headers.push_back("Range: " + r.range);
    curl_slist *lines = nullptr;
    for (const std::string &line : r.request.headers) {
        curl_slist *longer = curl_slist_append(lines, line.c_str());
        if (longer != nullptr)
            lines = longer;
    }
    r.lines.reset(lines);
    t.url = r.request.url.c_str();
    t.header_lines = r.lines.get();
    t.redirects = carries ? transfer_engine::redirect_rule::same_host : transfer_engine::redirect_rule::follow;
    return true;
}

/* Before every attempt: the parse of its answer starts afresh. */
void backend_client::begin_attempt(transfer_engine::range_transfer &t)
{
    backend_request &r = *static_cast<backend_request *>(t.context);
    r.x.headers = &t.headers;
    r.x.several = !t.ranges.empty();
    reset_headers(&r.x, t.offset);
}

bool backend_client::header_line(transfer_engine::range_transfer &t, const char *line, size_t length)
{
    backend_request &r = *static_cast<backend_request *>(t.context);
    return backend_header_callback(const_cast<char *>(line), 1, length, &r.x) == length;
}

/* A failed answer the provider may mend (an S3 bucket that lives in another
 * region): its retarget changes the configuration, and the request goes once
 * more, signed anew. Only answers that came whole, with a failing status. */
bool backend_client::resend(transfer_engine::range_transfer &t)
{
    backend_request *r = static_cast<backend_request *>(t.context);
    const cloud_provider *provider = backend_->provider;
    if (r == nullptr || t.interrupted || t.code != CURLE_OK ||
        t.headers.abort_reason != 0 || t.headers.status == 200 || t.headers.status == 206)
        return false;
    r->x.headers = &t.headers;
    if (provider_retarget(provider, backend_->config, answer_of(r->x)) != 0) {
        generation_++;
        return true;
    }
    return r->generation != generation_;
}

static bool starts_with_text_html(const std::string &content_type)
{
    return starts_with_nocase(content_type.c_str(), content_type.size(), "text/html");
}

/* The record of a response whose status is neither 200 nor 206: the status
 * with up to 1024 bytes of the body (its secrets redacted), the request id,
 * the provider's hint. */
static transfer_outcome http_failure(curl_backend *backend, const transfer_engine::range_transfer &t,
                                     const backend_request &r)
{
    const cloud_provider *provider = backend->provider;
    // The body may echo the request's credentials: quote it redacted.
    bool more = false;
    const std::string quote =
        response_checks_quote(r.checks.get(), reinterpret_cast<const unsigned char *>(t.error_body.data()),
                              (int64_t) t.error_body.size(), t.error_capacity, &more);
    return http_outcome(provider, backend->config, t.headers.status, provider->url(backend->config), answer_of(r.x),
                        quote, more);
}

/* The checks of the final answer, in the order of their messages: an
 * interrupt, a refused redirect, an answer stopped for its range, a libcurl
 * failure, the response checks (validators, Content-Range of the whole range
 * asked for, encoding), a status other than 200 and 206, then, where the
 * size is to be learned, an HTML page and a missing length. A success that
 * brought fewer bytes than asked is still a success, with a message for the
 * blocks it left empty. */
void backend_client::check(CURL *, transfer_engine::range_transfer &t)
{
    const cloud_provider *provider = backend_->provider;
    t.ok = false;
    if (t.interrupted) {
        fail(t, interrupted_outcome(provider->name));
        return;
    }
    backend_request *r = static_cast<backend_request *>(t.context);
    if (r == nullptr)
        return;  // never prepared: its failure is set
    r->x.headers = &t.headers;  // also for a request that never went out
    try {
        r->effective_url = t.effective_url;
        judge(t, *r);
    } catch (const std::bad_alloc &) {
        fail(t, other_outcome(provider->name, "out of memory"));
    }
}

void backend_client::judge(transfer_engine::range_transfer &t, backend_request &r)
{
    const cloud_provider *provider = backend_->provider;
    const char *url = provider->url(backend_->config);
    if (!t.refused_redirect.empty()) {
        fail(t, other_outcome(provider->name, refused_redirect_detail(url, t.refused_redirect)));
        return;
    }
    if (!t.ranges.empty()) {
        judge_ranges(t, r);
        return;
    }
    const response_headers &headers = t.headers;
    if (headers.abort_reason == 1) {
        fail_with(t, provider->name,
                  "the server does not support HTTP Range requests (it returned the whole file instead "
                  "of bytes %lld-%lld of '%s')",
                  (long long) t.offset, (long long) (t.offset + t.length - 1), url);
        return;
    }
    if (headers.abort_reason == 2) {
        fail_with(t, provider->name,
                  "the server returned bytes starting at %lld instead of the requested offset %lld ('%s')",
                  (long long) headers.range_start, (long long) t.offset, url);
        return;
    }
    if (t.code != CURLE_OK) {
        fail(t, transfer_engine::curl_failure(t, provider->name, url));
        return;
    }
    // The size probe's byte is never read: its 206 needs no Content-Range to place it.
    transfer_outcome refused;
    if (response_checks_judge(backend_->checks, r.checks.get(), &headers, t.size_only ? -1 : t.offset, t.length,
                              t.stored, t.overflow, provider->name, url, &refused) != 0) {
        fail(t, std::move(refused));
        return;
    }
    if (t.learn_size && headers.status == 416 && headers.range_total == 0 && headers.range_start < 0) {
        // Any range of an empty object is unsatisfiable: this answer (S3's)
        // says the object is there and holds nothing.
        t.object_size = 0;
        response_checks_set_size(backend_->checks, 0);
        t.ok = true;
        return;
    }
    if (headers.status != 200 && headers.status != 206) {
        fail(t, http_failure(backend_, t, r));
        return;
    }
    if (t.learn_size) {
        if (starts_with_text_html(r.x.content_type)) {
            // Name where the redirects ended, without its query (that is where
            // sign-in pages keep their tokens) or a password.
            std::string suffix;
            if (t.redirect_count > 0)
                suffix = " after a redirect to '" +
                         redact_url(r.effective_url.substr(0, r.effective_url.find('?'))) + "'";
            fail_with(t, provider->name,
                      "'%s' returned an HTML page (%s) instead of the file%s; it may require signing in, "
                      "or the URL is not a direct link to the file",
                      url, r.x.content_type.c_str(), suffix.c_str());
            return;
        }
        // A 206's Content-Length is that of the range asked for, and a 200
        // has no Content-Range: each status has its own sources of the size.
        if (headers.status == 206)
            t.object_size = headers.range_total >= 0 ? headers.range_total : headers.blob_length;
        else
            t.object_size = headers.blob_length >= 0 ? headers.blob_length : headers.content_length;
        if (t.object_size < 0) {
            fail_with(t, provider->name,
                      "could not determine the size of '%s' (no usable Content-Range or Content-Length "
                      "header)",
                      url);
            return;
        }
        response_checks_set_size(backend_->checks, t.object_size);
    }
    t.ok = true;
    // An answer that ends before the object does is short: the transfer
    // succeeded, but the bytes it left out are not the object's end, and
    // whoever keeps them must not take them as such. Not a failure of this
    // request: the record is for the blocks it left out.
    int64_t object_end = t.learn_size ? t.object_size : -1;
    if (object_end < 0)
        object_end = headers.status == 206 ? headers.range_total : headers.content_length;
    if (t.stored < t.length && !(object_end >= 0 && t.offset + t.stored >= object_end)) {
        fail_with(t, provider->name,
                  "the answer for bytes %lld-%lld of '%s' ended after %lld bytes, before the end of the object",
                  (long long) t.offset, (long long) (t.offset + t.length - 1), url, (long long) t.stored);
        t.ok = true;
    }
}

/* Endpoints ("scheme://host:port") whose server answered several ranges with
 * the whole object: from then on the process asks them one range per request. */
static std::vector<std::string> &single_range_endpoints()
{
    static std::vector<std::string> *list = new std::vector<std::string>;  // never freed: used until exit
    return *list;
}

void curl_backend_forget_single_range_endpoints(void)
{
    single_range_endpoints().clear();
}

static std::string endpoint_of(const char *url);

static std::string backend_endpoint(const curl_backend *backend)
{
    return endpoint_of(provider_endpoint(backend->provider, backend->config).c_str());
}

/* The answer to a request for several ranges. Checked as strictly as one
 * range's (validators, the object's size in every part, the status); then its
 * bytes go to the ranges they cover. What the server left out, or an answer
 * that is not these ranges at all (the whole object, refused at its status
 * line; a body that cannot be read), is no failure yet: `split` lets those
 * ranges go again one request each, which judges them alone. */
void backend_client::judge_ranges(transfer_engine::range_transfer &t, backend_request &r)
{
    const cloud_provider *provider = backend_->provider;
    const char *url = provider->url(backend_->config);
    const response_headers &headers = t.headers;
    for (wanted_bytes &w : t.ranges)
        w.stored = -1;
    if (headers.abort_reason == 1) {
        // A server that ignores Range sends the whole object to every such
        // request: ask it one range at a time from now on.
        const std::string endpoint = backend_endpoint(backend_);
        std::vector<std::string> &list = single_range_endpoints();
        if (!endpoint.empty() && std::find(list.begin(), list.end(), endpoint) == list.end())
            list.push_back(endpoint);
        t.split = true;
        fail_with(t, provider->name, "'%s' answered a request for several ranges with the whole file", url);
        return;
    }
    if (t.too_large) {
        t.split = true;
        fail_with(t, provider->name, "'%s' answered a request for several ranges with more than they hold", url);
        return;
    }
    if (t.code != CURLE_OK) {
        fail(t, transfer_engine::curl_failure(t, provider->name, url));
        return;
    }
    transfer_outcome refused;
    if (response_checks_judge(backend_->checks, r.checks.get(), &headers, -1, t.length, 0, false, provider->name, url,
                              &refused) != 0) {
        fail(t, std::move(refused));
        return;
    }
    if (headers.status != 206) {
        fail(t, http_failure(backend_, t, r));
        return;
    }
    const std::string boundary = byte_ranges_boundary(r.x.content_type);
    if (!boundary.empty()) {
        byte_ranges_result parts = byte_ranges_copy_parts(t.ranges_body, boundary, t.ranges);
        if (parts.readable && parts.total >= 0 &&
            (!parts.totals_agree ||
             response_checks_judge_total(backend_->checks, parts.total, provider->name, url, &refused) != 0)) {
            if (!parts.totals_agree)
                refused = other_outcome(provider->name, std::string("the parts of an answer from '") + url +
                                                            "' name different sizes of the file");
            for (wanted_bytes &w : t.ranges)
                w.stored = -1;
            fail(t, std::move(refused));
            return;
        }
    } else if (headers.range_start >= 0 && headers.range_start <= t.ranges.front().offset &&
               x_range_count(r.x, headers) == (int64_t) t.ranges_body.size()) {
        // One range that covers them: the server merged what was asked.
        byte_ranges_copy_single(t.ranges_body, headers.range_start, t.ranges);
    }
    t.ok = true;
    for (const wanted_bytes &w : t.ranges)
        t.split = t.split || w.stored != w.length;
}

void backend_client::release(transfer_engine::range_transfer &t)
{
    delete static_cast<backend_request *>(t.context);
    t.context = nullptr;
}

/* Steps shared by the operations: the platform hook, a handle, the engine,
 * and the provider's credentials brought up to date while no transfer runs
 * (a token request then goes through the engine as any other, and signing
 * inside the engine only takes what this left). */
static bool curl_backend_ready(curl_backend *backend)
{
    cloud_check_reinit_curl(&backend->easy);
    if (backend->easy == nullptr)
        backend->easy = curl_easy_init();
    if (backend->easy == nullptr || !transfer_engine::ready()) {
        curl_backend_fail_with(backend, "failed to initialize libcurl");
        return false;
    }
    provider_refresh(backend->provider, backend->config, (int64_t) time(nullptr));
    return true;
}

/* One request on the backend's own handle, through the engine. Returns
 * whether it succeeded; the message of a failure is in backend->error. */
static bool perform_single(curl_backend *backend, transfer_engine::range_transfer &t)
{
    t.easy = backend->easy;
    backend_client client(backend);
    std::vector<transfer_engine::range_transfer> one;
    one.push_back(std::move(t));
    transfer_engine::run(client, one, 1);
    t = std::move(one[0]);
    if (t.overflow || t.headers.abort_reason != 0) {
        // libcurl left that connection mid-answer; start the next request on
        // a fresh handle. If none can be had, the next operation tries again.
        cloud_release_curl(backend->easy);
        backend->easy = curl_easy_init();
    }
    // A short answer succeeds with a record, which the caller may need.
    if (!t.ok || t.outcome.kind != outcome_kind::none)
        curl_backend_fail(backend, t.outcome);
    return t.ok;
}

static int64_t get_size(curl_backend *backend)
{
    // The probe asks for one byte; up to 4 KiB of an error page is kept.
    unsigned char byte = 0;
    transfer_engine::range_transfer t;
    t.offset = 0;
    t.length = 1;
    t.segments.push_back(transfer_engine::segment {&byte, 1});
    t.learn_size = true;
    t.size_only = true;
    t.error_capacity = kProbeBufferSize;
    if (!perform_single(backend, t))
        return -1;
    return t.object_size;
}

static int64_t read_range(curl_backend *backend, int64_t offset, int64_t length, void *destination)
{
    transfer_engine::range_transfer t;
    t.offset = offset;
    t.length = length;
    t.segments.push_back(transfer_engine::segment {static_cast<unsigned char *>(destination), length});
    t.error_capacity = length < kProbeBufferSize ? length : kProbeBufferSize;
    if (!perform_single(backend, t))
        return -1;
    return t.stored;
}

static int64_t curl_backend_get_size(void *context, cloud_stream *)
{
    curl_backend *backend = static_cast<curl_backend *>(context);
    if (!curl_backend_ready(backend))
        return -1;
    try {
        return get_size(backend);
    } catch (const std::bad_alloc &) {
        curl_backend_fail_with(backend, "out of memory");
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
        curl_backend_fail_with(backend, "out of memory");
        return -1;
    }
}

/* Ranges up to this long may go several to a request: a fetch of such small
 * ranges waits on round trips, not on bytes. */
static const int64_t kSeveralRangesLongest = 64 * 1024;
/* The longest Range header value such a request carries (servers limit their
 * header lines to a few KiB). */
static const size_t kRangeTextLongest = 4000;
/* A request for several ranges carries about this many bytes at most, so that
 * a fetch of many of them still spreads over the connections. */
static const int64_t kSeveralRangesBytes = 1048576;

/* How `blocks` go as requests: the scheduler's grouping of adjacent blocks,
 * or, when every block is a small range apart from the others and the store is
 * a web server that has not refused it, several ranges to a request (each flagged in `as_ranges`):
 * up to max_ranges_per_request of them and kRangeTextLongest of Range text,
 * in as few requests as that allows, spread evenly. */
static std::vector<int32_t> request_groups(const curl_backend *backend, const cloud_block_fetch *blocks,
                                           int32_t count, int connections, std::vector<bool> *as_ranges)
{
    std::vector<int32_t> groups = sched_group_blocks(blocks, count, connections);
    as_ranges->clear();
    const int32_t most = cloud_settings().max_ranges_per_request;
    if (most <= 1 || count < 2 || !provider_takes_several_ranges(backend->provider))
        return groups;
    int64_t bytes = 0;
    for (int32_t i = 0; i < count; i++) {
        // Ranges that touch are one stretch, which the scheduler's grouping asks for as one.
        if (blocks[i].length > kSeveralRangesLongest ||
            (i > 0 && blocks[i - 1].offset + blocks[i - 1].length >= blocks[i].offset))
            return groups;
        bytes += blocks[i].length;
    }
    const std::vector<std::string> &refused = single_range_endpoints();
    if (!refused.empty() && std::find(refused.begin(), refused.end(), backend_endpoint(backend)) != refused.end())
        return groups;
    int64_t requests = std::max<int64_t>((count + most - 1) / most,
                                         std::min<int64_t>(connections, (bytes + kSeveralRangesBytes - 1) /
                                                                            kSeveralRangesBytes));
    requests = std::max<int64_t>(1, std::min<int64_t>(requests, count));
    const int64_t per_request = (count + requests - 1) / requests;
    groups.clear();
    int32_t in_request = 0;
    size_t text = 0;
    for (int32_t i = 0; i < count; i++) {
        const size_t range_text = std::to_string((long long) blocks[i].offset).size() +
                                  std::to_string((long long) (blocks[i].offset + blocks[i].length - 1)).size() + 2;
        if (in_request > 0 && (in_request == per_request || text + range_text > kRangeTextLongest)) {
            groups.push_back(in_request);
            in_request = 0;
            text = 0;
        }
        in_request++;
        text += range_text;
    }
    groups.push_back(in_request);
    as_ranges->assign(groups.size(), true);
    return groups;
}

/* The ranges of `requests` that an answer for several left out (or that came
 * as the whole object) go again, one request each, over up to `connections`
 * connections: each is then judged alone, and the record of the first that
 * fails becomes its request's. */
static void fetch_split_ranges(backend_client &client, transfer_engine::block_requests &requests, int connections)
{
    std::vector<cloud_block_fetch> again;
    std::vector<transfer_engine::range_transfer *> owner;
    std::vector<wanted_bytes *> where;
    for (transfer_engine::range_transfer &t : requests.transfers) {
        if (t.ranges.empty() || !t.split)
            continue;
        t.outcome = transfer_outcome();
        for (wanted_bytes &w : t.ranges) {
            if (w.stored == w.length)
                continue;
            again.push_back(cloud_block_fetch {w.offset, w.length, w.data, -1});
            owner.push_back(&t);
            where.push_back(&w);
        }
    }
    if (again.empty())
        return;
    const int32_t n = (int32_t) again.size();
    transfer_engine::block_requests single =
        transfer_engine::plan_block_requests(again.data(), n, std::vector<int32_t>((size_t) n, 1), false);
    transfer_engine::run(client, single.transfers, connections);
    transfer_outcome ignored;
    transfer_engine::settle_blocks(single, again.data(), nullptr, ignored);
    for (int32_t k = 0; k < n; k++) {
        where[k]->stored = again[k].stored;
        if (again[k].stored < 0 && !owner[k]->outcome.failed()) {
            owner[k]->outcome = single.transfers[k].outcome;
            if (!owner[k]->outcome.failed())
                owner[k]->outcome = other_outcome(client.provider_name(), "transfer failed");
        }
    }
}

/* The blocks over up to `connections` connections at once. */
static int32_t fetch_blocks_over(void *context, cloud_block_fetch *blocks, int32_t count, int connections,
                                 int64_t *object_size)
{
    curl_backend *backend = static_cast<curl_backend *>(context);
    for (int32_t i = 0; i < count; i++)
        blocks[i].stored = -1;
    if (!curl_backend_ready(backend))
        return -1;
    backend_client client(backend);
    try {
        transfer_outcome failure;
        int32_t failed;
        std::vector<bool> as_ranges;
        const std::vector<int32_t> groups = object_size == nullptr
                                                ? request_groups(backend, blocks, count, connections, &as_ranges)
                                                : sched_group_blocks(blocks, count, connections);
        if (as_ranges.empty()) {
            failed = transfer_engine::fetch_blocks(client, blocks, count, groups, connections, object_size, failure);
        } else {
            transfer_engine::block_requests requests =
                transfer_engine::plan_block_requests(blocks, count, groups, false, &as_ranges);
            transfer_engine::run(client, requests.transfers, connections);
            fetch_split_ranges(client, requests, connections);
            failed = transfer_engine::settle_blocks(requests, blocks, nullptr, failure);
        }
        if (failed < 0)
            return 0;
        curl_backend_fail(backend, failure);
    } catch (const std::bad_alloc &) {
        for (int32_t i = 0; i < count; i++)
            blocks[i].stored = -1;
        curl_backend_fail_with(backend, "out of memory");
    }
    return -1;
}

static int32_t curl_backend_read_blocks(void *context, cloud_stream *, cloud_block_fetch *blocks, int32_t count,
                                        int64_t *object_size)
{
    return fetch_blocks_over(context, blocks, count, cloud_settings().max_connections, object_size);
}

static int32_t curl_backend_read_planned(void *context, cloud_stream *, cloud_block_fetch *blocks, int32_t count,
                                         int32_t connections)
{
    return fetch_blocks_over(context, blocks, count, connections > 0 ? connections : 1, nullptr);
}

/* A fetch that goes on in the background: its requests, their client (the
 * backend's part of each), and the engine's run of them. */
struct async_fetch {
    explicit async_fetch(curl_backend *backend) : client(backend) {}
    backend_client client;
    transfer_engine::block_requests requests;
    cloud_block_fetch *blocks = nullptr;
    int32_t count = 0;
    int32_t connections = 1;
    transfer_engine::background *run = nullptr;
    bool reported = false;  /* poll_blocks has handed it out as done */
};

struct curl_backend_fetches {
    std::vector<async_fetch *> list;
};

static void *curl_backend_start_blocks(void *context, cloud_stream *, cloud_block_fetch *blocks, int32_t count,
                                       int32_t connections)
{
    curl_backend *backend = static_cast<curl_backend *>(context);
    if (backend == nullptr || count <= 0 || !curl_backend_ready(backend))
        return nullptr;
    connections = connections > 0 ? connections : 1;
    for (int32_t i = 0; i < count; i++)
        blocks[i].stored = -1;
    bool listed = false;
    try {
        if (backend->fetches == nullptr)
            backend->fetches = new curl_backend_fetches;
        std::unique_ptr<async_fetch> f(new async_fetch(backend));
        f->blocks = blocks;
        f->count = count;
        f->connections = connections;
        std::vector<bool> as_ranges;
        const std::vector<int32_t> groups = request_groups(backend, blocks, count, connections, &as_ranges);
        f->requests = transfer_engine::plan_block_requests(blocks, count, groups, false, &as_ranges);
        backend->fetches->list.push_back(f.get());
        listed = true;
        f->run = transfer_engine::start(f->client, f->requests.transfers, connections);
        return f.release();
    } catch (const std::bad_alloc &) {
        if (listed)
            backend->fetches->list.pop_back();
        return nullptr;
    }
}

static int32_t curl_backend_poll_blocks(void *context, cloud_stream *, int32_t wait, void **done, int32_t capacity)
{
    curl_backend *backend = static_cast<curl_backend *>(context);
    if (backend == nullptr || backend->fetches == nullptr)
        return 0;
    try {
        std::vector<transfer_engine::background *> pending;
        for (const async_fetch *f : backend->fetches->list) {
            if (!f->reported)
                pending.push_back(f->run);
        }
        if (pending.empty())
            return 0;
        // A request of these fetches sent once more is signed anew: with
        // credentials renewed here, on the way in, when they came due.
        provider_refresh(backend->provider, backend->config, (int64_t) time(nullptr));
        if (wait != 0)
            transfer_engine::wait_any(pending);
        else
            transfer_engine::poll();
    } catch (const std::bad_alloc &) {
        transfer_engine::poll();
    }
    int32_t n = 0;
    for (async_fetch *f : backend->fetches->list) {
        if (n < capacity && !f->reported && transfer_engine::done(f->run)) {
            f->reported = true;
            done[n++] = f;
        }
    }
    return n;
}

/* Ends a fetch: settled into its blocks when it is done, cancelled when not.
 * At free (`settle` false) the blocks are not touched: their owner may be gone. */
static int32_t end_fetch(curl_backend *backend, async_fetch *f, bool settle = true)
{
    int32_t result = 1;
    // A fetch the user's interrupt ended has no answer either: its blocks did
    // not fail, and the stream may read them ahead again once the user goes
    // on (a read that needs one while the interrupt is still pending meets it
    // when it asks).
    bool interrupted = false;
    for (const transfer_engine::range_transfer &t : f->requests.transfers)
        interrupted = interrupted || t.interrupted != 0;
    if (settle && transfer_engine::done(f->run) && !transfer_engine::abandoned(f->run) && !interrupted) {
        transfer_outcome failure;
        try {
            fetch_split_ranges(f->client, f->requests, f->connections);
        } catch (const std::bad_alloc &) {
            // Those ranges stay failed blocks, which a read asks for again.
        }
        result = transfer_engine::settle_blocks(f->requests, f->blocks, nullptr, failure) < 0 ? 0 : -1;
        if (result != 0)
            curl_backend_fail(backend, failure);
    } else if (settle) {
        for (int32_t i = 0; i < f->count; i++)
            f->blocks[i].stored = -1;
    }
    // The requests are released before anything else of the fetch goes.
    transfer_engine::finish(f->run);
    delete f;
    return result;
}

static int32_t curl_backend_finish_blocks(void *context, cloud_stream *, void *fetch)
{
    curl_backend *backend = static_cast<curl_backend *>(context);
    async_fetch *f = static_cast<async_fetch *>(fetch);
    if (backend == nullptr || f == nullptr || backend->fetches == nullptr)
        return 1;
    std::vector<async_fetch *> &list = backend->fetches->list;
    list.erase(std::remove(list.begin(), list.end(), f), list.end());
    return end_fetch(backend, f);
}

static void curl_backend_free(void *context)
{
    curl_backend *backend = static_cast<curl_backend *>(context);
    if (backend == nullptr)
        return;
    if (backend->fetches != nullptr) {
        for (async_fetch *f : backend->fetches->list)
            end_fetch(backend, f, false);
        delete backend->fetches;
    }
    if (backend->easy != nullptr)
        cloud_release_curl(backend->easy);
    response_checks_free(backend->checks);
    delete backend->outcome;
    if (backend->provider != nullptr && backend->provider->free != nullptr && backend->config != nullptr)
        backend->provider->free(backend->config);
    free(backend);
}

static const char *curl_backend_last_error(void *context)
{
    const curl_backend *backend = static_cast<const curl_backend *>(context);
    return backend != nullptr ? backend->error : "";
}

/* "scheme://host:port" of `url`, lower case, the user information dropped
 * (it may hold a secret) and the scheme's port written out; "" when `url`
 * has no scheme or host. */
static std::string endpoint_of(const char *url)
{
    if (url == nullptr)
        return std::string();
    const char *sep = strstr(url, "://");
    if (sep == nullptr || sep == url)
        return std::string();
    std::string scheme(url, (size_t) (sep - url));
    const char *start = sep + 3;
    const char *end = start;
    while (*end != '\0' && *end != '/' && *end != '?' && *end != '#')
        end++;
    std::string authority(start, (size_t) (end - start));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    if (authority.empty())
        return std::string();
    for (std::string *text : {&scheme, &authority})
        for (char &c : *text)
            if (c >= 'A' && c <= 'Z')
                c = (char) (c - 'A' + 'a');
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (!has_port)
        authority += scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
    return scheme + "://" + authority;
}

static int32_t curl_backend_endpoint_key(void *context, char *out, int32_t capacity)
{
    const curl_backend *backend = static_cast<const curl_backend *>(context);
    if (backend == nullptr || out == nullptr || capacity <= 0 || backend->provider == nullptr)
        return -1;
    try {
        const std::string key = endpoint_of(provider_endpoint(backend->provider, backend->config).c_str());
        if (key.empty() || key.size() >= (size_t) capacity)
            return -1;
        memcpy(out, key.c_str(), key.size() + 1);
        return (int32_t) key.size();
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

static const transfer_outcome *curl_backend_outcome(void *context)
{
    const curl_backend *backend = static_cast<const curl_backend *>(context);
    return backend != nullptr && backend->outcome->failed() ? backend->outcome : nullptr;
}

static int32_t curl_backend_object_identity(void *context, char *out, int32_t capacity)
{
    const curl_backend *backend = static_cast<const curl_backend *>(context);
    if (backend == nullptr || out == nullptr || capacity <= 0 || backend->checks == nullptr)
        return -1;
    try {
        const std::string identity = response_checks_identity(backend->checks);
        if (identity.size() >= (size_t) capacity)
            return -1;
        memcpy(out, identity.c_str(), identity.size() + 1);
        return (int32_t) identity.size();
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

extern "C" {

const cloud_backend_ops curl_backend_vtable = {
    curl_backend_read_range, /* bytes stored, 0..length, or -1 */
    curl_backend_get_size,   /* the object's size, or -1 */
    curl_backend_free,       /* handle, configuration, record; null ignored */
    curl_backend_last_error, /* the most recent failure; "" for none or a null backend */
};

const cloud_backend_batch curl_backend_batch = {
    sizeof(cloud_backend_batch),
    curl_backend_read_blocks, /* many blocks at once: 0, or -1 with the first failure */
    curl_backend_read_planned, /* the same over the connections the stream asks for */
    curl_backend_start_blocks, /* read_planned in the background: a handle, or null */
    curl_backend_poll_blocks,  /* moves every fetch on; the handles of this backend's done ones */
    curl_backend_finish_blocks, /* 0, -1 with the first failure, or 1 when given up unanswered */
    curl_backend_endpoint_key,  /* "scheme://host:port" of the provider's URL, no user information */
    curl_backend_outcome,       /* the record behind `error`, or null before the first failure */
    curl_backend_object_identity, /* validators and size of the first answer; "" without validators */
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
    backend->outcome = new (std::nothrow) transfer_outcome();
    if (backend->easy == nullptr || backend->checks == nullptr || backend->outcome == nullptr) {
        curl_backend_free(backend);  // frees the configuration too
        return nullptr;
    }
    return backend;
}

}  // extern "C"

namespace {

/* The documented open sequence creates its stream with cloud_stream_create
 * over curl_backend_vtable alone: registered as the library loads, the
 * table's extension is found there, so that sequence gets the transfer
 * engine (batches, planned ranges, read-ahead in the background) as well as
 * a stream made with cloud_stream_create_ex and curl_backend_batch. */
struct register_curl_backend_batch {
    register_curl_backend_batch() { cloud_stream_register_batch(&curl_backend_vtable, &curl_backend_batch); }
};
const register_curl_backend_batch curl_backend_batch_registration;

}  // namespace

const transfer_outcome &curl_backend_last_outcome(const curl_backend *backend)
{
    return *backend->outcome;
}

void curl_backend_forget_outcome(curl_backend *backend)
{
    *backend->outcome = transfer_outcome();
}

/* The header parsing for the fuzzer: transport/curl_backend_internal.h. The
 * response checks read every line too, as in a transfer. */
struct header_parse {
    response_headers headers;
    exchange x;
    ~header_parse() { response_check_request_free(x.checks); }
};

header_parse *curl_backend_header_parse_new(int64_t requested_offset)
{
    header_parse *parse = new (std::nothrow) header_parse();
    if (parse == nullptr)
        return nullptr;
    memset(&parse->headers, 0, sizeof parse->headers);
    parse->x.headers = &parse->headers;
    reset_headers(&parse->x, requested_offset);
    parse->x.checks = response_check_request_create();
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
    return &parse->headers;
}

void curl_backend_header_parse_free(header_parse *parse)
{
    delete parse;
}
