// Plain HTTP(S): the URL is sent exactly as given, with the caller's
// Authorization value when there is one.
#include "providers/http_provider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util/redact.h"

struct http_config {
    char url[4096];          /* the URL as passed */
    char auth_header[1056];  /* "Authorization: <value>", cut to 1055 characters; "" for none */
    char *shown_url;         /* the URL as messages show it (redact_url); owned */
};

static int http_provider_sign(const void *config, const char *, int64_t, curl_request *request,
                              char *, size_t)
{
    const http_config *c = static_cast<const http_config *>(config);
    snprintf(request->url, sizeof(request->url), "%s", c->url);
    if (c->auth_header[0] != '\0')
        curl_request_add_header(request, c->auth_header);  // sent without it when out of memory
    return 0;
}

static const char *http_provider_url(const void *config)
{
    return static_cast<const http_config *>(config)->shown_url;
}

static void http_provider_free(void *config)
{
    if (config == nullptr)
        return;
    http_config *c = static_cast<http_config *>(config);
    free(c->shown_url);
    // The URL and the Authorization value may hold credentials.
    volatile unsigned char *bytes = reinterpret_cast<volatile unsigned char *>(c);
    for (size_t i = 0; i < sizeof(http_config); i++)
        bytes[i] = 0;
    free(config);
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
    if (strlen(url) > 4095) {
        snprintf(error, error_capacity, "URL is too long");
        return nullptr;
    }
    if (provider_has_line_break(auth)) {
        snprintf(error, error_capacity,
                 "the authorization value must not contain a line break (CR or LF)");
        return nullptr;
    }
    http_config *config = static_cast<http_config *>(calloc(1, sizeof(http_config)));
    if (config == nullptr)
        return nullptr;
    memcpy(config->url, url, strlen(url) + 1);
    const std::string shown = redact_url(url);
    config->shown_url = static_cast<char *>(malloc(shown.size() + 1));
    if (config->shown_url == nullptr) {
        free(config);
        return nullptr;
    }
    memcpy(config->shown_url, shown.c_str(), shown.size() + 1);
    if (auth != nullptr && auth[0] != '\0')
        snprintf(config->auth_header, sizeof(config->auth_header), "Authorization: %s", auth);
    return config;
}

}  // extern "C"
