// Plain HTTP(S): the URL is sent exactly as given (but for a user name and
// password, which the transport sends as a Basic header), with the caller's
// Authorization value when there is one.
#include "providers/http_provider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "providers/location.h"
#include "providers/provider_interface.h"
#include "providers/provider_table.h"
#include "util/redact.h"

struct http_config {
    std::string url;          /* the URL as passed; wiped at free (it may carry credentials) */
    std::string auth_header;  /* "Authorization: <value>"; "" for none; wiped at free */
    std::string shown_url;    /* the URL as messages show it (redact_url) */
};

static int http_sign_range(const void *config, const char *, int64_t, provider_request &request, std::string &error)
{
    const http_config *c = static_cast<const http_config *>(config);
    try {
        request.url = c->url;
        if (!c->auth_header.empty())
            request.headers.push_back(c->auth_header);
    } catch (const std::bad_alloc &) {
        error = "failed to sign the request";
        return -1;
    }
    return 0;
}

static int http_provider_sign(const void *config, const char *range, int64_t now, curl_request *request,
                              char *error, size_t error_capacity)
{
    return provider_sign_record(http_sign_range, config, range, now, request, error, error_capacity);
}

static const char *http_provider_url(const void *config)
{
    return static_cast<const http_config *>(config)->shown_url.c_str();
}

static void http_provider_free(void *config)
{
    if (config == nullptr)
        return;
    http_config *c = static_cast<http_config *>(config);
    provider_wipe(c->auth_header);
    provider_wipe(c->url);
    delete c;
}

extern "C" {

const cloud_provider http_provider = {
    "HTTP",
    http_provider_sign,
    nullptr,
    http_provider_url,
    http_provider_free,
};

http_config *http_provider_create(const char *url, const char *auth, char *error,
                                  size_t error_capacity)
{
    error[0] = '\0';
    if (url == nullptr || (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0)) {
        snprintf(error, error_capacity, "must start with 'http://' or 'https://'");
        return nullptr;
    }
    if (strlen(url) > location::max_url_length) {
        snprintf(error, error_capacity, "URL is too long");
        return nullptr;
    }
    if (location::has_line_break(auth)) {
        snprintf(error, error_capacity, "%s",
                 location::line_break_message("the authorization value").c_str());
        return nullptr;
    }
    try {
        std::unique_ptr<http_config, void (*)(void *)> config(new http_config, http_provider_free);
        config->url = url;
        config->shown_url = redact_url(config->url);
        if (auth != nullptr && auth[0] != '\0')
            config->auth_header = std::string("Authorization: ") + auth;
        return config.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // extern "C"

const provider_ops http_provider_ops = {
    sizeof(provider_ops),
    http_sign_range,
    nullptr, /* no other request: metadata comes from a one-byte range read */
    nullptr, /* no hint */
    nullptr, /* retarget: nothing to mend */
    nullptr, /* endpoint: the scheme and authority of the URL */
    nullptr, /* refresh: no credentials that change */
    true,    /* a web server may answer several ranges in one multipart answer */
};

namespace {

const char *const kHttpPrefixes[] = {"http://", "https://", nullptr};

void *http_create_entry(const char *url, const provider_configuration &c, std::string &error)
{
    char message[512] = "";
    http_config *config = http_provider_create(url, c.text("auth"), message, sizeof message);
    if (config == nullptr && message[0] == '\0')
        throw std::bad_alloc();
    error = message;
    return config;
}

}  // namespace

const provider_entry http_provider_entry = {
    kHttpPrefixes, &http_provider, &http_provider_ops, "", "Invalid HTTP URL", http_create_entry, nullptr,
    reduce_error_body, range_probe_size,
};
