// Azure Blob Storage: `az://container/blob`, authorised by a SAS token, an
// OAuth2 bearer token or a SharedKey signature, or sent anonymously. The
// contract is in azure_provider.h.
#include "providers/azure_provider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "credentials/credential_source.h"
#include "providers/location.h"
#include "providers/provider_interface.h"
#include "providers/provider_table.h"
#include "util/digest.h"
#include "util/text_utils.h"

struct azure_config {
    std::string account_name;               /* names the account in SharedKey */
    std::vector<unsigned char> account_key; /* the decoded account key; empty when none was supplied */
    std::string sas_token;                  /* as supplied (a leading "?" allowed); "" when absent */
    std::string bearer_line;                /* "Authorization: Bearer TOKEN"; "" without a token */
    std::string canonical_resource;         /* "/" account prefix "/" container "/" encoded blob */
    std::string url;                        /* base URL "/" container "/" encoded blob */
    std::string request_url;                /* url, with the SAS token in its query when there is one */
    std::string container_url;              /* base URL "/" container: listings go there */
    std::string container_resource;         /* "/" account prefix "/" container */
    /* Bearer tokens that change (Entra ID), asked before every request;
     * empty when the fields above are all there is. */
    std::shared_ptr<credential_source> source;
};

static const char azure_anonymous_hint[] =
    "no credentials are configured, so the request was sent anonymously; see ?nimbraConfigAzure";
static const char azure_token_expiry_hint[] =
    "OAuth2 access tokens expire after about an hour; obtain a fresh token "
    "(e.g. `az account get-access-token --resource " AZURE_STORAGE_RESOURCE_URI
    "`) and call nimbraConfigAzure() again";

static bool present(const char *text)
{
    return text != nullptr && text[0] != '\0';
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

/* The SharedKey lines of one request, appended to `request`. Throws
 * std::bad_alloc when memory runs out; returns false when the signature
 * cannot be encoded. */
static bool azure_shared_key(const azure_config *c, const char *method, const char *range,
                             const std::string &resource, int64_t now, provider_request &request)
{
    char date[64];
    format_request_date(now, date, sizeof(date));
    // The verb, the eleven standard headers, empty (no body) but for the
    // conditions the transport may have put on the request (the object must
    // not change while it is open; SharedKey signs them), and the range.
    const std::string string_to_sign = std::string(method) + "\n\n\n\n\n\n\n\n" +
                                       request.header("If-Match") + "\n\n" +
                                       request.header("If-Unmodified-Since") + "\n" + range +
                                       "\nx-ms-date:" + date + "\nx-ms-version:" AZURE_SERVICE_VERSION "\n" +
                                       resource;
    unsigned char mac[DIGEST_SIZE];
    hmac_sha256(c->account_key.data(), static_cast<uint32_t>(c->account_key.size()), string_to_sign.data(),
                string_to_sign.size(), mac);
    char signature[64];
    if (cloud_base64_encode(mac, sizeof(mac), signature, sizeof(signature)) != 0)
        return false;
    const std::string authorization = "Authorization: SharedKey " + c->account_name + ":" + signature;
    request.headers.push_back(authorization);
    request.headers.push_back(std::string("x-ms-date: ") + date);
    request.headers.push_back("x-ms-version: " AZURE_SERVICE_VERSION);
    return true;
}

/* Authorises a request whose URL is already set: the SAS token is in the URL
 * then, else a bearer token, else SharedKey over `resource` (the canonical
 * resource, query lines included), else nothing. Returns 0, or -1 with the
 * message in `error`. */
static int azure_authorise(const azure_config *c, const char *method, const char *range,
                           const std::string &resource, int64_t now, provider_request &request, std::string &error)
{
    if (!c->sas_token.empty())
        return 0;
    if (c->source) {
        const int added = provider_add_bearer(*c->source, now, request, error);
        if (added > 0)
            request.headers.push_back("x-ms-version: " AZURE_SERVICE_VERSION);
        return added < 0 ? -1 : 0;
    }
    if (!c->bearer_line.empty()) {
        request.headers.push_back(c->bearer_line);
        request.headers.push_back("x-ms-version: " AZURE_SERVICE_VERSION);
        return 0;
    }
    if (c->account_key.empty())
        return 0;  // anonymous
    if (!azure_shared_key(c, method, range, resource, now, request)) {
        error = "failed to sign the request";
        return -1;
    }
    return 0;
}

static int azure_sign_range(const void *config, const char *range, int64_t now, provider_request &request,
                            std::string &error)
{
    const azure_config *c = static_cast<const azure_config *>(config);
    try {
        // With a SAS token the URL carries it (request_url); no header at all.
        request.url = c->request_url;
        return azure_authorise(c, "GET", range != nullptr ? range : "", c->canonical_resource, now, request,
                               error);
    } catch (const std::bad_alloc &) {
        error = "failed to sign the request";
        return -1;
    }
}

/* Fetches the source's credentials anew when they are due. */
static void azure_refresh(const void *config, int64_t now)
{
    const azure_config *c = static_cast<const azure_config *>(config);
    if (c->source)
        provider_refresh_source(*c->source, now);
}

static int azure_sign(const void *config, const char *range, int64_t now, curl_request *request,
                      char *error, size_t error_capacity)
{
    // The documented slot serves a caller's own transport, which has no
    // refresh of ours before it: the credentials are brought up to date here.
    try {
        azure_refresh(config, now);
    } catch (const std::bad_alloc &) {
        // Signing finds the credentials as they were and says what is missing.
    }
    return provider_sign_record(azure_sign_range, config, range, now, request, error, error_capacity);
}

/* "?" or "&" and the SAS token without its own leading "?"; "" without one. */
static std::string sas_suffix(const azure_config *c, const std::string &url)
{
    if (c->sas_token.empty())
        return "";
    const char *token = c->sas_token[0] == '?' ? c->sas_token.c_str() + 1 : c->sas_token.c_str();
    return (url.find('?') != std::string::npos ? "&" : "?") + std::string(token);
}

static int azure_sign_call(const void *config, const provider_call &call, int64_t now,
                           provider_request &request, std::string &error)
{
    const azure_config *c = static_cast<const azure_config *>(config);
    try {
        if (!call.listing) {
            request.url = c->request_url;
            return azure_authorise(c, call.method, "", c->canonical_resource, now, request, error);
        }
        // List Blobs. SharedKey signs each parameter as "name:value" on a line
        // of its own, names sorted, values as they are (not encoded).
        std::vector<location::parameter> query = {{"restype", "container"}, {"comp", "list"}};
        if (call.prefix[0] != '\0')
            query.push_back({"prefix", call.prefix});
        if (call.delimiter[0] != '\0')
            query.push_back({"delimiter", call.delimiter});
        if (call.page_token[0] != '\0')
            query.push_back({"marker", call.page_token});
        if (call.page_size > 0)
            query.push_back({"maxresults", std::to_string(call.page_size)});
        std::sort(query.begin(), query.end(),
                  [](const location::parameter &a, const location::parameter &b) { return a.name < b.name; });
        std::string resource = c->container_resource;
        for (const location::parameter &p : query)
            resource += "\n" + p.name + ":" + p.value;
        request.url = c->container_url + "?" + location::canonical_query(query);
        request.url += sas_suffix(c, request.url);
        return azure_authorise(c, call.method, "", resource, now, request, error);
    } catch (const std::bad_alloc &) {
        error = "failed to sign the request";
        return -1;
    }
}

// The expiry ("se") of a SAS as seconds since 1970 UTC, or -1 when it has
// none that reads as a time. The service writes it as an ISO 8601 UTC date,
// with or without a time ("2024-05-01", "2024-05-01T12:00Z",
// "2024-05-01T12:00:00Z"), its colons often percent-encoded.
static int64_t sas_expiry(const std::string &sas)
{
    size_t at = 0;
    std::string value;
    while (at < sas.size()) {
        size_t end = sas.find('&', at);
        if (end == std::string::npos)
            end = sas.size();
        size_t start = at < sas.size() && sas[at] == '?' ? at + 1 : at;
        if (sas.compare(start, 3, "se=") == 0)
            value = sas.substr(start + 3, end - start - 3);
        at = end + 1;
    }
    std::string text;
    for (size_t i = 0; i < value.size(); i++) {
        if (value[i] == '%' && i + 2 < value.size() && strncasecmp(value.c_str() + i, "%3A", 3) == 0) {
            text += ':';
            i += 2;
        } else {
            text += value[i];
        }
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3)
        return -1;
    const char *rest = text.c_str() + used;
    if (*rest == 'T') {
        int n = 0;
        if (sscanf(rest, "T%2d:%2d%n", &hour, &minute, &n) != 2)
            return -1;
        rest += n;
        if (*rest == ':' && sscanf(rest, ":%2d%n", &second, &n) == 1)
            rest += n;
        if (*rest == 'Z')
            rest++;
    }
    if (*rest != '\0' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return -1;
    struct tm calendar;
    memset(&calendar, 0, sizeof(calendar));
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    return static_cast<int64_t>(timegm(&calendar));
}

static std::string azure_advice(const void *config, const provider_answer &answer)
{
    const azure_config *c = static_cast<const azure_config *>(config);
    const int status = answer.headers.status;
    if ((status == 401 || status == 403) && !c->sas_token.empty()) {
        // A refused SAS is most often one past its expiry, which the
        // service's answer does not say.
        const int64_t expiry = sas_expiry(c->sas_token);
        if (expiry >= 0 && expiry <= static_cast<int64_t>(time(nullptr))) {
            struct tm calendar;
            char when[40] = "";
            if (cloud_utc_time(expiry, &calendar) == 0)
                strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", &calendar);
            return std::string("the SAS token expired at ") + when +
                   " (its se= time); make a new one and give it to nimbraConfigAzure(sas_token = )";
        }
    }
    bool no_credential = c->sas_token.empty() && c->bearer_line.empty() && c->account_key.empty();
    if (c->source) {
        credential_set current;
        std::string why;
        no_credential = c->source->cached(static_cast<int64_t>(time(nullptr)), current, why) == CREDENTIALS_NONE;
        if ((status == 401 || status == 403) && !no_credential)
            return "the token from " + c->source->origin() +
                   " was refused; check that this identity has a Storage Blob Data role on the account";
    }
    if (status == 401 && !c->bearer_line.empty())
        return azure_token_expiry_hint;
    if ((status == 401 || status == 403 || status == 404) && no_credential)
        return azure_anonymous_hint;
    return "";
}

static int azure_hint(const void *config, const response_headers *headers, char *message, size_t capacity)
{
    return provider_hint_record(azure_advice, config, headers, message, capacity);
}

static const char *azure_url(const void *config)
{
    return static_cast<const azure_config *>(config)->url.c_str();
}

static void azure_free(void *config)
{
    if (config == nullptr)
        return;
    azure_config *c = static_cast<azure_config *>(config);
    // The credentials must not stay behind in freed memory.
    if (!c->account_key.empty())
        OPENSSL_cleanse(c->account_key.data(), c->account_key.size());
    provider_wipe(c->sas_token);
    provider_wipe(c->bearer_line);
    provider_wipe(c->request_url);
    delete c;
}

// The checks that need no record, in the documented order; "" when all pass.
static std::string check_arguments(const char *location_text, const char *account_name,
                                   const char *sas_token, const char *access_token,
                                   const char *endpoint_suffix, const char *endpoint,
                                   location::object_location *where)
{
    std::string message = location::split(location_text, location::azure_naming, where);
    if (!message.empty())
        return message;
    if (!present(account_name)) {
        return "the Azure storage account name is required (see ?nimbraConfigAzure or the "
               "AZURE_STORAGE_ACCOUNT environment variable)";
    }
    if (where->container.size() > location::max_container_length)
        return location::check_container(where->container, location::azure_naming, true);
    // The account name goes into the host (or the path, behind an endpoint) as
    // it is; the container only into the path, where Azure's "$web" and the
    // like are plain characters.
    if (!location::plain_name(account_name))
        return location::plain_name_message("Azure storage account name", account_name);
    message = location::check_container(where->container, location::azure_naming, true);
    if (!message.empty())
        return message;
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
        if (location::has_line_break(v.value))
            return location::line_break_message(v.name);
    }
    return "";
}

/* Decodes a base64 account key of 1 to 512 bytes; false when it is none. */
static bool decode_account_key(const char *text, std::vector<unsigned char> *key)
{
    // 512 bytes are more than any account key has; one more shows a longer one.
    std::vector<unsigned char> decoded(513);
    int length = cloud_base64_decode(text, decoded.data(), decoded.size());
    bool ok = length > 0 && length <= 512;
    if (ok)
        key->assign(decoded.begin(), decoded.begin() + length);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return ok;
}

static std::string azure_create(const char *location_text, const char *account_name, const char *account_key,
                                const char *sas_token, const char *access_token,
                                const char *endpoint_suffix, const char *endpoint, azure_config *c)
{
    location::object_location where;
    std::string message = check_arguments(location_text, account_name, sas_token, access_token,
                                          endpoint_suffix, endpoint, &where);
    if (!message.empty())
        return message;
    c->account_name = account_name;
    if (present(sas_token))
        c->sas_token = sas_token;
    if (present(access_token))
        c->bearer_line = std::string("Authorization: Bearer ") + access_token;
    if (present(account_key) && !decode_account_key(account_key, &c->account_key))
        return "the Azure storage account key is not valid base64 (or is too long)";

    location::endpoint at;
    if (present(endpoint)) {
        if (!location::parse_endpoint(endpoint, &at))
            return location::endpoint_message(location::azure_naming, endpoint);
    } else {
        at.scheme = "https";
        at.host = c->account_name + "." + (present(endpoint_suffix) ? endpoint_suffix : AZURE_BLOB_ENDPOINT_SUFFIX);
    }
    location::target target;
    message = location::object_target(at, where.container, where.object, location::addressing::path_style,
                                      &target);
    if (!message.empty())
        return message;
    location::target container;
    message = location::container_target(at, where.container, location::addressing::path_style, &container);
    if (!message.empty())
        return message;
    c->url = target.url();
    c->container_url = container.url();
    // The resource names the account, then the path as sent (an endpoint's prefix included).
    c->canonical_resource = "/" + c->account_name + target.path;
    c->container_resource = "/" + c->account_name + container.path;
    c->request_url = c->url + sas_suffix(c, c->url);
    return "";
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
    try {
        std::unique_ptr<azure_config, void (*)(void *)> config(new azure_config, azure_free);
        const std::string message = azure_create(location, account_name, account_key, sas_token,
                                                 access_token, endpoint_suffix, endpoint, config.get());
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

const provider_ops azure_provider_ops = {
    sizeof(provider_ops),
    azure_sign_range,
    azure_sign_call,
    azure_advice,
    nullptr,  /* retarget: nothing to mend */
    nullptr,  /* endpoint: the scheme and authority of the URL (a bucket is in its path) */
    azure_refresh,
    false,    /* one range per request */
};

bool azure_provider_use_source(azure_config *config, std::shared_ptr<credential_source> source)
{
    if (config == nullptr || !source)
        return false;
    provider_wipe(config->bearer_line);
    config->source = std::move(source);
    return true;
}

namespace {

const char *const kAzurePrefixes[] = {"az://", nullptr};

void *azure_create_entry(const char *url, const provider_configuration &c, std::string &error)
{
    const bool with_source = c.source != nullptr;
    char message[512] = "";
    std::unique_ptr<azure_config, void (*)(void *)> config(
        azure_provider_create(url, c.text("account_name"), with_source ? "" : c.text("account_key"),
                              with_source ? "" : c.text("sas_token"), with_source ? "" : c.text("access_token"),
                              c.text("endpoint_suffix"), c.text("endpoint"), message, sizeof message),
        azure_free);
    if (!config) {
        if (message[0] == '\0')
            throw std::bad_alloc();
        error = message;
        return nullptr;
    }
    if (with_source && !azure_provider_use_source(config.get(), c.source))
        throw std::bad_alloc();
    return config.release();
}

}  // namespace

const provider_entry azure_provider_entry = {
    kAzurePrefixes, &azure_provider, &azure_provider_ops, "nimbraConfigAzure", "Cannot open", azure_create_entry,
    parse_azure_listing, reduce_error_body, blob_size,
};
