/* Locations of objects in cloud storage: the one place that splits
 * `scheme://container/object`, checks the names, parses a user-given endpoint,
 * percent-encodes an object name and turns all of that into the request URL.
 * Every provider uses it, so the rules and the messages are the same for S3,
 * GCS and Azure.
 *
 * Everything here is owned C++ text: nothing is ever cut. A value that cannot
 * be used whole is refused by the caller with one of the messages below.
 * Functions that can fail return the message ("" for success); no message
 * quotes anything but the offending name or endpoint (never a credential, and
 * an endpoint without its query part). Out of memory surfaces as
 * std::bad_alloc, which each provider's C entry point catches.
 *
 * Threads: stateless, reentrant; no locale is consulted. */
#ifndef NIMBRA_PROVIDERS_LOCATION_H
#define NIMBRA_PROVIDERS_LOCATION_H

#include <stddef.h>

#include <string>
#include <vector>

namespace location {

/* The longest container (bucket) name accepted, in bytes. */
constexpr size_t max_container_length = 255;
/* The longest host[:port] of an endpoint or of a request, in bytes: DNS names
 * stop at 253, so anything longer is no host. */
constexpr size_t max_host_length = 1023;
/* The longest request URL accepted, in bytes (a SAS query appended later not
 * counted). It leaves room for every object name the services allow (Azure's
 * 1,024 characters of four UTF-8 bytes each encode into 12,288) behind a long
 * endpoint prefix; servers refuse longer request lines anyway. */
constexpr size_t max_url_length = 16384;

/* The words of one scheme's messages. */
struct naming {
    const char *scheme;        /* "s3", "gs", "az" */
    const char *service;       /* "S3", "GCS", "Azure": names the endpoint in its message */
    const char *container;     /* "bucket", "container" */
    const char *object;        /* "object key", "blob name" */
    const char *object_short;  /* "key", "blob": the placeholder in the expected form */
};
extern const naming s3_naming;
extern const naming gcs_naming;
extern const naming azure_naming;

/* `scheme://container/object`, split at the first '/' after the container. */
struct object_location {
    std::string container;
    std::string object;  /* everything after that '/', whole: slashes, dots and all */
};

/* Splits `text` (may be null). Messages, in the order checked:
 *   "must start with 's3://'"                 (case-sensitive)
 *   "missing object key (expected 's3://bucket/key')"  no '/', or an empty container or object
 * (with the words of `names`). */
std::string split(const char *text, const naming &names, object_location *out);

/* Checks a container name that goes into a URL unescaped. Messages, in order:
 *   "bucket name is too long"          more than max_container_length bytes
 *   "invalid bucket name 'NAME' (only letters, digits, '.', '-' and '_' are allowed)"
 * With `system_containers` (Azure, where the container only reaches the path)
 * "$root", "$logs" and "$web" are accepted too, and the message says so. */
std::string check_container(const std::string &name, const naming &names, bool system_containers);

/* Whether `text` holds only ASCII letters, digits, '.', '-' and '_' (tested
 * byte by byte: isalnum's answer depends on the locale R has set). Such a
 * name cannot change the meaning of the host or path it is written into. */
bool plain_name(const std::string &text);
/* "invalid WHAT 'VALUE' (only letters, digits, '.', '-' and '_' are allowed)" */
std::string plain_name_message(const char *what, const std::string &value);

/* Whether `text` (may be null) holds a CR or LF: libcurl sends header and URL
 * text verbatim, so a line break in a value would add header lines. */
bool has_line_break(const char *text);
/* "WHAT must not contain a line break (CR or LF)" */
std::string line_break_message(const char *what);

/* Where requests go: scheme "://" host prefix. */
struct endpoint {
    std::string scheme;  /* "http" or "https" */
    std::string host;    /* host[:port] as given ("[::1]:9000" included) */
    std::string prefix;  /* "" or "/..." without a trailing '/' */
};

/* Parses "[http[s]://]host[:port][/prefix][?query]": no scheme means https
 * (the scheme is matched in any case and written in lower case), trailing
 * slashes of the prefix and any query are dropped. False when the host is
 * empty or longer than max_host_length. */
bool parse_endpoint(const char *text, endpoint *out);
/* "invalid S3 endpoint 'TEXT' (expected 'https://host[:port][/prefix]')",
 * quoting `text` up to its query, which could carry a signature. */
std::string endpoint_message(const naming &names, const char *text);
/* Drops ":443" from an https host and ":80" from an http one: libcurl leaves
 * the scheme's default port out of the Host header, and a signature that
 * covers the host must cover that header's value. */
void drop_default_port(endpoint *e);

/* Percent-encodes `text` for a URL path: letters, digits, '/', '-', '.', '_'
 * and '~' stay; every other byte (each byte of a UTF-8 sequence too) becomes
 * "%XX" in upper-case hex. Dot segments stay as they are: the backend sends
 * the path as is, so "a/../x" names that object and no other. */
std::string encode_path(const std::string &text);

/* Where the container's name goes. */
enum class addressing {
    path_style,      /* host = endpoint host; path = prefix "/" container "/" object */
    virtual_hosted,  /* host = container "." endpoint host; path = prefix "/" object */
};

/* One request target: the URL libcurl is given, in the parts a signature covers. */
struct target {
    std::string scheme;
    std::string host;  /* host[:port], the Host header's value */
    std::string path;  /* begins with '/'; encoded, exactly as sent (the canonical URI) */
    std::string url() const { return scheme + "://" + host + path; }
};

/* The URL of `object` in `container` at `at`. The container is written as it
 * is (check it first: a checked name needs no escape, and Azure's '$' is a
 * character the path allows), the object encoded by encode_path. Returns ""
 * with `out` set, or "the resolved request URL is too long" when the host
 * would be longer than max_host_length or the URL longer than max_url_length. */
std::string object_target(const endpoint &at, const std::string &container, const std::string &object,
                          addressing style, target *out);

/* The container's own URL at `at`, the target of a listing: path-style
 * prefix "/" container, virtual-hosted prefix "/" (never an empty path).
 * Returns "" or url_too_long_message, as object_target. */
std::string container_target(const endpoint &at, const std::string &container, addressing style,
                             target *out);

/* Percent-encodes `text` for a query's name or value: only letters, digits,
 * '-', '.', '_' and '~' stay, every other byte ('/' included) becomes "%XX"
 * in upper-case hex. This is the one form every service signs. */
std::string encode_query(const std::string &text);

/* One query parameter, not yet encoded. */
struct parameter {
    std::string name;
    std::string value;
};

/* "name=value&..." of `parameters`, each encoded by encode_query, sorted by
 * encoded name (then value) byte-wise: the canonical query of a signature,
 * sent in the same order, so what is sent is what is signed. */
std::string canonical_query(std::vector<parameter> parameters);

/* The message of a URL or host over its limit. */
extern const char url_too_long_message[];

}  // namespace location

#endif
