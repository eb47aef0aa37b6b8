// URL and secret redaction; the contract is in redact.h.
#include "util/redact.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "util/text_utils.h"

// Spliced in place of every whole or cut-off secret by redact_secrets; its length without the
// terminator is also how far that function skips past each replacement.
const char kRedactedMark[] = "[redacted]";

namespace {

// Secrets shorter than this are not looked for: "admin" or "2024" would
// blank out ordinary words of an error page.
const size_t kMinSecretLength = 8;
// A secret cut by the end of a quote is recognised from this many characters on.
const size_t kMinPartialLength = 4;

// ASCII only, so neither the locale nor a non-ASCII byte changes a character, and lowering keeps
// every position in place, which parameter() relies on.
char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = lower_ascii(c);
    return text;
}

// Returns 0 to 15 for a hex digit of either case and -1 otherwise, the sign that percent_decoded
// tests.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower_ascii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// "%XX" escapes decoded; a '+' is a blank in a query or form value, but
// stays itself in a URL's user information.
std::string percent_decoded(const std::string &text, bool plus_is_blank = true)
{
    std::string out;
    out.reserve(text.size());
    // Example: "a%2Fb+c" becomes "a/b c", or "a/b+c" with plus_is_blank false; "%4" and "%zz" stay
    // as they are, because both following characters must exist and be hex digits.
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (text[i] == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string userinfo_decoded(const std::string &text)
{
    return percent_decoded(text, false);
}

// Overwrites the bytes through OPENSSL_cleanse, which the compiler may not drop as a dead store,
// before clearing; a plain clear would leave the secret in the buffer.
void wipe(std::string &secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

std::string base64(const std::string &bytes)
{
    // Four characters for each started group of three bytes, plus one spare byte: 5 bytes give
    // 4*2+1 = 9, and the resize drops the spare byte, leaving 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    cloud_base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &out[0], out.size());
    out.resize(out.size() - 1);
    return out;
}

// The bytes of a base64 text; "" when it is not one.
std::string unbase64(const std::string &text)
{
    // Base64 decodes to fewer bytes than its text has characters, so the text's length is enough
    // room; a count of zero or below leaves "".
    std::string out(text.size(), '\0');
    int n = cloud_base64_decode(text.c_str(), reinterpret_cast<unsigned char *>(&out[0]), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Where the user information of `url` lies: url[start, at), with the '@'
// that ends it at `at` (the authority's last one: a password may hold '@').
bool userinfo_span(const std::string &url, size_t *start, size_t *at)
{
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return false;
    size_t authority = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string::npos)
        authority_end = url.size();
    if (authority_end == authority)
        return false;
    size_t found = url.rfind('@', authority_end - 1);
    if (found == std::string::npos || found < authority)
        return false;
    *start = authority;
    *at = found;
    return true;
}

// Skips short values and duplicates, so the list holds only distinct values of at least
// kMinSecretLength characters.
void add_secret(std::vector<std::string> &secrets, const std::string &value)
{
    if (value.size() < kMinSecretLength)
        return;
    if (std::find(secrets.begin(), secrets.end(), value) == secrets.end())
        secrets.push_back(value);
}

void add_with_decoded(std::vector<std::string> &secrets, const std::string &value)
{
    add_secret(secrets, value);
    // A value is also looked for in its decoded form, since a server may echo it either way; that
    // form passes the same length and duplicate checks.
    add_secret(secrets, percent_decoded(value));
}

std::string trimmed(const std::string &text)
{
    // Leading blanks and tabs are skipped; the end also drops CR and LF, so a raw header line
    // loses its line break.
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// "Credential=AKID/..., SignedHeaders=..., Signature=abc": the value of `name`.
std::string parameter(const std::string &text, const std::string &name)
{
    // The name is found in a lowered copy, but the value is cut from the original; lowering keeps
    // positions, so "SIGNATURE=AbC, x" gives "AbC". The value ends at the first comma or blank.
    std::string haystack = lower(text);
    size_t at = haystack.find(lower(name) + "=");
    if (at == std::string::npos)
        return "";
    size_t start = at + name.size() + 1;
    size_t end = text.find_first_of(", ", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void add_authorization(std::vector<std::string> &secrets, const std::string &value)
{
    add_secret(secrets, value);
    // A value without a blank has no scheme word and is only kept whole.
    size_t blank = value.find(' ');
    if (blank == std::string::npos)
        return;
    std::string credentials = trimmed(value.substr(blank + 1));
    add_secret(secrets, credentials);  // a bearer token, Basic's base64 text
    // Example: "SharedKey acct:abcdefghij" gives the credentials "acct:abcdefghij" and, after the
    // last ':', "abcdefghij".
    size_t colon = credentials.rfind(':');
    if (colon != std::string::npos)
        add_secret(secrets, credentials.substr(colon + 1));  // SharedKey account:signature
    add_secret(secrets, parameter(credentials, "Signature"));
    add_secret(secrets, parameter(credentials, "Credential"));
    // Basic carries "user:password" in base64, which a server may quote decoded.
    if (lower(value.substr(0, blank)) == "basic") {
        std::string decoded = unbase64(credentials);
        add_secret(secrets, decoded);
        size_t separator = decoded.find(':');
        if (separator != std::string::npos) {
            const std::string password = decoded.substr(separator + 1);
            // An empty password, as in "token:", leaves the user name as the secret.
            add_secret(secrets, password.empty() ? decoded.substr(0, separator) : password);
        }
        wipe(decoded);
    }
}

bool secret_header_name(const std::string &name)
{
    // Matched by substring, so "x-amz-security-token" and "X-Api-Key" both count.
    const std::string n = lower(name);
    for (const char *word : {"token", "signature", "key", "credential"}) {
        if (n.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// Query parameters that carry credentials: SAS "sig", "X-Amz-Signature",
// "X-Amz-Security-Token", "X-Goog-Signature", "access_token", "api_key", ...
bool secret_parameter_name(const std::string &name)
{
    // The name is decoded first, so "X%2DAmz%2DSignature" still matches; the match is by
    // substring, so "sig" also covers "signature".
    const std::string n = lower(percent_decoded(name));
    for (const char *word : {"sig", "token", "key", "secret", "pass", "auth", "credential", "session"}) {
        if (n.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// The names of a token request's form whose values say what is asked, never
// who asks: an error that quotes them ("not authorized to perform
// sts:AssumeRole on arn:aws:iam::1:role/r") keeps them.
bool plain_form_name(const std::string &name)
{
    // Unlike the secret names, these must match whole, so a name such as "scope_token" is not
    // plain.
    const std::string n = lower(percent_decoded(name));
    for (const char *plain : {"grant_type", "action", "version", "scope", "client_assertion_type",
                              "rolearn", "durationseconds", "resource", "api-version"}) {
        if (n == plain)
            return true;
    }
    return false;
}

}  // namespace

namespace {

// Appends url[from, ...) to `out` with a query and a fragment shown as "?***"
// and "#***".
std::string with_hidden_query(std::string out, const std::string &url, size_t from)
{
    // Example: "/p?a=1#f" gives "/p?***#***", while "/p#f?a" gives only "/p#***", since the first
    // of '?' and '#' is a fragment.
    size_t rest = url.find_first_of("?#", from);
    if (rest == std::string::npos)
        return out + url.substr(from);
    out += url.substr(from, rest - from);
    if (url[rest] == '?')
        out += "?***";
    if (url.find('#', rest) != std::string::npos)
        out += "#***";
    return out;
}

}  // namespace

std::string redact_url(const std::string &url)
{
    size_t scheme_end = url.find("://");
    // A "://" at the very start counts as no scheme.
    if (scheme_end == std::string::npos || scheme_end == 0)
        return with_hidden_query(std::string(), url, 0);  // no authority: only a query to hide
    size_t authority = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string::npos)
        authority_end = url.size();
    std::string out = url.substr(0, authority);
    size_t start = 0, at = 0;
    if (userinfo_span(url, &start, &at)) {
        std::string userinfo = url.substr(authority, at - authority);
        size_t colon = userinfo.find(':');
        out += colon == std::string::npos ? "***" : userinfo.substr(0, colon) + ":***";
        out += url.substr(at, authority_end - at);
    } else {
        out += url.substr(authority, authority_end - authority);
    }
    return with_hidden_query(out, url, authority_end);
}

std::vector<std::string> request_secrets(const std::string &url,
                                         const std::vector<std::string> &header_lines)
{
    std::vector<std::string> secrets;
    size_t start = 0, at = 0;
    if (userinfo_span(url, &start, &at)) {
        std::string userinfo = url.substr(start, at - start);
        size_t colon = userinfo.find(':');
        // The password, or the whole user information when it has no ':'.
        const std::string secret = colon == std::string::npos ? userinfo : userinfo.substr(colon + 1);
        add_with_decoded(secrets, secret);
        // The user-information decoding keeps '+', unlike the query decoding just above, so both
        // decoded forms are added.
        add_secret(secrets, userinfo_decoded(secret));
        // The header the transport sends in its place.
        std::string without, user_password;
        // The Basic value is built from the same reading of the URL that url_credentials_to_header
        // uses, so the base64 text matches what is sent.
        if (url_user_information(url, &without, &user_password) && !user_password.empty())
            add_authorization(secrets, "Basic " + base64(user_password));
        wipe(user_password);
        wipe(userinfo);
    }
    size_t query = url.find('?');
    if (query != std::string::npos) {
        size_t end = url.find('#', query);
        std::string q = url.substr(query + 1, end == std::string::npos ? std::string::npos : end - query - 1);
        size_t start = 0;
        // "<=" lets an empty query, or one that ends in '&', still be read as one last empty pair;
        // the break after the last pair ends the loop.
        while (start <= q.size()) {
            size_t amp = q.find('&', start);
            std::string pair = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            size_t equals = pair.find('=');
            // Pairs without '=' are skipped; a value runs whole to the next '&', so "sig=a=b"
            // gives "a=b".
            if (equals != std::string::npos && secret_parameter_name(pair.substr(0, equals)))
                add_with_decoded(secrets, pair.substr(equals + 1));
            if (amp == std::string::npos)
                break;
            start = amp + 1;
        }
    }
    for (const std::string &line : header_lines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = trimmed(line.substr(0, colon));
        const std::string value = trimmed(line.substr(colon + 1));
        // Authorization is matched without regard to case and split into its parts; other headers
        // count by the words in their names, and only their whole value is kept.
        if (lower(name) == "authorization")
            add_authorization(secrets, value);
        else if (secret_header_name(name))
            add_secret(secrets, value);
    }
    return secrets;
}

bool url_user_information(const std::string &url, std::string *without, std::string *user_password)
{
    size_t start = 0, at = 0;
    if (!userinfo_span(url, &start, &at))
        return false;
    std::string userinfo = url.substr(start, at - start);
    std::string decoded;
    if (!userinfo.empty()) {
        // A lone user name is sent as "user:", as libcurl sends it.
        size_t colon = userinfo.find(':');
        decoded = userinfo_decoded(userinfo.substr(0, colon)) + ":" +
                  (colon == std::string::npos ? std::string() : userinfo_decoded(userinfo.substr(colon + 1)));
    }
    wipe(userinfo);
    if (without != nullptr)
        *without = url.substr(0, start) + url.substr(at + 1);
    if (user_password != nullptr)
        user_password->swap(decoded);
    // After the swap, `decoded` holds what the caller's string held before, and that is what gets
    // wiped.
    wipe(decoded);
    return true;
}

void url_credentials_to_header(std::string &url, std::vector<std::string> &header_lines)
{
    std::string without, user_password;
    if (!url_user_information(url, &without, &user_password))
        return;
    bool has_authorization = false;
    // A line without ':' is compared whole, since substr up to npos takes all of it.
    for (const std::string &line : header_lines)
        has_authorization = has_authorization || lower(trimmed(line.substr(0, line.find(':')))) == "authorization";
    if (!has_authorization && !user_password.empty()) {
        std::string value = base64(user_password);
        header_lines.push_back("Authorization: Basic " + value);
        wipe(value);
    }
    wipe(user_password);
    // The old URL still holds the credentials, so it is wiped before the stripped URL takes its
    // place.
    wipe(url);
    url.swap(without);
}

std::vector<std::string> form_secrets(const std::string &body)
{
    std::vector<std::string> secrets;
    size_t start = 0;
    // An empty body yields nothing, and a trailing '&' ends the loop without an empty pair.
    while (start < body.size()) {
        size_t amp = body.find('&', start);
        const std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t equals = pair.find('=');
        // Every value counts except those of plain names; pairs without '=' are skipped.
        if (equals != std::string::npos && !plain_form_name(pair.substr(0, equals)))
            add_with_decoded(secrets, pair.substr(equals + 1));
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return secrets;
}

std::string redact_secrets(const std::string &text, const std::vector<std::string> &secrets,
                           bool cut_at_end)
{
    // Longest first: if "abcdefgh" were replaced before "abcdefgh123", the longer secret would
    // never be found, and "[redacted]123" would be left.
    std::vector<std::string> ordered = secrets;
    std::sort(ordered.begin(), ordered.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    std::string out = text;
    for (const std::string &secret : ordered) {
        if (secret.empty())
            continue;
        // The search resumes just past the inserted mark, so the loop cannot match inside its own
        // replacement.
        for (size_t at = out.find(secret); at != std::string::npos;
             at = out.find(secret, at + sizeof kRedactedMark - 1))
            out.replace(at, secret.size(), kRedactedMark);
    }
    if (!cut_at_end)
        return out;
    // The longest tail of the text that a secret begins with.
    size_t longest = 0;
    for (const std::string &secret : ordered) {
        if (secret.size() <= kMinPartialLength)
            continue;
        // A secret that stands whole at the end was already replaced above, so at most size-1
        // characters are tried.
        size_t limit = std::min(secret.size() - 1, out.size());
        // Tries the longest tail first and stops at the first match, or once a length no longer
        // beats the best. Example: a text ending "...abcd" with the secret "abcdefgh" matches at n
        // = 4.
        for (size_t n = limit; n >= kMinPartialLength && n > longest; n--) {
            if (out.compare(out.size() - n, n, secret, 0, n) == 0) {
                longest = n;
                break;
            }
        }
    }
    // Only one tail is replaced, the longest found over all secrets.
    if (longest > 0)
        out.replace(out.size() - longest, longest, kRedactedMark);
    return out;
}

std::string percent_decoded_text(const std::string &text, bool plus_is_blank)
{
    // Gives other files this file's one local decoder.
    return percent_decoded(text, plus_is_blank);
}
