// The library's side of the provider interface; the contract is in
// provider_interface.h.
#include "providers/provider_interface.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>

#include <openssl/crypto.h>

#include "credentials/credential_source.h"
#include "providers/provider_table.h"

// provider_sign_record reports this only when an allocation fails.
static const char kSignFailed[] = "failed to sign the request";

// The URL and the header lines can carry credentials (provider_add_bearer adds an Authorization
// line), so their bytes are overwritten before the strings are freed.
provider_request::~provider_request()
{
    provider_wipe(url);
    for (std::string &line : headers)
        provider_wipe(line);
}

// A line matches only when it is longer than the name and a ':' comes right after the name, in any
// case. Only spaces are skipped after the colon. Traced: name "Host" and line "host:  a.b" give
// "a.b". The first match wins, and a missing header returns "", just as an empty value does.
std::string provider_request::header(const char *name) const
{
    const size_t n = strlen(name);
    for (const std::string &line : headers) {
        if (line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':') {
            size_t value = n + 1;
            while (value < line.size() && line[value] == ' ')
                value++;
            return line.substr(value);
        }
    }
    return "";
}

// This returns null for a provider that provider_entry_of does not know; such a provider is served
// through its own cloud_provider function pointers.
const provider_ops *provider_ops_of(const cloud_provider *provider)
{
    const provider_entry *entry = provider_entry_of(provider);
    return entry != nullptr ? entry->ops : nullptr;
}

/* Whether `ops` was compiled with `member` in it. */
#define PROVIDER_HAS(ops, member) \
    ((ops) != nullptr && (ops)->size >= offsetof(provider_ops, member) + sizeof((ops)->member) && (ops)->member != nullptr)

namespace {

/* A documented curl_request, its header list freed on every path. */
struct request_record {
    curl_request record;
    // Zeroing leaves the header list null and the URL empty, which is the empty record a caller's
    // sign expects.
    request_record() { memset(&record, 0, sizeof record); }
    // The destructor runs on every return of provider_sign, so the list is freed and the URL wiped
    // whether signing worked or not.
    ~request_record()
    {
        if (record.headers != nullptr)
            curl_slist_free_all(record.headers);
        OPENSSL_cleanse(record.url, sizeof record.url);
    }
    // Copying is deleted so that the list is freed exactly once.
    request_record(const request_record &) = delete;
    request_record &operator=(const request_record &) = delete;
};

}  // namespace

// Built-in ops write straight into `request`. A caller's sign fills a C record, which is copied
// over only on success, so a failure leaves `request` as it was.
int provider_sign(const cloud_provider *provider, const void *config, const char *range, int64_t now,
                  provider_request &request, std::string &error)
{
    const provider_ops *ops = provider_ops_of(provider);
    if (PROVIDER_HAS(ops, sign))
        return ops->sign(config, range, now, request, error) != 0 ? -1 : 0;
    // A caller's provider: its sign, with the record of the documented size
    // that it expects, empty as documented.
    request_record r;
    char message[4096];  // the error room the documented sign is given
    message[0] = '\0';
    const int result = provider->sign(config, range, now, &r.record, message, sizeof message);
    // The buffer is terminated here in case the sign filled all 4096 bytes.
    message[sizeof message - 1] = '\0';
    if (result != 0) {
        error = message;
        return -1;
    }
    // The URL array is terminated the same way before it is read as a C string.
    r.record.url[sizeof r.record.url - 1] = '\0';
    request.url = r.record.url;
    // Each line's text is copied into `request`; the list itself is freed by r's destructor.
    for (const curl_slist *line = r.record.headers; line != nullptr; line = line->next)
        request.headers.push_back(line->data);
    return 0;
}

// This is true only for a built-in provider whose ops carry sign_call.
bool provider_signs_calls(const cloud_provider *provider)
{
    return PROVIDER_HAS(provider_ops_of(provider), sign_call);
}

int provider_sign_call(const cloud_provider *provider, const void *config, const provider_call &call,
                       int64_t now, provider_request &request, std::string &error)
{
    const provider_ops *ops = provider_ops_of(provider);
    // A caller's provider, and ops without sign_call, both get this message.
    if (!PROVIDER_HAS(ops, sign_call)) {
        error = "this kind of location serves range reads only";
        return -1;
    }
    return ops->sign_call(config, call, now, request, error) != 0 ? -1 : 0;
}

std::string provider_advice(const cloud_provider *provider, const void *config, const provider_answer &answer)
{
    const provider_ops *ops = provider_ops_of(provider);
    return PROVIDER_HAS(ops, hint) ? ops->hint(config, answer) : std::string();
}

// A built-in provider's advice is appended within `capacity`. A caller's hint instead works on a
// buffer of `capacity` bytes (snprintf cuts the message to fit) and on its own copy of the
// headers.
void provider_hint(const cloud_provider *provider, const void *config, const provider_answer &answer,
                   std::string &message, size_t capacity)
{
    // If the ops have no hint, provider_advice returns "" and nothing is appended.
    if (provider_ops_of(provider) != nullptr) {
        provider_append_hint(message, capacity, provider_advice(provider, config, answer));
        return;
    }
    if (provider->hint == nullptr || capacity == 0)
        return;
    // A caller's hint: the documented record and a buffer of `capacity`.
    std::vector<char> text(capacity);
    snprintf(text.data(), capacity, "%s", message.c_str());
    response_headers headers = answer.headers;
    provider->hint(config, &headers, text.data(), capacity);
    // The buffer is terminated in case the hint filled it completely.
    text[capacity - 1] = '\0';
    message = text.data();
}

// The order of choice is the ops' endpoint, then the caller's url function, then "".
std::string provider_endpoint(const cloud_provider *provider, const void *config)
{
    const provider_ops *ops = provider_ops_of(provider);
    if (PROVIDER_HAS(ops, endpoint))
        return ops->endpoint(config);
    const char *url = provider->url != nullptr ? provider->url(config) : nullptr;
    return url != nullptr ? url : "";
}

// This returns 1 only when the ops' retarget returns nonzero; without a retarget it returns 0.
int provider_retarget(const cloud_provider *provider, void *config, const provider_answer &answer)
{
    const provider_ops *ops = provider_ops_of(provider);
    if (!PROVIDER_HAS(ops, retarget))
        return 0;
    return ops->retarget(config, answer) != 0 ? 1 : 0;
}

// This lets a C++ sign fill a C record. The record's existing headers are copied in, and `given`
// remembers how many there were, so only the lines the sign adds are appended back.
int provider_sign_record(int (*sign)(const void *, const char *, int64_t, provider_request &, std::string &),
                         const void *config, const char *range, int64_t now, curl_request *record, char *error,
                         size_t error_capacity)
{
    try {
        provider_request request;
        for (const curl_slist *line = record->headers; line != nullptr; line = line->next)
            request.headers.push_back(line->data);
        const size_t given = request.headers.size();
        std::string why;
        const int result = sign(config, range, now, request, why);
        // This is tested before the sign's result, so an over-long URL is reported instead of the
        // sign's own message. A URL one byte shorter than the array fits, together with its
        // terminator.
        if (request.url.size() >= sizeof record->url) {
            // Cutting it would send the request elsewhere, or drop the
            // credentials its query carries: the caller learns why instead.
            snprintf(error, error_capacity,
                     "the request URL has %zu characters, more than the %zu that a curl_request holds",
                     request.url.size(), sizeof record->url - 1);
            return -1;
        }
        // The URL is copied even when the sign failed.
        memcpy(record->url, request.url.c_str(), request.url.size() + 1);
        if (result != 0) {
            snprintf(error, error_capacity, "%s", why.c_str());
            return -1;
        }
        for (size_t i = given; i < request.headers.size(); i++)
            curl_request_add_header(record, request.headers[i].c_str());  // left out when libcurl cannot
        return 0;
    } catch (const std::bad_alloc &) {
        snprintf(error, error_capacity, "%s", kSignFailed);
        return -1;
    }
}

// A capacity of 0 returns at once. The result is always 0.
int provider_hint_record(std::string (*hint)(const void *, const provider_answer &), const void *config,
                         const response_headers *headers, char *message, size_t capacity)
{
    if (capacity == 0)
        return 0;
    try {
        provider_answer answer;
        answer.headers = *headers;
        // The three fixed arrays are terminated before they are read as C strings.
        answer.headers.content_type[sizeof answer.headers.content_type - 1] = '\0';
        answer.headers.bucket_region[sizeof answer.headers.bucket_region - 1] = '\0';
        answer.headers.request_id[sizeof answer.headers.request_id - 1] = '\0';
        answer.content_type = answer.headers.content_type;
        answer.bucket_region = answer.headers.bucket_region;
        answer.request_id = answer.headers.request_id;
        std::string text = message;
        provider_append_hint(text, capacity, hint(config, answer));
        snprintf(message, capacity, "%s", text.c_str());
    } catch (const std::bad_alloc &) {
        // No room for advice: the message stays as it was.
    }
    return 0;
}

// Traced: with capacity 20, message "abc" and advice "x", the hint " [Hint: x]" (10 bytes) fits in
// the 16 bytes left, giving "abc [Hint: x]". A longer hint is cut and can lose its closing
// bracket.
void provider_append_hint(std::string &message, size_t capacity, const std::string &advice)
{
    if (advice.empty() || message.size() + 1 >= capacity)
        return;
    const std::string hint = " [Hint: " + advice + "]";
    message.append(hint, 0, capacity - 1 - message.size());
}

// The bytes are overwritten before clear(), which ends the string but keeps its storage.
void provider_wipe(std::string &secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

// Only bad_alloc is caught here; any other exception reaches the caller.
void provider_refresh(const cloud_provider *provider, const void *config, int64_t now)
{
    const provider_ops *ops = provider_ops_of(provider);
    if (!PROVIDER_HAS(ops, refresh))
        return;
    try {
        ops->refresh(config, now);
    } catch (const std::bad_alloc &) {
        // Signing finds the credentials as they were and says what is wrong.
    }
}

// current() is called for its effect alone; its result and message are discarded.
void provider_refresh_source(credential_source &source, int64_t now)
{
    credential_set current;
    std::string why;
    source.current(now, current, why);
}

// This reads the cached credentials. It returns -1 with credentials_failed set, 0 with no header
// added when the credentials are not ready or the token is empty, and 1 once the Authorization
// line has been added.
int provider_add_bearer(credential_source &source, int64_t now, provider_request &request, std::string &error)
{
    credential_set current;
    std::string why;
    const credential_status status = source.cached(now, current, why);
    if (status == CREDENTIALS_FAILED) {
        error = why;
        request.credentials_failed = true;
        return -1;
    }
    if (status != CREDENTIALS_READY || current.token.empty())
        return 0;
    request.headers.push_back("Authorization: Bearer " + current.token);
    return 1;
}

// This reads several_ranges only when the ops' size covers it, as PROVIDER_HAS does; a caller's
// provider gets false.
bool provider_takes_several_ranges(const cloud_provider *provider)
{
    const provider_ops *ops = provider_ops_of(provider);
    return ops != nullptr && ops->size >= offsetof(provider_ops, several_ranges) + sizeof(bool) &&
           ops->several_ranges;
}
