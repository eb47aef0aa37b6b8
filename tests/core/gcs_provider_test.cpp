// The GCS provider: location parsing, the request it signs and its hints.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "credentials/credential_source.h"
#include "credentials/http_fetch.h"
#include "providers/provider_interface.h"
#include "providers/gcs_provider.h"
#include "stream/cloud_stream.h"
#include "transport/object_request.h"
#include "transport/transfer_engine.h"
#include "transport/transfer_policy.h"
#include "support/shared_servers.h"
#include "support/tls_origin.h"
#include "transport/curl_backend.h"

namespace {

// String-literal concatenation, so GCS_SERVICE_HOST must expand to a string literal; every URL
// built without an endpoint is expected to start with this prefix.
const std::string host_url = "https://" GCS_SERVICE_HOST;
// The exact refusal for a bucket with a disallowed character; the bucket is quoted as given, so
// control characters such as CR and LF appear in the message verbatim.
std::string bucket_characters_message(const std::string &bucket)
{
    return "invalid bucket name '" + bucket + "' (only letters, digits, '.', '-' and '_' are allowed)";
}
// Expected wherever the token holds CR or LF, whether at its start, in its middle or at its end.
const char token_line_break_message[] =
    "the access token must not contain a line break (CR or LF)";
// Appended by the hint only on a 401 when a token was configured.
const char expiry_hint[] =
    " [Hint: OAuth2 access tokens expire after about an hour; obtain a fresh token (e.g. "
    "`gcloud auth print-access-token`) and call nimbraConfigGCS() again]";
// Appended by the hint on a 401 or a 403 when no token was configured.
const char anonymous_hint[] =
    " [Hint: no credentials are configured, so the request was sent anonymously; see "
    "?nimbraConfigGCS]";

struct signed_request {
    int result;
    std::string url;
    std::vector<std::string> headers;
};

// The defaults suffice for most cases, because the tests below show that neither the range nor the
// time changes the signed URL or headers.
signed_request sign(const gcs_config *config, const char *range = "bytes=0-0", int64_t now = 0)
{
    // The library's own path: the URL whole (the descriptor's slot fills the
    // documented record, which holds 6159 characters).
    provider_request request;
    std::string error;
    signed_request out;
    out.result = provider_sign(&gcs_provider, config, range, now, request, error);
    out.url = request.url;
    out.headers = request.headers;
    return out;
}

// The message is written into a zero-filled buffer of `capacity` bytes, and the hint appends to it
// in place. snprintf keeps at most capacity - 1 characters, so the return reads up to the first
// NUL. Example: capacity 4096 and a 4090-character message leave 4096 - 4090 - 1 = 5 characters
// for the hint.
std::string hinted(const gcs_config *config, int status, const std::string &message = "GCS: HTTP 401",
                   size_t capacity = 4096)
{
    // Value-initialised, so only the status differs between calls.
    response_headers headers {};
    headers.status = status;
    std::vector<char> buffer(capacity, '\0');
    snprintf(buffer.data(), capacity, "%s", message.c_str());
    gcs_provider.hint(config, &headers, buffer.data(), capacity);
    return buffer.data();
}

TEST(GcsProvider, DescriptorNamesItsOperations)
{
    EXPECT_STREQ(gcs_provider.name, "GCS");
    EXPECT_NE(gcs_provider.sign, nullptr);
    EXPECT_NE(gcs_provider.hint, nullptr);
    EXPECT_NE(gcs_provider.url, nullptr);
    EXPECT_NE(gcs_provider.free, nullptr);
    // The free operation must accept null without effect.
    gcs_provider.free(nullptr);  // ignored
}

// Each case fixes the exact message, so the order of checks is part of the contract: prefix, then
// key, then bucket length, then bucket characters, then token.
TEST(GcsProvider, CreateRefusesWhatItCannotAddress)
{
    const std::string bucket_256 = std::string(256, 'b');
    const std::string long_bad = "gs://" + std::string(256, '!') + "/k";
    struct Case { std::string location; const char *token; std::string error; };
    const Case cases[] = {
        {"GS://b/k", nullptr, "must start with 'gs://'"},
        {"gs:/b/k", nullptr, "must start with 'gs://'"},
        {"s3://b/k", nullptr, "must start with 'gs://'"},
        {"", nullptr, "must start with 'gs://'"},
        {"gs://b", nullptr, "missing object key (expected 'gs://bucket/key')"},
        {"gs://b/", nullptr, "missing object key (expected 'gs://bucket/key')"},
        {"gs:///k", nullptr, "missing object key (expected 'gs://bucket/key')"},
        {"gs://", nullptr, "missing object key (expected 'gs://bucket/key')"},
        {"gs://" + bucket_256 + "/k", nullptr, "bucket name is too long"},
        // The length is judged before the characters.
        {long_bad, nullptr, "bucket name is too long"},
        {"gs://b?x=1/k", nullptr, bucket_characters_message("b?x=1")},
        {"gs://b#f/k", nullptr, bucket_characters_message("b#f")},
        {"gs://user@evil.example/k", nullptr, bucket_characters_message("user@evil.example")},
        {"gs://b%2F/k", nullptr, bucket_characters_message("b%2F")},
        {"gs://b c/k", nullptr, bucket_characters_message("b c")},
        {"gs://b:80/k", nullptr, bucket_characters_message("b:80")},
        {"gs://b\r\nX: 1/k", nullptr, bucket_characters_message("b\r\nX: 1")},
        // A bad bucket is reported before a bad token.
        {"gs://b!/k", "t\n", bucket_characters_message("b!")},
        {"gs://b/k", "ya29.token\r\nX-Evil: 1", token_line_break_message},
        {"gs://b/k", "ya29.token\n", token_line_break_message},
        {"gs://b/k", "\rya29.token", token_line_break_message},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        // Pre-filled so the test can tell the error was overwritten, not left as it was.
        char error[256] = "stale";
        EXPECT_EQ(gcs_provider_create(c.location.c_str(), c.token, error, sizeof(error)), nullptr);
        EXPECT_EQ(std::string(error), c.error);
    }
    char error[256] = "stale";
    // A null location is handled like any string without the prefix.
    EXPECT_EQ(gcs_provider_create(nullptr, nullptr, error, sizeof(error)), nullptr);
    EXPECT_STREQ(error, "must start with 'gs://'");

    // A message is cut to the caller's buffer.
    char small[8] = "stale";
    // An 8-byte buffer holds 7 characters and the NUL, so "missing object key ..." is cut to
    // "missing".
    EXPECT_EQ(gcs_provider_create("gs://b", nullptr, small, sizeof(small)), nullptr);
    EXPECT_STREQ(small, "missing");
}

TEST(GcsProvider, ResolvesThePathStyleUrlOnThePublicHost)
{
    const std::string bucket_255 = std::string(255, 'b');
    const std::string key_4095 = std::string(4095, 'k');
    // 1,024 characters of three UTF-8 bytes each ("\u20ac"): 9,216 characters encoded.
    std::string name_1024, encoded_1024;
    // Each name character is three bytes, and each byte becomes one %XX triple: 1024 characters ×
    // 9 = 9216 encoded characters.
    for (int i = 0; i < 1024; i++) {
        name_1024 += "\xe2\x82\xac";
        encoded_1024 += "%E2%82%AC";
    }
    struct Case { std::string location; std::string url; };
    // In the key, space, '?', '=' and '#' are percent-encoded, while '~', '-', '_', '.', repeated
    // slashes and a trailing slash pass through unchanged; the bucket is copied as is.
    const Case cases[] = {
        {"gs://b/k", host_url + "/b/k"},
        {"gs://b/dir/a b.txt", host_url + "/b/dir/a%20b.txt"},
        {"gs://my-bucket_1.x/a//b/", host_url + "/my-bucket_1.x/a//b/"},
        {"gs://b/caf\xc3\xa9?x=1#f", host_url + "/b/caf%C3%A9%3Fx%3D1%23f"},
        {"gs://b/~a-b_c.d", host_url + "/b/~a-b_c.d"},
        {"gs://" + bucket_255 + "/k", host_url + "/" + bucket_255 + "/k"},
        // Long keys are kept whole (once they were cut to the URL buffer, another object's name).
        {"gs://" + bucket_255 + "/" + key_4095, host_url + "/" + bucket_255 + "/" + key_4095},
        {"gs://b/" + name_1024, host_url + "/b/" + encoded_1024},
        // Dot segments are names: sent as given.
        {"gs://b/a/../x/./y", host_url + "/b/a/../x/./y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        char error[256] = "stale";
        gcs_config *config = gcs_provider_create(c.location.c_str(), nullptr, error, sizeof(error));
        ASSERT_NE(config, nullptr);
        // On success the error buffer is emptied, not left "stale".
        EXPECT_STREQ(error, "");
        EXPECT_EQ(gcs_provider.url(config), c.url);
        // The descriptor's url() and the URL of a signed request must agree.
        EXPECT_EQ(sign(config).url, c.url);
        gcs_provider.free(config);
    }
}

TEST(GcsProvider, ResolvesThePathStyleUrlOnACustomEndpoint)
{
    struct Case { const char *endpoint; std::string location; std::string url; };
    // A null or empty endpoint falls back to the public host. The scheme is lowercased, the
    // endpoint's query is dropped, and trailing slashes on the prefix collapse so that exactly one
    // '/' comes before the bucket.
    const Case cases[] = {
        {nullptr, "gs://b/k", host_url + "/b/k"},
        {"", "gs://b/k", host_url + "/b/k"},
        {"http://127.0.0.1:4443", "gs://b/k", "http://127.0.0.1:4443/b/k"},
        {"HTTP://localhost:9023/base/?x=1", "gs://b/dir/a b", "http://localhost:9023/base/b/dir/a%20b"},
        // No scheme means https, as for S3 and Azure endpoints.
        {"emulator.test:8080", "gs://b/k", "https://emulator.test:8080/b/k"},
        {"https://gcs.test/storage//", "gs://my-bucket_1.x/a//b", "https://gcs.test/storage/my-bucket_1.x/a//b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.endpoint ? c.endpoint : "(null)");
        char error[256] = "stale";
        gcs_config *config =
            gcs_provider_create_with_endpoint(c.location.c_str(), "tok", c.endpoint, error, sizeof(error));
        ASSERT_NE(config, nullptr) << error;
        EXPECT_STREQ(error, "");
        EXPECT_EQ(gcs_provider.url(config), c.url);
        signed_request request = sign(config);
        EXPECT_EQ(request.url, c.url);
        // The token "tok" yields exactly one header and nothing else.
        EXPECT_EQ(request.headers, std::vector<std::string> {"Authorization: Bearer tok"});
        gcs_provider.free(config);
    }
}

TEST(GcsProvider, CreateRefusesAnEndpointItCannotAddress)
{
    // The shape every malformed-endpoint message ends with.
    const char expected[] = " (expected 'https://host[:port][/prefix]')";
    const std::string long_host = "http://" + std::string(1024, 'h');
    const std::string long_prefix = "http://h/" + std::string(4000, 'p');
    struct Case { std::string location; std::string endpoint; std::string error; };
    // The quoted part of the message stops before any query, so "?sig=SECRET" is quoted as ''. A
    // line break gets its own message, which quotes nothing.
    const Case cases[] = {
        {"gs://b/k", "http://", std::string("invalid GCS endpoint 'http://'") + expected},
        {"gs://b/k", "https:///x", std::string("invalid GCS endpoint 'https:///x'") + expected},
        // The query, which could carry a signature, is not quoted.
        {"gs://b/k", "?sig=SECRET", std::string("invalid GCS endpoint ''") + expected},
        {"gs://b/k", long_host, "invalid GCS endpoint '" + long_host + "'" + expected},
        {"gs://b/k", "http://h\r\nX-Evil: 1", "the GCS endpoint must not contain a line break (CR or LF)"},
        // The URL no longer fits: refused, never cut.
        {"gs://b/" + std::string(12400, 'k'), long_prefix, "the resolved request URL is too long"},
        // The location is judged first.
        {"gs://b", "http://", "missing object key (expected 'gs://bucket/key')"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.endpoint.substr(0, 40));
        // 2048 bytes, so the message quoting the 1031-character endpoint fits whole and can be
        // compared exactly.
        char error[2048] = "stale";
        EXPECT_EQ(gcs_provider_create_with_endpoint(c.location.c_str(), nullptr, c.endpoint.c_str(), error,
                                                    sizeof(error)),
                  nullptr);
        EXPECT_EQ(std::string(error), c.error);
    }
    // The longest URL that fits is accepted.
    const std::string prefix = "http://h/" + std::string(4000, 'p');
    const size_t room = 16384 - std::string("http://h/").size() - 4000 - std::string("/b/").size();
    char error[256];
    gcs_config *config = gcs_provider_create_with_endpoint(
        ("gs://b/" + std::string(room, 'k')).c_str(), nullptr, prefix.c_str(), error, sizeof(error));
    ASSERT_NE(config, nullptr) << error;
    EXPECT_EQ(strlen(gcs_provider.url(config)), 16384u);
    gcs_provider.free(config);
    // One more key character pushes the URL past the limit, and the create is refused instead of
    // cut.
    EXPECT_EQ(gcs_provider_create_with_endpoint(("gs://b/" + std::string(room + 1, 'k')).c_str(), nullptr,
                                                prefix.c_str(), error, sizeof(error)),
              nullptr);
    EXPECT_STREQ(error, "the resolved request URL is too long");
}

TEST(GcsProvider, SignsWithTheBearerTokenOrNothing)
{
    const std::string long_token(4000, 't');
    struct Case { const char *token; std::vector<std::string> headers; };
    // A null or empty token sends no Authorization header at all; a 4000-character token is kept
    // whole in the header.
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"ya29.a0Af", {"Authorization: Bearer ya29.a0Af"}},
        {long_token.c_str(), {"Authorization: Bearer " + long_token}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token ? c.token : "(null)");
        char error[256];
        gcs_config *config = gcs_provider_create("gs://b/k", c.token, error, sizeof(error));
        ASSERT_NE(config, nullptr);
        signed_request first = sign(config, "bytes=0-0", 0);
        // A result of 0 means signing succeeded.
        EXPECT_EQ(first.result, 0);
        EXPECT_EQ(first.url, host_url + "/b/k");
        EXPECT_EQ(first.headers, c.headers);
        // Neither the range nor the time changes the request.
        signed_request later = sign(config, "bytes=1048576-2097151", 1700000000);
        EXPECT_EQ(later.url, first.url);
        EXPECT_EQ(later.headers, first.headers);
        gcs_provider.free(config);
    }
}

TEST(GcsProvider, HintsByStatusAndCredential)
{
    char error[256];
    gcs_config *anonymous = gcs_provider_create("gs://b/k", nullptr, error, sizeof(error));
    gcs_config *token = gcs_provider_create("gs://b/k", "ya29.secret-token", error, sizeof(error));
    ASSERT_NE(anonymous, nullptr);
    ASSERT_NE(token, nullptr);
    struct Case { const gcs_config *config; int status; const char *hint; };
    // A hint appears only on a 401, or on a 403 without a token; 404, 400, 416 and the 5xx
    // statuses never add one, whatever the credential.
    const Case cases[] = {
        {token, 401, expiry_hint},
        {anonymous, 401, anonymous_hint},
        {token, 403, ""},
        {anonymous, 403, anonymous_hint},
        {token, 404, ""},
        {anonymous, 404, ""},
        {anonymous, 400, ""},
        {anonymous, 416, ""},
        {anonymous, 500, ""},
        {anonymous, 503, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        const std::string message = "GCS: HTTP " + std::to_string(c.status);
        EXPECT_EQ(hinted(c.config, c.status, message), message + c.hint);
    }

    // A full message is left alone; a hint is cut to the room left.
    const std::string full(4095, 'm');
    // 4095 characters fill the 4096-byte buffer up to its NUL, so no room is left and nothing is
    // appended.
    EXPECT_EQ(hinted(anonymous, 401, full), full);
    const std::string nearly_full(4090, 'm');
    EXPECT_EQ(hinted(anonymous, 401, nearly_full), nearly_full + std::string(anonymous_hint, 5));
    // Capacity 10 with "x" leaves 10 - 1 - 1 = 8 characters of the expiry hint.
    EXPECT_EQ(hinted(token, 401, "x", 10), std::string("x") + std::string(expiry_hint, 8));

    gcs_provider.free(anonymous);
    gcs_provider.free(token);
}

TEST(GcsProvider, NoMessageHintOrUrlCarriesTheToken)
{
    const char secret[] = "ya29.SECRET-token-value";
    char error[512] = "";
    gcs_config *config = gcs_provider_create("gs://b/dir/f.tarn", secret, error, sizeof(error));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(std::string(gcs_provider.url(config)).find("SECRET"), std::string::npos);
    for (int status : {400, 401, 403, 404, 416, 500}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(hinted(config, status).find("SECRET"), std::string::npos);
    }
    gcs_provider.free(config);

    // The token with CRLF is paired with each failing location and with one valid location.
    // Whichever check fails first, the error is non-empty and never echoes the token.
    const std::string bad_token = std::string(secret) + "\r\n";
    const char *locations[] = {"GS://b/k", "gs://b", "gs://b!/k", "gs://b/k"};
    for (const char *location : locations) {
        SCOPED_TRACE(location);
        EXPECT_EQ(gcs_provider_create(location, bad_token.c_str(), error, sizeof(error)), nullptr);
        EXPECT_NE(error[0], '\0');
        EXPECT_EQ(strstr(error, "SECRET"), nullptr);
    }
}

// ---------------------------------------------------------------------------
// End to end on loopback: the GCS test server (tests/servers/gcs_server.py),
// shared by the run, reached through the endpoint setting, and nginx over TLS
// for certificate checks. The provider signs, the curl backend sends, a
// cloud_stream reads.

const char private_token[] = "test-token-PRIVATE";

// xorshift state is seeded from `seed`; the top byte of each new state becomes one output byte.
// The +1 makes seed 0 start from 1, since xorshift from zero stays zero. Equal seeds give equal
// bytes, so an object written to the server can be rebuilt for comparison.
std::vector<unsigned char> pattern_bytes(size_t count, uint32_t seed)
{
    std::vector<unsigned char> out(count);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (unsigned char)(x >> 24);
    }
    return out;
}

// What one read through the stack observed: the size, whether the bytes
// matched, and the stream's last error.
std::string observe(const char *location, const char *token, const std::string &endpoint,
                    const std::vector<unsigned char> &expected)
{
    char error[256] = "";
    gcs_config *config =
        gcs_provider_create_with_endpoint(location, token, endpoint.c_str(), error, sizeof(error));
    // Each failure step returns its own label, so an expected string shows which layer failed.
    if (config == nullptr)
        return std::string("create failed: ") + error;
    curl_backend *backend = curl_backend_create(&gcs_provider, config);
    if (backend == nullptr)
        return "backend failed";
    cloud_stream *stream = cloud_stream_create_ex(gcs_provider.url(config), &curl_backend_vtable, &curl_backend_batch, backend, 0, 0);
    // Only this path frees the backend here; once a stream exists, the test only closes the
    // stream.
    if (stream == nullptr) {
        curl_backend_vtable.free(backend);
        return "stream failed";
    }
    std::ostringstream out;
    // A negative size skips the read, so a refused object reads "size=-1 error=..." with no
    // "same=" part.
    const int64_t size = cloud_stream_getsize(stream);
    out << "size=" << size;
    if (size >= 0) {
        // Ten spare bytes, so a stream that returns too many bytes shows as "same=no" instead of
        // being cut to fit.
        std::vector<unsigned char> got(expected.size() + 10);
        int64_t total = 0;
        for (;;) {
            const int64_t room = (int64_t)got.size() - total;
            // At most 300007 bytes per call. This does not divide the 1048576-byte first request,
            // so reads cross block boundaries.
            int64_t n = cloud_stream_read(stream, got.data() + total, room < 300007 ? room : 300007);
            // Stops on 0 at the end and on a negative value on error; the bytes gathered so far
            // are still compared.
            if (n <= 0)
                break;
            total += n;
        }
        got.resize((size_t)total);
        out << " same=" << (got == expected ? "yes" : "no");
    }
    out << " error=" << cloud_stream_get_last_error(stream);
    cloud_stream_close(stream);
    return out.str();
}

bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class GcsLoopback : public ::testing::Test {
protected:
    // curl's global state is set up once for the suite and torn down after its last test.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    void SetUp() override
    {
        saved_retries_ = cloud_settings().max_retries;
        // With no retries, a refused request fails on its first answer. The request-log checks
        // below count on one request per refusal.
        cloud_set_max_retries(0);
    }
    void TearDown() override
    {
        cloud_set_max_retries(saved_retries_);
        // Cleared after every test, so a test that sets the test CA cannot leak it into the next
        // one.
        cloud_set_ca_bundle(nullptr);
    }
    // The initial value is replaced in SetUp before any test runs.
    int32_t saved_retries_ = 3;
};

TEST_F(GcsLoopback, ReadsWithTheTokenOrAnonymouslyAndHintsOnRefusals)
{
    testserver::server_process &server = testserver::shared_server("gcs");
    ASSERT_TRUE(server.ok()) << server.error();
    testserver::add_gcs_token(private_token);
    // 2 MiB + 777 bytes, so the last block of the read is a partial one.
    const std::vector<unsigned char> object = pattern_bytes(2 * 1048576 + 777, 3);
    const std::vector<unsigned char> small = pattern_bytes(5000, 4);
    testserver::write_object(server, "gcs-private/dir/a b.bin", object);
    testserver::write_object(server, "gcs-public/small.bin", small);
    testserver::write_object(server, "gcs-public/.public", {});
    const std::string endpoint = server.url("");
    // The space in the key reaches the server as %20, the path the request log is searched under.
    const std::string private_url = endpoint + "/gcs-private/dir/a%20b.bin";

    EXPECT_EQ(observe("gs://gcs-private/dir/a b.bin", private_token, endpoint, object),
              "size=" + std::to_string(object.size()) + " same=yes error=");
    EXPECT_EQ(observe("gs://gcs-public/small.bin", nullptr, endpoint, small), "size=5000 same=yes error=");

    // Refusals: the status, the URL, the server's own words, then the hint
    // for the credential that was (or was not) sent.
    const std::string refused = "size=-1 error=GCS: HTTP 401 accessing '" + private_url + "'. Server response: ";
    const std::string anonymous = observe("gs://gcs-private/dir/a b.bin", nullptr, endpoint, object);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(anonymous.rfind(refused, 0), 0u) << anonymous;
    EXPECT_NE(anonymous.find("AuthenticationRequired"), std::string::npos) << anonymous;
    EXPECT_TRUE(ends_with(anonymous, anonymous_hint)) << anonymous;
    // The server does not accept this token, so it is refused like an expired one. The message
    // must carry the expiry hint but never the token.
    const std::string expired = observe("gs://gcs-private/dir/a b.bin", "expired-token-SECRET", endpoint, object);
    EXPECT_EQ(expired.rfind(refused, 0), 0u) << expired;
    EXPECT_TRUE(ends_with(expired, expiry_hint)) << expired;
    EXPECT_EQ(expired.find("SECRET"), std::string::npos) << expired;

    // What reached the server: the encoded path, with and without the token.
    const auto logged = server.requests_for("/gcs-private/dir/a%20b.bin");
    // The successful private read makes several block requests; each refused read adds one. The
    // anonymous refusal is second to last, and the expired-token refusal is last.
    ASSERT_GE(logged.size(), 4u);
    EXPECT_EQ(logged[0].range, "bytes=0-1048575");  // the first block, which tells the size
    EXPECT_TRUE(logged[0].auth);
    EXPECT_EQ(logged[0].status, 206);
    EXPECT_FALSE(logged[logged.size() - 2].auth);
    EXPECT_EQ(logged.back().status, 401);
}

// The endpoint may be HTTPS: the certificate is checked against the CA bundle
// setting, and without the test CA the transfer fails on verification.
TEST_F(GcsLoopback, TlsEndpointIsVerifiedAgainstTheCaBundle)
{
    testserver::tls_origin origin;
    ASSERT_TRUE(origin.ok()) << origin.error();
    const std::vector<unsigned char> small = pattern_bytes(5000, 4);
    origin.write_file("tls/small.bin", small);
    const std::string endpoint = origin.url("");

    // Returns 0 when the bundle is accepted.
    ASSERT_EQ(cloud_set_ca_bundle(origin.ca_path().c_str()), 0);
    EXPECT_EQ(observe("gs://tls/small.bin", nullptr, endpoint, small), "size=5000 same=yes error=");
    cloud_set_ca_bundle(nullptr);  // the system's CA store does not know the test CA
    // Without the test CA, the error carries curl's own text for a failed peer verification.
    EXPECT_EQ(observe("gs://tls/small.bin", nullptr, endpoint, small),
              "size=-1 error=GCS: curl error accessing '" + endpoint + "/tls/small.bin': " +
                  curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
}

// A token service as the library's sources talk to one: each fetch asks the
// loopback server over HTTP (through the installed fetcher, so through the
// transfer engine), notes how deep in the engine it was asked, and gives the
// token the server accepts, for good.
class engine_depth_source : public credential_source {
public:
    // The string passed to the base class is the source's display name.
    explicit engine_depth_source(std::string service)
        : credential_source("the test's token service"), service_(std::move(service)) {}
    std::vector<int> depths;     // transfer_engine::depth() at each fetch
    std::vector<std::string> answers;  // "" when the service answered, else why not

protected:
    // Every call records the engine depth and makes one real HTTP request to the service through
    // http_fetch. It then hands out the accepted token and reports READY even if that request
    // failed; `answers` records whether it succeeded.
    credential_status fetch(int64_t, credential_set &out, std::string &) override
    {
        depths.push_back(transfer_engine::depth());
        http_exchange request;
        request.url = service_;
        http_answer answer;
        std::string error;
        answers.push_back(http_fetch(request, answer, error) ? "" : error);
        out.token = private_token;
        return CREDENTIALS_READY;
    }

private:
    std::string service_;
};

// Every way requests enter the engine brings the credentials up to date
// first, on the way in: a token is fetched while no transfer runs, its
// request goes through the engine as any other, and the requests signed with
// it get in.
TEST_F(GcsLoopback, TokensAreFetchedBeforeRequestsEnterTheEngine)
{
    testserver::server_process &server = testserver::shared_server("gcs");
    ASSERT_TRUE(server.ok()) << server.error();
    testserver::add_gcs_token(private_token);
    const std::vector<unsigned char> object = pattern_bytes(3 * 65536 + 99, 5);
    testserver::write_object(server, "gcs-depth/dir/o.bin", object);
    const std::string endpoint = server.url("");
    // The object is 3 × 65536 + 99 bytes, so it splits into four blocks, the last of 99 bytes.
    const int64_t block = 65536;

    struct cloud_block_fetch_list {
        std::vector<unsigned char> bytes;
        std::vector<cloud_block_fetch> blocks;
        explicit cloud_block_fetch_list(int64_t size) : bytes((size_t) size)
        {
            // For 196707 bytes: blocks at 0, 65536, 131072 and 196608, of lengths 65536, 65536,
            // 65536 and 99, each writing into its own slice of `bytes`.
            for (int64_t at = 0; at < size; at += 65536)
                blocks.push_back(cloud_block_fetch {at, std::min<int64_t>(65536, size - at), bytes.data() + at, -1});
        }
    };
    const struct {
        const char *name;
        std::function<bool(curl_backend *, gcs_config *)> operation;
    } cases[] = {
        {"size", [&](curl_backend *b, gcs_config *) {
             return curl_backend_vtable.get_size(b, nullptr) == (int64_t) object.size();
         }},
        {"range read", [&](curl_backend *b, gcs_config *) {
             std::vector<unsigned char> got(100);
             // 100 bytes starting 50 before the first block boundary, so the read spans two
             // blocks.
             return curl_backend_vtable.read_range(b, nullptr, block - 50, 100, got.data()) == 100 &&
                    std::equal(got.begin(), got.end(), object.begin() + block - 50);
         }},
        {"blocks with their size", [&](curl_backend *b, gcs_config *) {
             cloud_block_fetch_list l((int64_t) object.size());
             int64_t size = -1;
             // Besides filling the blocks, this call reports the object size through `size`, which
             // must match.
             return curl_backend_batch.read_blocks(b, nullptr, l.blocks.data(), (int32_t) l.blocks.size(), &size) == 0 &&
                    size == (int64_t) object.size() && l.bytes == object;
         }},
        {"planned blocks", [&](curl_backend *b, gcs_config *) {
             cloud_block_fetch_list l((int64_t) object.size());
             return curl_backend_batch.read_planned(b, nullptr, l.blocks.data(), (int32_t) l.blocks.size(), 2) == 0 &&
                    l.bytes == object;
         }},
        {"blocks in the background", [&](curl_backend *b, gcs_config *) {
             cloud_block_fetch_list l((int64_t) object.size());
             void *fetch = curl_backend_batch.start_blocks(b, nullptr, l.blocks.data(), (int32_t) l.blocks.size(), 2);
             if (fetch == nullptr)
                 return false;
             void *done = nullptr;
             // Polls until the call returns nonzero; only then is the fetch finished and checked.
             while (curl_backend_batch.poll_blocks(b, nullptr, 1, &done, 1) == 0) {
             }
             return curl_backend_batch.finish_blocks(b, nullptr, fetch) == 0 && l.bytes == object;
         }},
        {"metadata", [&](curl_backend *, gcs_config *c) {
             object_answer answer;
             transfer_outcome failure;
             const provider_call call = {"HEAD", 0, "", "", "", 0};
             // Metadata and listing requests go through object_request instead of the backend, and
             // they too must trigger the credential fetch.
             return object_request(&gcs_provider, c, call, &answer, &failure);
         }},
        {"listing", [&](curl_backend *, gcs_config *c) {
             object_answer answer;
             transfer_outcome failure;
             const provider_call call = {"GET", 1, "dir/", "/", "", 0};
             return object_request(&gcs_provider, c, call, &answer, &failure);
         }},
    };
    // Every case gets a fresh config, source and backend, so each source starts with no recorded
    // fetches.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char error[256] = "";
        gcs_config *config =
            gcs_provider_create_with_endpoint("gs://gcs-depth/dir/o.bin", nullptr, endpoint.c_str(), error, sizeof error);
        ASSERT_NE(config, nullptr) << error;
        // The token service is the object's own URL, so the source's fetch is an ordinary request
        // to the same server.
        auto source = std::make_shared<engine_depth_source>(endpoint + "/gcs-depth/dir/o.bin");
        ASSERT_TRUE(gcs_provider_use_source(config, source));
        curl_backend *backend = curl_backend_create(&gcs_provider, config);
        ASSERT_NE(backend, nullptr);
        EXPECT_TRUE(c.operation(backend, config)) << curl_backend_vtable.last_error(backend);
        // Exactly one fetch, at depth 0: the token is fetched before anything enters the engine.
        // Every request of the operation, including multi-block ones, reuses it.
        EXPECT_EQ(source->depths, std::vector<int> {0});
        // The source's own request, made through the engine, got an answer.
        EXPECT_EQ(source->answers, std::vector<std::string> {""});
        curl_backend_vtable.free(backend);
    }
}

}  // namespace
