// The OAuth 2.0 helpers shared by the Google and Entra ID sources; the
// contract is in oauth.h.
#include "credentials/oauth.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "credentials/json_text.h"
#include "util/redact.h"

namespace {

using json = nlohmann::json;

// Strips blanks, line breaks included, from both ends; text that is all blanks gives "".
std::string trim_text(const std::string &text)
{
    const char *blank = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// The largest number of seconds taken from an answer (some 3000 years):
// anything larger is no lifetime or time, and would overflow sums.
constexpr int64_t kMaxSeconds = 100000000000;

// A JSON number or a text of digits, as seconds; -1 when it is neither or is
// out of range.
int64_t json_seconds(const json &document, const char *key)
{
    // Taken from an object only in practice: the one caller passes a parsed token answer it has
    // already checked is an object.
    auto found = document.find(key);
    if (found == document.end())
        return -1;
    // Unsigned values are compared as uint64_t first, so a number above INT64_MAX is refused
    // rather than read back as a negative int64_t.
    if (found->is_number_unsigned())
        return found->get<uint64_t>() <= static_cast<uint64_t>(kMaxSeconds) ? found->get<int64_t>() : -1;
    if (found->is_number_integer()) {
        const int64_t value = found->get<int64_t>();
        return value >= 0 && value <= kMaxSeconds ? value : -1;
    }
    // A fractional number is truncated toward zero, so 3599.9 gives 3599; negative or huge ones
    // give -1.
    if (found->is_number()) {
        const double value = found->get<double>();
        return value >= 0 && value <= static_cast<double>(kMaxSeconds) ? static_cast<int64_t>(value) : -1;
    }
    if (!found->is_string())
        return -1;
    const std::string text = found->get<std::string>();
    // Only plain digits are accepted, so "-5", " 60" and "1e3" give -1; at most 18 digits keeps
    // strtoll below INT64_MAX, after which the kMaxSeconds bound applies. "3600" gives 3600.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int64_t value = static_cast<int64_t>(strtoll(text.c_str(), nullptr, 10));
    return value <= kMaxSeconds ? value : -1;
}

}  // namespace

// The bytes are overwritten with OPENSSL_cleanse before the string is emptied, so a secret is not
// left readable in the buffer the string held.
void oauth_wipe(std::string &text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

// Keeps only the RFC 3986 unreserved characters and percent-encodes every other byte with
// upper-case hex; a blank becomes %20, never '+'. Example: "a b/c" gives "a%20b%2Fc".
std::string oauth_form_encode(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Three characters per byte is the worst case, so the output never reallocates.
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Base64 with the URL-safe alphabet and no '=' padding, as JWT segments need.
std::string oauth_base64url(const std::string &bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Whole groups of three bytes; testing i + 2 < size instead of size - 2 cannot underflow on
    // short input.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint32_t)(unsigned char) bytes[i] << 16 |
                     (uint32_t)(unsigned char) bytes[i + 1] << 8 | (unsigned char) bytes[i + 2];
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // A leftover byte yields two characters and two leftover bytes yield three, e.g. "ab" gives
    // "YWI" where padded base64 would give "YWI=".
    if (i < bytes.size()) {
        uint32_t n = (uint32_t)(unsigned char) bytes[i] << 16;
        if (i + 1 < bytes.size())
            n |= (uint32_t)(unsigned char) bytes[i + 1] << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        if (i + 1 < bytes.size())
            out += alphabet[(n >> 6) & 63];
    }
    return out;
}

// Any https URL is allowed; plain http only for a loopback host. A URL libcurl cannot parse, or
// one without a scheme or host, is refused.
bool oauth_url_allowed(const std::string &url)
{
    CURLU *handle = curl_url();
    if (handle == nullptr)
        return false;
    char *scheme = nullptr, *host = nullptr;
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
              curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    bool allowed = false;
    if (ok) {
        const std::string s = scheme, h = host;
        if (s == "https") {
            allowed = true;
        } else if (s == "http") {
            unsigned a, b, c, d;
            char extra;
            // The trailing %c makes sscanf return 5 when anything follows the fourth number, so
            // "127.0.0.1.x" is refused; the first number must be 127 and the others below 256.
            allowed = h == "localhost" || h == "[::1]" ||
                      (sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4 && a == 127 &&
                       b < 256 && c < 256 && d < 256);
        }
    }
    // The parts are freed on every path; curl_free ignores a null pointer.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(handle);
    return allowed;
}

bool read_small_file(const std::string &path, size_t max_bytes, std::string &content,
                     std::string &why, bool *missing)
{
    // Cleared first, so only an open that fails with ENOENT or ENOTDIR reports the file as
    // missing.
    if (missing != nullptr)
        *missing = false;
    // Non-blocking: opening a FIFO that no one writes to must not wait. The
    // descriptor's own status then says what was opened.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        // ENOTDIR counts as missing too: a path through something that is not a directory names no
        // file.
        if (missing != nullptr)
            *missing = cause == ENOENT || cause == ENOTDIR;
        why = std::string("cannot be read (") + strerror(cause) + ")";
        return false;
    }
    struct stat info;
    // Checking the open descriptor rather than the path makes the checked object the one that is
    // read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        why = "is not a regular file";
        return false;
    }
    // A limit of whole MiB is named in MiB (16 MiB for settings files), any other in bytes.
    auto too_large = [&]() {
        why = "is larger than " + (max_bytes % (1 << 20) == 0
                                       ? std::to_string(max_bytes >> 20) + " MiB"
                                       : std::to_string(max_bytes) + " bytes");
    };
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > max_bytes) {
        close(fd);
        too_large();
        return false;
    }
    std::string text;
    // The file's size is known to be within max_bytes here, so reserving it is bounded.
    text.reserve(static_cast<size_t>(info.st_size));
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not reported.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int cause = errno;
            close(fd);
            oauth_wipe(text);
            why = std::string("cannot be read (") + strerror(cause) + ")";
            return false;
        }
        if (got == 0)
            break;
        // Checked again while reading, as the file may have grown since fstat; the partial text is
        // wiped before failing.
        if (text.size() + static_cast<size_t>(got) > max_bytes) {
            close(fd);
            oauth_wipe(text);
            too_large();
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    // `content` is replaced only on success; its old text is wiped first, and on failure it is
    // left as it was.
    oauth_wipe(content);
    content = std::move(text);
    return true;
}

// Unlike read_small_file, the message here names the path.
bool oauth_read_file(const std::string &path, bool trim, std::string &content, std::string &error)
{
    std::string text, why;
    if (!read_small_file(path, OAUTH_MAX_FILE_BYTES, text, why)) {
        error = "the file " + path + " " + why;
        return false;
    }
    content = trim ? trim_text(text) : text;
    oauth_wipe(text);
    // Emptiness is judged on trimmed text even when `trim` is false, so a file of blanks only is
    // refused either way.
    if (trim_text(content).empty()) {
        error = "the file " + path + " is empty";
        return false;
    }
    return true;
}

// Collects what the request carried that could be secret: what request_secrets finds in the URL
// and headers, every header value of at least 8 characters, and the secrets of the form body.
std::string oauth_quote(const std::string &text, const http_exchange &request)
{
    std::vector<std::string> secrets = request_secrets(request.url, request.headers);
    for (const std::string &line : request.headers) {
        const size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : trim_text(line.substr(colon + 1));
        if (value.size() >= 8)  // as request_secrets: shorter ones cannot be told from words
            secrets.push_back(std::move(value));
    }
    for (std::string &value : form_secrets(request.body))
        secrets.push_back(std::move(value));
    // The whole text is redacted before it is cut, and the excerpt is redacted again, with
    // redact_secrets told whether it was cut short.
    std::string whole = redact_secrets(text, secrets, false);
    std::string quote = http_body_excerpt(whole);
    const bool cut = quote.size() < whole.size();
    oauth_wipe(whole);
    std::string out = redact_secrets(quote, secrets, cut);
    oauth_wipe(quote);
    // The collected copies of the secrets are wiped before returning.
    for (std::string &secret : secrets)
        oauth_wipe(secret);
    return out;
}

credential_status oauth_token_exchange(http_exchange &request, int64_t now,
                                       const std::string &service, credential_set &out,
                                       std::string &error, bool *unanswered)
{
    // Reset first so that only a failed fetch leaves it true.
    if (unanswered != nullptr)
        *unanswered = false;
    http_answer answer;
    std::string why;
    const bool answered = http_fetch(request, answer, why);
    // What the request carried is wiped once the answer has been quoted.
    struct wiper {
        http_exchange &request;
        ~wiper()
        {
            for (std::string &line : request.headers)
                oauth_wipe(line);
            oauth_wipe(request.body);
        }
    } wipe_request{request};
    // No answer at all is marked apart from an error status; oauth_metadata_exchange relies on
    // that difference.
    if (!answered) {
        if (unanswered != nullptr)
            *unanswered = true;
        error = service + " did not answer: " + why;
        return CREDENTIALS_FAILED;
    }
    const credential_status status = oauth_read_token_answer(answer.status, answer.body, request, now,
                                                             service, out, error);
    oauth_wipe(answer.body);
    return status;
}

credential_status oauth_read_token_answer(long status, const std::string &body,
                                          const http_exchange &request, int64_t now,
                                          const std::string &service, credential_set &out,
                                          std::string &error)
{
    // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
    // a throw.
    json document = json::parse(body, nullptr, false);
    const bool object = !document.is_discarded() && document.is_object();
    if (status != 200) {
        std::string code, description;
        if (object) {
            code = json_text(document, "error");
            description = json_text(document, "error_description");
            if (description.empty())
                description = json_text(document, "message");
            // Some services nest it: {"error": {"code": ..., "message": ...}}.
            auto nested = document.find("error");
            if (code.empty() && nested != document.end() && nested->is_object()) {
                code = json_text(*nested, "code");
                description = json_text(*nested, "message");
            }
        }
        error = service + " answered HTTP " + std::to_string(status);
        if (!code.empty() || !description.empty()) {
            // Code and description are joined with ": " only when both exist, e.g. "invalid_grant:
            // Bad Request", then redacted against the request before quoting.
            error += ": " + oauth_quote(code + (code.empty() || description.empty() ? "" : ": ") +
                                            description,
                                        request);
        } else if (!body.empty()) {
            // Without either field the raw body is quoted instead, still redacted and cut to an
            // excerpt.
            error += ": " + oauth_quote(body, request);
        }
        return CREDENTIALS_FAILED;
    }
    if (!object) {
        error = service + " answered with something other than a JSON object";
        return CREDENTIALS_FAILED;
    }
    std::string token = json_text(document, "access_token");
    // A token holding CR or LF is refused: it is later sent in a header line.
    if (token.empty() || token.find_first_of("\r\n") != std::string::npos) {
        oauth_wipe(token);
        error = service + " answered without a usable access_token";
        return CREDENTIALS_FAILED;
    }
    // expires_in (relative; 0 is accepted) wins over expires_on (absolute; must be above 0), else
    // the default lifetime applies. With now = 1000 and expires_in "3599", expires_at is 4599.
    int64_t expires_at = now + OAUTH_DEFAULT_LIFETIME_S;
    int64_t in_s = json_seconds(document, "expires_in");
    int64_t on_s = json_seconds(document, "expires_on");
    if (in_s >= 0)
        expires_at = now + in_s;
    else if (on_s > 0)
        expires_at = on_s;
    // The DOM's copy of the token is wiped too; a non-empty token proves the member is a string,
    // so get_ref cannot throw.
    auto token_field = document.find("access_token");
    if (token_field != document.end())
        oauth_wipe(token_field->get_ref<std::string &>());
    // Whatever `out` held before is wiped before the new token is stored.
    out.wipe();
    out.token = std::move(token);
    out.expires_at = expires_at;
    return CREDENTIALS_READY;
}

credential_status oauth_metadata_exchange(http_exchange &request, long timeout_s, int64_t now,
                                          const std::string &service, bool &ever_ready,
                                          credential_set &out, std::string &error)
{
    // The connection gets the caller's time limit and the whole exchange two seconds more: with
    // timeout_s = 1, connect 1 s, total 3 s.
    request.connect_timeout_s = timeout_s;
    request.timeout_s = timeout_s + 2;
    bool unanswered = false;
    const credential_status status = oauth_token_exchange(request, now, service, out, error, &unanswered);
    // CREDENTIALS_NONE only when nothing answered and no earlier call on this flag succeeded; an
    // HTTP error status stays CREDENTIALS_FAILED.
    if (status == CREDENTIALS_FAILED && unanswered && !ever_ready)
        return CREDENTIALS_NONE;
    // `ever_ready` belongs to the caller and carries across calls, so once a token came, a later
    // silence is a failure, not an absence.
    if (status == CREDENTIALS_READY)
        ever_ready = true;
    return status;
}
