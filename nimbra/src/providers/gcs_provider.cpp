// Google Cloud Storage: `gs://bucket/key` on the service's public host or a
// custom endpoint, anonymous or with an OAuth2 bearer token. The contract is in gcs_provider.h.
#include "providers/gcs_provider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "credentials/credential_source.h"
#include "providers/location.h"
#include "providers/provider_interface.h"
#include "providers/provider_table.h"

struct gcs_config {
    std::string bearer_line;  /* "Authorization: Bearer TOKEN"; "" when anonymous; wiped at free */
    std::string url;          /* scheme "://" host prefix "/" bucket "/" encoded key */
    std::string list_url;     /* scheme "://" host prefix "/storage/v1/b/" bucket "/o": the JSON
                               * API's listing of the bucket */
    /* Tokens that change (a service account, the metadata server), asked
     * before every request; empty when bearer_line is all there is. */
    std::shared_ptr<credential_source> source;
};

static const char gcs_token_expiry_hint[] =
    "OAuth2 access tokens expire after about an hour; obtain a fresh token "
    "(e.g. `gcloud auth print-access-token`) and call nimbraConfigGCS() again";
static const char gcs_anonymous_hint[] =
    "no credentials are configured, so the request was sent anonymously; see ?nimbraConfigGCS";

/* Appends the bearer line of this moment: the attached source's current
 * token, else the fixed one; none when anonymous. 0, or -1 with the source's
 * failure in `error`. */
static int gcs_authorize(const gcs_config *c, int64_t now, provider_request &request, std::string &error)
{
    if (c->source)
        return provider_add_bearer(*c->source, now, request, error) < 0 ? -1 : 0;
    if (!c->bearer_line.empty())
        request.headers.push_back(c->bearer_line);
    return 0;
}

static int gcs_sign_range(const void *config, const char *, int64_t now, provider_request &request,
                          std::string &error)
{
    const gcs_config *c = static_cast<const gcs_config *>(config);
    try {
        request.url = c->url;
        return gcs_authorize(c, now, request, error);
    } catch (const std::bad_alloc &) {
        error = "failed to sign the request";
        return -1;
    }
}

/* Fetches the source's credentials anew when they are due. */
static void gcs_refresh(const void *config, int64_t now)
{
    const gcs_config *c = static_cast<const gcs_config *>(config);
    if (c->source)
        provider_refresh_source(*c->source, now);
}

static int gcs_sign(const void *config, const char *range, int64_t now, curl_request *request, char *error,
                    size_t error_capacity)
{
    // The documented slot serves a caller's own transport, which has no
    // refresh of ours before it: the credentials are brought up to date here.
    try {
        gcs_refresh(config, now);
    } catch (const std::bad_alloc &) {
        // Signing finds the credentials as they were and says what is missing.
    }
    return provider_sign_record(gcs_sign_range, config, range, now, request, error, error_capacity);
}

static int gcs_sign_call(const void *config, const provider_call &call, int64_t now, provider_request &request,
                         std::string &error)
{
    const gcs_config *c = static_cast<const gcs_config *>(config);
    try {
        if (call.listing) {
            std::vector<location::parameter> query = {{"prefix", call.prefix}};
            if (call.delimiter[0] != '\0')
                query.push_back({"delimiter", call.delimiter});
            if (call.page_token[0] != '\0')
                query.push_back({"pageToken", call.page_token});
            if (call.page_size > 0)
                query.push_back({"maxResults", std::to_string(call.page_size)});
            request.url = c->list_url + "?" + location::canonical_query(query);
        } else {
            request.url = c->url;
        }
        // A bearer token covers any method; nothing else is signed.
        return gcs_authorize(c, now, request, error);
    } catch (const std::bad_alloc &) {
        error = "failed to sign the request";
        return -1;
    }
}

/* Whether requests go out without a token: none configured, or a source
 * that has none (no metadata server). */
static bool gcs_signs_anonymously(const gcs_config *c)
{
    if (!c->source)
        return c->bearer_line.empty();
    credential_set current;
    std::string why;
    return c->source->cached(static_cast<int64_t>(time(nullptr)), current, why) == CREDENTIALS_NONE;
}

static std::string gcs_advice(const void *config, const provider_answer &answer)
{
    const gcs_config *c = static_cast<const gcs_config *>(config);
    const bool anonymous = gcs_signs_anonymously(c);
    const int status = answer.headers.status;
    if (status == 401 && !anonymous && c->source)
        return "the access token from " + c->source->origin() +
               " was refused; check that this identity may read the bucket";
    if (status == 401)
        return anonymous ? gcs_anonymous_hint : gcs_token_expiry_hint;
    if (status == 403 && anonymous)
        return gcs_anonymous_hint;
    return "";
}

static int gcs_hint(const void *config, const response_headers *headers, char *message, size_t capacity)
{
    return provider_hint_record(gcs_advice, config, headers, message, capacity);
}

static const char *gcs_url(const void *config)
{
    return static_cast<const gcs_config *>(config)->url.c_str();
}

static void gcs_free(void *config)
{
    if (config == nullptr)
        return;
    gcs_config *c = static_cast<gcs_config *>(config);
    provider_wipe(c->bearer_line);
    delete c;
}

/* Fills `c` for `location_text` on `at` (the public service, or an endpoint
 * of a server that speaks its protocol), path-style; "" or the message. */
static std::string gcs_create(const char *location_text, const char *access_token, const char *endpoint,
                              gcs_config *c)
{
    location::object_location where;
    std::string message = location::split(location_text, location::gcs_naming, &where);
    if (message.empty())
        message = location::check_container(where.container, location::gcs_naming, false);
    if (message.empty() && location::has_line_break(access_token))
        message = location::line_break_message("the access token");
    if (!message.empty())
        return message;
    location::endpoint at = {"https", GCS_SERVICE_HOST, ""};
    // A custom endpoint (an emulator, a proxy) becomes the URL's scheme, host
    // and path prefix; a line break there would reach the request line.
    if (endpoint != nullptr && endpoint[0] != '\0') {
        if (location::has_line_break(endpoint))
            return location::line_break_message("the GCS endpoint");
        if (!location::parse_endpoint(endpoint, &at))
            return location::endpoint_message(location::gcs_naming, endpoint);
    }
    if (access_token != nullptr && access_token[0] != '\0')
        c->bearer_line = std::string("Authorization: Bearer ") + access_token;
    location::target target;
    message = location::object_target(at, where.container, where.object, location::addressing::path_style,
                                      &target);
    if (!message.empty())
        return message;
    c->url = target.url();
    location::target listing;
    message = location::container_target(at, "storage/v1/b/" + where.container + "/o",
                                         location::addressing::path_style, &listing);
    if (message.empty())
        c->list_url = listing.url();
    return message;
}

extern "C" {

const cloud_provider gcs_provider = {
    "GCS",
    gcs_sign,
    gcs_hint,
    gcs_url,
    gcs_free,
};

gcs_config *gcs_provider_create(const char *location, const char *access_token, char *error,
                                size_t error_capacity)
{
    return gcs_provider_create_with_endpoint(location, access_token, nullptr, error,
                                             error_capacity);
}

gcs_config *gcs_provider_create_with_endpoint(const char *location, const char *access_token,
                                              const char *endpoint, char *error,
                                              size_t error_capacity)
{
    error[0] = '\0';
    try {
        std::unique_ptr<gcs_config, void (*)(void *)> config(new gcs_config, gcs_free);
        const std::string message = gcs_create(location, access_token, endpoint, config.get());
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

const provider_ops gcs_provider_ops = {
    sizeof(provider_ops),
    gcs_sign_range,
    gcs_sign_call,
    gcs_advice,
    nullptr,  /* retarget: nothing to mend */
    nullptr,  /* endpoint: the scheme and authority of the URL (a bucket is in its path) */
    gcs_refresh,
    false,    /* one range per request */
};

bool gcs_provider_use_source(gcs_config *config, std::shared_ptr<credential_source> source)
{
    if (config == nullptr || !source)
        return false;
    provider_wipe(config->bearer_line);
    config->source = std::move(source);
    return true;
}

namespace {

const char *const kGcsPrefixes[] = {"gs://", nullptr};

void *gcs_create_entry(const char *url, const provider_configuration &c, std::string &error)
{
    const bool with_source = c.source != nullptr;
    char message[512] = "";
    std::unique_ptr<gcs_config, void (*)(void *)> config(
        gcs_provider_create_with_endpoint(url, with_source ? "" : c.text("access_token"), c.text("endpoint"),
                                          message, sizeof message),
        gcs_free);
    if (!config) {
        if (message[0] == '\0')
            throw std::bad_alloc();
        error = message;
        return nullptr;
    }
    if (with_source && !gcs_provider_use_source(config.get(), c.source))
        throw std::bad_alloc();
    return config.release();
}

}  // namespace

const provider_entry gcs_provider_entry = {
    kGcsPrefixes, &gcs_provider, &gcs_provider_ops, "nimbraConfigGCS", "Invalid GCS URL", gcs_create_entry,
    parse_gcs_listing, reduce_error_body, content_length_size,
};
