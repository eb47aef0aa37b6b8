// Metadata and listing requests through the transfer engine; the contract is
// in object_request.h.
#include "transport/object_request.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "transport/http_request.h"
#include "transport/redirects.h"
#include "util/redact.h"

namespace {

const char kRangeFallback[] = "bytes=0-0";

/* The URL messages quote: the object's as the provider shows it, or the
 * listed container's without the query. */
std::string shown_url(const cloud_provider *provider, const void *config, const provider_call &call,
                      const provider_request &request)
{
    if (!call.listing)
        return provider->url(config);
    return request.url.substr(0, request.url.find('?'));
}

/* A failed answer as the provider's hint and retarget read it: the
 * documented record (texts cut to their fields) and the texts whole. */
provider_answer failed_answer_of(const http_response &answer)
{
    provider_answer hinted;
    response_headers &headers = hinted.headers;
    hinted.content_type = answer.header("content-type");
    hinted.bucket_region = answer.header("x-amz-bucket-region");
    hinted.request_id = answer.header("x-amz-request-id");
    if (hinted.request_id.empty())
        hinted.request_id = answer.header("x-ms-request-id");
    headers.status = static_cast<int32_t>(answer.status);
    headers.range_start = headers.range_total = headers.content_length = headers.blob_length = -1;
    snprintf(headers.content_type, sizeof headers.content_type, "%s", hinted.content_type.c_str());
    snprintf(headers.bucket_region, sizeof headers.bucket_region, "%s", hinted.bucket_region.c_str());
    snprintf(headers.request_id, sizeof headers.request_id, "%s", hinted.request_id.c_str());
    return hinted;
}

/* The record of a failing status: the body with the request's secrets
 * redacted, the request id, the provider's hint. */
transfer_outcome http_failure(const cloud_provider *provider, const void *config, const http_request &request,
                              const http_response &answer)
{
    const std::vector<std::string> secrets = request_secrets(request.url, request.headers);
    const bool more = answer.body.size() > kQuotedBodyBytes;
    const std::string body = redact_secrets(answer.body.substr(0, more ? kQuotedBodyBytes : answer.body.size()),
                                            secrets, more);
    transfer_outcome o = http_outcome(provider, config, answer.status, request.shown_url, failed_answer_of(answer),
                                      body, more);
    o.attempts = answer.attempts;
    return o;
}

/* The request's secrets, wiped when it goes. */
struct sent_request {
    http_request request;
    sent_request() = default;
    sent_request(const sent_request &) = delete;
    sent_request &operator=(const sent_request &) = delete;
    ~sent_request()
    {
        for (std::string &line : request.headers)
            provider_wipe(line);
        provider_wipe(request.url);
    }
};

/* Signs `call` into `out`; false with the failure's record. A provider that
 * signs no calls (`plain`) signs a range read: the one-byte GET of the object,
 * or for a listing (a web server's index page) a GET of the whole page. */
bool sign(const cloud_provider *provider, const void *config, const provider_call &call, bool plain,
          http_request &out, transfer_outcome *failure)
{
    const std::string name = provider->name;
    const bool range_fallback = plain && !call.listing;
    provider_request sig;
    std::string sign_error;
    const int64_t now = static_cast<int64_t>(time(nullptr));  // one signature for every attempt
    const int signed_result = plain ? provider_sign(provider, config, kRangeFallback, now, sig, sign_error)
                                    : provider_sign_call(provider, config, call, now, sig, sign_error);
    if (signed_result != 0) {
        *failure = sign_failure_outcome(name, !sign_error.empty() ? sign_error : "failed to prepare the request",
                                        sig.credentials_failed);
        return false;
    }
    if (range_fallback)
        sig.headers.push_back("Range: bytes=0-0");

    out.provider = name;
    out.method = !plain && strcmp(call.method, "HEAD") == 0 ? "HEAD" : "GET";
    out.url = sig.url;
    out.shown_url = shown_url(provider, config, call, sig);
    out.headers = sig.headers;
    out.redirects = seal_request(out.url, out.headers) ? transfer_engine::redirect_rule::same_host
                                                       : transfer_engine::redirect_rule::follow;
    out.body_limit = kObjectAnswerLimit;
    // A server that ignores Range answers the one byte with the whole object.
    out.headers_of_whole_object = range_fallback;
    return true;
}

bool perform(const cloud_provider *provider, void *config, const provider_call &call, object_answer *answer,
             transfer_outcome *failure)
{
    const bool plain = !provider_signs_calls(provider);
    const bool range_fallback = plain && !call.listing;
    // A failed answer the provider can mend (an S3 bucket that lives in
    // another region) changes the configuration, and the request goes once
    // more, signed anew, as a range read's does.
    for (int round = 0;; round++) {
        // Signing takes the credentials as they are; a fetch of new ones,
        // when due, goes here, before the request.
        provider_refresh(provider, config, static_cast<int64_t>(time(nullptr)));
        sent_request sent;
        if (!sign(provider, config, call, plain, sent.request, failure))
            return false;
        http_response response;
        if (!http_perform(sent.request, response, *failure))
            return false;
        const bool usable = (response.status >= 200 && response.status < 300) ||
                            (range_fallback && response.status == 416);
        if (usable) {
            *answer = std::move(response);
            return true;
        }
        if (round == 0 && provider_retarget(provider, config, failed_answer_of(response)) != 0)
            continue;
        *failure = http_failure(provider, config, sent.request, response);
        return false;
    }
}

}  // namespace

bool object_request(const cloud_provider *provider, void *config, const provider_call &call,
                    object_answer *answer, transfer_outcome *failure)
{
    *failure = transfer_outcome();
    try {
        *answer = object_answer();
        return perform(provider, config, call, answer, failure);
    } catch (const std::bad_alloc &) {
        *answer = object_answer();
        *failure = other_outcome(provider->name, "out of memory");
        return false;
    }
}
