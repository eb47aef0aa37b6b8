#include "providers/cloud_provider.h"

#include <string.h>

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

bool provider_plain_name(const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '-' || c == '_';
        if (!plain)
            return false;
    }
    return true;
}

bool provider_has_line_break(const char *text)
{
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}
