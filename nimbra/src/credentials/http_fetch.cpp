// The HTTP exchange of the token sources; the contract is in http_fetch.h.
#include "credentials/http_fetch.h"

#include <memory>

#include <curl/curl.h>

namespace {

constexpr size_t kMaxAnswerBytes = 1 << 20;

struct sink {
    std::string *body;
    bool too_large;
};

size_t collect(char *data, size_t size, size_t count, void *context)
{
    sink *s = static_cast<sink *>(context);
    size_t length = size * count;
    if (s->body->size() + length > kMaxAnswerBytes) {
        s->too_large = true;
        return 0;  // stops the transfer
    }
    s->body->append(data, length);
    return length;
}

struct easy_deleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct list_deleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

}  // namespace

bool http_fetch(const http_exchange &request, http_answer &answer, std::string &error)
{
    answer = http_answer();
    std::unique_ptr<CURL, easy_deleter> easy(curl_easy_init());
    if (!easy) {
        error = "libcurl could not be initialised";
        return false;
    }
    std::unique_ptr<curl_slist, list_deleter> headers;
    for (const std::string &line : request.headers) {
        curl_slist *longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) {
            error = "out of memory";
            return false;
        }
        headers.release();
        headers.reset(longer);
    }
    sink s{&answer.body, false};
    CURL *e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, request.timeout_s);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "nimbra");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.method == "POST" || request.method == "PUT") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) request.body.size());
        if (request.method == "PUT")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    }
    CURLcode code = curl_easy_perform(e);
    if (s.too_large) {
        error = "the answer is larger than 1 MiB";
        return false;
    }
    if (code != CURLE_OK) {
        error = curl_easy_strerror(code);
        return false;
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
    return true;
}

std::string http_body_excerpt(const std::string &body)
{
    std::string text = body.substr(0, 300);
    for (char &c : text) {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    }
    return text;
}
