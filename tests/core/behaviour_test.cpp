// One set of behaviours, run against every kind of server the library talks
// to: nginx (plain Range serving), the fault server, the S3 test server,
// Azurite and the GCS test server, each on loopback and shared by the run.
// Every case goes the whole way: the provider signs, the curl backend sends
// through real libcurl, a cloud_stream reads. Where a backend legitimately
// behaves otherwise, its row says so (and why); the tests read the row, never
// the backend's name.
#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "providers/azure_provider.h"
#include "providers/gcs_provider.h"
#include "providers/http_provider.h"
#include "providers/s3_provider.h"
#include "stream/cloud_stream.h"
#include "support/azurite_client.h"
#include "support/fake_backend.h"
#include "support/shared_servers.h"
#include "transport/curl_backend.h"
#include "transport/transfer_policy.h"
#include "support/sizes.h"

namespace {

using bytes = std::vector<unsigned char>;
using testserver::server_process;

// Three blocks, the last one short, so reads cross block boundaries.
const int64_t object_size = 2 * MiB + MiB / 2 + 4321;

const bytes &object()
{
    static const bytes data = fake::random_bytes(object_size, 2024);
    return data;
}

// The folder, bucket or container every row keeps its objects in.
const char place[] = "behaviour";

// What a stream is opened with.
enum class credential { good, wrong };

// Credentials of the rows; the wrong ones carry a marker that must never
// appear in a message.
const char s3_access_key[] = "AKIDBEHAVIOURTEST001";
const char s3_secret_key[] = "behaviour/Secret+Key/00000000000000000000";
const char s3_wrong_secret[] = "wrong-SECRET-behaviour-000000000000000000";
const char gcs_token[] = "ya29.behaviour-token";
const char gcs_wrong_token[] = "ya29.wrong-SECRET-token";
const char http_auth[] = "Bearer behaviour";
// base64 of "wrong-SECRET-key-for-the-azurite-account": valid, but not the account's.
const char azure_wrong_key[] = "d3JvbmctU0VDUkVULWtleS1mb3ItdGhlLWF6dXJpdGUtYWNjb3VudA==";

struct opened {
    const cloud_provider *provider = nullptr;
    void *config = nullptr;
    std::string error;  // why the configuration could not be made
};

// ---------------------------------------------------------------------------
// The rows

struct backend_row {
    const char *name;     // the test name's suffix
    const char *server;   // launch.py's kind
    const char *display;  // the provider's name, which starts every message
    // Puts object() as "object.bin" and an empty "empty.bin" in place on the
    // server; returns "" or what went wrong.
    std::string (*prepare)(server_process &server);
    // The provider and its configuration for the object `name` in place.
    opened (*open)(const server_process &server, const std::string &name, credential which);

    // -- deviations --
    // The size an empty object reports, or -1 when the server's answer to
    // its one-byte probe does not say it is empty. Every server here says so,
    // with 200 and no bytes or with 416 and a total of 0.
    int64_t empty_size;
    // Text the server puts in a 404 answer's body, which the message quotes.
    const char *missing_text;
    // How the server refuses a wrong credential: its status and the text of
    // its answer the message quotes; status 0 when the server takes anyone
    // (`refusal_note` then says why).
    int refused_status;
    const char *refused_text;
    const char *refusal_note;
    // How a refusal's message ends: the provider's hint ("" checks nothing).
    const char *refused_hint;
};

// Test names carry the row's name; so do failure messages.
void PrintTo(const backend_row &row, std::ostream *out)
{
    *out << row.name;
}

// nginx and the fault server: plain files under "behaviour/".
std::string prepare_files(server_process &server)
{
    testserver::write_object(server, std::string(place) + "/object.bin", object());
    testserver::write_object(server, std::string(place) + "/empty.bin", {});
    return "";
}

opened open_http(const server_process &server, const std::string &name, credential which)
{
    // The fault server refuses on request: a wrong credential asks it to.
    std::string url = server.url("/" + std::string(place) + "/" + name);
    if (which == credential::wrong)
        url += "?status=401&body=Unauthorized";
    opened out;
    char error[512] = "";
    out.provider = &http_provider;
    out.config = http_provider_create(url.c_str(), http_auth, error, sizeof(error));
    out.error = error;
    return out;
}

std::string prepare_s3(server_process &server)
{
    testserver::add_s3_credential(s3_access_key, s3_secret_key);
    return prepare_files(server);  // buckets are the root's folders
}

opened open_s3(const server_process &server, const std::string &name, credential which)
{
    const std::string location = std::string("s3://") + place + "/" + name;
    const std::string endpoint = server.url("");
    opened out;
    char error[512] = "";
    out.provider = &s3_provider;
    out.config = s3_provider_create(location.c_str(), s3_access_key,
                                    which == credential::good ? s3_secret_key : s3_wrong_secret,
                                    "us-east-1", nullptr, endpoint.c_str(), -1, error, sizeof(error));
    out.error = error;
    return out;
}

std::string prepare_gcs(server_process &server)
{
    testserver::add_gcs_token(gcs_token);
    return prepare_files(server);  // buckets are the root's folders
}

opened open_gcs(const server_process &server, const std::string &name, credential which)
{
    const std::string location = std::string("gs://") + place + "/" + name;
    const std::string endpoint = server.url("");
    opened out;
    char error[512] = "";
    out.provider = &gcs_provider;
    out.config = gcs_provider_create_with_endpoint(
        location.c_str(), which == credential::good ? gcs_token : gcs_wrong_token, endpoint.c_str(),
        error, sizeof(error));
    out.error = error;
    return out;
}

std::string azurite_endpoint(const server_process &server)
{
    return server.url(std::string("/") + azurite::account);
}

std::string prepare_azurite(server_process &server)
{
    const std::string base = azurite_endpoint(server);
    struct step { const char *what; azurite::response r; };
    const step steps[] = {
        {"container", azurite::create_container(base, place)},
        {"object.bin", azurite::put_blob(base, place, "object.bin", object())},
        {"empty.bin", azurite::put_blob(base, place, "empty.bin", {})},
    };
    for (const step &s : steps) {
        if (s.r.status != 201)
            return std::string(s.what) + ": HTTP " + std::to_string(s.r.status) + " " + s.r.error + " " + s.r.body;
    }
    return "";
}

opened open_azurite(const server_process &server, const std::string &name, credential which)
{
    const std::string location = std::string("az://") + place + "/" + name;
    const std::string endpoint = azurite_endpoint(server);
    opened out;
    char error[512] = "";
    out.provider = &azure_provider;
    out.config = azure_provider_create(location.c_str(), azurite::account,
                                       which == credential::good ? azurite::account_key : azure_wrong_key,
                                       nullptr, nullptr, nullptr, endpoint.c_str(), error, sizeof(error));
    out.error = error;
    return out;
}

const backend_row rows[] = {
    {"nginx", "nginx", "HTTP", prepare_files, open_http,
     /* nginx answers an empty file's "bytes=0-0" with 200 and no bytes */ 0,
     "404 Not Found", 0, "", "nginx serves every file to anyone here: there is no credential to refuse", ""},
    {"fault", "fault", "HTTP", prepare_files, open_http, /* 416 with a total of 0 */ 0, "Not Found",
     /* it checks no credential either, but refuses when the request asks */ 401, "Unauthorized", "", ""},
    {"s3", "s3", "S3", prepare_s3, open_s3, /* 416 with a total of 0 */ 0, "NoSuchKey", 403, "SignatureDoesNotMatch", "", ""},
    {"azurite", "azurite", "Azure", prepare_azurite, open_azurite,
     /* the blob service gives an empty blob's length (x-ms-blob-content-length) */ 0, "BlobNotFound",
     403, "AuthorizationFailure", "", ""},
    {"gcs", "gcs", "GCS", prepare_gcs, open_gcs, /* 416 with a total of 0 */ 0, "NoSuchKey", 401, "AuthenticationRequired", "",
     " [Hint: OAuth2 access tokens expire after about an hour; obtain a fresh token (e.g. "
     "`gcloud auth print-access-token`) and call nimbraConfigGCS() again]"},
};

// ---------------------------------------------------------------------------
// The suite

struct stream_closer {
    void operator()(cloud_stream *s) const { cloud_stream_close(s); }
};
using stream_ptr = std::unique_ptr<cloud_stream, stream_closer>;

class Behaviour : public ::testing::TestWithParam<backend_row> {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override
    {
        // Every case here either succeeds or fails for good: no waiting.
        saved_retries_ = cloud_settings().max_retries;
        cloud_set_max_retries(0);
        server_ = &testserver::shared_server(row().server);
        ASSERT_TRUE(server_->ok()) << server_->error();
        // Each row's objects are put in place once per run.
        static std::map<std::string, std::string> prepared;
        auto found = prepared.find(row().name);
        if (found == prepared.end())
            found = prepared.emplace(row().name, row().prepare(*server_)).first;
        ASSERT_EQ(found->second, "") << "preparing " << row().name;
    }
    void TearDown() override { cloud_set_max_retries(saved_retries_); }

    static const backend_row &row() { return GetParam(); }

    /* A stream over the curl backend for the object `name`, and its URL. */
    stream_ptr open(const std::string &name, credential which = credential::good)
    {
        opened o = row().open(*server_, name, which);
        EXPECT_NE(o.config, nullptr) << o.error;
        if (o.config == nullptr)
            return nullptr;
        url_ = o.provider->url(o.config);
        curl_backend *backend = curl_backend_create(o.provider, o.config);
        EXPECT_NE(backend, nullptr);
        if (backend == nullptr)
            return nullptr;
        cloud_stream *stream = cloud_stream_create_ex(url_.c_str(), &curl_backend_vtable, &curl_backend_batch, backend, 0, 0);
        EXPECT_NE(stream, nullptr);
        if (stream == nullptr)
            curl_backend_vtable.free(backend);
        return stream_ptr(stream);
    }

    /* What a failed request's message begins with. */
    std::string refusal_head(int status) const
    {
        return std::string(row().display) + ": HTTP " + std::to_string(status) + " accessing '" + url_ + "'";
    }

    server_process *server_ = nullptr;
    std::string url_;  // of the stream opened last
    int32_t saved_retries_ = 3;
};

bytes read_at(cloud_stream *s, int64_t offset, int64_t length)
{
    bytes out((size_t)length);
    EXPECT_EQ(cloud_stream_seek(s, offset, 0), offset);
    int64_t n = cloud_stream_read(s, out.data(), length);
    out.resize((size_t)std::max<int64_t>(n, 0));
    return out;
}

bytes slice(int64_t from, int64_t n)
{
    return bytes(object().begin() + from, object().begin() + from + n);
}

TEST_P(Behaviour, OpensAndLearnsTheSize)
{
    stream_ptr s = open("object.bin");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cloud_stream_getsize(s.get()), object_size) << cloud_stream_get_last_error(s.get());
    EXPECT_STREQ(cloud_stream_get_last_error(s.get()), "");
    // A fresh stream starts at the beginning.
    EXPECT_EQ(read_at(s.get(), 0, 16), slice(0, 16));
}

TEST_P(Behaviour, ReadsAcrossBlockBoundaries)
{
    stream_ptr s = open("object.bin");
    ASSERT_NE(s, nullptr);
    struct piece { int64_t offset, length; };
    const piece pieces[] = {
        {MiB - 100, 200},               // the first boundary
        {2 * MiB - 1, 2},               // one byte on each side of the second
        {10, 2 * MiB + 5},              // three blocks in one read
        {object_size - 5000, 5000},     // the short last block, to the end
        {MiB - 100, 200},               // again, now from the cache
    };
    for (const piece &p : pieces) {
        SCOPED_TRACE(p.offset);
        EXPECT_EQ(read_at(s.get(), p.offset, p.length), slice(p.offset, p.length))
            << cloud_stream_get_last_error(s.get());
    }

    // The whole object in uneven pieces, from a fresh stream.
    stream_ptr whole = open("object.bin");
    ASSERT_NE(whole, nullptr);
    bytes got;
    bytes chunk(300007);
    for (;;) {
        int64_t n = cloud_stream_read(whole.get(), chunk.data(), (int64_t)chunk.size());
        ASSERT_GE(n, 0) << cloud_stream_get_last_error(whole.get());
        if (n == 0)
            break;
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(got, object());
}

TEST_P(Behaviour, SeeksFromTheStartTheCurrentPositionAndTheEnd)
{
    stream_ptr s = open("object.bin");
    ASSERT_NE(s, nullptr);
    bytes buffer(100);
    EXPECT_EQ(cloud_stream_seek(s.get(), MiB + 7, 0), MiB + 7);
    ASSERT_EQ(cloud_stream_read(s.get(), buffer.data(), 100), 100) << cloud_stream_get_last_error(s.get());
    EXPECT_EQ(buffer, slice(MiB + 7, 100));
    EXPECT_EQ(cloud_stream_seek(s.get(), -MiB, 1), 107);
    ASSERT_EQ(cloud_stream_read(s.get(), buffer.data(), 100), 100);
    EXPECT_EQ(buffer, slice(107, 100));
    EXPECT_EQ(cloud_stream_seek(s.get(), -100, 2), object_size - 100);
    ASSERT_EQ(cloud_stream_read(s.get(), buffer.data(), 100), 100);
    EXPECT_EQ(buffer, slice(object_size - 100, 100));
    EXPECT_EQ(cloud_stream_seek(s.get(), -5, 0), 0);  // held at the start
    ASSERT_EQ(cloud_stream_read(s.get(), buffer.data(), 100), 100);
    EXPECT_EQ(buffer, slice(0, 100));
}

TEST_P(Behaviour, ReadsAtAndPastTheEnd)
{
    stream_ptr s = open("object.bin");
    ASSERT_NE(s, nullptr);
    bytes buffer(100);
    // A read that runs over the end stops there.
    EXPECT_EQ(cloud_stream_seek(s.get(), object_size - 10, 0), object_size - 10);
    ASSERT_EQ(cloud_stream_read(s.get(), buffer.data(), 100), 10) << cloud_stream_get_last_error(s.get());
    buffer.resize(10);
    EXPECT_EQ(buffer, slice(object_size - 10, 10));
    buffer.resize(100);
    // At the end and past it there is nothing, and no failure.
    EXPECT_EQ(cloud_stream_read(s.get(), buffer.data(), 100), 0);
    EXPECT_EQ(cloud_stream_seek(s.get(), object_size + 12345, 0), object_size + 12345);
    EXPECT_EQ(cloud_stream_read(s.get(), buffer.data(), 100), 0);
    EXPECT_STREQ(cloud_stream_get_last_error(s.get()), "");

    // An empty object.
    stream_ptr empty = open("empty.bin");
    ASSERT_NE(empty, nullptr);
    const int64_t size = cloud_stream_getsize(empty.get());
    EXPECT_EQ(size, row().empty_size) << cloud_stream_get_last_error(empty.get());
    if (row().empty_size == 0) {
        EXPECT_EQ(cloud_stream_read(empty.get(), buffer.data(), 100), 0);
        EXPECT_STREQ(cloud_stream_get_last_error(empty.get()), "");
    } else {
        const std::string message = cloud_stream_get_last_error(empty.get());
        EXPECT_EQ(message.rfind(refusal_head(416), 0), 0u) << message;
        EXPECT_EQ(cloud_stream_read(empty.get(), buffer.data(), 100), -1);
    }
}

TEST_P(Behaviour, MissingObjectIsReportedWithItsUrl)
{
    stream_ptr s = open("no-such-object.bin");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cloud_stream_getsize(s.get()), -1);
    const std::string message = cloud_stream_get_last_error(s.get());
    EXPECT_EQ(message.rfind(refusal_head(404) + ". Server response: ", 0), 0u) << message;
    EXPECT_NE(message.find(row().missing_text), std::string::npos) << message;
    // Reads fail the same way, and the stream stays usable for a retry.
    bytes buffer(10);
    EXPECT_EQ(cloud_stream_read(s.get(), buffer.data(), 10), -1);
    EXPECT_EQ(cloud_stream_getsize(s.get()), -1);
}

TEST_P(Behaviour, RefusedCredentialIsReportedWithoutTheSecret)
{
    if (row().refused_status == 0)
        GTEST_SKIP() << row().refusal_note;
    stream_ptr s = open("object.bin", credential::wrong);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cloud_stream_getsize(s.get()), -1);
    const std::string message = cloud_stream_get_last_error(s.get());
    EXPECT_EQ(message.rfind(refusal_head(row().refused_status) + ". Server response: ", 0), 0u) << message;
    EXPECT_NE(message.find(row().refused_text), std::string::npos) << message;
    const std::string hint = row().refused_hint;
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), hint.size())), hint) << message;
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    bytes buffer(10);
    EXPECT_EQ(cloud_stream_read(s.get(), buffer.data(), 10), -1);

    // The right credential still reads, on the same server.
    stream_ptr good = open("object.bin");
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(cloud_stream_getsize(good.get()), object_size) << cloud_stream_get_last_error(good.get());
}

INSTANTIATE_TEST_SUITE_P(Backends, Behaviour, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<backend_row> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
