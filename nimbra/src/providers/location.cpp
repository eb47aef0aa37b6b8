// Locations of objects in cloud storage; the contract is in location.h.
#include "providers/location.h"

#include <string.h>

#include <algorithm>

namespace location {

// These three namings supply the words of every message from split, check_container and
// endpoint_message, so the providers' errors differ only in these words.
const naming s3_naming = {"s3", "S3", "bucket", "object key", "key"};
const naming gcs_naming = {"gs", "GCS", "bucket", "object key", "key"};
const naming azure_naming = {"az", "Azure", "container", "blob name", "blob"};

const char url_too_long_message[] = "the resolved request URL is too long";

static const char plain_characters[] = "only letters, digits, '.', '-' and '_' are allowed";

std::string split(const char *text, const naming &names, object_location *out)
{
    const std::string scheme = std::string(names.scheme) + "://";
    if (text == nullptr || strncmp(text, scheme.c_str(), scheme.size()) != 0)
        return "must start with '" + scheme + "'";
    // The container ends at the first '/'; the object is the rest, whole.
    const char *container = text + scheme.size();
    const char *slash = strchr(container, '/');
    if (slash == nullptr || slash == container || slash[1] == '\0') {
        return std::string("missing ") + names.object + " (expected '" + scheme + names.container + "/" +
               names.object_short + "')";
    }
    out->container.assign(container, static_cast<size_t>(slash - container));
    out->object.assign(slash + 1);
    return "";
}

// An empty text has no byte to fail the test, so it counts as plain.
bool plain_name(const std::string &text)
{
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '-' || c == '_';
        if (!plain)
            return false;
    }
    return true;
}

std::string plain_name_message(const char *what, const std::string &value)
{
    return std::string("invalid ") + what + " '" + value + "' (" + plain_characters + ")";
}

// An empty name passes, because plain_name accepts it.
std::string check_container(const std::string &name, const naming &names, bool system_containers)
{
    // The length first, so that a long name is not quoted back in full.
    if (name.size() > max_container_length)
        return std::string(names.container) + " name is too long";
    if (plain_name(name))
        return "";
    // Azure's system containers: the '$' only ever reaches the path, where it
    // is a plain character. The account, which reaches the host, has no such form.
    if (system_containers) {
        // Only these exact names are accepted: "$ROOT" or "$root2" get the longer message.
        if (name == "$root" || name == "$logs" || name == "$web")
            return "";
        return std::string("invalid ") + names.container + " name '" + name + "' (" + plain_characters +
               ", besides '$root', '$logs' and '$web')";
    }
    // The message reads, for example, "invalid bucket name 'a b' (...)".
    return plain_name_message((std::string(names.container) + " name").c_str(), name);
}

bool has_line_break(const char *text)
{
    // A null text counts as having no line break.
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

std::string line_break_message(const char *what)
{
    return std::string(what) + " must not contain a line break (CR or LF)";
}

// Whether `text` begins with the lower-case ASCII `prefix`, letters in any case.
static bool starts_with_nocase(const char *text, const char *prefix)
{
    // Only `text` is folded to lower case, so `prefix` must already be lower case or it can never
    // match.
    for (size_t i = 0; prefix[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(prefix[i]))
            return false;  // also stops at the terminator
    }
    return true;
}

bool parse_endpoint(const char *text, endpoint *out)
{
    if (text == nullptr)
        return false;
    const char *rest = text;
    std::string scheme = "https";
    if (starts_with_nocase(rest, "https://")) {
        rest += 8;
    } else if (starts_with_nocase(rest, "http://")) {
        rest += 7;
        scheme = "http";
    }
    const size_t host_length = strcspn(rest, "/?");
    if (host_length == 0 || host_length > max_host_length)
        return false;
    const char *path = rest + host_length;
    // A host followed directly by '?' gets no prefix; the query is dropped either way.
    size_t path_length = path[0] == '/' ? strcspn(path, "?") : 0;
    while (path_length > 0 && path[path_length - 1] == '/')
        path_length--;
    // `out` is written only here, so a false return leaves it untouched.
    out->scheme = scheme;
    out->host.assign(rest, host_length);
    out->prefix.assign(path, path_length);
    return true;
}

std::string endpoint_message(const naming &names, const char *text)
{
    // `text` must not be null here, unlike in parse_endpoint.
    const std::string shown(text, strcspn(text, "?"));
    return std::string("invalid ") + names.service + " endpoint '" + shown +
           "' (expected 'https://host[:port][/prefix]')";
}

void drop_default_port(endpoint *e)
{
    std::string &host = e->host;
    // The last colon is taken. "[::1]:443" over https loses ":443". In "[::1]" a ']' follows the
    // colon, and "host:" has nothing after it, so both stay as they are.
    const size_t colon = host.rfind(':');
    // No port, or a colon inside "[v6]", which is not one.
    if (colon == std::string::npos || colon + 1 == host.size() || host.find(']', colon) != std::string::npos)
        return;
    long port = 0;
    for (size_t i = colon + 1; i < host.size(); i++) {
        // The bound is tested before the next digit is added, so a long run of digits stops before
        // `port` can overflow. Any non-digit leaves the host unchanged.
        if (host[i] < '0' || host[i] > '9' || port > 65535)
            return;
        port = port * 10 + (host[i] - '0');
    }
    if ((e->scheme == "https" && port == 443) || (e->scheme == "http" && port == 80))
        host.erase(colon);
}

// Traced: "a b/é" becomes "a%20b/%C3%A9", with each UTF-8 byte of "é" encoded on its own.
std::string encode_path(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool verbatim = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (verbatim) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble is written first, then the low one.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Traced, virtual-hosted: container "b", host "h:9000", prefix "/p" and object "x y" give the host
// "b.h:9000" and the path "/p/x%20y". The target is built in `t` and moved into `out` only if it
// passes, so `out` is unchanged on failure.
std::string object_target(const endpoint &at, const std::string &container, const std::string &object,
                          addressing style, target *out)
{
    target t;
    t.scheme = at.scheme;
    if (style == addressing::virtual_hosted) {
        t.host = container + "." + at.host;
        t.path = at.prefix + "/" + encode_path(object);
    } else {
        t.host = at.host;
        t.path = at.prefix + "/" + container + "/" + encode_path(object);
    }
    // The 3 counts the "://" that target::url() inserts.
    if (t.host.size() > max_host_length || t.scheme.size() + 3 + t.host.size() + t.path.size() > max_url_length)
        return url_too_long_message;
    *out = std::move(t);
    return "";
}

// This is the same test object_target makes inline.
static bool over_limits(const target &t)
{
    return t.host.size() > max_host_length || t.scheme.size() + 3 + t.host.size() + t.path.size() > max_url_length;
}

std::string container_target(const endpoint &at, const std::string &container, addressing style,
                             target *out)
{
    target t;
    t.scheme = at.scheme;
    if (style == addressing::virtual_hosted) {
        t.host = container + "." + at.host;
        // An empty prefix still gives the path "/", never "".
        t.path = at.prefix + "/";
    } else {
        t.host = at.host;
        // Path-style has no trailing slash: "/p/b".
        t.path = at.prefix + "/" + container;
    }
    if (over_limits(t))
        return url_too_long_message;
    *out = std::move(t);
    return "";
}

// This differs from encode_path only in that '/' is encoded: "a/b c" becomes "a%2Fb%20c".
std::string encode_query(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool verbatim = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_' || c == '~';
        if (verbatim) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// `parameters` is taken by value, so encoding and sorting never touch the caller's vector. Sorting
// comes after encoding, so the order follows the encoded bytes. Duplicate names are kept and
// ordered by value. Traced: {("b","1"), ("a","x/y")} gives "a=x%2Fy&b=1". An empty vector gives
// "".
std::string canonical_query(std::vector<parameter> parameters)
{
    for (parameter &p : parameters) {
        p.name = encode_query(p.name);
        p.value = encode_query(p.value);
    }
    std::sort(parameters.begin(), parameters.end(), [](const parameter &a, const parameter &b) {
        return a.name != b.name ? a.name < b.name : a.value < b.value;
    });
    std::string out;
    for (const parameter &p : parameters) {
        if (!out.empty())
            out += '&';
        out += p.name + "=" + p.value;
    }
    return out;
}

}  // namespace location
