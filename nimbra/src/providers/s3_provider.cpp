// S3: location parsing, addressing, AWS Signature Version 4 for GET range
// requests, and the hints for a failed request. The contract is in
// s3_provider.h.
#include "providers/s3_provider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include <openssl/crypto.h>

#include "credentials/credential_source.h"
#include "util/digest.h"
#include "util/text_utils.h"

struct s3_config {
    char access_key[1024];     /* access key id; "" when absent */
    char secret_key[1024];     /* secret access key; "" when absent */
    char session_token[1024];  /* session token of temporary credentials; "" when absent */
    char region[128];          /* region of the signing scope; "us-east-1" when absent */
    char host[1024];           /* host[:port] that the URL addresses and the signature covers */
    char path[5120];           /* path of the URL, also the canonical URI */
    char url[5120];            /* scheme "://" host path */
    /* Credentials that change (a role, a token service): a heap-held
     * std::shared_ptr<credential_source>, asked before every request; null
     * when the keys above are all there is. */
    std::shared_ptr<credential_source> *source;
};

static const char S3_DEFAULT_REGION[] = "us-east-1";
static const char S3_ALGORITHM[] = "AWS4-HMAC-SHA256";
static const char S3_KEY_PREFIX[] = "AWS4";
static const char S3_SCOPE_TAIL[] = "s3/aws4_request";
/* Lower-case hex SHA-256 of no bytes: every request is a GET without a body. */
static const char S3_EMPTY_PAYLOAD_HASH[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

/* Capacities of the scratch texts of creation, as the text utilities take them. */
#define S3_SCHEME_CAPACITY 8
#define S3_ENDPOINT_HOST_CAPACITY 1024
#define S3_PREFIX_CAPACITY 4096
#define S3_ENCODED_KEY_CAPACITY 4096
/* Room of the canonical request beyond its path (headers, hashes, line feeds). */
#define S3_CANONICAL_EXTRA 4608
/* "AWS4" followed by a secret key of at most 1023 characters, and the terminator. */
#define S3_KEY_MATERIAL_CAPACITY 1032

static int is_present(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

/* Copies `text` cut to capacity - 1 characters; absent text leaves "" (the
 * record is zero-filled). */
static void copy_cut(char *field, size_t capacity, const char *text)
{
    if (is_present(text))
        snprintf(field, capacity, "%s", text);
}

/* Whether cloud_url_encode_path with `capacity` encodes all of `key`: it stops
 * before the first byte that would start at index capacity - 3 or later. */
static int encodes_whole(const char *key, size_t capacity)
{
    size_t at = 0;
    for (const unsigned char *b = reinterpret_cast<const unsigned char *>(key); *b != '\0'; b++) {
        if (at + 3 >= capacity)
            return 0;
        int plain = (*b >= 'a' && *b <= 'z') || (*b >= 'A' && *b <= 'Z') ||
                    (*b >= '0' && *b <= '9') || *b == '/' || *b == '-' || *b == '.' ||
                    *b == '_' || *b == '~';
        at += plain ? 1 : 3;
    }
    return 1;
}

/* Drops ":443" from an https host and ":80" from an http one. libcurl leaves
 * the scheme's default port out of the Host header it sends, and the signed
 * host must be that header's value. */
static void drop_default_port(const char *scheme, char *host)
{
    char *colon = strrchr(host, ':');
    if (colon == nullptr || colon[1] == '\0' || strchr(colon, ']') != nullptr)
        return;  // no port (a colon inside "[v6]" is not one)
    long port = 0;
    for (const char *d = colon + 1; *d != '\0'; d++) {
        if (*d < '0' || *d > '9' || port > 65535)
            return;
        port = port * 10 + (*d - '0');
    }
    if ((strcmp(scheme, "https") == 0 && port == 443) || (strcmp(scheme, "http") == 0 && port == 80))
        *colon = '\0';
}

/* Copies `length` bytes of `text` to `field` + *at and advances *at; the
 * caller has checked that everything, and the terminator, fits. */
static void put(char *field, size_t *at, const char *text, size_t length)
{
    memcpy(field + *at, text, length);
    *at += length;
}

static void to_hex(const unsigned char *bytes, size_t length, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * length] = '\0';
}

static int s3_sign(const void *config, const char *range, int64_t now, curl_request *request,
                   char *error, size_t error_capacity)
{
    const s3_config *c = static_cast<const s3_config *>(config);
    snprintf(request->url, sizeof(request->url), "%s", c->url);
    if (range == nullptr)
        range = "";
    // The credentials current at this moment: a source refreshes them shortly
    // before they expire, also in the middle of a long read.
    credential_set current;
    const char *access_key = c->access_key;
    const char *secret_key = c->secret_key;
    const char *session_token = c->session_token;
    if (c->source != nullptr) {
        std::string why;
        credential_status status = (*c->source)->current(now, current, why);
        if (status == CREDENTIALS_FAILED) {
            snprintf(error, error_capacity, "%s", why.c_str());
            return -1;
        }
        access_key = current.id.c_str();
        secret_key = current.secret.c_str();
        session_token = current.token.c_str();
    }
    if (access_key[0] == '\0' || secret_key[0] == '\0')
        return 0;  // anonymous: no header at all, a session token neither sent nor signed

    struct tm calendar;
    memset(&calendar, 0, sizeof(calendar));
    cloud_utc_time(now, &calendar);
    char date[16] = "";
    char stamp[32] = "";
    strftime(date, sizeof(date), "%Y%m%d", &calendar);
    strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &calendar);

    const int with_token = session_token[0] != '\0';
    const char *signed_headers = with_token
        ? "host;range;x-amz-content-sha256;x-amz-date;x-amz-security-token"
        : "host;range;x-amz-content-sha256;x-amz-date";

    // The canonical texts carry the session token, so they are zeroed too.
    char canonical_headers[4096];
    snprintf(canonical_headers, sizeof(canonical_headers),
             "host:%s\nrange:%s\nx-amz-content-sha256:%s\nx-amz-date:%s\n%s%s%s",
             c->host, range, S3_EMPTY_PAYLOAD_HASH, stamp,
             with_token ? "x-amz-security-token:" : "", with_token ? session_token : "",
             with_token ? "\n" : "");

    const size_t canonical_capacity = strlen(c->path) + S3_CANONICAL_EXTRA;
    char *canonical = static_cast<char *>(malloc(canonical_capacity));
    if (canonical == nullptr) {
        OPENSSL_cleanse(canonical_headers, sizeof(canonical_headers));
        snprintf(error, error_capacity, "failed to sign the request");
        return -1;
    }
    int canonical_length = snprintf(canonical, canonical_capacity, "GET\n%s\n\n%s\n%s\n%s",
                                    c->path, canonical_headers, signed_headers,
                                    S3_EMPTY_PAYLOAD_HASH);
    size_t hashed = canonical_length < 0 ? 0 : static_cast<size_t>(canonical_length);
    if (hashed >= canonical_capacity)
        hashed = canonical_capacity - 1;
    unsigned char digest[DIGEST_SIZE];
    sha256_digest(canonical, hashed, digest);
    OPENSSL_cleanse(canonical, canonical_capacity);
    free(canonical);
    OPENSSL_cleanse(canonical_headers, sizeof(canonical_headers));
    char canonical_hash[2 * DIGEST_SIZE + 1];
    to_hex(digest, DIGEST_SIZE, canonical_hash);

    char scope[256];
    snprintf(scope, sizeof(scope), "%s/%s/%s", date, c->region, S3_SCOPE_TAIL);
    char string_to_sign[512];
    snprintf(string_to_sign, sizeof(string_to_sign), "%s\n%s\n%s\n%s", S3_ALGORITHM, stamp, scope,
             canonical_hash);

    // kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), "s3"), "aws4_request")
    char key_material[S3_KEY_MATERIAL_CAPACITY];
    int key_length = snprintf(key_material, sizeof(key_material), "%s%s", S3_KEY_PREFIX,
                              secret_key);
    if (key_length < 0)
        key_length = 0;
    unsigned char k_date[DIGEST_SIZE], k_region[DIGEST_SIZE], k_service[DIGEST_SIZE];
    unsigned char k_signing[DIGEST_SIZE];
    hmac_sha256(key_material, static_cast<uint32_t>(key_length), date, strlen(date), k_date);
    hmac_sha256(k_date, DIGEST_SIZE, c->region, strlen(c->region), k_region);
    hmac_sha256(k_region, DIGEST_SIZE, "s3", 2, k_service);
    hmac_sha256(k_service, DIGEST_SIZE, "aws4_request", 12, k_signing);
    OPENSSL_cleanse(key_material, sizeof(key_material));
    OPENSSL_cleanse(k_date, sizeof(k_date));
    OPENSSL_cleanse(k_region, sizeof(k_region));
    OPENSSL_cleanse(k_service, sizeof(k_service));

    unsigned char signature[DIGEST_SIZE];
    hmac_sha256(k_signing, DIGEST_SIZE, string_to_sign, strlen(string_to_sign), signature);
    OPENSSL_cleanse(k_signing, sizeof(k_signing));
    char signature_hex[2 * DIGEST_SIZE + 1];
    to_hex(signature, DIGEST_SIZE, signature_hex);

    // A line that cannot be appended is left out; the server then refuses the
    // request and says why.
    char line[2048];
    snprintf(line, sizeof(line),
             "Authorization: %s Credential=%s/%s, SignedHeaders=%s, Signature=%s", S3_ALGORITHM,
             access_key, scope, signed_headers, signature_hex);
    curl_request_add_header(request, line);
    snprintf(line, sizeof(line), "x-amz-date: %s", stamp);
    curl_request_add_header(request, line);
    snprintf(line, sizeof(line), "x-amz-content-sha256: %s", S3_EMPTY_PAYLOAD_HASH);
    curl_request_add_header(request, line);
    if (with_token) {
        snprintf(line, sizeof(line), "x-amz-security-token: %s", session_token);
        curl_request_add_header(request, line);
        OPENSSL_cleanse(line, sizeof(line));
    }
    return 0;
}

/* Replaces message[start, end) by "[redacted]", or removes it when shorter,
 * so the message never grows. */
static void redact_span(char *message, size_t start, size_t end)
{
    static const char kMark[] = "[redacted]";
    const size_t mark = sizeof(kMark) - 1;
    size_t keep = 0;
    if (end - start >= mark) {
        memcpy(message + start, kMark, mark);
        keep = mark;
    }
    memmove(message + start + keep, message + end, strlen(message + end) + 1);
}

/* S3 answers a SignatureDoesNotMatch with the canonical request it computed,
 * session token included, and the message quotes the start of that answer:
 * the token must not reach the user's screen or logs. Covers the whole token
 * wherever it stands and any value labelled as one, also when cut short. */
static void redact_session_token(const s3_config *c, char *message)
{
    size_t token_length = strlen(c->session_token);
    if (token_length > 0) {
        for (char *at = strstr(message, c->session_token); at != nullptr;
             at = strstr(at, c->session_token)) {
            size_t start = (size_t) (at - message);
            redact_span(message, start, start + token_length);
            at = message + start;
            at += token_length >= 10 ? 10 : 0;
        }
    }
    static const char kLabel[] = "x-amz-security-token:";
    for (char *at = strstr(message, kLabel); at != nullptr; at = strstr(at, kLabel)) {
        size_t start = (size_t) (at - message) + sizeof(kLabel) - 1;
        size_t end = start + strcspn(message + start, "\n<");
        if (strncmp(message + start, "[redacted]", end - start) != 0)
            redact_span(message, start, end);
        at = message + start;
    }
}

/* Whether requests go out unsigned: no keys, or a source that has none (no
 * instance metadata, say). */
static bool signs_anonymously(const s3_config *c)
{
    if (c->source == nullptr)
        return c->access_key[0] == '\0' || c->secret_key[0] == '\0';
    credential_set current;
    std::string why;
    return (*c->source)->current(static_cast<int64_t>(time(nullptr)), current, why) ==
           CREDENTIALS_NONE;
}

static int s3_hint(const void *config, const response_headers *headers, char *message,
                   size_t capacity)
{
    const s3_config *c = static_cast<const s3_config *>(config);
    redact_session_token(c, message);
    size_t length = strlen(message);
    if (length + 1 >= capacity)
        return 0;
    char *end = message + length;
    size_t room = capacity - length;
    if (headers->bucket_region[0] != '\0' && strcmp(headers->bucket_region, c->region) != 0) {
        snprintf(end, room,
                 " [Hint: bucket region is '%s' but the request was signed for '%s'; "
                 "set region='%s' in nimbraConfigS3()]",
                 headers->bucket_region, c->region, headers->bucket_region);
    } else if ((headers->status == 401 || headers->status == 403) && signs_anonymously(c)) {
        snprintf(end, room,
                 " [Hint: no credentials are configured, so the request was sent anonymously; "
                 "see ?nimbraConfigS3]");
    }
    return 0;
}

static const char *s3_url(const void *config)
{
    return static_cast<const s3_config *>(config)->url;
}

static void s3_free(void *config)
{
    if (config == nullptr)
        return;
    delete static_cast<s3_config *>(config)->source;
    OPENSSL_cleanse(config, sizeof(s3_config));  // the credentials go with it
    free(config);
}

extern "C" {

const cloud_provider s3_provider = {
    "S3",
    s3_sign,
    s3_hint,
    s3_url,
    s3_free,
};

s3_config *s3_provider_create(const char *location, const char *access_key,
                              const char *secret_key, const char *region,
                              const char *session_token, const char *endpoint,
                              int path_style, char *error, size_t error_capacity)
{
    error[0] = '\0';
    if (location == nullptr || strncmp(location, "s3://", 5) != 0) {
        snprintf(error, error_capacity, "must start with 's3://'");
        return nullptr;
    }

    // s3://bucket/key: the bucket ends at the first "/", the key is the rest, whole.
    const char *bucket = location + 5;
    const char *slash = strchr(bucket, '/');
    if (slash == nullptr || slash == bucket || slash[1] == '\0') {
        snprintf(error, error_capacity, "missing object key (expected 's3://bucket/key')");
        return nullptr;
    }
    const size_t bucket_length = static_cast<size_t>(slash - bucket);
    const char *key = slash + 1;
    // The bucket is written into the host or the path as it is.
    if (!provider_plain_name(bucket, bucket_length)) {
        snprintf(error, error_capacity,
                 "invalid bucket name '%.*s' (only letters, digits, '.', '-' and '_' are allowed)",
                 static_cast<int>(bucket_length), bucket);
        return nullptr;
    }
    if (bucket_length >= 256) {
        snprintf(error, error_capacity, "bucket name is too long");
        return nullptr;
    }

    const char *region_name = is_present(region) ? region : S3_DEFAULT_REGION;
    char scheme[S3_SCHEME_CAPACITY];
    char endpoint_host[S3_ENDPOINT_HOST_CAPACITY];
    char prefix[S3_PREFIX_CAPACITY];
    int path_style_on;
    if (is_present(endpoint)) {
        if (cloud_split_endpoint(endpoint, scheme, sizeof(scheme), endpoint_host,
                                 sizeof(endpoint_host), prefix, sizeof(prefix)) != 0) {
            snprintf(error, error_capacity,
                     "invalid S3 endpoint '%s' (expected 'https://host[:port][/prefix]')", endpoint);
            return nullptr;
        }
        drop_default_port(scheme, endpoint_host);
        path_style_on = path_style != 0;
    } else {
        snprintf(scheme, sizeof(scheme), "https");
        // The region names the host here, and is checked below before it is used.
        snprintf(endpoint_host, sizeof(endpoint_host), "s3.%.127s.amazonaws.com", region_name);
        prefix[0] = '\0';
        path_style_on = path_style > 0;
    }

    // The region goes into the host and into the Authorization header; the
    // access key and the session token are header values. None may break a line.
    if (!provider_plain_name(region_name, strlen(region_name))) {
        snprintf(error, error_capacity,
                 "invalid region '%s' (only letters, digits, '.', '-' and '_' are allowed)",
                 region_name);
        return nullptr;
    }
    if (provider_has_line_break(access_key)) {
        snprintf(error, error_capacity, "the access key must not contain a line break (CR or LF)");
        return nullptr;
    }
    if (provider_has_line_break(session_token)) {
        snprintf(error, error_capacity,
                 "the session token must not contain a line break (CR or LF)");
        return nullptr;
    }

    s3_config *config = static_cast<s3_config *>(calloc(1, sizeof(s3_config)));
    if (config == nullptr)
        return nullptr;
    copy_cut(config->access_key, sizeof(config->access_key), access_key);
    copy_cut(config->secret_key, sizeof(config->secret_key), secret_key);
    copy_cut(config->session_token, sizeof(config->session_token), session_token);
    snprintf(config->region, sizeof(config->region), "%s", region_name);

    char encoded_key[S3_ENCODED_KEY_CAPACITY];
    cloud_url_encode_path(key, encoded_key, sizeof(encoded_key));

    // Lengths are checked before anything is written, so nothing is ever cut:
    // a cut key would address another object.
    const size_t host_length = path_style_on ? strlen(endpoint_host)
                                             : bucket_length + 1 + strlen(endpoint_host);
    const size_t path_length = strlen(prefix) + 1 + (path_style_on ? bucket_length + 1 : 0) +
                               strlen(encoded_key);
    const size_t url_length = strlen(scheme) + 3 + host_length + path_length;
    if (!encodes_whole(key, sizeof(encoded_key)) || host_length >= sizeof(config->host) ||
        path_length >= sizeof(config->path) || url_length >= sizeof(config->url)) {
        s3_free(config);
        snprintf(error, error_capacity, "the resolved request URL is too long");
        return nullptr;
    }
    size_t at = 0;
    if (!path_style_on) {
        put(config->host, &at, bucket, bucket_length);
        put(config->host, &at, ".", 1);
    }
    put(config->host, &at, endpoint_host, strlen(endpoint_host));
    config->host[at] = '\0';
    at = 0;
    put(config->path, &at, prefix, strlen(prefix));
    put(config->path, &at, "/", 1);
    if (path_style_on) {
        put(config->path, &at, bucket, bucket_length);
        put(config->path, &at, "/", 1);
    }
    put(config->path, &at, encoded_key, strlen(encoded_key));
    config->path[at] = '\0';
    at = 0;
    put(config->url, &at, scheme, strlen(scheme));
    put(config->url, &at, "://", 3);
    put(config->url, &at, config->host, host_length);
    put(config->url, &at, config->path, path_length);
    config->url[at] = '\0';
    return config;
}

}  // extern "C"

bool s3_provider_use_source(s3_config *config, std::shared_ptr<credential_source> source)
{
    if (config == nullptr || !source)
        return false;
    delete config->source;
    config->source = new (std::nothrow) std::shared_ptr<credential_source>(std::move(source));
    return config->source != nullptr;
}
