// Which requests may follow a redirect where; the contract is in redirects.h.
#include "transport/redirects.h"

#include <curl/curl.h>

#include "transport/header_text.h"
#include "util/redact.h"

using header_text::equal_nocase;

// Order matters: the URL's user information becomes a header line before the check, so the check
// and later redaction see the header that is actually sent.
bool seal_request(std::string &url, std::vector<std::string> &header_lines)
{
    url_credentials_to_header(url, header_lines);
    return carries_credentials(url, header_lines);
}

bool carries_credentials(const std::string &url, const std::vector<std::string> &header_lines)
{
    static const char *const kTransportOwn[] = {"accept-encoding", "if-match", "if-unmodified-since", "range",
                                                "content-type", "accept", "user-agent"};
    for (const std::string &line : header_lines) {
        // The name is everything before the first colon. A line with no colon is taken whole as
        // its name, so it counts as a credential unless it matches one of the listed names.
        const std::string name = line.substr(0, line.find(':'));
        bool own = false;
        for (const char *known : kTransportOwn)
            own = own || equal_nocase(name, known);
        // One unrecognised header is enough. "X-Api-Key: k" returns true at once, while "Range:
        // bytes=0-9" is passed over.
        if (!own)
            return true;
    }
    // A user name or password, however short, stays with its host.
    return url_user_information(url, nullptr, nullptr) || !request_secrets(url, header_lines).empty();
}

bool url_origin(const std::string &base, const std::string &target, std::string *origin)
{
    // One handle serves both URLs. Setting the target after the base resolves a relative target
    // against it, and an absolute target replaces it.
    CURLU *h = curl_url();
    if (h == nullptr)
        return false;
    bool ok = curl_url_set(h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
              curl_url_set(h, CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (ok) {
        ok = curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
             curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
             curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    }
    // *origin is written only on success and is left untouched on failure.
    if (ok) {
        std::string host_text = host;
        for (char &c : host_text)
            c = static_cast<char>(header_text::lower_ascii(static_cast<unsigned char>(c)));
        *origin = std::string(scheme) + "://" + host_text + ":" + port;
    }
    // Freed on every path, including after a failed parse.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(h);
    return ok;
}

std::string resolved_url(const std::string &base, const std::string &target)
{
    CURLU *h = curl_url();
    if (h == nullptr)
        return target;
    std::string out = target;
    char *full = nullptr;
    if (curl_url_set(h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(h, CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK)
        out = full;
    curl_free(full);
    curl_url_cleanup(h);
    return out;
}

bool is_redirect_status(int status)
{
    // Only these five statuses count; 300 and 304 are not treated as redirects.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string refused_redirect_detail(const std::string &url, const std::string &target)
{
    // Both URLs pass through redact_url, so query tokens or user information are not quoted.
    return "the server redirected the signed request for '" + redact_url(url) + "' to another host ('" +
           redact_url(target) + "'); signed requests go only to the host they were signed for, so it was not followed";
}
