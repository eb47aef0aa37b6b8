// S3: location parsing, addressing, AWS Signature Version 4 for GET range
// requests, and the hints for a failed request. The contract is in
// s3_provider.h.
#include "providers/s3_provider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "credentials/credential_source.h"
#include "providers/location.h"
#include "providers/provider_interface.h"
#include "providers/provider_table.h"
#include "util/digest.h"
#include "util/sigv4.h"
#include "util/text_utils.h"

struct s3_config {
    std::string access_key;     /* access key id; "" when absent */
    std::string secret_key;     /* secret access key; "" when absent; wiped at free */
    std::string session_token;  /* session token of temporary credentials; "" when absent; wiped at free */
    std::string region;         /* region of the signing scope; "us-east-1" when absent */
    location::target target;    /* host (signed), path (the canonical URI, sent as is) */
    std::string url;            /* target.url(): what is sent is what is signed */
    location::target bucket;    /* the bucket's own target, in the same style: listings go there */
    std::string endpoint;       /* "scheme://host[:port]" of the service, without a virtual-hosted bucket */
    /* Credentials that change (a role, a token service), asked before every
     * request; empty when the keys above are all there is. */
    std::shared_ptr<credential_source> source;
    /* What creation was given, so that s3_retarget can settle the record
     * anew for the bucket's region. */
    std::string location_text, endpoint_text, bucket_name;
    int path_style = -1;
    /* Whether the caller named the region: a region the bucket answered with
     * earlier (s3_provider_recall_region) never overrides one given. */
    bool region_given = false;
};

/* The regions buckets answered that they live in, for this process: the key
 * is the endpoint as given ("" for AWS) and the bucket. Used and filled only
 * from R's thread, like every record. */
static std::map<std::string, std::string> &learned_regions()
{
    static std::map<std::string, std::string> regions;
    return regions;
}

/* Whether retarget follows a bucket's region (the process-wide setting). */
static int follow_bucket_region = 1;

static std::string region_key(const std::string &endpoint_text, const std::string &bucket)
{
    return endpoint_text + "\n" + bucket;
}

static const char S3_DEFAULT_REGION[] = "us-east-1";
static const char S3_ALGORITHM[] = "AWS4-HMAC-SHA256";
static const char S3_SCOPE_TAIL[] = "s3/aws4_request";
/* Lower-case hex SHA-256 of no bytes: every request is a GET without a body. */
static const char S3_EMPTY_PAYLOAD_HASH[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

static bool is_present(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

static std::string text_or_empty(const char *text)
{
    return is_present(text) ? std::string(text) : std::string();
}

/* A text that holds a secret (the canonical request and the token header
 * carry the session token): reserved once, so that appending
 * never leaves a copy behind in a freed buffer, and wiped when it goes. */
class secret_text {
public:
    explicit secret_text(size_t capacity) { text_.reserve(capacity); }
    ~secret_text() { provider_wipe(text_); }
    secret_text(const secret_text &) = delete;
    secret_text &operator=(const secret_text &) = delete;
    secret_text &operator<<(const std::string &more) { text_.append(more); return *this; }
    secret_text &operator<<(const char *more) { text_.append(more); return *this; }
    const std::string &str() const { return text_; }
private:
    std::string text_;
};

/* What one signature covers besides the credentials and the time. */
struct s3_signed {
    const char *method;            /* "GET" or "HEAD" */
    const location::target *where; /* host and canonical URI */
    std::string query;             /* canonical query, "" for none */
    const char *range;             /* the Range header's value, or null when none is sent */
};

/* The header lines of one signed request, appended to `request`. Throws
 * std::bad_alloc when memory runs out. */
static void s3_sign_headers(const s3_config *c, const credential_set &keys, const s3_signed &what,
                            int64_t now, provider_request &request)
{
    struct tm calendar;
    memset(&calendar, 0, sizeof(calendar));
    cloud_utc_time(now, &calendar);
    char date[16] = "";
    char stamp[32] = "";
    strftime(date, sizeof(date), "%Y%m%d", &calendar);
    strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &calendar);

    const bool with_token = !keys.token.empty();
    const bool with_range = what.range != nullptr;
    const std::string signed_headers = std::string("host;") + (with_range ? "range;" : "") +
                                       "x-amz-content-sha256;x-amz-date" +
                                       (with_token ? ";x-amz-security-token" : "");

    // The canonical URI is the path exactly as sent, the query as sent too.
    const location::target &where = *what.where;
    secret_text canonical(where.path.size() + what.query.size() + where.host.size() +
                          (with_range ? strlen(what.range) : 0) + keys.token.size() + 512);
    canonical << what.method << "\n" << where.path << "\n" << what.query << "\n"
              << "host:" << where.host << "\n";
    if (with_range)
        canonical << "range:" << what.range << "\n";
    canonical << "x-amz-content-sha256:" << S3_EMPTY_PAYLOAD_HASH << "\n"
              << "x-amz-date:" << stamp << "\n";
    if (with_token)
        canonical << "x-amz-security-token:" << keys.token << "\n";
    canonical << "\n" << signed_headers << "\n" << S3_EMPTY_PAYLOAD_HASH;
    char canonical_hash[2 * DIGEST_SIZE + 1];
    sigv4_hex_sha256(canonical.str().data(), canonical.str().size(), canonical_hash);

    const std::string scope = std::string(date) + "/" + c->region + "/" + S3_SCOPE_TAIL;
    const std::string string_to_sign =
        std::string(S3_ALGORITHM) + "\n" + stamp + "\n" + scope + "\n" + canonical_hash;

    char signature_hex[2 * DIGEST_SIZE + 1];
    if (sigv4_signature_of_length(keys.secret.data(), keys.secret.size(), date, c->region.c_str(), "s3",
                                  string_to_sign.c_str(), signature_hex) != 0)
        throw std::bad_alloc();

    const std::string authorization = std::string("Authorization: ") + S3_ALGORITHM +
                                      " Credential=" + keys.id + "/" + scope +
                                      ", SignedHeaders=" + signed_headers + ", Signature=" + signature_hex;
    request.headers.push_back(authorization);
    request.headers.push_back(std::string("x-amz-date: ") + stamp);
    request.headers.push_back(std::string("x-amz-content-sha256: ") + S3_EMPTY_PAYLOAD_HASH);
    if (with_token) {
        // Reserved whole first, so that no partial copy of the token is left
        // behind in a freed buffer; the request wipes its lines.
        std::string line;
        line.reserve(keys.token.size() + 32);
        line.append("x-amz-security-token: ").append(keys.token);
        request.headers.push_back(std::move(line));
    }
}

/* Signs `what` with the credentials current at `now`, or not at all when
 * there are none. Returns 0, or -1 with the message in `error`. */
static int s3_sign_with_keys(const s3_config *c, const s3_signed &what, int64_t now, provider_request &request,
                             std::string &error)
{
    try {
        // The credentials as the last refresh left them (s3_refresh, before
        // each operation, renews them shortly before they expire): signing
        // runs inside transfers, where no token service is asked.
        credential_set keys;
        if (c->source) {
            std::string why;
            if (c->source->cached(now, keys, why) == CREDENTIALS_FAILED) {
                error = why;
                request.credentials_failed = true;
                return -1;
            }
        } else {
            keys.id = c->access_key;
            keys.secret = c->secret_key;
            keys.token = c->session_token;
        }
        if (keys.id.empty() || keys.secret.empty())
            return 0;  // anonymous: no header at all, a session token neither sent nor signed
        s3_sign_headers(c, keys, what, now, request);
    } catch (const std::bad_alloc &) {
        error = "failed to sign the request";
        return -1;
    }
    return 0;
}

static int s3_sign_range(const void *config, const char *range, int64_t now, provider_request &request,
                         std::string &error)
{
    const s3_config *c = static_cast<const s3_config *>(config);
    try {
        request.url = c->url;
    } catch (const std::bad_alloc &) {
        error = "failed to sign the request";
        return -1;
    }
    const s3_signed what = {"GET", &c->target, "", range != nullptr ? range : ""};
    return s3_sign_with_keys(c, what, now, request, error);
}

/* Fetches the source's credentials anew when they are due. */
static void s3_refresh(const void *config, int64_t now)
{
    const s3_config *c = static_cast<const s3_config *>(config);
    if (c->source)
        provider_refresh_source(*c->source, now);
}

static int s3_sign(const void *config, const char *range, int64_t now, curl_request *request,
                   char *error, size_t error_capacity)
{
    // The documented slot serves a caller's own transport, which has no
    // refresh of ours before it: the credentials are brought up to date here.
    try {
        s3_refresh(config, now);
    } catch (const std::bad_alloc &) {
        // Signing finds the credentials as they were and says what is missing.
    }
    return provider_sign_record(s3_sign_range, config, range, now, request, error, error_capacity);
}

/* ListObjectsV2's query: every parameter the call sets, in canonical order. */
static std::string s3_list_query(const provider_call &call)
{
    std::vector<location::parameter> query = {{"list-type", "2"}, {"prefix", call.prefix}};
    if (call.delimiter[0] != '\0')
        query.push_back({"delimiter", call.delimiter});
    if (call.page_token[0] != '\0')
        query.push_back({"continuation-token", call.page_token});
    if (call.page_size > 0)
        query.push_back({"max-keys", std::to_string(call.page_size)});
    return location::canonical_query(query);
}

static int s3_sign_call(const void *config, const provider_call &call, int64_t now, provider_request &request,
                        std::string &error)
{
    const s3_config *c = static_cast<const s3_config *>(config);
    try {
        s3_signed what = {call.method, &c->target, "", nullptr};
        if (call.listing) {
            what.where = &c->bucket;
            what.query = s3_list_query(call);
            request.url = c->bucket.url() + "?" + what.query;
        } else {
            request.url = c->url;
        }
        return s3_sign_with_keys(c, what, now, request, error);
    } catch (const std::bad_alloc &) {
        error = "failed to sign the request";
        return -1;
    }
}

/* Replaces message[start, end) by "[redacted]", or removes it when shorter,
 * so the message never grows. */
static void redact_span(std::string &message, size_t start, size_t end)
{
    static const char kMark[] = "[redacted]";
    const size_t mark = sizeof(kMark) - 1;
    if (end - start >= mark)
        message.replace(start, end - start, kMark);
    else
        message.erase(start, end - start);
}

/* S3 answers a SignatureDoesNotMatch with the canonical request it computed,
 * session token included, and the message quotes the start of that answer:
 * the token must not reach the user's screen or logs. Covers the whole token
 * wherever it stands and any value labelled as one, also when cut short. */
static void redact_session_token(const s3_config *c, std::string &message)
{
    const std::string &token = c->session_token;
    if (!token.empty()) {
        for (size_t at = message.find(token); at != std::string::npos; at = message.find(token, at)) {
            redact_span(message, at, at + token.size());
            at += token.size() >= 10 ? 10 : 0;
        }
    }
    static const char kLabel[] = "x-amz-security-token:";
    for (size_t at = message.find(kLabel); at != std::string::npos; at = message.find(kLabel, at)) {
        const size_t start = at + sizeof(kLabel) - 1;
        size_t end = message.find_first_of("\n<", start);
        if (end == std::string::npos)
            end = message.size();
        if (message.compare(start, end - start, "[redacted]", 0, end - start) != 0)
            redact_span(message, start, end);
        at = start;
    }
}

/* Whether requests go out unsigned: no keys, or a source that has none (no
 * credentials anywhere along its chain). */
static bool signs_anonymously(const s3_config *c)
{
    if (!c->source)
        return c->access_key.empty() || c->secret_key.empty();
    credential_set current;
    std::string why;
    return c->source->cached(static_cast<int64_t>(time(nullptr)), current, why) == CREDENTIALS_NONE;
}

static std::string s3_advice(const void *config, const provider_answer &answer)
{
    const s3_config *c = static_cast<const s3_config *>(config);
    const std::string &bucket_region = answer.bucket_region;
    const int status = answer.headers.status;
    if (!bucket_region.empty() && c->region != bucket_region)
        return "bucket region is '" + bucket_region + "' but the request was signed for '" + c->region +
               "'; set region='" + bucket_region + "' in nimbraConfigS3()";
    if ((status == 401 || status == 403) && signs_anonymously(c))
        return "no credentials are configured, so the request was sent anonymously; see ?nimbraConfigS3";
    return "";
}

static int s3_hint(const void *config, const response_headers *headers, char *message, size_t capacity)
{
    // The message a caller hands over may quote S3's answer, session token
    // and all; the library's own messages quote bodies already redacted.
    if (capacity > 0) {
        try {
            std::string text(message, strnlen(message, capacity - 1));
            redact_session_token(static_cast<const s3_config *>(config), text);
            snprintf(message, capacity, "%s", text.c_str());
        } catch (const std::bad_alloc &) {
            return 0;  // no room to redact in: no advice either
        }
    }
    return provider_hint_record(s3_advice, config, headers, message, capacity);
}

static const char *s3_url(const void *config)
{
    return static_cast<const s3_config *>(config)->url.c_str();
}

/* Every bucket behind one endpoint shares it: a virtual-hosted bucket is
 * written into the host, which must not make it a link of its own. */
static std::string s3_endpoint(const void *config)
{
    return static_cast<const s3_config *>(config)->endpoint;
}

static void s3_free(void *config)
{
    if (config == nullptr)
        return;
    s3_config *c = static_cast<s3_config *>(config);
    provider_wipe(c->secret_key);  // the credentials go with it
    provider_wipe(c->session_token);
    provider_wipe(c->access_key);
    delete c;
}

/* The region named in the signing scope. */
static std::string region_of(const char *region)
{
    return is_present(region) ? std::string(region) : std::string(S3_DEFAULT_REGION);
}

/* The checks of s3_provider_create that need no record, in its documented
 * order; "" when all pass. */
static std::string s3_check(const char *location_text, const char *access_key, const char *region,
                            const char *session_token, const char *endpoint_text)
{
    location::object_location where;
    std::string message = location::split(location_text, location::s3_naming, &where);
    if (message.empty())
        message = location::check_container(where.container, location::s3_naming, false);
    if (!message.empty())
        return message;
    location::endpoint at;
    if (is_present(endpoint_text) && !location::parse_endpoint(endpoint_text, &at))
        return location::endpoint_message(location::s3_naming, endpoint_text);
    // The region goes into the host and into the Authorization header; the
    // access key and the session token are header values. None may break a line.
    const std::string region_name = region_of(region);
    if (!location::plain_name(region_name))
        return location::plain_name_message("region", region_name);
    if (location::has_line_break(access_key))
        return location::line_break_message("the access key");
    if (location::has_line_break(session_token))
        return location::line_break_message("the session token");
    return "";
}

/* Settles region, host, path and URL of a checked location into `c`. */
static std::string s3_resolve(const char *location_text, const char *region, const char *endpoint_text,
                              int path_style, s3_config *c)
{
    location::object_location where;
    location::split(location_text, location::s3_naming, &where);
    c->region = region_of(region);
    location::endpoint at;
    bool path_style_on;
    if (is_present(endpoint_text)) {
        location::parse_endpoint(endpoint_text, &at);
        location::drop_default_port(&at);
        path_style_on = path_style != 0;
    } else {
        at.scheme = "https";
        at.host = "s3." + c->region + ".amazonaws.com";
        path_style_on = path_style > 0;
    }
    const location::addressing style =
        path_style_on ? location::addressing::path_style : location::addressing::virtual_hosted;
    std::string message = location::object_target(at, where.container, where.object, style, &c->target);
    if (message.empty())
        message = location::container_target(at, where.container, style, &c->bucket);
    if (message.empty()) {
        c->url = c->target.url();
        c->endpoint = at.scheme + "://" + at.host;
    }
    return message;
}

/* Takes over the region, targets and URL that s3_resolve settled in `moved`. */
static void adopt(s3_config *c, const s3_config &moved)
{
    c->region = moved.region;
    c->target = moved.target;
    c->bucket = moved.bucket;
    c->endpoint = moved.endpoint;
    c->url = moved.url;
}

/* A bucket that answers a request with the region it lives in (S3 sends
 * x-amz-bucket-region with a 301 from the wrong regional host, a 400 for a
 * signature scoped to the wrong region, and some 403s): the record is settled
 * anew for that region, which is remembered for the bucket. */
static int s3_retarget(void *config, const provider_answer &answer)
{
    s3_config *c = static_cast<s3_config *>(config);
    const int status = answer.headers.status;
    if (!follow_bucket_region || answer.bucket_region.empty() ||
        (status != 301 && status != 400 && status != 403))
        return 0;
    try {
        const std::string &region = answer.bucket_region;
        if (region == c->region || !location::plain_name(region))
            return 0;
        s3_config moved;
        std::string message = s3_resolve(c->location_text.c_str(), region.c_str(),
                                         c->endpoint_text.c_str(), c->path_style, &moved);
        // An unsigned request names no region: only another host can help it.
        if (!message.empty() || (moved.url == c->url && signs_anonymously(c)))
            return 0;
        adopt(c, moved);
        learned_regions()[region_key(c->endpoint_text, c->bucket_name)] = region;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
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
    try {
        std::string message = s3_check(location, access_key, region, session_token, endpoint);
        if (!message.empty()) {
            snprintf(error, error_capacity, "%s", message.c_str());
            return nullptr;
        }
        std::unique_ptr<s3_config, void (*)(void *)> config(new s3_config, s3_free);
        config->access_key = text_or_empty(access_key);
        config->secret_key = text_or_empty(secret_key);
        config->session_token = text_or_empty(session_token);
        config->location_text = location;
        config->endpoint_text = text_or_empty(endpoint);
        config->path_style = path_style;
        location::object_location where;
        location::split(location, location::s3_naming, &where);
        config->bucket_name = where.container;
        config->region_given = is_present(region);
        message = s3_resolve(location, region, endpoint, path_style, config.get());
        if (!message.empty()) {
            snprintf(error, error_capacity, "%s", message.c_str());
            return nullptr;
        }
        return config.release();
    } catch (const std::bad_alloc &) {
        error[0] = '\0';
        return nullptr;
    }
}

}  // extern "C"

const provider_ops s3_provider_ops = {
    sizeof(provider_ops),
    s3_sign_range,
    s3_sign_call,
    s3_advice,
    s3_retarget,
    s3_endpoint,
    s3_refresh,
    false,    /* one range per request */
};

bool s3_provider_use_source(s3_config *config, std::shared_ptr<credential_source> source)
{
    if (config == nullptr || !source)
        return false;
    config->source = std::move(source);
    return true;
}

bool s3_provider_recall_region(s3_config *c)
{
    if (c == nullptr || c->region_given || !follow_bucket_region)
        return false;
    try {
        auto learned = learned_regions().find(region_key(c->endpoint_text, c->bucket_name));
        if (learned == learned_regions().end() || learned->second == c->region)
            return false;
        s3_config moved;
        if (!s3_resolve(c->location_text.c_str(), learned->second.c_str(), c->endpoint_text.c_str(), c->path_style,
                        &moved)
                 .empty())
            return false;
        adopt(c, moved);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

extern "C" void s3_provider_set_follow_region(int on)
{
    follow_bucket_region = on != 0;
}

extern "C" int s3_provider_follow_region(void)
{
    return follow_bucket_region;
}

namespace {

const char *const kS3Prefixes[] = {"s3://", nullptr};

/* path_style as text: exactly "TRUE" is path-style (1), exactly "FALSE"
 * virtual-hosted (0), anything else automatic (-1). */
int s3_path_style_text(const char *text)
{
    if (strcmp(text, "TRUE") == 0)
        return 1;
    if (strcmp(text, "FALSE") == 0)
        return 0;
    return -1;
}

void *s3_create_entry(const char *url, const provider_configuration &c, std::string &error)
{
    const bool with_source = c.source != nullptr;
    char message[512] = "";
    std::unique_ptr<s3_config, void (*)(void *)> config(
        s3_provider_create(url, with_source ? "" : c.text("access_key"), with_source ? "" : c.text("secret_key"),
                           c.text("region"), with_source ? "" : c.text("session_token"), c.text("endpoint"),
                           s3_path_style_text(c.text("path_style")), message, sizeof message),
        s3_free);
    if (!config) {
        if (message[0] == '\0')
            throw std::bad_alloc();
        error = message;
        return nullptr;
    }
    if (with_source && !s3_provider_use_source(config.get(), c.source))
        throw std::bad_alloc();
    if (c.recall)
        s3_provider_recall_region(config.get());
    return config.release();
}

}  // namespace

const provider_entry s3_provider_entry = {
    kS3Prefixes, &s3_provider, &s3_provider_ops, "nimbraConfigS3", "Invalid S3 URL", s3_create_entry,
    parse_s3_listing, reduce_error_body, content_length_size,
};

void s3_provider_register_settings(settings_registry &registry)
{
    registry.add(flag_setting("follow_bucket_region", "providers", [] { return follow_bucket_region != 0; },
                              [](bool on) { follow_bucket_region = on ? 1 : 0; }));
}
