#include "providers/cloud_provider.h"

#include <string.h>

#include <openssl/crypto.h>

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

const char *curl_request_url(const curl_request *request)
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
