// Azure Blob Storage: `az://container/blob`, authorised by a SAS token, an
// OAuth2 bearer token or a SharedKey signature, or sent anonymously. The
// contract is in azure_provider.h.
#include "providers/azure_provider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "util/digest.h"
#include "util/text_utils.h"

struct azure_config {
    char account_name[256];        /* cut to 255 characters; names the account in SharedKey */
    unsigned char account_key[512];/* the decoded account key */
    int64_t account_key_length;    /* bytes in account_key; 0 when no key was supplied */
    char sas_token[1024];          /* as supplied (a leading "?" allowed); "" when absent */
    char access_token[1024];       /* OAuth2 access token; "" when absent */
    char canonical_resource[5120]; /* "/" account prefix "/" container "/" encoded blob */
    char url[5120];                /* base URL "/" container "/" encoded blob */
};

// The longest container accepted.
static const size_t max_container_length = 255;

static const char anonymous_hint[] =
    " [Hint: no credentials are configured, so the request was sent anonymously; "
    "see ?nimbraConfigAzure]";
static const char token_expiry_hint[] =
    " [Hint: OAuth2 access tokens expire after about an hour; obtain a fresh token "
    "(e.g. `az account get-access-token --resource " AZURE_STORAGE_RESOURCE_URI
    "`) and call nimbraConfigAzure() again]";

static bool present(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

// Appends `hint` to `message`, cut to `capacity`; a message with no room
// left is not touched.
static void append_hint(char *message, size_t capacity, const char *hint)
{
    size_t length = strlen(message);
    if (length + 1 >= capacity)
        return;
    snprintf(message + length, capacity - length, "%s", hint);
}

// Writes `now` as "Thu, 01 Jan 1970 00:00:00 GMT". The names are spelled out
// here: strftime's %a and %b follow LC_TIME, which R may have set.
static void format_request_date(int64_t now, char *out, size_t capacity)
{
    static const char day_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm calendar;
    memset(&calendar, 0, sizeof(calendar));
    // A time the C library cannot convert leaves a date the service refuses,
    // which it then reports; the result is not checked otherwise.
    if (cloud_utc_time(now, &calendar) != 0)
        memset(&calendar, 0, sizeof(calendar));
    const char *day = calendar.tm_wday >= 0 && calendar.tm_wday < 7 ? day_names[calendar.tm_wday] : "???";
    const char *month = calendar.tm_mon >= 0 && calendar.tm_mon < 12 ? month_names[calendar.tm_mon] : "???";
    snprintf(out, capacity, "%s, %02d %s %lld %02d:%02d:%02d GMT", day, calendar.tm_mday, month,
             (long long)calendar.tm_year + 1900, calendar.tm_hour, calendar.tm_min,
             calendar.tm_sec);
}

// The value of the header line `name` already on the request, "" when absent.
static const char *header_value(const curl_request *request, const char *name)
{
    const size_t n = strlen(name);
    for (const curl_slist *item = request->headers; item != nullptr; item = item->next) {
        if (strncasecmp(item->data, name, n) == 0 && item->data[n] == ':') {
            const char *value = item->data + n + 1;
            while (*value == ' ')
                value++;
            return value;
        }
    }
    return "";
}

static int azure_sign(const void *config, const char *range, int64_t now, curl_request *request,
                      char *error, size_t error_capacity)
{
    const azure_config *c = static_cast<const azure_config *>(config);

    if (c->sas_token[0] != '\0') {
        const char *token = c->sas_token[0] == '?' ? c->sas_token + 1 : c->sas_token;
        const char *separator = strchr(c->url, '?') != nullptr ? "&" : "?";
        snprintf(request->url, sizeof(request->url), "%s%s%s", c->url, separator, token);
        return 0;
    }

    snprintf(request->url, sizeof(request->url), "%s", c->url);
    char line[1056];  // the longest line: "Authorization: Bearer " and 1023 characters
    if (c->access_token[0] != '\0') {
        snprintf(line, sizeof(line), "Authorization: Bearer %s", c->access_token);
        curl_request_add_header(request, line);
        curl_request_add_header(request, "x-ms-version: " AZURE_SERVICE_VERSION);
        return 0;
    }
    if (c->account_key_length == 0)
        return 0;  // anonymous

    char date[64];
    format_request_date(now, date, sizeof(date));
    // The transport may have put conditions on the request (the object must
    // not change while it is open); SharedKey signs them.
    const char *if_match = header_value(request, "If-Match");
    const char *if_unmodified_since = header_value(request, "If-Unmodified-Since");
    char string_to_sign[6144];
    int length = snprintf(string_to_sign, sizeof(string_to_sign),
                          "GET\n\n\n\n\n\n\n\n%s\n\n%s\n%s\nx-ms-date:%s\nx-ms-version:" AZURE_SERVICE_VERSION
                          "\n%s",
                          if_match, if_unmodified_since, range, date, c->canonical_resource);
    size_t signed_length = length < 0 ? 0 : (size_t)length;
    if (signed_length >= sizeof(string_to_sign))
        signed_length = sizeof(string_to_sign) - 1;
    unsigned char mac[DIGEST_SIZE];
    hmac_sha256(c->account_key, (uint32_t)c->account_key_length, string_to_sign, signed_length,
                mac);
    char signature[64];
    if (cloud_base64_encode(mac, sizeof(mac), signature, sizeof(signature)) != 0) {
        snprintf(error, error_capacity, "failed to sign the request");
        return -1;
    }
    snprintf(line, sizeof(line), "Authorization: SharedKey %s:%s", c->account_name, signature);
    curl_request_add_header(request, line);
    snprintf(line, sizeof(line), "x-ms-date: %s", date);
    curl_request_add_header(request, line);
    curl_request_add_header(request, "x-ms-version: " AZURE_SERVICE_VERSION);
    return 0;
}

static int azure_hint(const void *config, const response_headers *headers, char *message,
                      size_t capacity)
{
    const azure_config *c = static_cast<const azure_config *>(config);
    const bool no_credential = c->sas_token[0] == '\0' && c->access_token[0] == '\0' &&
                               c->account_key_length == 0;
    const int status = headers->status;
    if (status == 401 && c->access_token[0] != '\0')
        append_hint(message, capacity, token_expiry_hint);
    else if ((status == 401 || status == 403 || status == 404) && no_credential)
        append_hint(message, capacity, anonymous_hint);
    return 0;
}

static const char *azure_url(const void *config)
{
    return static_cast<const azure_config *>(config)->url;
}

static void azure_free(void *config)
{
    if (config != nullptr) {
        // The record holds the decoded account key: do not leave it in freed memory.
        volatile unsigned char *bytes = static_cast<volatile unsigned char *>(config);
        for (size_t i = 0; i < sizeof(azure_config); i++)
            bytes[i] = 0;
    }
    free(config);
}

// The checks that need no record, in the documented order; returns false with
// the message in `error`.
static bool check_arguments(const char *location, const char *account_name, const char *sas_token,
                            const char *access_token, const char *endpoint_suffix,
                            const char *endpoint, char *error, size_t error_capacity)
{
    if (location == nullptr || strncmp(location, "az://", 5) != 0) {
        snprintf(error, error_capacity, "must start with 'az://'");
        return false;
    }
    const char *container = location + 5;
    const char *slash = strchr(container, '/');
    if (slash == nullptr || slash == container || slash[1] == '\0') {
        snprintf(error, error_capacity, "missing blob name (expected 'az://container/blob')");
        return false;
    }
    if (!present(account_name)) {
        snprintf(error, error_capacity,
                 "the Azure storage account name is required (see ?nimbraConfigAzure or the "
                 "AZURE_STORAGE_ACCOUNT environment variable)");
        return false;
    }
    const size_t container_length = (size_t)(slash - container);
    if (container_length > max_container_length) {
        snprintf(error, error_capacity, "container name is too long");
        return false;
    }
    // The account name goes into the host or path, the container into the
    // path, both as they are.
    if (!provider_plain_name(account_name, strlen(account_name))) {
        snprintf(error, error_capacity,
                 "the Azure storage account name may contain only letters, digits, '.', '-' and '_'");
        return false;
    }
    if (!provider_plain_name(container, container_length)) {
        snprintf(error, error_capacity,
                 "container name may contain only letters, digits, '.', '-' and '_'");
        return false;
    }
    // libcurl sends header and URL text verbatim: a line break would let a
    // value carry header lines of its own.
    struct named_value { const char *name; const char *value; };
    const named_value values[] = {
        {"the SAS token", sas_token},
        {"the access token", access_token},
        {"the Azure endpoint suffix", endpoint_suffix},
        {"the Azure endpoint", endpoint},
    };
    for (const named_value &v : values) {
        if (provider_has_line_break(v.value)) {
            snprintf(error, error_capacity, "%s must not contain a line break (CR or LF)", v.name);
            return false;
        }
    }
    return true;
}

extern "C" {

const cloud_provider azure_provider = {
    "Azure",
    azure_sign,
    azure_hint,
    azure_url,
    azure_free,
};

azure_config *azure_provider_create(const char *location, const char *account_name,
                                    const char *account_key, const char *sas_token,
                                    const char *access_token, const char *endpoint_suffix,
                                    const char *endpoint, char *error, size_t error_capacity)
{
    error[0] = '\0';
    if (!check_arguments(location, account_name, sas_token, access_token, endpoint_suffix,
                         endpoint, error, error_capacity))
        return nullptr;
    const char *container = location + 5;
    const char *slash = strchr(container, '/');
    const int container_length = (int)(slash - container);
    const char *blob = slash + 1;

    azure_config *config = static_cast<azure_config *>(calloc(1, sizeof(azure_config)));
    if (config == nullptr)
        return nullptr;
    snprintf(config->account_name, sizeof(config->account_name), "%s", account_name);
    if (present(sas_token))
        snprintf(config->sas_token, sizeof(config->sas_token), "%s", sas_token);
    if (present(access_token))
        snprintf(config->access_token, sizeof(config->access_token), "%s", access_token);

    if (present(account_key)) {
        int decoded = cloud_base64_decode(account_key, config->account_key,
                                          sizeof(config->account_key));
        if (decoded <= 0) {
            snprintf(error, error_capacity,
                     "the Azure storage account key is not valid base64 (or is too long)");
            azure_free(config);
            return nullptr;
        }
        config->account_key_length = decoded;
    }

    char scheme[8] = "https";
    char host[1024] = "";
    char prefix[4096] = "";
    if (present(endpoint)) {
        if (cloud_split_endpoint(endpoint, scheme, sizeof(scheme), host, sizeof(host), prefix,
                                 sizeof(prefix)) != 0) {
            // Quoted without its query part, which could carry a signature.
            const int shown = (int)strcspn(endpoint, "?");
            snprintf(error, error_capacity,
                     "invalid Azure endpoint '%.*s' (expected 'https://host[:port][/prefix]')",
                     shown, endpoint);
            azure_free(config);
            return nullptr;
        }
    }

    char encoded_blob[4096];
    cloud_url_encode_path(blob, encoded_blob, sizeof(encoded_blob));
    int url_length;
    if (present(endpoint)) {
        url_length = snprintf(config->url, sizeof(config->url), "%s://%s%s/%.*s/%s", scheme, host,
                              prefix, container_length, container, encoded_blob);
    } else {
        const char *suffix = present(endpoint_suffix) ? endpoint_suffix : AZURE_BLOB_ENDPOINT_SUFFIX;
        url_length = snprintf(config->url, sizeof(config->url), "https://%s.%s/%.*s/%s",
                              account_name, suffix, container_length, container, encoded_blob);
    }
    int resource_length = snprintf(config->canonical_resource, sizeof(config->canonical_resource),
                                   "/%s%s/%.*s/%s", account_name, prefix, container_length,
                                   container, encoded_blob);
    if (url_length < 0 || url_length >= (int)sizeof(config->url) || resource_length < 0 ||
        resource_length >= (int)sizeof(config->canonical_resource)) {
        snprintf(error, error_capacity, "the resolved request URL is too long");
        azure_free(config);
        return nullptr;
    }
    return config;
}

}  // extern "C"
