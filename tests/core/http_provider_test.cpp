// The provider interface's request and the plain HTTP provider.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "providers/http_provider.h"
#include "providers/provider_interface.h"
#include "providers/provider_table.h"

namespace {

std::vector<std::string> lines(const curl_request &r)
{
    std::vector<std::string> out;
    for (const curl_slist *l = r.headers; l != nullptr; l = l->next)
        out.push_back(l->data);
    return out;
}

// Signs with the given range and time and returns the URL and header lines.
std::pair<std::string, std::vector<std::string>> http_sign(http_config *c, const char *range,
                                                      int64_t now)
{
    curl_request r {};
    char error[64] = "";
    EXPECT_EQ(http_provider.sign(c, range, now, &r, error, sizeof(error)), 0);
    auto result = std::make_pair(std::string(r.url), lines(r));
    curl_slist_free_all(r.headers);
    return result;
}

TEST(HttpProvider, CreateRejectsWhatItCannotServe)
{
    // The longest URL accepted: 16384 characters (a presigned URL with a long session token fits).
    const std::string long_url = "http://h/" + std::string(16384 - 9, 'a');
    struct Case { const char *url; const char *auth; const char *error; };
    const Case cases[] = {
        {nullptr, nullptr, "must start with 'http://' or 'https://'"},
        {"", nullptr, "must start with 'http://' or 'https://'"},
        {"HTTP://h/f", nullptr, "must start with 'http://' or 'https://'"},
        {"ftp://h/f", nullptr, "must start with 'http://' or 'https://'"},
        {"s3://b/k", nullptr, "must start with 'http://' or 'https://'"},
        {"http://h/f", "Bearer x\r\nX-Evil: 1", "the authorization value must not contain a line break (CR or LF)"},
        {"http://h/f", "Bearer x\nX-Evil: 1", "the authorization value must not contain a line break (CR or LF)"},
        {"https://h/f", "Bearer x\r", "the authorization value must not contain a line break (CR or LF)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url ? c.url : "(null)");
        char error[256] = "stale";
        EXPECT_EQ(http_provider_create(c.url, c.auth, error, sizeof(error)), nullptr);
        EXPECT_STREQ(error, c.error);
    }

    char error[256] = "stale";
    http_config *ok = http_provider_create(long_url.c_str(), nullptr, error, sizeof(error));
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(error, "");
    EXPECT_EQ(std::string(http_provider.url(ok)), long_url);
    // The library signs it whole; the documented record holds 6159
    // characters, and its sign refuses a longer URL instead of cutting it
    // (a cut URL would fetch another object).
    provider_request whole;
    std::string why;
    EXPECT_EQ(provider_sign(&http_provider, ok, "bytes=0-0", 0, whole, why), 0);
    EXPECT_EQ(whole.url, long_url);
    curl_request r {};
    EXPECT_EQ(http_provider.sign(ok, "bytes=0-0", 0, &r, error, sizeof(error)), -1);
    EXPECT_STREQ(error, "the request URL has 16384 characters, more than the 6159 that a curl_request holds");
    EXPECT_STREQ(r.url, "");
    EXPECT_EQ(r.headers, nullptr);
    http_provider.free(ok);
    // The longest URL the record holds is signed into it whole.
    const std::string fits = long_url.substr(0, CURL_REQUEST_URL_CAPACITY - 1);
    ok = http_provider_create(fits.c_str(), "Bearer t", error, sizeof(error));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(http_provider.sign(ok, "bytes=0-0", 0, &r, error, sizeof(error)), 0);
    EXPECT_EQ(std::string(r.url), fits);
    EXPECT_EQ(lines(r), (std::vector<std::string>{"Authorization: Bearer t"}));
    curl_slist_free_all(r.headers);
    http_provider.free(ok);

    EXPECT_EQ(http_provider_create((long_url + "b").c_str(), nullptr, error, sizeof(error)), nullptr);
    EXPECT_STREQ(error, "URL is too long");
}

TEST(HttpProvider, SignsTheUrlAndTheAuthorizationOnly)
{
    char error[256];
    http_config *anon = http_provider_create("https://h/data/f.tarn?x=1", "", error, sizeof(error));
    ASSERT_NE(anon, nullptr);
    auto a = http_sign(anon, "bytes=0-0", 0);
    EXPECT_EQ(a.first, "https://h/data/f.tarn?x=1");
    EXPECT_TRUE(a.second.empty());
    http_provider.free(anon);

    http_config *auth = http_provider_create("http://h/f", "Bearer t0k", error, sizeof(error));
    ASSERT_NE(auth, nullptr);
    auto first = http_sign(auth, "bytes=0-0", 0);
    EXPECT_EQ(first.second, std::vector<std::string>{"Authorization: Bearer t0k"});
    // Range text and time change nothing.
    EXPECT_EQ(http_sign(auth, "bytes=1048576-2097151", 1700000000), first);
    EXPECT_EQ(http_provider.hint, nullptr);
    EXPECT_STREQ(http_provider.name, "HTTP");
    http_provider.free(auth);
    http_provider.free(nullptr);
}

TEST(HttpProvider, LongAuthorizationIsSentWhole)
{
    std::string value(4000, 'v');
    char error[256];
    http_config *c = http_provider_create("http://h/f", value.c_str(), error, sizeof(error));
    ASSERT_NE(c, nullptr);
    auto r = http_sign(c, "bytes=0-0", 0);
    ASSERT_EQ(r.second.size(), 1u);
    EXPECT_EQ(r.second[0], "Authorization: " + value);
    http_provider.free(c);
}

TEST(CurlRequest, HeadersKeepTheirAppendOrder)
{
    curl_request r {};
    for (const char *line : {"A: 1", "B: 2", "Range: bytes=0-0"})
        EXPECT_EQ(curl_request_add_header(&r, line), 0);
    EXPECT_EQ(lines(r), (std::vector<std::string>{"A: 1", "B: 2", "Range: bytes=0-0"}));
    curl_slist_free_all(r.headers);
}

}  // namespace

/* Each store reads the size of a metadata answer from its own headers: plain
 * HTTP is asked with a one-byte range (its total, or a whole object's
 * length), the object stores with a HEAD. The one Content-Range parser
 * reads the range. */
TEST(ProviderTable, EachStoreReadsTheSizeOfItsAnswer)
{
    struct row {
        const char *url;
        long status;
        std::map<std::string, std::string> headers;
        int64_t size;
    };
    const row rows[] = {
        {"https://h/f", 206, {{"content-range", "bytes 0-0/123"}, {"content-length", "1"}}, 123},
        {"https://h/f", 416, {{"content-range", "bytes */0"}}, 0},
        {"https://h/f", 206, {{"content-range", "bytes 0-0/*"}, {"content-length", "1"}}, -1},
        {"https://h/f", 206, {{"content-range", "bytes 0-5/3"}}, -1},
        {"https://h/f", 200, {{"x-ms-blob-content-length", "77"}, {"content-length", "5"}}, 77},
        {"https://h/f", 200, {{"content-length", "5"}}, 5},
        {"s3://b/k", 200, {{"content-length", "42"}, {"content-range", "bytes 0-0/9"}}, 42},
        {"gs://b/k", 200, {{"content-length", "x42"}}, -1},
        {"az://c/k", 200, {{"x-ms-blob-content-length", "8"}, {"content-length", "0"}}, 8},
        {"az://c/k", 200, {{"content-length", "1234567890123456789"}}, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.url) + " " + std::to_string(r.status));
        const provider_entry *entry = provider_for(r.url);
        ASSERT_NE(entry, nullptr);
        metadata_answer answer;
        answer.status = r.status;
        answer.header = [&r](const char *name) {
            auto found = r.headers.find(name);
            return found != r.headers.end() ? found->second : std::string();
        };
        EXPECT_EQ(entry->answer_size(answer), r.size);
    }
}

/* Every store reduces an error body to the words a person reads, whatever
 * shape it came in (a proxy in front of a store answers HTML). */
TEST(ProviderTable, EachStoreReducesItsErrorBodies)
{
    const std::string bodies[][2] = {
        {"<Error><Code>NoSuchKey</Code><Message>The key &amp; more</Message></Error>", "NoSuchKey: The key & more"},
        {"<?xml?><Error><Code>BlobNotFound</Code><Message>Gone\nRequestId:1\nTime:2</Message></Error>",
         "BlobNotFound: Gone"},
        {"{\"error\": {\"code\": 404, \"message\": \"No such object: b/k\"}}", "No such object: b/k"},
        {"<html><head><title>x</title></head><body><h1>404  Not\nFound</h1></body></html>", "404 Not Found"},
        {"  \n ", ""},
        {std::string(300, 'a') + "... [truncated]", std::string(197, 'a') + "..."},
    };
    for (const char *url : {"https://h/f", "s3://b/k", "gs://b/k", "az://c/k"}) {
        const provider_entry *entry = provider_for(url);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(provider_entry_named(entry->descriptor->name), entry);
        for (const auto &b : bodies)
            EXPECT_EQ(entry->reduce_error_body(b[0]), b[1]) << url << ": " << b[0];
    }
    EXPECT_EQ(provider_entry_named("a caller's store"), nullptr);
}
