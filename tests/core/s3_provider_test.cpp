// The S3 provider: location parsing and addressing, SigV4 signing checked
// byte for byte against AWS's own signer (botocore, run by
// tests/servers/sigv4_oracle.py), the hints, and reads through the curl
// backend from a loopback S3 server (tests/servers/s3_server.py) that verifies
// every signature with botocore.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "providers/provider_interface.h"
#include "providers/s3_provider.h"
#include "stream/cloud_stream.h"
#include "support/fake_backend.h"
#include "support/shared_servers.h"
#include "transport/curl_backend.h"

namespace {

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct config_deleter {
    void operator()(s3_config *c) const { s3_provider.free(c); }
};
using config_ptr = std::unique_ptr<s3_config, config_deleter>;

/* The arguments of s3_provider_create; null texts stay null. */
struct s3_args {
    const char *location = nullptr;
    const char *access_key = nullptr;
    const char *secret_key = nullptr;
    const char *region = nullptr;
    const char *session_token = nullptr;
    const char *endpoint = nullptr;
    int path_style = -1;
};

config_ptr create(const s3_args &a, std::string *error = nullptr)
{
    char text[512] = "stale";
    s3_config *c = s3_provider_create(a.location, a.access_key, a.secret_key, a.region,
                                      a.session_token, a.endpoint, a.path_style, text, sizeof(text));
    if (error != nullptr)
        *error = text;
    return config_ptr(c);
}

struct signed_request {
    int result = 0;
    std::string url;
    std::vector<std::string> headers;
    std::string error;
};

signed_request sign(const s3_config *c, const std::string &range, int64_t now)
{
    // The library's own path: the URL whole (the descriptor's slot fills the
    // documented record, which holds 6159 characters).
    provider_request request;
    std::string error;
    signed_request out;
    out.result = provider_sign(&s3_provider, c, range.c_str(), now, request, error);
    out.url = request.url;
    out.headers = request.headers;
    out.error = error;
    return out;
}

std::string header_name(const std::string &line)
{
    return line.substr(0, line.find(':'));
}

// ---------------------------------------------------------------------------
// Creation

TEST(S3ProviderCreate, RefusesWhatItCannotAddressWithTheExactMessage)
{
    const std::string bucket256(256, 'b');
    const std::string long_endpoint_host = "https://" + std::string(1024, 'h');
    const std::string prefix_15000 = "http://store/" + std::string(15000, 'p');
    const std::string key_1400 = "s3://bucket/" + std::string(1400, 'k');
    const std::string key_6000_escaped = "s3://bucket/" + std::string(6000, ' ');
    const std::string key_16400 = "s3://b/" + std::string(16400, 'k');
    const std::string bucket_bad_and_long = "s3://" + std::string(300, 'b') + "!/k";
    struct row {
        std::string location;
        const char *endpoint;
        const char *region;
        const char *access_key;
        const char *session_token;
        int path_style;
        std::string message;
    };
    const char *token = "TOKEN-never-shown";
    const std::vector<row> rows = {
        {"", nullptr, nullptr, "AK", token, -1, "must start with 's3://'"},
        {"S3://bucket/key", nullptr, nullptr, "AK", token, -1, "must start with 's3://'"},
        {"s3:/bucket/key", nullptr, nullptr, "AK", token, -1, "must start with 's3://'"},
        {"https://bucket/key", nullptr, nullptr, "AK", token, -1, "must start with 's3://'"},
        {"s3://bucket", nullptr, nullptr, "AK", token, -1, "missing object key (expected 's3://bucket/key')"},
        {"s3://bucket/", nullptr, nullptr, "AK", token, -1, "missing object key (expected 's3://bucket/key')"},
        {"s3:///key", nullptr, nullptr, "AK", token, -1, "missing object key (expected 's3://bucket/key')"},
        {"s3://", nullptr, nullptr, "AK", token, -1, "missing object key (expected 's3://bucket/key')"},
        {"s3://my bucket/k", nullptr, nullptr, "AK", token, -1,
         "invalid bucket name 'my bucket' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://evil.com@b/k", nullptr, nullptr, "AK", token, -1,
         "invalid bucket name 'evil.com@b' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b:9000/k", nullptr, nullptr, "AK", token, -1,
         "invalid bucket name 'b:9000' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b?x=1/k", nullptr, nullptr, "AK", token, -1,
         "invalid bucket name 'b?x=1' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b#f/k", nullptr, nullptr, "AK", token, -1,
         "invalid bucket name 'b#f' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b%2F/k", nullptr, nullptr, "AK", token, -1,
         "invalid bucket name 'b%2F' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b\r\nX-Evil: 1/k", nullptr, nullptr, "AK", token, -1,
         "invalid bucket name 'b\r\nX-Evil: 1' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b\xC3\xA9/k", nullptr, nullptr, "AK", token, -1,
         "invalid bucket name 'b\xC3\xA9' (only letters, digits, '.', '-' and '_' are allowed)"},
        // The length is checked before the characters, so a long name is not quoted back.
        {bucket_bad_and_long, nullptr, nullptr, "AK", token, -1, "bucket name is too long"},
        {"s3://" + bucket256 + "/k", nullptr, nullptr, "AK", token, -1, "bucket name is too long"},
        {"s3://b/k", "https://", nullptr, "AK", token, -1,
         "invalid S3 endpoint 'https://' (expected 'https://host[:port][/prefix]')"},
        {"s3://b/k", "https:///x", nullptr, "AK", token, -1,
         "invalid S3 endpoint 'https:///x' (expected 'https://host[:port][/prefix]')"},
        {"s3://b/k", "/store", nullptr, "AK", token, 1,
         "invalid S3 endpoint '/store' (expected 'https://host[:port][/prefix]')"},
        {"s3://b/k", long_endpoint_host.c_str(), nullptr, "AK", token, 1,
         "invalid S3 endpoint '" + long_endpoint_host + "' (expected 'https://host[:port][/prefix]')"},
        {"s3://b/k", nullptr, "eu-west-1/x", "AK", token, -1,
         "invalid region 'eu-west-1/x' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b/k", nullptr, "x@evil.example/", "AK", token, -1,
         "invalid region 'x@evil.example/' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b/k", "http://store:9000", "eu west", "AK", token, -1,
         "invalid region 'eu west' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b/k", "http://store:9000", "eu-west-1\r\nX-Evil: 1", "AK", token, -1,
         "invalid region 'eu-west-1\r\nX-Evil: 1' (only letters, digits, '.', '-' and '_' are allowed)"},
        {"s3://b/k", nullptr, nullptr, "AK\r\nX-Evil: 1", token, -1,
         "the access key must not contain a line break (CR or LF)"},
        {"s3://b/k", nullptr, nullptr, "AK\n", token, -1,
         "the access key must not contain a line break (CR or LF)"},
        {"s3://b/k", nullptr, nullptr, "AK", "TOKEN-never-shown\r\nX-Evil: 1", -1,
         "the session token must not contain a line break (CR or LF)"},
        {"s3://b/k", nullptr, nullptr, nullptr, "TOKEN-never-shown\r", -1,
         "the session token must not contain a line break (CR or LF)"},
        {key_1400, prefix_15000.c_str(), nullptr, "AK", token, 1, "the resolved request URL is too long"},
        // A key whose encoded form would be cut is refused: a cut key names another object.
        {key_6000_escaped, nullptr, nullptr, "AK", token, -1, "the resolved request URL is too long"},
        {key_16400, nullptr, nullptr, "AK", token, 1, "the resolved request URL is too long"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.location.substr(0, 80));
        s3_args a;
        a.location = r.location.c_str();
        a.endpoint = r.endpoint;
        a.region = r.region;
        a.access_key = r.access_key;
        a.secret_key = "SECRET-never-shown";
        a.session_token = r.session_token;
        a.path_style = r.path_style;
        std::string error;
        EXPECT_EQ(create(a, &error), nullptr);
        EXPECT_EQ(error, r.message.substr(0, 511));
        EXPECT_EQ(error.find("SECRET-never-shown"), std::string::npos);
        EXPECT_EQ(error.find("TOKEN-never-shown"), std::string::npos);
    }

    // A null location is refused like a wrong scheme.
    s3_args none;
    std::string error;
    EXPECT_EQ(create(none, &error), nullptr);
    EXPECT_EQ(error, "must start with 's3://'");
}

TEST(S3ProviderCreate, ResolvesTheUrlByAddressingStyleAndEndpoint)
{
    const std::string b255(255, 'b');
    const std::string k4093(4093, 'k');
    struct row {
        std::string location;
        const char *endpoint;
        const char *region;
        int path_style;
        std::string url;
    };
    const std::vector<row> rows = {
        // No endpoint: the regional host, virtual-hosted unless path-style is asked for.
        {"s3://bucket/key.tarn", nullptr, nullptr, -1, "https://bucket.s3.us-east-1.amazonaws.com/key.tarn"},
        {"s3://bucket/key.tarn", nullptr, "", -1, "https://bucket.s3.us-east-1.amazonaws.com/key.tarn"},
        {"s3://bucket/key.tarn", nullptr, nullptr, 0, "https://bucket.s3.us-east-1.amazonaws.com/key.tarn"},
        {"s3://bucket/key.tarn", nullptr, nullptr, 1, "https://s3.us-east-1.amazonaws.com/bucket/key.tarn"},
        {"s3://bucket/key.tarn", nullptr, nullptr, 7, "https://s3.us-east-1.amazonaws.com/bucket/key.tarn"},
        {"s3://bucket/key.tarn", nullptr, "eu-west-1", -1, "https://bucket.s3.eu-west-1.amazonaws.com/key.tarn"},
        {"s3://bucket/key.tarn", nullptr, "eu-west-1", 1, "https://s3.eu-west-1.amazonaws.com/bucket/key.tarn"},
        // The key is everything after the bucket, slashes included, percent-encoded but for "/".
        {"s3://b/a/b/c", nullptr, nullptr, -1, "https://b.s3.us-east-1.amazonaws.com/a/b/c"},
        {"s3://b//x", nullptr, nullptr, 1, "https://s3.us-east-1.amazonaws.com/b//x"},
        {"s3://b//x", nullptr, nullptr, 0, "https://b.s3.us-east-1.amazonaws.com//x"},
        {"s3://b/a b+c?.txt", nullptr, nullptr, 1, "https://s3.us-east-1.amazonaws.com/b/a%20b%2Bc%3F.txt"},
        {"s3://b/d\xC3\xA9j\xC3\xA0/~x_y-z.1", nullptr, nullptr, 1,
         "https://s3.us-east-1.amazonaws.com/b/d%C3%A9j%C3%A0/~x_y-z.1"},
        {"s3://b/100%/#frag", nullptr, nullptr, 1, "https://s3.us-east-1.amazonaws.com/b/100%25/%23frag"},
        {"s3://my_bucket.v-2/k", nullptr, nullptr, 1, "https://s3.us-east-1.amazonaws.com/my_bucket.v-2/k"},
        // 255 characters of bucket are accepted.
        {"s3://" + b255 + "/k", nullptr, nullptr, -1, "https://" + b255 + ".s3.us-east-1.amazonaws.com/k"},
        // A long key (4093 plain characters) is kept whole.
        {"s3://b/" + k4093, nullptr, nullptr, 1, "https://s3.us-east-1.amazonaws.com/b/" + k4093},
        // A custom endpoint: path-style unless virtual-hosted is asked for; its
        // scheme, host, port and prefix are kept; the region only signs.
        {"s3://bucket/key", "http://store:9000", nullptr, -1, "http://store:9000/bucket/key"},
        {"s3://bucket/key", "http://store:9000", nullptr, 0, "http://bucket.store:9000/key"},
        {"s3://bucket/key", "http://store:9000", "eu-west-1", -1, "http://store:9000/bucket/key"},
        {"s3://bucket/key", "store:9000", nullptr, -1, "https://store:9000/bucket/key"},
        {"s3://bucket/key", "https://store/prefix/", nullptr, -1, "https://store/prefix/bucket/key"},
        {"s3://bucket/key", "https://store/prefix/", nullptr, 0, "https://bucket.store/prefix/key"},
        {"s3://bucket/key", "HTTP://Store:9000/a/b/?x=1", nullptr, 1, "http://Store:9000/a/b/bucket/key"},
        {"s3://bucket/key", "https://store?x=1", nullptr, 1, "https://store/bucket/key"},
        // The scheme's default port is left out, as libcurl leaves it out of Host.
        {"s3://bucket/key", "https://store:443", nullptr, -1, "https://store/bucket/key"},
        {"s3://bucket/key", "store:443/p", nullptr, 0, "https://bucket.store/p/key"},
        {"s3://bucket/key", "http://store:80/p", nullptr, -1, "http://store/p/bucket/key"},
        {"s3://bucket/key", "http://store:443", nullptr, -1, "http://store:443/bucket/key"},
        {"s3://bucket/key", "https://store:80", nullptr, -1, "https://store:80/bucket/key"},
        {"s3://bucket/key", "https://store:4430", nullptr, -1, "https://store:4430/bucket/key"},
        {"s3://bucket/key", "https://[::1]:443", nullptr, -1, "https://[::1]/bucket/key"},
        {"s3://bucket/key", "https://[::1]", nullptr, -1, "https://[::1]/bucket/key"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.location.substr(0, 80) + " " + (r.endpoint ? r.endpoint : "(no endpoint)") +
                     " " + std::to_string(r.path_style));
        s3_args a;
        a.location = r.location.c_str();
        a.endpoint = r.endpoint;
        a.region = r.region;
        a.path_style = r.path_style;
        std::string error;
        config_ptr c = create(a, &error);
        ASSERT_NE(c, nullptr) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(s3_provider.url(c.get()), r.url);
        // Signing writes the same URL.
        EXPECT_EQ(sign(c.get(), "bytes=0-0", 0).url, r.url);
    }
}

TEST(S3ProviderCreate, LongestHostPathAndUrlAreAcceptedOneMoreIsRefused)
{
    const std::string prefix = "/" + std::string(15000, 'p');
    struct row {
        std::string location;
        std::string endpoint;
        int path_style;
        bool accepted;
    };
    const std::vector<row> rows = {
        // host "bucket." + 1016 characters = 1023
        {"s3://bucket/k", "http://" + std::string(1016, 'h'), 0, true},
        {"s3://bucket/k", "http://" + std::string(1017, 'h'), 0, false},
        // url "http://store" + path: path 15001 + "/bucket/" + key; url 16384 then 16385
        {"s3://bucket/" + std::string(1363, 'k'), "http://store" + prefix, 1, true},
        {"s3://bucket/" + std::string(1364, 'k'), "http://store" + prefix, 1, false},
        // an endpoint without a scheme is https: url "https://s" + 15001 + "/b/" + key, 16384 then 16385
        {"s3://b/" + std::string(1371, 'k'), "s" + prefix, 1, true},
        {"s3://b/" + std::string(1372, 'k'), "s" + prefix, 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.location.size()) + " " + std::to_string(r.endpoint.size()));
        s3_args a;
        a.location = r.location.c_str();
        a.endpoint = r.endpoint.c_str();
        a.path_style = r.path_style;
        std::string error;
        config_ptr c = create(a, &error);
        if (r.accepted) {
            ASSERT_NE(c, nullptr) << error;
            const std::string url = s3_provider.url(c.get());
            EXPECT_LE(url.size(), 16384u);
            const std::string key = r.location.substr(r.location.find('/', 5) + 1);
            EXPECT_EQ(url.substr(url.size() - key.size() - 1), "/" + key);
        } else {
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(error, "the resolved request URL is too long");
        }
    }
}

// ---------------------------------------------------------------------------
// Signing

TEST(S3ProviderSign, WithoutBothKeysTheRequestGoesOutAnonymously)
{
    struct row {
        const char *access_key;
        const char *secret_key;
        const char *session_token;
    };
    const row rows[] = {
        {nullptr, nullptr, nullptr},
        {"", "", ""},
        {"AKID", nullptr, nullptr},
        {nullptr, "secret", nullptr},
        {"AKID", "", "token"},
        {"", "secret", "token"},
        {nullptr, nullptr, "token"},  // a token alone is neither sent nor signed
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.access_key ? r.access_key : "-") + "/" +
                     (r.secret_key ? r.secret_key : "-") + "/" + (r.session_token ? r.session_token : "-"));
        s3_args a;
        a.location = "s3://bucket/dir/file.tarn";
        a.access_key = r.access_key;
        a.secret_key = r.secret_key;
        a.session_token = r.session_token;
        config_ptr c = create(a);
        ASSERT_NE(c, nullptr);
        signed_request s = sign(c.get(), "bytes=0-1048575", 1700000000);
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.url, "https://bucket.s3.us-east-1.amazonaws.com/dir/file.tarn");
        EXPECT_TRUE(s.headers.empty());
    }
}

TEST(S3ProviderSign, HeadersComeInTheirOrderWithTheTokenFourth)
{
    struct row {
        const char *session_token;
        std::vector<std::string> names;
        std::string signed_headers;
    };
    const row rows[] = {
        {nullptr, {"Authorization", "x-amz-date", "x-amz-content-sha256"},
         "host;range;x-amz-content-sha256;x-amz-date"},
        {"FQoGZXIvYXdzE//token+/=", {"Authorization", "x-amz-date", "x-amz-content-sha256", "x-amz-security-token"},
         "host;range;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
    };
    for (const row &r : rows) {
        s3_args a;
        a.location = "s3://bucket/key";
        a.access_key = "AKIDEXAMPLE";
        a.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
        a.session_token = r.session_token;
        a.region = "eu-central-1";
        config_ptr c = create(a);
        ASSERT_NE(c, nullptr);
        signed_request s = sign(c.get(), "bytes=0-0", 0);
        ASSERT_EQ(s.result, 0);
        std::vector<std::string> names;
        for (const std::string &h : s.headers)
            names.push_back(header_name(h));
        EXPECT_EQ(names, r.names);
        ASSERT_GE(s.headers.size(), 3u);
        const std::string auth = s.headers[0];
        EXPECT_EQ(auth.rfind("Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/19700101/eu-central-1/s3/"
                             "aws4_request, SignedHeaders=" + r.signed_headers + ", Signature=", 0), 0u)
            << auth;
        EXPECT_EQ(auth.size(), auth.find("Signature=") + 10 + 64);
        EXPECT_EQ(s.headers[1], "x-amz-date: 19700101T000000Z");
        EXPECT_EQ(s.headers[2], "x-amz-content-sha256: " + kEmptyHash);
        if (r.session_token != nullptr) {
            EXPECT_EQ(s.headers[3], std::string("x-amz-security-token: ") + r.session_token);
        }
        // The secret is in no header, and the Range line is the caller's.
        for (const std::string &h : s.headers) {
            EXPECT_EQ(h.find("wJalrXUtnFEMI"), std::string::npos) << h;
            EXPECT_NE(header_name(h), "Range");
        }
    }
}

TEST(S3ProviderSign, TimeStampsAndTheSignatureFollowTheTimeAndRange)
{
    s3_args a;
    a.location = "s3://bucket/key";
    a.access_key = "AKID";
    a.secret_key = "secret";
    config_ptr c = create(a);
    ASSERT_NE(c, nullptr);
    struct row {
        int64_t now;
        const char *stamp;
    };
    const row rows[] = {
        {0, "19700101T000000Z"},
        {1706745599, "20240131T235959Z"},
        {951782400, "20000229T000000Z"},
        {4102444799, "20991231T235959Z"},
    };
    for (const row &r : rows) {
        signed_request s = sign(c.get(), "bytes=0-0", r.now);
        ASSERT_EQ(s.headers.size(), 3u);
        EXPECT_EQ(s.headers[1], std::string("x-amz-date: ") + r.stamp);
        EXPECT_NE(s.headers[0].find(std::string("Credential=AKID/") + std::string(r.stamp, 8) + "/"),
                  std::string::npos);
    }
    // Signing only reads the record: the same inputs sign the same; another
    // range or time signs differently.
    const signed_request first = sign(c.get(), "bytes=0-1048575", 1700000000);
    EXPECT_EQ(sign(c.get(), "bytes=0-1048575", 1700000000).headers, first.headers);
    EXPECT_NE(sign(c.get(), "bytes=1048576-2097151", 1700000000).headers[0], first.headers[0]);
    EXPECT_NE(sign(c.get(), "bytes=0-1048575", 1700000001).headers[0], first.headers[0]);
}

/* Published known answers of AWS's S3 documentation that use exactly this
 * provider's header set (GET with host, range, x-amz-content-sha256 and
 * x-amz-date). */
TEST(S3ProviderSign, MatchesPublishedAwsExamples)
{
    struct row {
        const char *name;
        const char *location;
        const char *endpoint;
        int path_style;
        const char *access_key;
        const char *secret_key;
        const char *region;
        const char *range;
        int64_t now;
        const char *authorization;
    };
    const row rows[] = {
        {"S3 GET Object example (virtual-hosted, us-east-1)", "s3://examplebucket/test.txt",
         "https://s3.amazonaws.com", 0, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
         "us-east-1", "bytes=0-9", 1369353600,  // 20130524T000000Z
         "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
         "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
         "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        s3_args a;
        a.location = r.location;
        a.endpoint = r.endpoint;
        a.path_style = r.path_style;
        a.access_key = r.access_key;
        a.secret_key = r.secret_key;
        a.region = r.region;
        config_ptr c = create(a);
        ASSERT_NE(c, nullptr);
        signed_request s = sign(c.get(), r.range, r.now);
        EXPECT_EQ(s.url, "https://examplebucket.s3.amazonaws.com/test.txt");
        ASSERT_EQ(s.headers.size(), 3u);
        EXPECT_EQ(s.headers[0], r.authorization);
        EXPECT_EQ(s.headers[1], "x-amz-date: 20130524T000000Z");
    }
}

// ---------------------------------------------------------------------------
// AWS's own signer as the oracle

std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string from_hex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> split(const std::string &line, char separator)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator))
        out.push_back(field);
    if (!line.empty() && line.back() == separator)
        out.push_back("");
    return out;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct oracle_case {
    std::string name;
    std::string location;
    std::string access_key;
    std::string secret_key;
    std::string session_token;
    std::string region;
    std::string endpoint;
    int path_style;
    std::string range;
    int64_t now;
};

struct oracle_answer {
    std::string url;
    std::vector<std::string> headers;
    std::string canonical_request;
};

/* Runs tests/servers/sigv4_oracle.py over `cases`; fills `answers` in the same
 * order, or returns why it could not. */
std::string run_oracle(const std::vector<oracle_case> &cases, std::vector<oracle_answer> *answers)
{
    char dir_pattern[] = "/tmp/nimbra-sigv4-XXXXXX";
    if (mkdtemp(dir_pattern) == nullptr)
        return "cannot create a temporary directory";
    const std::string dir = dir_pattern;
    const std::string table = dir + "/cases.tsv", errors = dir + "/stderr";
    {
        std::ofstream out(table, std::ios::binary);
        for (const oracle_case &c : cases) {
            out << to_hex(c.name) << '\t' << to_hex(c.location) << '\t' << to_hex(c.access_key) << '\t'
                << to_hex(c.secret_key) << '\t' << to_hex(c.session_token) << '\t' << to_hex(c.region)
                << '\t' << to_hex(c.endpoint) << '\t' << to_hex(std::to_string(c.path_style)) << '\t'
                << to_hex(c.range) << '\t' << to_hex(std::to_string(c.now)) << '\n';
        }
    }
    const std::string command = "/usr/bin/python3 '" + std::string(NIMBRA_REPO_DIR) +
                                "/tests/servers/sigv4_oracle.py' '" + table + "' 2>'" + errors + "'";
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, n);
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    const std::string stderr_text = slurp(errors);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (status != 0)
        return "the oracle failed (status " + std::to_string(status) + "): " + stderr_text;

    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields = split(line, '\t');
        if (fields.size() < 3)
            return "the oracle printed a short line: " + line;
        oracle_answer a;
        a.url = from_hex(fields[1]);
        for (size_t i = 2; i + 1 < fields.size(); i++)
            a.headers.push_back(from_hex(fields[i]));
        a.canonical_request = from_hex(fields.back());
        answers->push_back(a);
    }
    if (answers->size() != cases.size())
        return "the oracle answered " + std::to_string(answers->size()) + " of " +
               std::to_string(cases.size()) + " cases";
    return "";
}

TEST(S3SigV4Oracle, SignsByteForByteAsBotocore)
{
    const std::string akid = "AKIDEXAMPLE";
    const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    const std::string token = "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJHMEUCIQD+token/with+slashes==";
    const int64_t recent = 1717171717;  // 2024-05-31T16:08:37Z
    const std::string far = "bytes=1099511627776-1099512676351";
    const std::string long_secret(1023, 'S');
    const std::string long_token = std::string(1000, 'T') + "+/=";
    const std::vector<oracle_case> cases = {
        {"published keys, virtual-hosted, default region", "s3://examplebucket/test.txt", "AKIAIOSFODNN7EXAMPLE",
         "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", "", "https://s3.amazonaws.com", 0, "bytes=0-9", 1369353600},
        {"virtual-hosted regional host", "s3://nimbra-data/file.tarn", akid, secret, "", "us-east-1", "", -1,
         "bytes=0-0", recent},
        {"path-style regional host", "s3://nimbra-data/file.tarn", akid, secret, "", "eu-west-1", "", 1,
         "bytes=0-1048575", recent},
        {"empty region signs us-east-1", "s3://nimbra-data/file.tarn", akid, secret, "", "", "", -1,
         "bytes=0-0", recent},
        {"session token", "s3://nimbra-data/file.tarn", akid, secret, token, "us-west-2", "", -1,
         "bytes=1048576-2097151", recent},
        {"session token, path-style, time 0", "s3://b/k", akid, secret, token, "ap-southeast-2", "", 1,
         "bytes=0-0", 0},
        {"custom endpoint with port, path-style", "s3://bucket/data/x.tarn", akid, secret, "", "us-east-1",
         "http://store:9000", -1, "bytes=0-0", recent},
        {"custom endpoint with port and prefix, path-style", "s3://bucket/data/x.tarn", akid, secret, "",
         "garage", "http://store:9000/base/s3/", 1, "bytes=0-1048575", recent},
        {"custom endpoint with port and prefix, virtual-hosted", "s3://bucket/data/x.tarn", akid, secret, token,
         "us-east-1", "https://minio.internal:9443/base", 0, "bytes=0-1048575", recent},
        {"endpoint without scheme", "s3://bucket/k", akid, secret, "", "", "store.example:8080", -1,
         "bytes=0-0", recent},
        {"endpoint naming the default https port", "s3://bucket/k", akid, secret, token, "us-east-1",
         "https://minio.example:443/base", 0, "bytes=0-0", recent},
        {"endpoint naming the default http port", "s3://bucket/k", akid, secret, "", "us-east-1",
         "http://store.example:80", 1, "bytes=0-0", recent},
        {"key with / + space ~", "s3://bucket/dir one/a+b ~c/d.tarn", akid, secret, "", "us-east-1", "", -1,
         "bytes=0-0", recent},
        {"key with reserved characters", "s3://bucket/q?x=1&y=2#frag;p=%41,*!'()$@:=", akid, secret, "",
         "us-east-1", "", 1, "bytes=0-0", recent},
        {"key with non-ASCII UTF-8", "s3://bucket/d\xC3\xA9j\xC3\xA0 vu/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x93\x8A.tarn",
         akid, secret, "", "eu-central-1", "", -1, "bytes=0-0", recent},
        {"key with // inside", "s3://bucket/a//b///c", akid, secret, "", "us-east-1", "", 1, "bytes=0-0", recent},
        {"key with a leading /", "s3://bucket//lead", akid, secret, "", "us-east-1", "", 0, "bytes=0-0", recent},
        {"key of dots", "s3://bucket/./../a/.", akid, secret, "", "us-east-1", "http://127.0.0.1:9000", -1,
         "bytes=0-0", recent},
        {"far range", "s3://bucket/big.tarn", akid, secret, "", "us-east-1", "", -1, far, recent},
        {"far range, token, prefix", "s3://bucket/big.tarn", akid, secret, token, "us-east-1",
         "http://localhost:9000/p", 0, far, recent},
        {"time 0", "s3://bucket/k", akid, secret, "", "us-east-1", "", -1, "bytes=0-0", 0},
        {"end of a day", "s3://bucket/k", akid, secret, "", "us-east-1", "", -1, "bytes=0-0", 1706745599},
        {"longest secret, long token", "s3://bucket/k", "AKIA" + std::string(100, 'X'), long_secret, long_token,
         "us-east-1", "", -1, "bytes=0-0", recent},
        {"bucket with dots and underscores", "s3://my_bucket.v-2/k", akid, secret, "", "us-east-1", "", 1,
         "bytes=0-0", recent},
        {"anonymous (no secret)", "s3://bucket/k", akid, "", token, "us-east-1", "", -1, "bytes=0-0", recent},
    };

    std::vector<oracle_answer> answers;
    const std::string failure = run_oracle(cases, &answers);
    ASSERT_EQ(failure, "");
    for (size_t i = 0; i < cases.size(); i++) {
        const oracle_case &k = cases[i];
        SCOPED_TRACE(k.name);
        s3_args a;
        a.location = k.location.c_str();
        a.access_key = k.access_key.c_str();
        a.secret_key = k.secret_key.c_str();
        a.session_token = k.session_token.c_str();
        a.region = k.region.c_str();
        a.endpoint = k.endpoint.c_str();
        a.path_style = k.path_style;
        std::string error;
        config_ptr c = create(a, &error);
        ASSERT_NE(c, nullptr) << error;
        signed_request s = sign(c.get(), k.range, k.now);
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.url, answers[i].url);
        EXPECT_EQ(s.headers, answers[i].headers) << "botocore's canonical request:\n"
                                                 << answers[i].canonical_request;
    }
    // The published example also matches its documented signature.
    ASSERT_FALSE(answers.empty());
    ASSERT_FALSE(answers[0].headers.empty());
    EXPECT_NE(answers[0].headers[0].find("Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Hints

TEST(S3ProviderHint, AddsTheRegionOrTheAnonymousHintAtMostOnce)
{
    const std::string region_hint =
        " [Hint: bucket region is 'eu-west-1' but the request was signed for 'us-east-1'; "
        "set region='eu-west-1' in nimbraConfigS3()]";
    const std::string anonymous_hint =
        " [Hint: no credentials are configured, so the request was sent anonymously; see ?nimbraConfigS3]";
    struct row {
        const char *access_key;
        const char *secret_key;
        const char *region;
        int status;
        const char *bucket_region;
        std::string hint;
    };
    const std::vector<row> rows = {
        // A different bucket region brings the region hint, whatever the status.
        {"AK", "SK", nullptr, 400, "eu-west-1", region_hint},
        {"AK", "SK", nullptr, 301, "eu-west-1", region_hint},
        {"AK", "SK", nullptr, 403, "eu-west-1", region_hint},
        {"AK", "SK", nullptr, 404, "eu-west-1", region_hint},
        {"AK", "SK", nullptr, 500, "eu-west-1", region_hint},
        // ... and never also the anonymous one.
        {nullptr, nullptr, nullptr, 403, "eu-west-1", region_hint},
        {"AK", nullptr, "", 401, "eu-west-1", region_hint},
        // The comparison is exact.
        {"AK", "SK", "eu-west-1", 403, "eu-west-1", ""},
        {"AK", "SK", "eu-west-1", 400, "EU-WEST-1",
         " [Hint: bucket region is 'EU-WEST-1' but the request was signed for 'eu-west-1'; "
         "set region='EU-WEST-1' in nimbraConfigS3()]"},
        // Anonymous: 401 and 403 only, also when one key is configured.
        {nullptr, nullptr, nullptr, 403, "", anonymous_hint},
        {nullptr, nullptr, nullptr, 401, "", anonymous_hint},
        {"AK", nullptr, nullptr, 403, "", anonymous_hint},
        {nullptr, "SK", nullptr, 403, "", anonymous_hint},
        {nullptr, nullptr, "us-east-1", 403, "us-east-1", anonymous_hint},
        {nullptr, nullptr, nullptr, 404, "", ""},
        {nullptr, nullptr, nullptr, 400, "", ""},
        {nullptr, nullptr, nullptr, 500, "", ""},
        {"AK", "SK", nullptr, 403, "", ""},
        {"AK", "SK", nullptr, 401, "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.status) + " '" + r.bucket_region + "' " + (r.access_key ? "ak" : "-") +
                     (r.secret_key ? "sk" : "-"));
        s3_args a;
        a.location = "s3://bucket/key";
        a.access_key = r.access_key;
        a.secret_key = r.secret_key;
        a.region = r.region;
        a.session_token = "TOKEN-never-shown";
        config_ptr c = create(a);
        ASSERT_NE(c, nullptr);
        response_headers h;
        memset(&h, 0, sizeof(h));
        h.status = r.status;
        snprintf(h.bucket_region, sizeof(h.bucket_region), "%s", r.bucket_region);
        const std::string base = "S3: HTTP error " + std::to_string(r.status) + " [request id: ABC]";
        char message[4096];
        snprintf(message, sizeof(message), "%s", base.c_str());
        s3_provider.hint(c.get(), &h, message, sizeof(message));
        EXPECT_EQ(std::string(message), base + r.hint);
    }
}

TEST(S3ProviderHint, NeverWritesPastTheBufferAndLeavesAFullMessageAlone)
{
    s3_args a;
    a.location = "s3://bucket/key";
    config_ptr c = create(a);
    ASSERT_NE(c, nullptr);
    response_headers h;
    memset(&h, 0, sizeof(h));
    h.status = 403;

    // 4095 characters in 4096 bytes: no room, nothing appended.
    std::vector<char> full(4096 + 16, 'Z');
    memset(full.data(), 'm', 4095);
    full[4095] = '\0';
    s3_provider.hint(c.get(), &h, full.data(), 4096);
    EXPECT_EQ(strlen(full.data()), 4095u);
    EXPECT_EQ(full[4096], 'Z');

    // Some room: the hint is cut to fit and stays terminated.
    struct row {
        size_t length;
        size_t capacity;
    };
    const row rows[] = {{4000, 4096}, {4094, 4096}, {10, 20}, {0, 1}};
    const std::string anonymous_hint =
        " [Hint: no credentials are configured, so the request was sent anonymously; see ?nimbraConfigS3]";
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + " in " + std::to_string(r.capacity));
        std::vector<char> buffer(r.capacity + 16, 'Z');
        memset(buffer.data(), 'm', r.length);
        buffer[r.length] = '\0';
        s3_provider.hint(c.get(), &h, buffer.data(), r.capacity);
        const std::string expected =
            (std::string(r.length, 'm') + (r.length + 1 < r.capacity ? anonymous_hint : ""))
                .substr(0, r.capacity - 1);
        EXPECT_EQ(std::string(buffer.data()), expected);
        EXPECT_EQ(buffer[r.capacity], 'Z');
    }
}

// ---------------------------------------------------------------------------
// Reads through the curl backend from the loopback S3 server

const char kAccessKey[] = "AKIANIMBRATEST000001";
const char kSecretKey[] = "nimbra/Test+Secret/Key0000000000000000000";
const char kTokenAccessKey[] = "ASIANIMBRATEST000002";
const char kTokenSecretKey[] = "second/Secret+Key/0000000000000000000000";
const char kSessionToken[] = "FwoGZXIvYXdzEBEaDnimbra//session+token/value==";

class S3EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        server_ = &testserver::shared_server("s3");
        if (!server_->ok())
            return;
        const std::string root = server_->root();
        testserver::add_s3_credential(kAccessKey, kSecretKey);
        testserver::add_s3_credential(kTokenAccessKey, kTokenSecretKey, kSessionToken);
        for (const char *bucket : {"private", "public", "faraway"})
            std::filesystem::create_directories(root + "/" + bucket);
        std::ofstream(root + "/public/.public") << "";
        std::ofstream(root + "/faraway/.region") << "eu-west-1\n";
        // Three 1 MiB blocks and a short fourth.
        object_ = fake::random_bytes(3 * 1048576 + 12345, 42);
        for (const char *name : {"private/data/object.tarn", "public/object.tarn", "faraway/object.tarn",
                                 "private/d\xC3\xA9j\xC3\xA0 vu/a+b ~c.tarn", "private/a//b.tarn"}) {
            std::filesystem::path path = root + "/" + name;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char *>(object_.data()), static_cast<std::streamsize>(object_.size()));
        }
    }
    static void TearDownTestSuite()
    {
        server_ = nullptr;
        curl_global_cleanup();
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    static std::string endpoint(const char *host)
    {
        return std::string("http://") + host + ":" + std::to_string(server_->port());
    }

    /* A stream over the curl backend for `args`; null (and a failure) when the
     * record cannot be created. */
    static cloud_stream *open(const s3_args &args)
    {
        std::string error;
        config_ptr c = create(args, &error);
        EXPECT_NE(c, nullptr) << error;
        if (c == nullptr)
            return nullptr;
        const std::string url = s3_provider.url(c.get());
        curl_backend *backend = curl_backend_create(&s3_provider, c.release());
        EXPECT_NE(backend, nullptr);
        if (backend == nullptr)
            return nullptr;
        cloud_stream *s = cloud_stream_create_ex(url.c_str(), &curl_backend_vtable, &curl_backend_batch, backend, 0, 0);
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            curl_backend_vtable.free(backend);
        return s;
    }

    /* Reads the whole object, in uneven pieces, and a piece at a far offset. */
    static void expect_whole_object(cloud_stream *s)
    {
        ASSERT_EQ(cloud_stream_getsize(s), static_cast<int64_t>(object_.size())) << cloud_stream_get_last_error(s);
        std::vector<unsigned char> got;
        std::vector<unsigned char> piece(700001);
        for (;;) {
            int64_t n = cloud_stream_read(s, piece.data(), static_cast<int64_t>(piece.size()));
            ASSERT_GE(n, 0) << cloud_stream_get_last_error(s);
            if (n == 0)
                break;
            got.insert(got.end(), piece.begin(), piece.begin() + n);
        }
        EXPECT_TRUE(got == object_) << "read " << got.size() << " of " << object_.size() << " bytes";
        ASSERT_EQ(cloud_stream_seek(s, 3 * 1048576 + 100, 0), 3 * 1048576 + 100);
        unsigned char tail[64];
        ASSERT_EQ(cloud_stream_read(s, tail, sizeof(tail)), 64);
        EXPECT_EQ(memcmp(tail, object_.data() + 3 * 1048576 + 100, sizeof(tail)), 0);
    }

    /* The host and auth of the logged requests whose target contains `needle`. */
    static std::vector<std::pair<std::string, bool>> logged(const std::string &needle)
    {
        std::vector<std::pair<std::string, bool>> out;
        std::ifstream in(server_->log_path());
        std::string line;
        while (std::getline(in, line)) {
            if (testserver::json_field(line, "target").find(needle) != std::string::npos)
                out.emplace_back(testserver::json_field(line, "host"), testserver::json_field(line, "auth") == "true");
        }
        return out;
    }

    /* The size probe's failure text for `args`. */
    static std::string size_failure(const s3_args &args)
    {
        cloud_stream *s = open(args);
        if (s == nullptr)
            return "(no stream)";
        EXPECT_LT(cloud_stream_getsize(s), 0);
        std::string text = cloud_stream_get_last_error(s);
        cloud_stream_close(s);
        return text;
    }

    static testserver::server_process *server_;
    static std::vector<unsigned char> object_;
};
testserver::server_process *S3EndToEnd::server_ = nullptr;
std::vector<unsigned char> S3EndToEnd::object_;

TEST_F(S3EndToEnd, SignedReadsReturnTheObjectsBytesInBothAddressingStyles)
{
    const std::string path_endpoint = endpoint("127.0.0.1");
    const std::string virtual_endpoint = endpoint("localhost");
    struct row {
        const char *name;
        const char *location;
        std::string endpoint;
        int path_style;
        const char *access_key;
        const char *secret_key;
        const char *session_token;
        std::string host;    /* the Host the server saw */
        std::string target;  /* the path it saw */
    };
    const std::string port = std::to_string(server_->port());
    const std::vector<row> rows = {
        {"path-style", "s3://private/data/object.tarn", path_endpoint, -1, kAccessKey, kSecretKey, nullptr,
         "127.0.0.1:" + port, "/private/data/object.tarn"},
        {"virtual-hosted", "s3://private/data/object.tarn", virtual_endpoint, 0, kAccessKey, kSecretKey, nullptr,
         "private.localhost:" + port, "/data/object.tarn"},
        {"session token", "s3://private/data/object.tarn", path_endpoint, 1, kTokenAccessKey, kTokenSecretKey,
         kSessionToken, "127.0.0.1:" + port, "/private/data/object.tarn"},
        {"encoded key", "s3://private/d\xC3\xA9j\xC3\xA0 vu/a+b ~c.tarn", virtual_endpoint, 0, kAccessKey,
         kSecretKey, nullptr, "private.localhost:" + port, "/d%C3%A9j%C3%A0%20vu/a%2Bb%20~c.tarn"},
        {"doubled slash", "s3://private/a//b.tarn", path_endpoint, 1, kAccessKey, kSecretKey, nullptr,
         "127.0.0.1:" + port, "/private/a//b.tarn"},
        {"anonymous, public bucket", "s3://public/object.tarn", path_endpoint, 1, nullptr, nullptr, nullptr,
         "127.0.0.1:" + port, "/public/object.tarn"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        s3_args a;
        a.location = r.location;
        a.endpoint = r.endpoint.c_str();
        a.path_style = r.path_style;
        a.access_key = r.access_key;
        a.secret_key = r.secret_key;
        a.session_token = r.session_token;
        const size_t before = logged(r.target).size();
        cloud_stream *s = open(a);
        ASSERT_NE(s, nullptr);
        expect_whole_object(s);
        cloud_stream_close(s);
        const auto seen = logged(r.target);
        ASSERT_GT(seen.size(), before);
        for (size_t i = before; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].first, r.host);
            EXPECT_EQ(seen[i].second, r.access_key != nullptr);
        }
    }
}

TEST_F(S3EndToEnd, RefusalsNameTheS3ErrorAndTheRequestIdButNoSecret)
{
    // A wrong region fails with its hint when the bucket's region is not
    // followed (cloud_credentials_test.cpp covers following it).
    s3_provider_set_follow_region(0);
    struct follow_again {
        ~follow_again() { s3_provider_set_follow_region(1); }
    } restore;
    const std::string path_endpoint = endpoint("127.0.0.1");
    const std::string virtual_endpoint = endpoint("localhost");
    const char *wrong_secret = "WRONG/secret+never/shown0000000000000000";
    struct row {
        const char *name;
        const char *location;
        std::string endpoint;
        int path_style;
        const char *access_key;
        const char *secret_key;
        const char *session_token;
        const char *region;
        std::vector<std::string> wanted;    /* parts of the message */
        std::vector<std::string> unwanted;  /* texts it must not hold */
    };
    const std::string region_hint =
        "[Hint: bucket region is 'eu-west-1' but the request was signed for 'us-east-1'; "
        "set region='eu-west-1' in nimbraConfigS3()]";
    const std::string anonymous_hint = "[Hint: no credentials are configured, so the request was sent anonymously";
    const std::vector<row> rows = {
        {"wrong secret, path-style", "s3://private/data/object.tarn", path_endpoint, -1, kAccessKey, wrong_secret,
         nullptr, nullptr, {"S3: ", "403", "SignatureDoesNotMatch", "[request id: 5E3A"}, {"[Hint"}},
        {"wrong secret, virtual-hosted", "s3://private/data/object.tarn", virtual_endpoint, 0, kAccessKey,
         wrong_secret, nullptr, nullptr, {"'http://private.localhost:", "SignatureDoesNotMatch", "[request id: "},
         {"[Hint"}},
        {"wrong session token", "s3://private/data/object.tarn", path_endpoint, 1, kTokenAccessKey, kTokenSecretKey,
         "FwoGZXIvYXdzEBEaDwrong//token==", nullptr, {"403", "InvalidToken", "[request id: "}, {"[Hint"}},
        {"unknown access key", "s3://private/data/object.tarn", path_endpoint, 1, "AKIAUNKNOWN", kSecretKey, nullptr,
         nullptr, {"403", "InvalidAccessKeyId", "[request id: "}, {"[Hint"}},
        {"anonymous, private bucket", "s3://private/data/object.tarn", path_endpoint, 1, nullptr, nullptr, nullptr,
         nullptr, {"403", "AccessDenied", "[request id: ", anonymous_hint}, {}},
        {"only an access key", "s3://private/data/object.tarn", path_endpoint, 1, kAccessKey, nullptr,
         kSessionToken, nullptr, {"403", "AccessDenied", anonymous_hint}, {}},
        {"signed for the wrong region", "s3://faraway/object.tarn", path_endpoint, 1, kAccessKey, kSecretKey,
         nullptr, nullptr, {"400", "AuthorizationHeaderMalformed", "[request id: ", region_hint}, {anonymous_hint}},
        {"anonymous, wrong region", "s3://faraway/object.tarn", path_endpoint, 1, nullptr, nullptr, nullptr,
         nullptr, {"301", "PermanentRedirect", region_hint}, {anonymous_hint}},
        {"missing object", "s3://private/no/such.tarn", path_endpoint, 1, kAccessKey, kSecretKey, nullptr, nullptr,
         {"404", "NoSuchKey", "'" + path_endpoint + "/private/no/such.tarn'"}, {"[Hint"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        s3_args a;
        a.location = r.location;
        a.endpoint = r.endpoint.c_str();
        a.path_style = r.path_style;
        a.access_key = r.access_key;
        a.secret_key = r.secret_key;
        a.session_token = r.session_token;
        a.region = r.region;
        const std::string text = size_failure(a);
        EXPECT_EQ(text.rfind("S3: ", 0), 0u) << text;
        for (const std::string &part : r.wanted)
            EXPECT_NE(text.find(part), std::string::npos) << "'" << part << "' not in: " << text;
        for (const std::string &part : r.unwanted)
            EXPECT_EQ(text.find(part), std::string::npos) << "'" << part << "' in: " << text;
        for (const char *secret : {wrong_secret, kSecretKey, kTokenSecretKey, kSessionToken,
                                   "FwoGZXIvYXdzEBEaDwrong//token=="})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }

    // Signed for the bucket's own region, the same object reads.
    s3_args a;
    a.location = "s3://faraway/object.tarn";
    a.endpoint = path_endpoint.c_str();
    a.access_key = kAccessKey;
    a.secret_key = kSecretKey;
    a.region = "eu-west-1";
    cloud_stream *s = open(a);
    ASSERT_NE(s, nullptr);
    expect_whole_object(s);
    cloud_stream_close(s);
}

}  // namespace

// S3 echoes its canonical request, session token included, in the body of a
// SignatureDoesNotMatch error, and the backend quotes that body's start.
TEST(S3ProviderHint, RedactsTheSessionTokenFromTheMessage)
{
    s3_args a;
    a.location = "s3://bucket/key";
    a.access_key = "AKID";
    a.secret_key = "secret";
    a.session_token = "FwoGZXIvYXdzEXAMPLETOKEN0123456789";
    config_ptr c = create(a);
    ASSERT_NE(c, nullptr);
    response_headers h;
    memset(&h, 0, sizeof(h));
    h.status = 403;
    struct row {
        std::string body;
        std::string expected;
    };
    const row rows[] = {
        {"<CanonicalRequest>GET\n/key\n\nhost:h\nx-amz-security-token:FwoGZXIvYXdzEXAMPLETOKEN0123456789\n</CanonicalRequest>",
         "<CanonicalRequest>GET\n/key\n\nhost:h\nx-amz-security-token:[redacted]\n</CanonicalRequest>"},
        // Cut short by the 1024-byte quote of the body.
        {"x-amz-security-token:FwoGZXIvYXdzEXAM", "x-amz-security-token:[redacted]"},
        {"x-amz-security-token:Fwo", "x-amz-security-token:"},
        {"token FwoGZXIvYXdzEXAMPLETOKEN0123456789 seen twice: FwoGZXIvYXdzEXAMPLETOKEN0123456789",
         "token [redacted] seen twice: [redacted]"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.body);
        std::string prefix = "S3: HTTP 403 accessing 'u'. Server response: ";
        std::vector<char> message(4096, '\0');
        memcpy(message.data(), (prefix + r.body).c_str(), prefix.size() + r.body.size());
        s3_provider.hint(c.get(), &h, message.data(), message.size());
        EXPECT_EQ(std::string(message.data()), prefix + r.expected);
    }
}
