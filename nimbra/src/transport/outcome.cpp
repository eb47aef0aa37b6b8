// The record of a failed request and its one message; the contract is in
// outcome.h.
#include "transport/outcome.h"

#include <string.h>

#include <curl/curl.h>

#include "providers/provider_interface.h"

// Builds the text from the kind alone. Only the http kind appends o.hint, so set_hint and
// http_outcome get the bare message by calling this while o.hint is empty.
std::string outcome_message(const transfer_outcome &o)
{
    // Every kind but none starts with the provider's name, e.g. "P: transfer interrupted by the
    // user".
    const std::string lead = o.provider + ": ";
    switch (o.kind) {
    case outcome_kind::none:
        return "";
    case outcome_kind::http: {
        std::string text = lead + "HTTP " + std::to_string(o.http_status) + " accessing '" + o.url + "'";
        // has_body, not a non-empty body string, decides the quote. A body whose first byte was
        // NUL still shows ". Server response: " with nothing after it.
        if (o.has_body)
            text += ". Server response: " + o.body + (o.body_cut ? "... [truncated]" : "");
        if (!o.request_id.empty())
            text += " [request id: " + o.request_id + "]";
        return text + o.hint;
    }
    case outcome_kind::curl:
        // The code is kept in the record as an int and cast back to CURLcode only to get libcurl's
        // text.
        return lead + "curl error accessing '" + o.url + "': " + curl_easy_strerror(static_cast<CURLcode>(o.curl_code));
    case outcome_kind::interrupted:
        return lead + "transfer interrupted by the user";
    case outcome_kind::changed:
        // The detail carries its own leading space, as changed() in response_checks.cpp writes it.
        return lead + "'" + o.url + "'" + o.detail;
    case outcome_kind::credentials:
    case outcome_kind::other:
        return lead + o.detail;
    }
    // Reached only for a kind value that is none of the enumerators handled above.
    return "";
}

// Fields not assigned here keep the values that transfer_outcome's own initialisers give them.
transfer_outcome curl_outcome(const std::string &provider, const std::string &url, int curl_code)
{
    transfer_outcome o;
    o.kind = outcome_kind::curl;
    o.provider = provider;
    o.url = url;
    o.curl_code = curl_code;
    return o;
}

transfer_outcome interrupted_outcome(const std::string &provider)
{
    transfer_outcome o;
    o.kind = outcome_kind::interrupted;
    o.provider = provider;
    return o;
}

transfer_outcome other_outcome(const std::string &provider, const std::string &detail)
{
    transfer_outcome o;
    o.kind = outcome_kind::other;
    o.provider = provider;
    o.detail = detail;
    return o;
}

transfer_outcome credentials_outcome(const std::string &provider, const std::string &detail)
{
    // Built through other_outcome so that both kinds fill provider and detail alike; only the kind
    // differs.
    transfer_outcome o = other_outcome(provider, detail);
    o.kind = outcome_kind::credentials;
    return o;
}

transfer_outcome sign_failure_outcome(const std::string &provider, const std::string &detail,
                                      bool credentials_failed)
{
    return credentials_failed ? credentials_outcome(provider, detail) : other_outcome(provider, detail);
}

void set_quoted_body(transfer_outcome &o, const char *body, size_t length, bool more)
{
    // Caps the quote at kQuotedBodyBytes, then stops at the first NUL in that span: "ab\0cd" gives
    // "ab". memchr is skipped when n is 0, so an empty body is never read.
    size_t n = length < kQuotedBodyBytes ? length : kQuotedBodyBytes;
    const void *nul = n > 0 ? memchr(body, '\0', n) : nullptr;
    size_t shown = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - body) : n;
    o.body.assign(body, shown);
    // has_body follows the length, not what was shown. body_cut is set when the caller says more
    // followed or the length passed the cap, even if a NUL ended the quote earlier.
    o.has_body = length > 0;
    o.body_cut = more || length > kQuotedBodyBytes;
}

void set_hint(transfer_outcome &o, const std::string &hinted)
{
    // Both are cleared first. For http, outcome_message appends o.hint, so only an empty hint
    // yields the message the provider was handed.
    o.hint.clear();
    o.advice.clear();
    const std::string message = outcome_message(o);
    // For example, message "P: HTTP 403 accessing 'u'" and hinted "P: HTTP 403 accessing 'u'
    // [Hint: renew]" leave o.hint as " [Hint: renew]".
    if (hinted.compare(0, message.size(), message) == 0) {
        o.hint = hinted.substr(message.size());
    } else {
        // rfind takes the last marker, so a " [Hint: " inside a quoted body earlier in the text is
        // not taken.
        const size_t at = hinted.rfind(" [Hint: ");
        if (at != std::string::npos)
            o.hint = hinted.substr(at);
    }
    // The advice inside a complete " [Hint: ...]"; a caller's text of
    // another shape, or one cut short, is kept as the message's only.
    static const std::string lead = " [Hint: ";
    // " [Hint: renew]" gives advice "renew". " [Hint: renew" without its bracket, or exactly "
    // [Hint: ", leaves advice empty while o.hint keeps the text.
    if (o.hint.compare(0, lead.size(), lead) == 0 && o.hint.size() > lead.size() && o.hint.back() == ']')
        o.advice = o.hint.substr(lead.size(), o.hint.size() - lead.size() - 1);
}

transfer_outcome http_outcome(const cloud_provider *provider, const void *config, long status,
                              const std::string &url, const provider_answer &answer, const std::string &body,
                              bool body_cut)
{
    // The room a backend's message has (CURL_BACKEND_ERROR_CAPACITY), hint included.
    const size_t capacity = 4096;
    transfer_outcome o;
    o.kind = outcome_kind::http;
    // provider is dereferenced without a check, so callers must pass a non-null descriptor.
    o.provider = provider->name;
    o.http_status = status;
    o.url = url;
    o.request_id = answer.request_id;
    set_quoted_body(o, body.data(), body.size(), body_cut);
    // Taken while o.hint is still empty, so this is the bare message that the room is counted
    // from.
    const std::string message = outcome_message(o);
    if (provider_ops_of(provider) != nullptr) {
        // The library's own hint gives its advice alone: kept whole in the
        // record, and as the documented text in the room the message leaves.
        o.advice = provider_advice(provider, config, answer);
        // The room is the capacity minus the message: a 4000-byte message leaves 96. With fewer
        // than two bytes left nothing is appended, but o.advice is still recorded.
        if (message.size() + 1 < capacity)
            provider_append_hint(o.hint, capacity - message.size(), o.advice);
        return o;
    }
    // A caller's hint appends to the message, as documented.
    std::string hinted = message;
    // The hint edits the copy in place within the capacity; set_hint then splits off what was
    // added.
    provider_hint(provider, config, answer, hinted, capacity);
    set_hint(o, hinted);
    return o;
}
