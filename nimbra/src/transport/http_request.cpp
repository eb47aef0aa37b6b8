// Requests that read no file, through the transfer engine; the contract is in
// http_request.h.
#include "transport/http_request.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "credentials/http_fetch.h"
#include "transport/header_text.h"
#include "transport/redirects.h"
#include "util/redact.h"

namespace {

struct header_list_deleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

/* The engine's client for one such request: the answer's header lines go
 * into the response, its body into the response through the engine's sink. */
class whole_answer_client : public transfer_engine::client {
public:
    whole_answer_client(http_response &response, bool headers_of_whole_object)
        : response_(response), headers_of_whole_object_(headers_of_whole_object) {}

    bool prepare(transfer_engine::range_transfer &) override { return true; }
    void begin_attempt(transfer_engine::range_transfer &) override
    {
        response_.headers.clear();
        response_.status = 0;
    }
    bool header_line(transfer_engine::range_transfer &t, const char *line, size_t length) override
    {
        try {
            int status = 0;
            if (header_text::status_line(line, length, &status)) {
                // Each status line (a redirect's, an interim answer's) starts afresh.
                response_.headers.clear();
                status_ = status;
                return true;
            }
            const char *colon = static_cast<const char *>(memchr(line, ':', length));
            if (colon == nullptr) {
                // The blank line that ends a block: the whole object's headers
                // are all that is wanted of it.
                if (headers_of_whole_object_ && status_ == 200) {
                    stopped_at_headers = true;
                    t.headers.abort_reason = 1;  // the whole object came for a range
                    return false;
                }
                return true;
            }
            std::string name(line, static_cast<size_t>(colon - line));
            for (char &c : name)
                c = static_cast<char>(header_text::lower_ascii(static_cast<unsigned char>(c)));
            response_.headers.emplace_back(
                std::move(name), header_text::trimmed(colon + 1, length - static_cast<size_t>(colon + 1 - line)));
        } catch (const std::bad_alloc &) {
            out_of_memory = true;
            return false;
        }
        return true;
    }
    void check(CURL *easy, transfer_engine::range_transfer &t) override
    {
        t.ok = false;
        if (easy != nullptr && t.code == CURLE_OK && !t.interrupted)
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_.status);
    }
    void release(transfer_engine::range_transfer &) override {}

    bool out_of_memory = false;
    bool stopped_at_headers = false;

private:
    http_response &response_;
    bool headers_of_whole_object_;
    long status_ = 0;  // of the latest status line
};

bool perform_exchange(const http_request &request, http_response &response, transfer_outcome &failure)
{
    const std::string &name = request.provider;
    std::unique_ptr<curl_slist, header_list_deleter> lines;
    for (const std::string &line : request.headers) {
        curl_slist *longer = curl_slist_append(lines.get(), line.c_str());
        if (longer == nullptr)
            throw std::bad_alloc();
        lines.release();
        lines.reset(longer);
    }
    if (!transfer_engine::ready()) {
        failure = other_outcome(name, "failed to initialize libcurl");
        return false;
    }
    whole_answer_client client(response, request.headers_of_whole_object);
    std::vector<transfer_engine::range_transfer> one(1);
    transfer_engine::range_transfer &t = one[0];
    t.method = request.method;
    t.url = request.url.c_str();
    t.header_lines = lines.get();
    t.upload = &request.body;
    t.redirects = request.redirects;
    t.body_sink = &response.body;
    t.body_limit = request.body_limit;
    t.timeout_s = request.timeout_s;
    t.connect_timeout_s = request.connect_timeout_s;
    t.retry_unreachable = request.retry_unreachable;
    transfer_engine::run(client, one, 1);
    response.attempts = t.attempts;

    if (client.out_of_memory)
        throw std::bad_alloc();
    if (t.interrupted) {
        failure = interrupted_outcome(name);
        return false;
    }
    if (client.stopped_at_headers) {
        response.status = 200;
        response.body.clear();
        return true;
    }
    if (!t.refused_redirect.empty()) {
        failure = other_outcome(name, refused_redirect_detail(request.shown_url, t.refused_redirect));
        return false;
    }
    if (t.too_large) {
        failure = other_outcome(name, "the answer from '" + request.shown_url + "' is larger than " +
                                          std::to_string(request.body_limit >> 20) + " MiB");
        return false;
    }
    if (t.code != CURLE_OK) {
        failure = transfer_engine::curl_failure(t, name, request.shown_url);
        return false;
    }
    return true;
}

/* The token services' fetch (credentials/http_fetch.h): no redirect is
 * followed (a token answer never is one), and a service that is not there
 * (no metadata endpoint on this machine) is not asked again. */
bool token_fetch(const http_exchange &exchange, http_answer &answer, std::string &error)
{
    answer = http_answer();
    http_request request;
    request.provider = "token service";
    request.method = exchange.method;
    request.url = exchange.url;
    request.shown_url = redact_url(exchange.url);
    request.headers = exchange.headers;
    seal_request(request.url, request.headers);  // a token answer is never a redirect, credentials or not
    request.body = exchange.body;
    request.redirects = transfer_engine::redirect_rule::none;
    request.body_limit = kHttpAnswerLimit;
    request.timeout_s = exchange.timeout_s;
    request.connect_timeout_s = exchange.connect_timeout_s;
    request.retry_unreachable = false;
    http_response response;
    transfer_outcome failure;
    try {
        if (!http_perform(request, response, failure)) {
            // The reason alone: the token source names the service and its URL.
            if (failure.kind == outcome_kind::curl)
                error = curl_easy_strerror(static_cast<CURLcode>(failure.curl_code));
            else if (failure.kind == outcome_kind::interrupted)
                error = "transfer interrupted by the user";
            else
                error = failure.detail;
            return false;
        }
        answer.status = response.status;
        answer.body = std::move(response.body);
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    return true;
}

}  // namespace

std::string http_response::header(const std::string &name) const
{
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (it->first == name)
            return it->second;
    }
    return "";
}

bool http_perform(const http_request &request, http_response &response, transfer_outcome &failure)
{
    response = http_response();
    failure = transfer_outcome();
    try {
        return perform_exchange(request, response, failure);
    } catch (const std::bad_alloc &) {
        response = http_response();
        failure = other_outcome(request.provider, "out of memory");
        return false;
    }
}

void install_token_fetch()
{
    set_http_fetcher(token_fetch);
}

// Installed whenever the transport is part of the program, before any token
// source can run: the R package and every program that links the core.
static const bool token_fetch_installed = (install_token_fetch(), true);
