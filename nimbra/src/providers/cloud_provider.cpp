#include "providers/cloud_provider.h"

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
