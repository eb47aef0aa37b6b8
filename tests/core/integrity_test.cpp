// Answers that must never pass for the object's bytes, and credentials that
// must never leave the request they belong to: against the run's shared
// servers on loopback (the fault server, nginx, the S3 server, a second fault
// server on 127.0.0.2; support/shared_servers.h), through real libcurl and the
// curl backend. This suite's files live under "integrity/" and its bucket is
// "integrity-moved", out of the other suites' way.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "providers/http_provider.h"
#include "providers/s3_provider.h"
#include "stream/cloud_stream.h"
#include "support/transfer_settings_guard.h"
#include "support/fake_backend.h"
#include "support/shared_servers.h"
#include "support/tls_origin.h"
#include "transport/curl_backend.h"
#include "transport/redirects.h"
#include "transport/response_checks.h"
#include "transport/transfer_engine.h"
#include "transport/transfer_policy.h"
#include "util/redact.h"
#include "support/sizes.h"

#include <openssl/evp.h>

namespace {

using bytes = std::vector<unsigned char>;

struct backend_deleter {
    void operator()(curl_backend *b) const { curl_backend_vtable.free(b); }
};
using backend_ptr = std::unique_ptr<curl_backend, backend_deleter>;

backend_ptr http_backend(const std::string &url, const char *auth = nullptr)
{
    char error[256];
    http_config *config = http_provider_create(url.c_str(), auth, error, sizeof error);
    EXPECT_NE(config, nullptr) << error;
    return backend_ptr(curl_backend_create(&http_provider, config));
}

int64_t read_into(curl_backend *b, int64_t offset, int64_t length, bytes *out = nullptr)
{
    bytes buffer((size_t) length);
    int64_t n = curl_backend_vtable.read_range(b, nullptr, offset, length, buffer.data());
    if (out != nullptr)
        *out = bytes(buffer.begin(), buffer.begin() + std::max<int64_t>(n, 0));
    return n;
}

std::string last_error(curl_backend *b)
{
    return curl_backend_vtable.last_error(b);
}

bytes slice(const bytes &object, int64_t from, int64_t n)
{
    return bytes(object.begin() + from, object.begin() + from + n);
}

std::string unique_key(const std::string &tag)
{
    static int counter = 0;
    return "key=" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string replace_all(std::string text, const std::string &name, const std::string &value)
{
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

class settings_guard {
public:
    settings_guard() : retries_(cloud_settings().max_retries) { cloud_set_max_retries(0); }
    ~settings_guard() { cloud_set_max_retries(retries_); }

private:
    int32_t retries_;
};

/* The fault server's validators of a version of `data`, as it computes them. */
const char kFirstDate[] = "Mon, 01 Jan 2024 00:00:00 GMT";
const char kNewDate[] = "Tue, 02 Jan 2024 00:00:00 GMT";

class FaultIntegrity : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        server_ = &testserver::shared_server("fault");
        object_ = fake::random_bytes(300000, 31);
        small_ = fake::random_bytes(1000, 32);
        if (!server_->ok())
            return;
        testserver::write_object(*server_, "integrity/object.bin", object_);
        testserver::write_object(*server_, "integrity/small.bin", small_);
    }
    static void TearDownTestSuite()
    {
        server_ = nullptr;  // the run's, stopped after the last test
        curl_global_cleanup();
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    static std::string url(const std::string &target) { return server_->url(target); }

    static testserver::server_process *server_;
    static bytes object_;
    static bytes small_;
    settings_guard settings_;
};
testserver::server_process *FaultIntegrity::server_ = nullptr;
bytes FaultIntegrity::object_;
bytes FaultIntegrity::small_;

/* The ETag the fault server gives a version: the first 16 hexadecimal digits
 * of the MD5 of its bytes, quoted. */
std::string tag_of(const bytes &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned int i = 0; i < 8; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out + "\"";
}

TEST_F(FaultIntegrity, EveryRequestAsksForIdentityAndLaterOnesAreConditional)
{
    const std::string key = unique_key("conditional");
    backend_ptr b = http_backend(url("/integrity/object.bin?" + key));
    ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), 300000) << last_error(b.get());
    ASSERT_EQ(read_into(b.get(), 0, 1000), 1000) << last_error(b.get());
    ASSERT_EQ(read_into(b.get(), 5000, 1000), 1000) << last_error(b.get());
    const auto logged = server_->requests_for(key);
    ASSERT_EQ(logged.size(), 3u);
    for (const auto &r : logged)
        EXPECT_EQ(r.accept_encoding, "identity");
    EXPECT_EQ(logged[0].if_match, "");
    EXPECT_FALSE(logged[1].if_match.empty());
    EXPECT_EQ(logged[1].if_match, logged[2].if_match);
    EXPECT_EQ(logged[1].if_match.front(), '"');

    // Without an ETag, the date guards the object.
    const std::string dated = unique_key("dated");
    backend_ptr d = http_backend(url("/integrity/object.bin?no_etag=1&" + dated));
    ASSERT_EQ(curl_backend_vtable.get_size(d.get(), nullptr), 300000);
    ASSERT_EQ(read_into(d.get(), 0, 10), 10) << last_error(d.get());
    const auto dated_log = server_->requests_for(dated);
    ASSERT_EQ(dated_log.size(), 2u);
    EXPECT_EQ(dated_log[1].if_match, "");
    EXPECT_EQ(dated_log[1].if_unmodified_since, kFirstDate);

    // A weak ETag never passes If-Match (its comparison is strong), so it is
    // compared on each answer instead: an object that keeps it reads on.
    const std::string weak = unique_key("weak");
    backend_ptr w = http_backend(url("/integrity/object.bin?weak_etag=1&" + weak));
    ASSERT_EQ(curl_backend_vtable.get_size(w.get(), nullptr), 300000) << last_error(w.get());
    bytes got;
    ASSERT_EQ(read_into(w.get(), 1000, 1000, &got), 1000) << last_error(w.get());
    EXPECT_EQ(got, slice(object_, 1000, 1000));
    ASSERT_EQ(read_into(w.get(), 200000, 1000, &got), 1000) << last_error(w.get());
    EXPECT_EQ(got, slice(object_, 200000, 1000));
    const auto weak_log = server_->requests_for(weak);
    ASSERT_EQ(weak_log.size(), 3u);
    for (const auto &r : weak_log) {
        EXPECT_EQ(r.if_match, "");
        EXPECT_EQ(r.if_unmodified_since, "");
    }
}

TEST_F(FaultIntegrity, AnObjectThatChangesWhileOpenIsAnError)
{
    // The probe sees the first version; every request after it the new one.
    struct row {
        const char *name;
        const char *target;
        const char *why;  /* {old} and {new}: the ETags of the two versions */
    };
    const row rows[] = {
        {"same size, If-Match fails: 412", "/integrity/object.bin?change_after=1", "ETag {old} became {new}"},
        {"the server ignores If-Match: another ETag", "/integrity/object.bin?change_after=1&ignore_conditions=1",
         "ETag {old} became {new}"},
        {"another size", "/integrity/object.bin?change_after=1&change_to=integrity/small.bin", "ETag {old} became {newsmall}"},
        {"weak ETags are compared, not sent", "/integrity/object.bin?change_after=1&weak_etag=1",
         "ETag W/{old} became W/{new}"},
        {"no ETag: If-Unmodified-Since fails", "/integrity/object.bin?change_after=1&no_etag=1",
         "Last-Modified \"Mon, 01 Jan 2024 00:00:00 GMT\" became \"Tue, 02 Jan 2024 00:00:00 GMT\""},
        {"no ETag, conditions ignored: another date", "/integrity/object.bin?change_after=1&no_etag=1&ignore_conditions=1",
         "Last-Modified \"Mon, 01 Jan 2024 00:00:00 GMT\" became \"Tue, 02 Jan 2024 00:00:00 GMT\""},
        {"no validators: another total", "/integrity/object.bin?change_after=1&change_to=integrity/small.bin&no_validators=1",
         "its size 300000 became 1000"},
    };
    // The new version is the same bytes inverted, unless change_to names a file.
    bytes inverted = object_;
    for (unsigned char &c : inverted)
        c = static_cast<unsigned char>(255 - c);
    const std::string old_etag = tag_of(object_);
    const std::string new_etag = tag_of(inverted);
    const std::string small_etag = tag_of(small_);
    ASSERT_NE(old_etag, new_etag);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string u = url(std::string(r.target) + "&" + unique_key("change"));
        backend_ptr b = http_backend(u);
        ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), 300000) << last_error(b.get());
        EXPECT_EQ(read_into(b.get(), 1000, 5000), -1);
        std::string why = replace_all(r.why, "{old}", old_etag);
        why = replace_all(why, "{newsmall}", small_etag);
        why = replace_all(why, "{new}", new_etag);
        EXPECT_EQ(last_error(b.get()), "HTTP: '" + redact_url(u) + "' changed on the server while it was open (" +
                                           why + "); open it again to read the new version");
    }
}

TEST_F(FaultIntegrity, AValidatorThatLaterAnswersLackIsNoChange)
{
    // The probe's answer has both validators; the read's (only=2) lacks
    // what `fault` removes, as behind a proxy that strips them.
    struct row {
        const char *name;
        const char *fault;
        const char *outcome;  /* the read's message, or the notice of a read that succeeds ({old}: the ETag) */
        bool reads;
    };
    const row rows[] = {
        {"the ETag removed, the object the same", "strip_etag=1",
         "'{url}': the server's answers no longer carry the ETag {old} that the first one had (a proxy on the way "
         "may remove it), so a change of the object while it is open is now detected by its Last-Modified date "
         "and size only",
         true},
        {"both removed, the object the same", "strip_validators=1",
         "'{url}': the server's answers no longer carry the ETag {old} that the first one had (a proxy on the way "
         "may remove it), so a change of the object while it is open is now detected by its size only",
         true},
        {"the ETag removed and the condition ignored: the date tells the change",
         "strip_etag=1&ignore_conditions=1&change_after=1",
         "HTTP: '{url}' changed on the server while it was open (its answers no longer carry the ETag {old}, and "
         "Last-Modified \"Mon, 01 Jan 2024 00:00:00 GMT\" became \"Tue, 02 Jan 2024 00:00:00 GMT\"); open it again "
         "to read the new version",
         false},
        {"both removed and the condition ignored: the size tells the change",
         "strip_validators=1&ignore_conditions=1&change_after=1&change_to=integrity/small.bin",
         "HTTP: '{url}' changed on the server while it was open (its size 300000 became 1000); open it again to "
         "read the new version",
         false},
        {"the ETag removed but the condition kept: the server refuses the change", "strip_etag=1&change_after=1",
         "HTTP: '{url}' changed on the server while it was open (ETag {old} no longer matches); open it again to "
         "read the new version",
         false},
    };
    const std::string old_etag = tag_of(object_);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string u = url(std::string("/integrity/object.bin?only=2&") + r.fault + "&" + unique_key("lost"));
        backend_ptr b = http_backend(u);
        ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), 300000) << last_error(b.get());
        EXPECT_STREQ(response_checks_validator(b->checks), "ETag");
        // The version as the first answer showed it, which later answers do not change.
        const std::string identity = "etag:" + old_etag + " modified:" + kFirstDate + " size:300000";
        EXPECT_EQ(response_checks_identity(b->checks), identity);
        bytes got;
        const int64_t n = read_into(b.get(), 1000, 5000, &got);
        const std::string expected = replace_all(replace_all(r.outcome, "{old}", old_etag), "{url}", redact_url(u));
        if (r.reads) {
            ASSERT_EQ(n, 5000) << last_error(b.get());
            EXPECT_EQ(got, slice(object_, 1000, 5000));
            EXPECT_EQ(response_checks_take_notice(b->checks), expected);
            EXPECT_EQ(response_checks_take_notice(b->checks), "");  // said once
            EXPECT_EQ(response_checks_identity(b->checks), identity);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(last_error(b.get()), expected);
        }
    }
}

TEST_F(FaultIntegrity, NothingOfTheNewVersionEntersTheCache)
{
    const int64_t block = 65536;
    const std::string u = url("/integrity/object.bin?change_after=1&ignore_conditions=1&" + unique_key("cache"));
    backend_ptr b = http_backend(u);
    cloud_stream *stream = cloud_stream_create_ex(u.c_str(), &curl_backend_vtable, &curl_backend_batch, b.release(), block, 0);
    ASSERT_NE(stream, nullptr);
    bytes got(block);
    // Request 1 is the first block, which tells the size: the first version.
    ASSERT_EQ(cloud_stream_read(stream, got.data(), block), block) << cloud_stream_get_last_error(stream);
    EXPECT_EQ(got, slice(object_, 0, block));
    // The next requests meet the new version: no bytes, no block.
    EXPECT_EQ(cloud_stream_read(stream, got.data(), block), -1);
    EXPECT_NE(std::string(cloud_stream_get_last_error(stream)).find("changed on the server while it was open"),
              std::string::npos);
    EXPECT_EQ(stream->cache.block_count, 1);
    // The old version's block is still served from the cache.
    ASSERT_EQ(cloud_stream_seek(stream, 0, 0), 0);
    ASSERT_EQ(cloud_stream_read(stream, got.data(), block), block);
    EXPECT_EQ(got, slice(object_, 0, block));
    cloud_stream_close(stream);
}

TEST_F(FaultIntegrity, A206MustSayWhereItsBytesBelong)
{
    struct row {
        const char *name;
        const char *fault;
        const char *message;  /* {url}: the URL as shown; "" for a good answer */
    };
    const row rows[] = {
        {"no Content-Range", "no_content_range=1",
         "HTTP: the server answered bytes 1000-5999 of '{url}' with status 206 but no Content-Range header, so "
         "where its bytes belong is unknown"},
        {"Content-Range in a request's syntax", "content_range=bytes%3D1000-5999%2F300000",
         "HTTP: the server answered bytes 1000-5999 of '{url}' with an unusable Content-Range header "
         "('bytes=1000-5999/300000'; expected 'bytes FIRST-LAST/TOTAL')"},
        {"no total", "content_range=bytes%201000-5999%2F*",
         "HTTP: the server answered bytes 1000-5999 of '{url}' with an unusable Content-Range header "
         "('bytes 1000-5999/*'; expected 'bytes FIRST-LAST/TOTAL')"},
        {"fewer bytes described than sent", "content_range=bytes%201000-1999%2F300000",
         "HTTP: the server's Content-Range for bytes 1000-5999 of '{url}' ('bytes 1000-1999/300000') describes "
         "1000 bytes, but its body held 5000"},
        {"more bytes described than sent", "content_range=bytes%201000-9999%2F300000",
         "HTTP: the server's Content-Range for bytes 1000-5999 of '{url}' ('bytes 1000-9999/300000') describes "
         "9000 bytes, but its body held 5000"},
        {"another total than the size", "content_range=bytes%201000-5999%2F300001",
         "HTTP: '{url}' changed on the server while it was open (its size 300000 became 300001); open it "
         "again to read the new version"},
        {"another start", "content_range=bytes%20999-5998%2F300000",
         "HTTP: the server returned bytes starting at 999 instead of the requested offset 1000 ('{url}')"},
        {"the last byte equal to the total", "content_range=bytes%201000-5999%2F5999",
         "HTTP: the server answered bytes 1000-5999 of '{url}' with an unusable Content-Range header "
         "('bytes 1000-5999/5999'; expected 'bytes FIRST-LAST/TOTAL')"},
        // The body runs past the buffer; what was kept must still be covered.
        {"a longer body, fewer bytes described than kept", "extra_bytes=50&content_range=bytes%201000-5998%2F300000",
         "HTTP: the server's Content-Range for bytes 1000-5999 of '{url}' ('bytes 1000-5998/300000') describes "
         "4999 bytes, but its body held more than 5000"},
        {"a good one", "content_range=bytes%201000-5999%2F300000", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // only=2: the probe is answered normally, the read with the fault.
        const std::string target = url(std::string("/integrity/object.bin?only=2&") + r.fault + "&" + unique_key("cr"));
        backend_ptr b = http_backend(target);
        ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), 300000) << last_error(b.get());
        bytes got;
        const int64_t n = read_into(b.get(), 1000, 5000, &got);
        if (r.message[0] == '\0') {
            ASSERT_EQ(n, 5000) << last_error(b.get());
            EXPECT_EQ(got, slice(object_, 1000, 5000));
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(last_error(b.get()), replace_all(r.message, "{url}", redact_url(target)));
        }
    }
}

TEST_F(FaultIntegrity, AnEncodedBodyIsNeverTakenForTheBytes)
{
    // gzip is a real compressed body; the others only say so, as a
    // compressing proxy's label is all the client can go by.
    const struct {
        const char *encoding;
        const char *fault;
    } rows[] = {{"gzip", "gzip=1"},
                {"br", "header=Content-Encoding:br"},
                {"deflate", "header=Content-Encoding:deflate"},
                {"zstd", "header=Content-Encoding:zstd"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.encoding);
        const std::string u = url(std::string("/integrity/object.bin?") + r.fault + "&" + unique_key("encoded"));
        const std::string expected = "HTTP: '" + redact_url(u) + "' came with Content-Encoding '" + r.encoding +
                                     "' although its bytes were asked for as stored (Accept-Encoding: identity); "
                                     "a server or proxy encoded them, so they are not the file's bytes";
        backend_ptr probe = http_backend(u);
        EXPECT_EQ(curl_backend_vtable.get_size(probe.get(), nullptr), -1);
        EXPECT_EQ(last_error(probe.get()), expected);
        backend_ptr reader = http_backend(u);
        EXPECT_EQ(read_into(reader.get(), 0, 5000), -1);
        EXPECT_EQ(last_error(reader.get()), expected);
    }
}

TEST_F(FaultIntegrity, ErrorBodiesNeverShowTheRequestsCredentials)
{
    const std::string token = "tok3n-SECRET-0123456789abcdef";
    struct row {
        const char *name;
        std::string url_tail;  /* after the server's base */
        std::string auth;
        std::string shown_body; /* what the message quotes */
        int64_t read_length = 4096; /* a read of fewer bytes keeps no more of an error body */
    };
    const std::string pad(1010, 'x');
    const std::string pad36(36, 'y');
    const row rows[] = {
        {"bearer token echoed whole", "/integrity/object.bin?status=403&body=denied%20for%20" + token, "Bearer " + token,
         "denied for [redacted]"},
        {"the whole Authorization value", "/integrity/object.bin?status=403&body=got%20Bearer%20" + token, "Bearer " + token,
         "got [redacted]"},
        // The quote's end (1024 bytes) cuts the token after 14 characters.
        {"token cut by the end of the quote", "/integrity/object.bin?status=403&body=" + pad + token, "Bearer " + token,
         pad + "[redacted]... [truncated]"},
        {"SAS signature in the URL", "/integrity/object.bin?status=403&sig=" + token + "&body=bad%20sig%20" + token, "",
         "bad sig [redacted]"},
        {"password of the URL", "/integrity/object.bin?status=401&body=no%20user%20with%20p4ssw0rd-SECRET", "",
         "no user with [redacted]"},
        // A read of 40 bytes keeps 40 bytes of the body: it ends with the
        // first four characters of the signature, which go too.
        {"signature cut by the end of a small read",
         "/integrity/object.bin?status=403&sig=" + token + "&body=" + pad36 + token, "", pad36 + "[redacted]", 40},
        {"an Authorization value of exactly eight characters", "/integrity/object.bin?status=403&body=got%20Zk8-Qp2w",
         "Zk8-Qp2w", "got [redacted]"},
        {"a bearer token of exactly eight characters", "/integrity/object.bin?status=403&body=token%20Qp2w-Zk8%20refused",
         "Bearer Qp2w-Zk8", "token [redacted] refused"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string u = url(r.url_tail);
        if (strcmp(r.name, "password of the URL") == 0)
            u = replace_all(u, "http://", "http://nimbra:p4ssw0rd-SECRET@");
        backend_ptr b = http_backend(u, r.auth.c_str());
        EXPECT_EQ(read_into(b.get(), 0, r.read_length), -1);
        const std::string message = last_error(b.get());
        const std::string status = r.url_tail.find("status=401") != std::string::npos ? "401" : "403";
        EXPECT_EQ(message, "HTTP: HTTP " + status + " accessing '" + redact_url(u) + "'. Server response: " +
                               r.shown_body);
        EXPECT_EQ(message.find(token.substr(0, 4)), std::string::npos);
        EXPECT_EQ(message.find("p4ssw0rd"), std::string::npos);
    }
}

/* Sets the file's modification time to `seconds` since 1970. */
void set_mtime(const std::string &path, time_t seconds)
{
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST(NginxIntegrity, ReplacingTheFileBetweenTwoReadsIsAnError)
{
    curl_global_init(CURL_GLOBAL_ALL);
    {
        settings_guard settings;
        testserver::server_process &nginx = testserver::shared_server("nginx");
        ASSERT_TRUE(nginx.ok()) << nginx.error();
        // Same size, other bytes, another time: nginx's ETag changes.
        const bytes first = fake::random_bytes(3 * 65536, 41);
        const bytes second = fake::random_bytes(3 * 65536, 42);
        const std::string name = "integrity/replaced.bin";
        testserver::write_object(nginx, name, first);
        set_mtime(nginx.root() + "/" + name, 1700000000);
        const std::string u = nginx.url("/" + name);
        backend_ptr b = http_backend(u);
        cloud_stream *stream = cloud_stream_create_ex(u.c_str(), &curl_backend_vtable, &curl_backend_batch, b.release(), 65536, 0);
        bytes got(65536);
        ASSERT_EQ(cloud_stream_read(stream, got.data(), 65536), 65536) << cloud_stream_get_last_error(stream);
        EXPECT_EQ(got, slice(first, 0, 65536));

        testserver::write_object(nginx, name, second);
        set_mtime(nginx.root() + "/" + name, 1700000100);
        EXPECT_EQ(cloud_stream_read(stream, got.data(), 65536), -1);
        const std::string message = cloud_stream_get_last_error(stream);
        EXPECT_EQ(message.rfind("HTTP: '" + u + "' changed on the server while it was open (ETag \"", 0), 0u)
            << message;
        EXPECT_NE(message.find("); open it again to read the new version"), std::string::npos) << message;
        EXPECT_EQ(stream->cache.block_count, 1);
        cloud_stream_close(stream);
        // nginx refused the conditional requests itself: the read's own, and
        // the block read ahead beside it when that request went out before
        // the read failed (close cancels it otherwise).
        const auto logged = nginx.wait_for_requests("/" + name, 2);
        ASSERT_GE(logged.size(), 2u);
        ASSERT_LE(logged.size(), 3u);
        for (size_t i = 1; i < logged.size(); i++)
            EXPECT_EQ(logged[i].status, 412) << "request " << i;
    }
    curl_global_cleanup();
}

// ---------------------------------------------------------------------------
// Redirects of signed requests: the S3 server on 127.0.0.1 sends a bucket's
// requests to a fault server on 127.0.0.2, which logs the headers it gets.

const char kRedirectAccessKey[] = "ASIANIMBRAREDIRECT01";
const char kRedirectSecretKey[] = "redirect/Secret+Key/000000000000000000000";
const char kSessionToken[] = "FwoGZXIvYXdzEBEaDnimbra//redirected+token==";

TEST(RedirectIntegrity, SignedRequestsDoNotFollowARedirectToAnotherHost)
{
    curl_global_init(CURL_GLOBAL_ALL);
    {
        settings_guard settings;
        testserver::server_process &other = testserver::shared_second_host_server();
        ASSERT_TRUE(other.ok()) << other.error();
        testserver::server_process &s3 = testserver::shared_server("s3");
        ASSERT_TRUE(s3.ok()) << s3.error();
        const bytes object = fake::random_bytes(5000, 43);
        testserver::write_object(other, "integrity/object.bin", object);
        testserver::write_object(other, "integrity-moved/object.bin", object);
        testserver::add_s3_credential(kRedirectAccessKey, kRedirectSecretKey, kSessionToken);
        std::filesystem::create_directories(s3.root() + "/integrity-moved");
        std::ofstream(s3.root() + "/integrity-moved/.redirect") << other.url("") << "\n";

        char error[512];
        const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3.port());
        s3_config *config = s3_provider_create("s3://integrity-moved/object.bin", kRedirectAccessKey, kRedirectSecretKey, "us-east-1",
                                               kSessionToken, endpoint.c_str(), 1, error, sizeof error);
        ASSERT_NE(config, nullptr) << error;
        backend_ptr b(curl_backend_create(&s3_provider, config));
        EXPECT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), -1);
        EXPECT_EQ(last_error(b.get()),
                  "S3: the server redirected the signed request for '" + std::string(s3_provider.url(config)) +
                      "' to another host ('" + other.url("/integrity-moved/object.bin") +
                      "'); signed requests go only to the host they were signed for, so it was not followed");
        EXPECT_TRUE(other.requests_for("integrity-moved").empty()) << "the signed request reached the other host";

        // A request with an Authorization line is kept home too, although
        // libcurl would drop the line on the way: it carries a credential.
        testserver::server_process &here = testserver::shared_server("fault");
        ASSERT_TRUE(here.ok()) << here.error();
        const std::string refused_key = unique_key("bearer");
        const std::string refused_target = other.url("/integrity/object.bin?" + refused_key);
        backend_ptr bearer = http_backend(here.url("/integrity/redirect.bin?redirect_to=" + refused_target),
                                          "Bearer plain-token-123456");
        bytes got;
        EXPECT_EQ(read_into(bearer.get(), 0, 5000, &got), -1);
        EXPECT_NE(last_error(bearer.get()).find("to another host"), std::string::npos) << last_error(bearer.get());
        EXPECT_TRUE(other.requests_for(refused_key).empty()) << "the request with a token reached the other host";

        // A request without any credential follows the same redirect.
        const std::string key = unique_key("follow");
        const std::string target = other.url("/integrity/object.bin?" + key);
        backend_ptr plain = http_backend(here.url("/integrity/redirect.bin?redirect_to=" + target));
        ASSERT_EQ(read_into(plain.get(), 0, 5000, &got), 5000) << last_error(plain.get());
        EXPECT_EQ(got, object);
        const auto logged = other.requests_for(key);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_FALSE(logged[0].auth);
        for (const std::string &name : logged[0].headers)
            EXPECT_TRUE(name != "authorization" && name.rfind("x-amz-", 0) != 0) << name;
    }
    curl_global_cleanup();
}

/* A request whose only credential is in its URL (a pre-signed S3 query, an
 * Azure SAS, a user and password) is kept home as well: the redirect to
 * another host is refused, and the other host receives nothing. */
TEST(RedirectIntegrity, ARequestWhoseOnlyCredentialIsItsUrlIsNotSentElsewhere)
{
    curl_global_init(CURL_GLOBAL_ALL);
    {
        settings_guard settings;
        testserver::server_process &other = testserver::shared_second_host_server();
        ASSERT_TRUE(other.ok()) << other.error();
        testserver::server_process &here = testserver::shared_server("fault");
        ASSERT_TRUE(here.ok()) << here.error();
        testserver::write_object(other, "integrity/object.bin", fake::random_bytes(5000, 45));
        const std::string signature(64, 'a');
        struct row {
            const char *name;
            std::string query;     /* the credential's part of the query, before redirect_to */
            bool user_and_password; /* the credential is the URL's user information */
        };
        const row rows[] = {
            {"a pre-signed S3 query",
             "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDNIMBRA%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
             "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=" + signature + "&",
             false},
            {"an Azure SAS", "sv=2021-08-06&sr=b&sp=r&sig=c2lnbmF0dXJlLW9mLWEtc2Fz%3D&", false},
            {"a user and password", "", true},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.name);
            const std::string key = unique_key("url-credential");
            const std::string target = other.url("/integrity/object.bin?" + key);
            std::string u = here.url("/integrity/redirect.bin?" + r.query + "redirect_to=" + target);
            if (r.user_and_password)
                u = replace_all(u, "http://", "http://nimbra:p4ssw0rd-SECRET@");
            backend_ptr b = http_backend(u);
            EXPECT_EQ(read_into(b.get(), 0, 5000), -1);
            EXPECT_NE(last_error(b.get()).find("to another host"), std::string::npos) << last_error(b.get());
            EXPECT_EQ(last_error(b.get()).find("p4ssw0rd"), std::string::npos) << last_error(b.get());
            EXPECT_TRUE(other.requests_for(key).empty()) << "the request reached the other host";
        }
    }
    curl_global_cleanup();
}

TEST(RedirectIntegrity, ASignedRequestIsNotSentFromHttpsToPlainHttp)
{
    // The same host and port, another scheme: the credential would cross the
    // network in clear, so the scheme is part of where a request may go.
    curl_global_init(CURL_GLOBAL_ALL);
    {
        settings_guard settings;
        testserver::tls_origin origin("fault");
        ASSERT_TRUE(origin.ok()) << origin.error();
        test_settings::guard ca_bundle;  // puts the CA bundle back
        ASSERT_EQ(cloud_set_ca_bundle(origin.ca_path().c_str()), 0);
        origin.write_file("integrity/object.bin", fake::random_bytes(5000, 44));
        const std::string plain = "http://127.0.0.1:" + std::to_string(origin.port()) + "/integrity/object.bin";
        backend_ptr b = http_backend(origin.url("/integrity/object.bin?redirect_to=" + plain), "Bearer tls-token-123456");
        EXPECT_EQ(read_into(b.get(), 0, 5000), -1);
        EXPECT_NE(last_error(b.get()).find("to another host ('" + plain + "')"), std::string::npos)
            << last_error(b.get());
    }
    curl_global_cleanup();
}

// ---------------------------------------------------------------------------
// Redaction rules

TEST(Redaction, UrlsAreShownWithoutTheirCredentials)
{
    struct row {
        const char *url;
        const char *shown;
    };
    const row rows[] = {
        {"http://host/path/file.tarn", "http://host/path/file.tarn"},
        {"https://user:password@host:8443/a/b.tarn", "https://user:***@host:8443/a/b.tarn"},
        {"https://token@host/a", "https://***@host/a"},
        {"https://u:p@ss@host/a", "https://u:***@host/a"},
        {"https://host/a.tarn?X-Amz-Signature=abc&x=1", "https://host/a.tarn?***"},
        {"https://host/a.tarn?sig=abc#frag", "https://host/a.tarn?***#***"},
        {"https://host?sig=abc", "https://host?***"},
        {"http://u:p@host", "http://u:***@host"},
        {"s3://bucket/key", "s3://bucket/key"},
        {"not a url", "not a url"},
        {"bucket/key?token=abc#f", "bucket/key?***#***"},
        {"https://host/a@b.tarn", "https://host/a@b.tarn"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(redact_url(r.url), r.shown) << r.url;
        // Messages redacted by the transport are redacted again for R.
        EXPECT_EQ(redact_url(r.shown), r.shown) << r.url;
    }
}

TEST(Redaction, TheSecretsOfARequest)
{
    struct row {
        const char *name;
        std::string url;
        std::vector<std::string> lines;
        std::vector<std::string> secrets;  /* each must be among the result */
        std::vector<std::string> not_secrets;
    };
    const std::string sig = "0123456789abcdef0123456789abcdef";
    const row rows[] = {
        {"SigV4 with a session token", "https://b.s3.amazonaws.com/k",
         {"Authorization: AWS4-HMAC-SHA256 Credential=AKIAEXAMPLE12345/20240101/us-east-1/s3/aws4_request, "
          "SignedHeaders=host;range, Signature=" + sig,
          "x-amz-date: 20240101T000000Z", "x-amz-security-token: FwoGZXIvYXdzTOKEN"},
         {sig, "FwoGZXIvYXdzTOKEN", "AKIAEXAMPLE12345/20240101/us-east-1/s3/aws4_request"},
         {"20240101T000000Z"}},
        {"SharedKey", "https://acct.blob.core.windows.net/c/b",
         {"Authorization: SharedKey devstoreaccount1:c2lnbmF0dXJlLXZhbHVlLWhlcmU=", "x-ms-version: 2021-08-06"},
         {"c2lnbmF0dXJlLXZhbHVlLWhlcmU="},
         {"2021-08-06"}},
        {"bearer", "https://storage.googleapis.com/b/k", {"Authorization: Bearer ya29.token-value"},
         {"ya29.token-value", "Bearer ya29.token-value"}, {}},
        {"SAS and a pre-signed URL", "https://a.blob.core.windows.net/c/b?sv=2021-08-06&sig=ab%2Bcd%3D0123&se=2030-01-01",
         {},
         {"ab%2Bcd%3D0123", "ab+cd=0123"},
         {"2021-08-06", "2030-01-01"}},
        {"password", "https://user:pa%40ssword1@host/x", {}, {"pa%40ssword1", "pa@ssword1"}, {"user"}},
        // The Basic header sent in place of the URL's user information, and
        // what it decodes to; a '+' in a password is no blank.
        {"password as Basic", "https://reader:pa%40ss+word1@host/x", {},
         {"Basic cmVhZGVyOnBhQHNzK3dvcmQx", "cmVhZGVyOnBhQHNzK3dvcmQx", "reader:pa@ss+word1", "pa@ss+word1"},
         {"reader"}},
        {"lone user name as Basic", "https://tok-abcdefgh@host/x", {},
         {"tok-abcdefgh", "dG9rLWFiY2RlZmdoOg==", "tok-abcdefgh:"}, {}},
        {"Basic header", "https://host/x", {"Authorization: Basic c29tZW9uZTpodW50ZXIyLWxvbmc="},
         {"c29tZW9uZTpodW50ZXIyLWxvbmc=", "someone:hunter2-long", "hunter2-long"}, {"someone"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<std::string> got = request_secrets(r.url, r.lines);
        for (const std::string &s : r.secrets)
            EXPECT_NE(std::find(got.begin(), got.end(), s), got.end()) << s;
        for (const std::string &s : r.not_secrets)
            EXPECT_EQ(std::find(got.begin(), got.end(), s), got.end()) << s;
    }
}

// A URL's user information goes as a Basic header built here, never to
// libcurl: the URL sent has none, and a caller's own Authorization wins.
TEST(Redaction, UserInformationBecomesABasicHeader)
{
    struct row {
        std::string url;
        std::vector<std::string> lines;
        std::string sent_url;
        std::vector<std::string> sent_lines;
    };
    const row rows[] = {
        {"http://user:pa%3Ass@h:8/p?q=1", {"Range: bytes=0-0"}, "http://h:8/p?q=1",
         {"Range: bytes=0-0", "Authorization: Basic dXNlcjpwYTpzcw=="}},
        {"https://tok@h/p", {}, "https://h/p", {"Authorization: Basic dG9rOg=="}},
        {"https://u:p@ss@h", {}, "https://h", {"Authorization: Basic dTpwQHNz"}},
        {"http://u:p%20w@h/p", {}, "http://h/p", {"Authorization: Basic dTpwIHc="}},
        {"http://@h/p", {}, "http://h/p", {}},
        {"http://u:pw@h/p", {"authorization: Bearer t"}, "http://h/p", {"authorization: Bearer t"}},
        {"http://h/a@b", {}, "http://h/a@b", {}},
        {"http://h/p?u=a@b", {}, "http://h/p?u=a@b", {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        std::string url = r.url;
        std::vector<std::string> lines = r.lines;
        url_credentials_to_header(url, lines);
        EXPECT_EQ(url, r.sent_url);
        EXPECT_EQ(lines, r.sent_lines);
        EXPECT_EQ(carries_credentials(r.url, r.lines), r.url != r.sent_url || !r.lines.empty());
    }
}

TEST(Redaction, SecretsInAQuotedBody)
{
    const std::vector<std::string> secrets = {"SECRET-TOKEN-1234", "SECRET-TOKEN-1234-LONGER"};
    EXPECT_EQ(redact_secrets("a SECRET-TOKEN-1234 b SECRET-TOKEN-1234-LONGER c", secrets, false),
              "a [redacted] b [redacted] c");
    EXPECT_EQ(redact_secrets("ends with SECRET-TO", secrets, true), "ends with [redacted]");
    EXPECT_EQ(redact_secrets("ends with SECRET-TO", secrets, false), "ends with SECRET-TO");
    EXPECT_EQ(redact_secrets("ends with SEC", secrets, true), "ends with SEC");  // too short to tell
}

// ---------------------------------------------------------------------------
// Forked processes: 8 children read random slices of one open stream, over
// HTTP and over HTTPS; each must get the right bytes, and the parent too. Both
// ways of fetching: serial, on the backend's handle, and side by side on the
// transfer engine's pooled handles and connections, which a child inherits
// with the rest of the parent.

struct fork_result {
    int ok_children = 0;
    std::string failure;
};

fork_result read_in_children(cloud_stream *stream, const bytes &object, int children, int slices)
{
    fork_result result;
    std::vector<pid_t> pids;
    for (int c = 0; c < children; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child: 20 random slices, each checked against the object.
            uint64_t state = 1000 + (uint64_t) c;
            int status = 0;
            for (int i = 0; i < slices && status == 0; i++) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                int64_t length = 1 + (int64_t) ((state >> 33) % 200000);
                int64_t offset = (int64_t) ((state >> 13) % (uint64_t) (object.size() - length));
                bytes got((size_t) length);
                if (cloud_stream_seek(stream, offset, 0) != offset)
                    status = 3;
                else if (cloud_stream_read(stream, got.data(), length) != length)
                    status = 4;
                else if (memcmp(got.data(), object.data() + offset, (size_t) length) != 0)
                    status = 5;
                cache_clear_all(&stream->cache);  // every slice goes to the server again
            }
            _exit(status);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            result.ok_children++;
        else
            result.failure += " child status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return result;
}

void check_forked_reads_once(const std::string &url)
{
    backend_ptr b = http_backend(url);
    cloud_stream *stream = cloud_stream_create_ex(url.c_str(), &curl_backend_vtable, &curl_backend_batch, b.release(), MiB, 0);
    ASSERT_NE(stream, nullptr);
    bytes object;
    {
        // The parent has read before the fork, so its handle holds a connection.
        ASSERT_GT(cloud_stream_getsize(stream), 0) << cloud_stream_get_last_error(stream);
        object.resize((size_t) cloud_stream_getsize(stream));
        ASSERT_EQ(cloud_stream_read(stream, object.data(), (int64_t) object.size()), (int64_t) object.size())
            << cloud_stream_get_last_error(stream);
    }
    cache_clear_all(&stream->cache);
    CURL *parents_handle = static_cast<curl_backend *>(stream->ctx)->easy;
    fork_result r = read_in_children(stream, object, 8, 20);
    EXPECT_EQ(r.ok_children, 8) << r.failure;
    // The parent still reads on its own handle and connection.
    bytes again(300000);
    ASSERT_EQ(cloud_stream_seek(stream, 123456, 0), 123456);
    ASSERT_EQ(cloud_stream_read(stream, again.data(), 300000), 300000) << cloud_stream_get_last_error(stream);
    EXPECT_EQ(again, slice(object, 123456, 300000));
    EXPECT_EQ(static_cast<curl_backend *>(stream->ctx)->easy, parents_handle);
    cloud_stream_close(stream);
}

void check_forked_reads(const std::string &url)
{
    SCOPED_TRACE(url);
    const int32_t connections = cloud_settings().max_connections;
    const int64_t readahead = cloud_settings().readahead_bytes;
    {
        SCOPED_TRACE("serial");
        test_settings::set_transfer(1, 0, -1);
        check_forked_reads_once(url);
    }
    {
        SCOPED_TRACE("side by side, with read-ahead");
        test_settings::set_transfer(8, 4 * 1048576, -1);
        check_forked_reads_once(url);
    }
    test_settings::set_transfer(connections, readahead, -1);
}

TEST(ForkIntegrity, ChildrenGetTheirOwnConnections)
{
    curl_global_init(CURL_GLOBAL_ALL);
    cloud_init_fork_tracking();
    {
        const bytes object = fake::random_bytes(3 * 1048576 + 777, 44);
        testserver::server_process &nginx = testserver::shared_server("nginx");
        ASSERT_TRUE(nginx.ok()) << nginx.error();
        testserver::write_object(nginx, "integrity/forked.bin", object);
        check_forked_reads(nginx.url("/integrity/forked.bin"));

        testserver::tls_origin origin;
        ASSERT_TRUE(origin.ok()) << origin.error();
        origin.write_file("object.bin", object);
        const std::string saved = cloud_settings().ca_bundle;
        ASSERT_EQ(cloud_set_ca_bundle(origin.ca_path().c_str()), 0);
        check_forked_reads(origin.url("/object.bin"));
        cloud_set_ca_bundle(saved.c_str());
    }
    cloud_transfer_engine_shutdown();  // its pooled handles, made by the reads side by side
    curl_global_cleanup();
}

}  // namespace
