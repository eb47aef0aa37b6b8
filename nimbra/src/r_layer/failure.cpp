// Rewording of backend failures for the R console, and the record of the
// most recent one.
#include "r_layer/failure.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <curl/curl.h>

#include "providers/answers.h"
#include "providers/provider_table.h"
#include "r_layer/boundary.h"
#include "transport/transfer_policy.h"
#include "util/redact.h"

namespace {

nimbra_failure last_failure;
// Whether an R error already carries last_failure: a record is attached to
// one error at most.
bool last_failure_claimed = false;
// The number of last_failure (0: none); each remembered failure gets the next.
int64_t last_failure_id = 0;
int64_t failure_serial = 0;

const size_t kMaxUrlBytes = 300;

// Cuts `text` to at most `limit` bytes, never inside a UTF-8 sequence, and
// marks the cut with "...".
std::string cut(const std::string &text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t end = limit - 3;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        end--;
    return text.substr(0, end) + "...";
}

std::string reason_phrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

// Finishes a message: cut so that R shows it whole with its hint.
std::string with_hint(const std::string &message, const std::string &hint)
{
    if (hint.empty())
        return cut(message, kMaxMessageBytes);
    std::string tail = "\nHint: " + hint;
    if (tail.size() > kMaxMessageBytes / 2)
        tail = cut(tail, kMaxMessageBytes / 2);
    return cut(message, kMaxMessageBytes - tail.size()) + tail;
}

// A count of bytes as a reader takes it in: "1024 bytes", "1.5 MiB".
std::string bytes_text(int64_t bytes)
{
    char out[48];
    if (bytes < 10240)
        snprintf(out, sizeof out, "%lld bytes", (long long) bytes);
    else if (bytes < 10485760)
        snprintf(out, sizeof out, "%.1f KiB", (double) bytes / 1024.0);
    else
        snprintf(out, sizeof out, "%.1f MiB", (double) bytes / 1048576.0);
    return out;
}

// A time-out says which limit ended it and which setting moves that limit;
// `hint` gets the setting's part.
std::string timeout_detail(const transfer_outcome &o, std::string &hint)
{
    const transfer_settings &s = cloud_settings();
    const std::string connect = std::to_string(s.connect_timeout_s);
    const std::string stall = std::to_string(s.stall_time_s);
    switch (o.cut) {
    case timeout_cause::connect:
        hint = "raise connect_timeout (" + connect + " s) with nimbraOptions(connect_timeout = ).";
        return "no connection within connect_timeout (" + connect + " s)";
    case timeout_cause::min_rate:
        if (s.min_rate_bytes_per_s <= 1) {
            hint = "no data for stall_timeout (" + stall + " s); raise it with nimbraOptions(stall_timeout = ).";
            return "no data came for " + stall + " s";
        }
        hint = "a transfer that moves less than min_rate (" + std::to_string(s.min_rate_bytes_per_s) +
               " bytes/s) for stall_timeout (" + stall + " s) is cut, so that a server that trickles cannot "
               "hold a read for hours; on a slow link, lower them with nimbraOptions(min_rate = , "
               "stall_timeout = ).";
        return "it moved less than " + std::to_string(s.min_rate_bytes_per_s) + " bytes per second for " + stall +
               " s";
    case timeout_cause::deadline: {
        const std::string seconds = std::to_string((o.deadline_ms + 999) / 1000);
        hint = "a request of n bytes must end within connect_timeout + stall_timeout + n / deadline_rate (" +
               std::to_string(s.deadline_rate_bytes_per_s) + " bytes/s) seconds, so that a server that "
               "trickles cannot hold a read for hours; on a slow link, lower deadline_rate with "
               "nimbraOptions(deadline_rate = ), or set it to 0 for no deadline.";
        return "the request for " + bytes_text(o.request_bytes) + " did not end within its deadline of " + seconds +
               " s";
    }
    case timeout_cause::none:
        break;
    }
    hint = "no connection within connect_timeout (" + connect + " s), or no data for stall_timeout (" + stall +
           " s); raise them with nimbraOptions(connect_timeout = , stall_timeout = ).";
    return curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
}

// " (after 4 attempts)" for a request that was retried: a failure that took
// seconds of back-off says why it took them; "" otherwise.
std::string attempts_text(const transfer_outcome &o)
{
    return o.attempts > 1 ? " (after " + std::to_string(o.attempts) + " attempts)" : std::string();
}

// The stores whose endpoint comes from the session's configuration.
bool configured_store(const std::string &provider)
{
    return provider == "S3" || provider == "GCS" || provider == "Azure";
}

void describe_curl_failure(nimbra_failure &f, const transfer_outcome &o)
{
    const CURLcode code = static_cast<CURLcode>(o.curl_code);
    const std::string curl_text = curl_easy_strerror(code);
    std::string where = "'" + f.url + "'";
    std::string hint;
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
        f.kind = "connect";
        f.message = "Could not connect to " + where + ": " + curl_text + attempts_text(o);
        hint = "is the endpoint right? If this network reaches the internet through a proxy, "
               "set https_proxy (and no_proxy for hosts reached directly) before starting R.";
        // A worker of parallel, callr or future is a new R process: the
        // endpoint configured in this session is not there, and it goes to
        // the store's public host.
        if (configured_store(o.provider))
            hint += " A worker process (parallel, callr, future) starts without this session's "
                    "nimbraConfig" + std::string(o.provider == "S3" ? "S3" : o.provider == "GCS" ? "GCS" : "Azure") +
                    "() settings: call it in the worker too, or set them with environment variables.";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        f.kind = "timeout";
        f.message = "The transfer of " + where + " timed out: " + timeout_detail(o, hint) + attempts_text(o);
    } else if (code == CURLE_SSL_CONNECT_ERROR) {
        // The handshake itself failed: most often the server speaks plain
        // HTTP, as local emulators do, to an https:// URL or to an endpoint
        // written without a scheme (which means https).
        f.kind = "tls";
        f.message = "TLS failed with " + where + ": " + curl_text;
        hint = "does the server speak plain HTTP, as local emulators do? Then write the URL or "
               "the endpoint with http:// (an endpoint without a scheme means https).";
    } else if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
               code == CURLE_SSL_CERTPROBLEM) {
        f.kind = "tls";
        f.message = "TLS failed with " + where + ": " + curl_text;
        hint = "if the server's certificate comes from a private certificate authority, give its "
               "bundle with nimbraOptions(ca_bundle = \"/path/to/ca.pem\") or set CURL_CA_BUNDLE "
               "before loading nimbra.";
    } else {
        f.kind = "transfer";
        f.message = "The transfer of " + where + " failed: " + curl_text + attempts_text(o);
    }
    f.message = with_hint(f.message, hint);
}

}  // namespace

nimbra_failure describe_outcome(const transfer_outcome &o)
{
    nimbra_failure f;
    f.kind = "transfer";
    f.provider = o.provider;
    switch (o.kind) {
    case outcome_kind::curl:
        f.url = cut(redact_url(o.url), kMaxUrlBytes);
        describe_curl_failure(f, o);
        return f;
    case outcome_kind::http: {
        f.kind = "http";
        f.status = static_cast<int>(o.http_status);
        f.url = cut(redact_url(o.url), kMaxUrlBytes);
        f.request_id = cut(o.request_id, 200);
        const std::string &hint = o.advice;
        // Each store reads its own error bodies; a caller's descriptor, which
        // the table does not know, gets the reader of every shape.
        const provider_entry *entry = provider_entry_named(o.provider.c_str());
        const std::string body = entry != nullptr ? entry->reduce_error_body(o.body) : reduce_error_body(o.body);
        const std::string phrase = reason_phrase(f.status);
        const std::string who = f.provider == "HTTP" ? "The server" : f.provider;
        f.message = who + " answered HTTP " + std::to_string(f.status) +
                    (phrase.empty() ? "" : " (" + phrase + ")") + " for '" + f.url + "'";
        if (!body.empty())
            f.message += ": " + body;
        if (!f.request_id.empty())
            f.message += " (request id " + f.request_id + ")";
        f.message += attempts_text(o);
        f.message = with_hint(f.message, hint);
        return f;
    }
    case outcome_kind::changed:
        // Said without the provider's prefix, the URL first, as the user opened it.
        f.kind = "changed";
        f.url = cut(redact_url(o.url), kMaxUrlBytes);
        f.message = cut("'" + f.url + "'" + o.detail, kMaxMessageBytes);
        return f;
    case outcome_kind::interrupted:
        f.kind = "interrupted";
        f.message = "Transfer interrupted by the user";
        return f;
    case outcome_kind::credentials:
        // A token service that refused, a credential helper that failed: the
        // message names the source and says why.
        f.kind = "credentials";
        f.message = cut(outcome_message(o), kMaxMessageBytes);
        return f;
    case outcome_kind::none:
    case outcome_kind::other:
        break;
    }
    // The transport's other failures (no Range support, an HTML page instead
    // of the file, no usable size, a refused redirect) already carry one
    // prefix and say what to do.
    f.message = cut(outcome_message(o), kMaxMessageBytes);
    return f;
}

nimbra_failure describe_refused_location(const char *provider, const char *lead,
                                         const std::string &url, const std::string &reason)
{
    static const char *const credential_words[] = {
        "access key", "secret", "session token", "access token", "account name", "account key",
        "authorization"};
    nimbra_failure f;
    f.kind = "usage";
    for (const char *word : credential_words) {
        if (reason.find(word) != std::string::npos)
            f.kind = "credentials";
    }
    f.provider = provider;
    f.url = cut(redact_url(url), kMaxUrlBytes);
    f.message = cut(std::string(lead) + " '" + f.url + "': " + reason, kMaxMessageBytes);
    return f;
}

int64_t remember_failure(const nimbra_failure &failure)
{
    last_failure = failure;
    last_failure_claimed = false;
    // Kept below 2^53, where R's numbers still count one by one.
    failure_serial = failure_serial >= (int64_t(1) << 53) ? 1 : failure_serial + 1;
    last_failure_id = failure_serial;
    return last_failure_id;
}

void forget_failure()
{
    last_failure = nimbra_failure();
    last_failure_claimed = false;
    last_failure_id = 0;
}

// Every routine behind r_boundary starts with no failure recorded.
[[maybe_unused]] static const bool boundary_forgets = (r_boundary_forget = forget_failure, true);

extern "C" SEXP nimbra_take_failure(SEXP id)
{
    if (TYPEOF(id) != REALSXP || XLENGTH(id) != 1 || ISNAN(REAL(id)[0]))
        Rf_error("'id' must be one number");
    if (last_failure_claimed || last_failure.kind.empty() || last_failure_id == 0 ||
        REAL(id)[0] != static_cast<double>(last_failure_id))
        return R_NilValue;
    last_failure_claimed = true;
    return nimbra_last_failure();
}

extern "C" SEXP nimbra_last_failure(void)
{
    static const char *const names[] = {"kind", "provider", "status", "url", "request_id",
                                        "message"};
    const int n = 6;
    SEXP list = Rf_protect(Rf_allocVector(VECSXP, n));
    SEXP list_names = Rf_protect(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++)
        SET_STRING_ELT(list_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    SET_VECTOR_ELT(list, 0, Rf_mkString(last_failure.kind.c_str()));
    SET_VECTOR_ELT(list, 1, Rf_mkString(last_failure.provider.c_str()));
    SET_VECTOR_ELT(list, 2, Rf_ScalarInteger(last_failure.status));
    SET_VECTOR_ELT(list, 3, Rf_mkString(last_failure.url.c_str()));
    SET_VECTOR_ELT(list, 4, Rf_mkString(last_failure.request_id.c_str()));
    SET_VECTOR_ELT(list, 5, Rf_mkString(last_failure.message.c_str()));
    Rf_unprotect(2);
    return list;
}
