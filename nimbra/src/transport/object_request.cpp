// Metadata and listing requests under the transfer policy; the contract is in
// object_request.h.
#include "transport/object_request.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <new>

#include "transport/header_text.h"
#include "transport/transfer_policy.h"

namespace {

const char kUserAgent[] = "nimbra (R package; +https://github.com/nimbra-r/nimbra)";
const char kRangeFallback[] = "bytes=0-0";

struct easy_deleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct slist_deleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using easy_handle = std::unique_ptr<CURL, easy_deleter>;
using header_list = std::unique_ptr<curl_slist, slist_deleter>;

/* The request, released on every path. */
struct signed_request {
    curl_request request{};
    ~signed_request() { curl_request_release(&request); }
};

/* What the callbacks fill during one attempt. */
struct transfer {
    object_answer *answer;
    bool range_fallback = false;  // a one-byte GET standing in for a HEAD
    long status = 0;              // of the latest status line
    bool whole = false;           // the fallback got 200: the whole object, not read
    bool too_large = false;
    bool out_of_memory = false;
};

size_t header_callback(char *line, size_t size, size_t count, void *data)
{
    transfer *t = static_cast<transfer *>(data);
    const size_t length = size * count;
    try {
        if (length >= 5 && memcmp(line, "HTTP/", 5) == 0) {
            // Each status line (a redirect's, an interim answer's) starts afresh.
            t->answer->headers.clear();
            const char *blank = static_cast<const char *>(memchr(line, ' ', length));
            t->status = blank != nullptr ? strtol(blank + 1, nullptr, 10) : 0;
            return length;
        }
        const char *colon = static_cast<const char *>(memchr(line, ':', length));
        if (colon == nullptr) {
            // The blank line that ends a block. A server that ignores Range
            // answers the one byte asked for with the whole object: its
            // headers tell all that is wanted, so stop before the body.
            if (t->range_fallback && t->status == 200) {
                t->whole = true;
                return 0;
            }
            return length;
        }
        std::string name(line, static_cast<size_t>(colon - line));
        for (char &c : name)
            c = static_cast<char>(header_text::lower_ascii(static_cast<unsigned char>(c)));
        t->answer->headers.emplace_back(std::move(name),
                                        header_text::trimmed(colon + 1, length - static_cast<size_t>(colon + 1 - line)));
    } catch (const std::bad_alloc &) {
        t->out_of_memory = true;
        return 0;  // no exception may cross libcurl
    }
    return length;
}

size_t write_callback(char *data, size_t size, size_t count, void *userdata)
{
    transfer *t = static_cast<transfer *>(userdata);
    const size_t length = size * count;
    if (t->answer->body.size() + length > kObjectAnswerLimit) {
        t->too_large = true;
        return 0;
    }
    try {
        t->answer->body.append(data, length);
    } catch (const std::bad_alloc &) {
        t->out_of_memory = true;
        return 0;
    }
    return length;
}

/* The URL messages quote: the object's as the provider shows it, or the
 * listed container's without the query. */
std::string shown_url(const cloud_provider *provider, const void *config, const provider_call &call,
                      const curl_request &request)
{
    if (!call.listing)
        return provider->url(config);
    const std::string url = curl_request_url(&request);
    return url.substr(0, url.find('?'));
}

/* The message of a failing status, with the request id and the provider's hint. */
std::string http_failure(const cloud_provider *provider, const void *config, const std::string &url,
                         const object_answer &answer)
{
    char message[4096];
    cloud_format_error(message, sizeof message, provider->name, url.c_str(), 0, static_cast<int>(answer.status),
                       answer.body.data(), static_cast<int64_t>(answer.body.size()));
    std::string request_id = answer.header("x-amz-request-id");
    if (request_id.empty())
        request_id = answer.header("x-ms-request-id");
    if (!request_id.empty()) {
        size_t length = strlen(message);
        if (length + 1 < sizeof message)
            snprintf(message + length, sizeof message - length, " [request id: %s]", request_id.c_str());
    }
    if (provider->hint != nullptr) {
        const std::string content_type = answer.header("content-type");
        const std::string region = answer.header("x-amz-bucket-region");
        response_headers headers;
        memset(&headers, 0, sizeof headers);
        headers.status = static_cast<int32_t>(answer.status);
        headers.range_start = headers.range_total = headers.content_length = headers.blob_length = -1;
        snprintf(headers.content_type, sizeof headers.content_type, "%s", content_type.c_str());
        snprintf(headers.bucket_region, sizeof headers.bucket_region, "%s", region.c_str());
        snprintf(headers.request_id, sizeof headers.request_id, "%s", request_id.c_str());
        headers.content_type_whole = content_type.empty() ? nullptr : content_type.c_str();
        headers.bucket_region_whole = region.empty() ? nullptr : region.c_str();
        headers.request_id_whole = request_id.empty() ? nullptr : request_id.c_str();
        provider->hint(config, &headers, message, sizeof message);
    }
    return message;
}

bool perform(const cloud_provider *provider, const void *config, const provider_call &call,
             object_answer *answer, std::string *error)
{
    const std::string name = provider->name;
    const bool range_fallback = provider->sign_request == nullptr;
    if (range_fallback && call.listing) {
        *error = name + ": listing is not supported for this kind of location";
        return false;
    }

    signed_request sig;
    char sign_error[1024] = "";
    const int64_t now = static_cast<int64_t>(time(nullptr));  // one signature for every attempt
    const int signed_result =
        range_fallback ? provider->sign(config, kRangeFallback, now, &sig.request, sign_error, sizeof sign_error)
                       : provider->sign_request(config, &call, now, &sig.request, sign_error, sizeof sign_error);
    if (signed_result != 0) {
        sign_error[sizeof sign_error - 1] = '\0';
        *error = name + ": " + (sign_error[0] != '\0' ? sign_error : "failed to prepare the request");
        return false;
    }
    if (range_fallback && curl_request_add_header(&sig.request, "Range: bytes=0-0") != 0)
        throw std::bad_alloc();
    const std::string url = shown_url(provider, config, call, sig.request);

    easy_handle easy(curl_easy_init());
    if (!easy) {
        *error = name + ": failed to initialize libcurl";
        return false;
    }
    const bool head = !range_fallback && strcmp(call.method, "HEAD") == 0;
    int interrupted = 0;
    transfer t{answer};
    t.range_fallback = range_fallback;
    cloud_curl_setup(easy.get(), &interrupted);
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy.get(), CURLOPT_URL, curl_request_url(&sig.request));
    curl_easy_setopt(easy.get(), CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, sig.request.headers);
    if (head)
        curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 30L);

    CURLcode result = CURLE_OK;
    for (int attempt = 0;; attempt++) {
        answer->headers.clear();
        answer->body.clear();
        t.too_large = t.out_of_memory = t.whole = false;
        result = curl_easy_perform(easy.get());
        if (t.too_large || t.out_of_memory || t.whole)
            break;
        if (!cloud_should_retry(&interrupted, result, easy.get(), attempt))
            break;
    }
    if (t.out_of_memory)
        throw std::bad_alloc();
    char message[4096];
    if (cloud_transfer_interrupted(&interrupted, result, provider->name, message, sizeof message)) {
        *error = message;
        return false;
    }
    if (t.too_large) {
        *error = name + ": the answer from '" + url + "' is larger than 64 MiB";
        return false;
    }
    if (t.whole)
        result = CURLE_OK;
    if (result != CURLE_OK) {
        cloud_format_error(message, sizeof message, provider->name, url.c_str(), result, 0, nullptr, 0);
        *error = message;
        return false;
    }
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer->status);
    const bool answered = (answer->status >= 200 && answer->status < 300) ||
                          (range_fallback && answer->status == 416);
    if (!answered) {
        *error = http_failure(provider, config, url, *answer);
        return false;
    }
    return true;
}

}  // namespace

std::string object_answer::header(const std::string &name) const
{
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (it->first == name)
            return it->second;
    }
    return "";
}

bool object_request(const cloud_provider *provider, const void *config, const provider_call &call,
                    object_answer *answer, std::string *error)
{
    try {
        *answer = object_answer();
        return perform(provider, config, call, answer, error);
    } catch (const std::bad_alloc &) {
        *answer = object_answer();
        *error = std::string(provider->name) + ": out of memory";
        return false;
    }
}
