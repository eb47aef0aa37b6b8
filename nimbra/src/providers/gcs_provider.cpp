// Google Cloud Storage: `gs://bucket/key` on the service's public host or a
// custom endpoint, anonymous or with an OAuth2 bearer token. The contract is in gcs_provider.h.
#include "providers/gcs_provider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/text_utils.h"

struct gcs_config {
    char access_token[1024];  /* OAuth2 access token, cut to 1023 characters; "" when absent */
    char url[5120];           /* "https://" GCS_SERVICE_HOST (or the endpoint) "/" bucket "/" encoded key */
};

// The longest bucket accepted.
static const size_t max_bucket_length = 255;

static const char token_expiry_hint[] =
    " [Hint: OAuth2 access tokens expire after about an hour; obtain a fresh token "
    "(e.g. `gcloud auth print-access-token`) and call nimbraConfigGCS() again]";
static const char anonymous_hint[] =
    " [Hint: no credentials are configured, so the request was sent anonymously; "
    "see ?nimbraConfigGCS]";

// Appends `hint` to `message`, cut to `capacity`; a message with no room
// left is not touched.
static void append_hint(char *message, size_t capacity, const char *hint)
{
    size_t length = strlen(message);
    if (length + 1 >= capacity)
        return;
    snprintf(message + length, capacity - length, "%s", hint);
}

static int gcs_sign(const void *config, const char *, int64_t, curl_request *request, char *,
                    size_t)
{
    const gcs_config *c = static_cast<const gcs_config *>(config);
    snprintf(request->url, sizeof(request->url), "%s", c->url);
    if (c->access_token[0] != '\0') {
        char line[1056];  // "Authorization: Bearer " and at most 1023 characters
        snprintf(line, sizeof(line), "Authorization: Bearer %s", c->access_token);
        curl_request_add_header(request, line);  // sent without it when out of memory
    }
    return 0;
}

static int gcs_hint(const void *config, const response_headers *headers, char *message,
                    size_t capacity)
{
    const gcs_config *c = static_cast<const gcs_config *>(config);
    const bool anonymous = c->access_token[0] == '\0';
    if (headers->status == 401)
        append_hint(message, capacity, anonymous ? anonymous_hint : token_expiry_hint);
    else if (headers->status == 403 && anonymous)
        append_hint(message, capacity, anonymous_hint);
    return 0;
}

static const char *gcs_url(const void *config)
{
    return static_cast<const gcs_config *>(config)->url;
}

static void gcs_free(void *config)
{
    free(config);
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
    if (location == nullptr || strncmp(location, "gs://", 5) != 0) {
        snprintf(error, error_capacity, "must start with 'gs://'");
        return nullptr;
    }
    const char *bucket = location + 5;
    const char *slash = strchr(bucket, '/');
    if (slash == nullptr || slash == bucket || slash[1] == '\0') {
        snprintf(error, error_capacity, "missing object key (expected 'gs://bucket/key')");
        return nullptr;
    }
    const size_t bucket_length = (size_t)(slash - bucket);
    const char *key = slash + 1;
    if (bucket_length > max_bucket_length) {
        snprintf(error, error_capacity, "bucket name is too long");
        return nullptr;
    }
    // The bucket goes into the URL's path as it is.
    if (!provider_plain_name(bucket, bucket_length)) {
        snprintf(error, error_capacity,
                 "bucket name may contain only letters, digits, '.', '-' and '_'");
        return nullptr;
    }
    // libcurl sends header text verbatim: a line break in the token would let
    // it carry header lines of its own.
    if (provider_has_line_break(access_token)) {
        snprintf(error, error_capacity,
                 "the access token must not contain a line break (CR or LF)");
        return nullptr;
    }
    const bool custom_endpoint = endpoint != nullptr && endpoint[0] != '\0';
    // The endpoint becomes the URL's scheme, host and path: a line break there
    // would reach the request line.
    if (custom_endpoint && provider_has_line_break(endpoint)) {
        snprintf(error, error_capacity, "the GCS endpoint must not contain a line break (CR or LF)");
        return nullptr;
    }
    char scheme[8] = "https";
    char host[1024] = GCS_SERVICE_HOST;
    char prefix[4096] = "";
    if (custom_endpoint && cloud_split_endpoint(endpoint, scheme, sizeof(scheme), host, sizeof(host),
                                                prefix, sizeof(prefix)) != 0) {
        // Quoted without its query part, which could carry a signature.
        const int shown = (int)strcspn(endpoint, "?");
        snprintf(error, error_capacity,
                 "invalid GCS endpoint '%.*s' (expected 'https://host[:port][/prefix]')", shown,
                 endpoint);
        return nullptr;
    }

    gcs_config *config = static_cast<gcs_config *>(calloc(1, sizeof(gcs_config)));
    if (config == nullptr)
        return nullptr;
    if (access_token != nullptr)
        snprintf(config->access_token, sizeof(config->access_token), "%s", access_token);

    // On the public host the URL always fits; a long endpoint may not.
    char encoded_key[4096];
    cloud_url_encode_path(key, encoded_key, sizeof(encoded_key));
    const int url_length = snprintf(config->url, sizeof(config->url), "%s://%s%s/%.*s/%s", scheme,
                                    host, prefix, (int)bucket_length, bucket, encoded_key);
    if (url_length < 0 || url_length >= (int)sizeof(config->url)) {
        snprintf(error, error_capacity, "the resolved request URL is too long");
        gcs_free(config);
        return nullptr;
    }
    return config;
}

}  // extern "C"
