#include "providers/cloud_provider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <openssl/crypto.h>

#include "credentials/credential_source.h"

extern "C" int curl_request_add_header(curl_request *request, const char *line)
{
    // curl_slist_append copies the line and returns null, leaving the list
    // as it was, when it cannot allocate.
    struct curl_slist *list = curl_slist_append(request->headers, line);
    if (list == nullptr)
        return -1;
    request->headers = list;
    return 0;
}

extern "C" const char *curl_request_url(const curl_request *request)
{
    return request->whole_url != nullptr ? request->whole_url : request->url;
}

void provider_set_url(curl_request *request, const std::string &url)
{
    // The fixed field is a view for readers that know only it; the request
    // goes to whole_url.
    const size_t shown = url.size() < sizeof request->url ? url.size() : sizeof request->url - 1;
    memcpy(request->url, url.data(), shown);
    request->url[shown] = '\0';
    request->whole_url = url.c_str();
}

void provider_wipe(std::string &secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

int provider_add_bearer(credential_source &source, int64_t now, curl_request *request, char *error,
                        size_t error_capacity)
{
    try {
        credential_set current;
        std::string why;
        const credential_status status = source.current(now, current, why);
        if (status == CREDENTIALS_FAILED) {
            snprintf(error, error_capacity, "%s", why.c_str());
            return -1;
        }
        if (status != CREDENTIALS_READY || current.token.empty())
            return 0;
        std::string line = "Authorization: Bearer " + current.token;
        curl_request_add_header(request, line.c_str());
        provider_wipe(line);
        return 1;
    } catch (const std::bad_alloc &) {
        snprintf(error, error_capacity, "failed to sign the request");
        return -1;
    }
}

void provider_set_owned_url(curl_request *request, const std::string &url)
{
    char *copy = static_cast<char *>(malloc(url.size() + 1));
    if (copy == nullptr)
        throw std::bad_alloc();
    memcpy(copy, url.c_str(), url.size() + 1);
    if (request->owned_url != nullptr) {
        OPENSSL_cleanse(request->owned_url, strlen(request->owned_url));
        free(request->owned_url);
    }
    request->owned_url = copy;
    const size_t shown = url.size() < sizeof request->url ? url.size() : sizeof request->url - 1;
    memcpy(request->url, url.data(), shown);
    request->url[shown] = '\0';
    request->whole_url = copy;
}

extern "C" void curl_request_release(curl_request *request)
{
    if (request->headers != nullptr)
        curl_slist_free_all(request->headers);
    if (request->owned_url != nullptr) {
        OPENSSL_cleanse(request->owned_url, strlen(request->owned_url));
        free(request->owned_url);
    }
    OPENSSL_cleanse(request->url, sizeof request->url);
    memset(request, 0, sizeof *request);
}
