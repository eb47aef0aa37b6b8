// Just enough of an Azure Blob client to prepare an Azurite blob service for
// a test: SharedKey-signed PUT requests (create a container, upload a block
// blob) and a generator of service SAS tokens. Signing uses the library's own
// HMAC-SHA256 and base64, which have their own known-answer tests; the request
// layouts here follow the service's documentation independently of the
// provider under test.
#ifndef TESTS_CORE_SUPPORT_AZURITE_CLIENT_H
#define TESTS_CORE_SUPPORT_AZURITE_CLIENT_H

#include <time.h>

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

#include "util/digest.h"
#include "util/text_utils.h"

namespace azurite {

/* The development account every Azurite instance knows, with its published key. */
const char account[] = "devstoreaccount1";
const char account_key[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
/* The service version this client speaks and signs its SAS tokens with. */
const char version[] = "2020-10-02";

inline std::string base64_hmac(const std::string &base64_key, const std::string &text)
{
    unsigned char key[512];
    int key_length = cloud_base64_decode(base64_key.c_str(), key, sizeof(key));
    if (key_length <= 0)
        return "";
    unsigned char mac[DIGEST_SIZE];
    hmac_sha256(key, (uint32_t)key_length, text.data(), text.size(), mac);
    char out[64];
    cloud_base64_encode(mac, sizeof(mac), out, sizeof(out));
    return out;
}

/* Percent-encodes a query value (everything but the unreserved characters). */
inline std::string query_escape(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

/* "2024-01-31T23:59:59Z" for `seconds` since 1970. */
inline std::string iso8601(int64_t seconds)
{
    struct tm t {};
    cloud_utc_time(seconds, &t);
    char out[80];
    snprintf(out, sizeof(out), "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return out;
}

/* A service SAS for one blob, in the string-to-sign layout of versions
 * 2020-02-10 up to 2020-12-06 (no encryption scope):
 *   sp \n st \n se \n /blob/ACCOUNT/CONTAINER/BLOB \n si \n sip \n spr \n sv \n sr \n
 *   snapshot time \n rscc \n rscd \n rsce \n rscl \n rsct
 * Returns the query text without a leading "?". */
inline std::string blob_sas(const std::string &key, const std::string &container,
                            const std::string &blob, const std::string &permissions,
                            int64_t start, int64_t expiry)
{
    const std::string st = iso8601(start);
    const std::string se = iso8601(expiry);
    const std::string resource = std::string("/blob/") + account + "/" + container + "/" + blob;
    const std::string to_sign = permissions + "\n" + st + "\n" + se + "\n" + resource + "\n" +
                                "\n"      /* signed identifier */
                                "\n"      /* signed IP */
                                "https,http\n"  /* signed protocol */
                                + version + "\n" +
                                "b\n"     /* signed resource: a blob */
                                "\n"      /* snapshot time */
                                "\n\n\n\n";  /* rscc, rscd, rsce, rscl; rsct empty at the end */
    return "sv=" + std::string(version) + "&spr=https,http&st=" + query_escape(st) + "&se=" +
           query_escape(se) + "&sr=b&sp=" + permissions + "&sig=" +
           query_escape(base64_hmac(key, to_sign));
}

struct response {
    long status = 0;
    std::string body;
    std::string error;  /* libcurl's text when no answer came */
};

inline size_t collect_body(char *data, size_t size, size_t count, void *out)
{
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

/* A SharedKey-signed PUT to `base` (http://127.0.0.1:PORT/devstoreaccount1)
 * + `path` ("/container" or "/container/blob"), with the query parameters and
 * x-ms-* headers given (x-ms-date and x-ms-version are added) and `body`. */
inline response signed_put(const std::string &base, const std::string &path,
                           const std::map<std::string, std::string> &query,
                           std::map<std::string, std::string> ms_headers, const std::string &body)
{
    char date[64];
    time_t now = time(nullptr);
    struct tm t {};
    cloud_utc_time(now, &t);
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    snprintf(date, sizeof(date), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
             months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    ms_headers["x-ms-date"] = date;
    ms_headers["x-ms-version"] = version;

    // Path-style: the account is the URL's first path segment, and so appears
    // twice in the canonicalized resource.
    std::string canonical_headers;
    for (const auto &h : ms_headers)  // std::map: sorted by (lower-case) name
        canonical_headers += h.first + ":" + h.second + "\n";
    std::string canonical_resource = std::string("/") + account + "/" + account + path;
    std::string url = base + path;
    char separator = '?';
    for (const auto &q : query) {
        canonical_resource += "\n" + q.first + ":" + q.second;
        url += separator + q.first + "=" + query_escape(q.second);
        separator = '&';
    }
    const std::string content_length = body.empty() ? "" : std::to_string(body.size());
    const std::string to_sign = "PUT\n\n\n" + content_length + "\n\n\n\n\n\n\n\n\n" +
                                canonical_headers + canonical_resource;

    response out;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        out.error = "curl_easy_init failed";
        return out;
    }
    struct curl_slist *headers = nullptr;
    for (const auto &h : ms_headers)
        headers = curl_slist_append(headers, (h.first + ": " + h.second).c_str());
    headers = curl_slist_append(headers, (std::string("Authorization: SharedKey ") + account + ":" +
                                          base64_hmac(account_key, to_sign)).c_str());
    headers = curl_slist_append(headers, "Content-Type:");  // none: libcurl would add a form type
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK)
        out.error = curl_easy_strerror(code);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return out;
}

/* Creates `container`; `public_access` "blob" lets anyone read its blobs. */
inline response create_container(const std::string &base, const std::string &container,
                                 const std::string &public_access = "")
{
    std::map<std::string, std::string> headers;
    if (!public_access.empty())
        headers["x-ms-blob-public-access"] = public_access;
    return signed_put(base, "/" + container, {{"restype", "container"}}, headers, "");
}

/* Uploads `bytes` as the block blob `blob` (given as it appears in the URL). */
inline response put_blob(const std::string &base, const std::string &container,
                         const std::string &blob, const std::vector<unsigned char> &bytes)
{
    return signed_put(base, "/" + container + "/" + blob, {}, {{"x-ms-blob-type", "BlockBlob"}},
                      std::string(bytes.begin(), bytes.end()));
}

}  // namespace azurite

#endif
