// The curl range backend against real servers on loopback, through real
// libcurl: nginx for plain Range serving, the fault server
// (tests/servers/fault_server.py) for everything that goes wrong. The servers
// are the run's shared ones (support/shared_servers.h); back-offs take no time. Requests are driven through curl_backend_vtable
// with the HTTP provider (or a test provider wrapped around it), and through
// a cloud_stream where that shows a behaviour end to end.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "providers/http_provider.h"
#include "stream/cloud_stream.h"
#include "stream/stream_registry.h"
#include "transport/transfer_policy.h"
#include "support/transfer_settings_guard.h"
#include "support/fake_backend.h"
#include "support/shared_servers.h"
#include "support/tls_origin.h"
#include "transport/curl_backend.h"
#include "transport/curl_backend_internal.h"
#include "transport/transfer_engine.h"
#include "util/redact.h"

namespace {

using bytes = std::vector<unsigned char>;


/* What the test provider saw; owned by the test, so it outlives the backend. */
struct probe_log {
    int frees = 0;
    int sign_calls = 0;
    int hint_calls = 0;
    response_headers hint_headers {};
    std::string message_at_hint;
};

/* A provider for tests: the HTTP provider underneath, named "TEST", whose sign
 * can be told to fail, whose hint records what it receives and appends
 * " (hint)", and whose free is counted. */
struct probe_config {
    http_config *http = nullptr;
    int sign_result = 0;
    std::string sign_message;
    probe_log *log = nullptr;
};

int probe_sign(const void *config, const char *range, int64_t now, curl_request *request, char *error,
               size_t capacity)
{
    const probe_config *c = static_cast<const probe_config *>(config);
    c->log->sign_calls++;
    if (c->sign_result != 0) {
        snprintf(error, capacity, "%s", c->sign_message.c_str());
        return c->sign_result;
    }
    return http_provider.sign(c->http, range, now, request, error, capacity);
}

int probe_hint(const void *config, const response_headers *headers, char *message, size_t capacity)
{
    const probe_config *c = static_cast<const probe_config *>(config);
    c->log->hint_calls++;
    c->log->hint_headers = *headers;
    c->log->message_at_hint = message;
    size_t length = strlen(message);
    if (length + 1 < capacity)
        snprintf(message + length, capacity - length, " (hint)");
    return 0;
}

const char *probe_url(const void *config)
{
    return http_provider.url(static_cast<const probe_config *>(config)->http);
}

void probe_free(void *config)
{
    if (config == nullptr)
        return;
    probe_config *c = static_cast<probe_config *>(config);
    c->log->frees++;
    http_provider.free(c->http);
    delete c;
}

const cloud_provider probe_provider = {"TEST", probe_sign, probe_hint, probe_url, probe_free};

probe_config *new_probe_config(const std::string &url, probe_log *log, int sign_result = 0,
                               const std::string &sign_message = "")
{
    char error[256];
    probe_config *c = new probe_config;
    c->http = http_provider_create(url.c_str(), nullptr, error, sizeof error);
    c->sign_result = sign_result;
    c->sign_message = sign_message;
    c->log = log;
    return c;
}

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

struct read_result {
    int64_t count;
    bytes data;  /* the first `count` bytes of the destination */
};

read_result read_range(curl_backend *b, int64_t offset, int64_t length)
{
    bytes buffer((size_t) length);
    int64_t n = curl_backend_vtable.read_range(b, nullptr, offset, length, buffer.data());
    buffer.resize((size_t) std::max<int64_t>(n, 0));
    return {n, buffer};
}

std::string last_error(curl_backend *b)
{
    return curl_backend_vtable.last_error(b);
}

/* The status of the last transfer on the backend's handle: 0 for a handle
 * that has performed nothing yet, which is how a replaced handle shows. */
long handle_status(curl_backend *b)
{
    long status = -1;
    curl_easy_getinfo(b->easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

bytes slice_of(const bytes &object, int64_t from, int64_t n)
{
    return bytes(object.begin() + from, object.begin() + from + n);
}

/* Replaces every "{url}" in `text` with `url` as messages show it (its query
 * redacted) and "{base}" with `base`. */
std::string expand(std::string text, const std::string &url, const std::string &base)
{
    for (const auto &[name, value] : {std::make_pair(std::string("{url}"), redact_url(url)),
                                      std::make_pair(std::string("{base}"), base)}) {
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    }
    return text;
}

/* A key no other request of this process carries, so that the fault server
 * counts this test's requests on their own. */
std::string unique_key(const std::string &tag)
{
    static int counter = 0;
    return "key=" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

/* The back-off's sleep while a guard lives: retries here are counted, not
 * timed (the transfer policy's own tests time the waits). */
void skip_sleep(int) {}

/* Restores every process-wide setting a test may change, and makes back-offs
 * instant meanwhile. */
class settings_guard {
public:
    settings_guard()
        : connect_s_(cloud_settings().connect_timeout_s), stall_s_(cloud_settings().stall_time_s), retries_(cloud_settings().max_retries),
          hook_(cloud_interrupt_hook), sleep_(cloud_backoff_sleep)
    {
        cloud_backoff_sleep = skip_sleep;
    }
    ~settings_guard()
    {
        cloud_set_timeouts(connect_s_, stall_s_);
        cloud_set_max_retries(retries_);
        cloud_interrupt_hook = hook_;
        cloud_backoff_sleep = sleep_;
    }

private:
    int32_t connect_s_, stall_s_, retries_;
    int (*hook_)(void);
    void (*sleep_)(int);
};

/* A suite over the run's server of one kind. */
template <const char *Kind>
class server_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        server_ = &testserver::shared_server(Kind);
        if (!server_->ok())
            return;
        object_ = fake::random_bytes(300000, 7);
        server_->write_file("object.bin", object_);
        small_ = fake::random_bytes(1000, 8);
        server_->write_file("small.bin", small_);
        server_->write_file("empty.bin", {});
        const std::string text = "hello, range";
        server_->write_file("text.txt", bytes(text.begin(), text.end()));
    }
    static void TearDownTestSuite()
    {
        server_ = nullptr;
        curl_global_cleanup();
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    static std::string url(const std::string &path) { return server_->url(path); }
    static std::string base() { return server_->url(""); }

    static testserver::server_process *server_;
    static bytes object_;  /* object.bin: 300000 bytes */
    static bytes small_;   /* small.bin: 1000 bytes */
    settings_guard settings_;
};
template <const char *Kind> testserver::server_process *server_suite<Kind>::server_ = nullptr;
template <const char *Kind> bytes server_suite<Kind>::object_;
template <const char *Kind> bytes server_suite<Kind>::small_;

constexpr char kNginx[] = "nginx";
constexpr char kFault[] = "fault";

// ---------------------------------------------------------------------------
// Plain Range serving (nginx)

class NginxBackend : public server_suite<kNginx> {};

TEST_F(NginxBackend, SizeProbeAsksForOneByteAndLearnsTheTotal)
{
    struct row {
        const char *file;
        int64_t size;
    };
    const row rows[] = {
        {"object.bin", 300000},
        {"small.bin", 1000},
        {"empty.bin", 0},  // nginx answers an empty file's "bytes=0-0" with 200 and Content-Length 0
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        const std::string key = unique_key("size");
        backend_ptr b = http_backend(url(std::string("/") + r.file + "?" + key));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), r.size) << last_error(b.get());
        EXPECT_EQ(last_error(b.get()), "");
        auto logged = server_->wait_for_requests(key, 1);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].method, "GET");
        EXPECT_EQ(logged[0].range, "bytes=0-0");
        // nimbra's version and the version of the libcurl that sent it.
        EXPECT_EQ(logged[0].user_agent, transfer_engine::default_user_agent());
        EXPECT_EQ(logged[0].user_agent.rfind("nimbra/", 0), 0u) << logged[0].user_agent;
        EXPECT_NE(logged[0].user_agent.find(std::string(" libcurl/") + curl_version_info(CURLVERSION_NOW)->version),
                  std::string::npos)
            << logged[0].user_agent;
        EXPECT_FALSE(logged[0].auth);
    }
}

TEST_F(NginxBackend, RangeReadsReturnTheObjectsBytes)
{
    struct row {
        int64_t offset, length, count;
        const char *range;
    };
    const row rows[] = {
        {0, 1, 1, "bytes=0-0"},
        {12345, 65536, 65536, "bytes=12345-77880"},
        {0, 300000, 300000, "bytes=0-299999"},
        {299990, 10, 10, "bytes=299990-299999"},
        {299990, 4096, 10, "bytes=299990-304085"},  // the object ends first: a short answer
    };
    const std::string key = unique_key("ranges");
    backend_ptr b = http_backend(url("/object.bin?" + key));
    ASSERT_NE(b, nullptr);
    size_t logged_before = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.range);
        const int64_t received_before = cloud_received_total();
        read_result got = read_range(b.get(), r.offset, r.length);
        ASSERT_EQ(got.count, r.count) << last_error(b.get());
        // The progress counter sees exactly the body bytes of the answer.
        EXPECT_EQ(cloud_received_total() - received_before, r.count);
        EXPECT_EQ(got.data, slice_of(object_, r.offset, r.count));
        auto logged = server_->wait_for_requests(key, logged_before + 1);
        ASSERT_EQ(logged.size(), logged_before + 1);
        EXPECT_EQ(logged.back().range, r.range);
        EXPECT_EQ(logged.back().status, 206);
        logged_before = logged.size();
    }
}

TEST_F(NginxBackend, ConsecutiveReadsKeepTheHandleAndItsConnection)
{
    backend_ptr b = http_backend(url("/object.bin"));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(read_range(b.get(), 0, 1000).count, 1000);
    CURL *first = b->easy;
    ASSERT_EQ(read_range(b.get(), 1000, 1000).count, 1000);
    EXPECT_EQ(b->easy, first);
    long new_connections = -1;
    curl_easy_getinfo(b->easy, CURLINFO_NUM_CONNECTS, &new_connections);
    EXPECT_EQ(new_connections, 0) << "the second read should reuse the first one's connection";
}

TEST_F(NginxBackend, AuthorizationValueIsSentWithTheRange)
{
    const std::string with_key = unique_key("auth"), without_key = unique_key("no-auth");
    backend_ptr with = http_backend(url("/small.bin?" + with_key), "Bearer abc");
    backend_ptr without = http_backend(url("/small.bin?" + without_key), "");
    ASSERT_EQ(read_range(with.get(), 0, 10).count, 10);
    ASSERT_EQ(read_range(without.get(), 0, 10).count, 10);
    auto yes = server_->wait_for_requests(with_key, 1);
    auto no = server_->wait_for_requests(without_key, 1);
    ASSERT_EQ(yes.size(), 1u);
    ASSERT_EQ(no.size(), 1u);
    EXPECT_TRUE(yes[0].auth);
    EXPECT_FALSE(no[0].auth);
    EXPECT_EQ(yes[0].range, "bytes=0-9");
}

TEST_F(NginxBackend, MissingFileFailsWithTheStatusAndTheServersPage)
{
    const std::string u = url("/no-such-file.bin");
    backend_ptr b = http_backend(u);
    EXPECT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), -1);
    const std::string message = last_error(b.get());
    const std::string head = "HTTP: HTTP 404 accessing '" + redact_url(u) + "'. Server response: <html>";
    EXPECT_EQ(message.substr(0, head.size()), head) << message;
    EXPECT_NE(message.find("404 Not Found"), std::string::npos) << message;
}

TEST_F(NginxBackend, StreamReadsAWholeObjectBlockByBlock)
{
    const int64_t MiB = 1048576;
    const bytes object = fake::random_bytes(2 * MiB + MiB / 2 + 17, 11);
    server_->write_file("large.bin", object);
    const std::string key = unique_key("stream");
    const std::string u = url("/large.bin?" + key);
    backend_ptr b = http_backend(u);
    ASSERT_NE(b, nullptr);
    cloud_stream *stream = cloud_stream_create_ex(u.c_str(), &curl_backend_vtable, &curl_backend_batch, b.release(), MiB, 0);
    ASSERT_NE(stream, nullptr);

    EXPECT_EQ(cloud_stream_getsize(stream), (int64_t) object.size());
    bytes got;
    bytes chunk(300007);
    for (;;) {
        int64_t n = cloud_stream_read(stream, chunk.data(), (int64_t) chunk.size());
        ASSERT_GE(n, 0) << cloud_stream_get_last_error(stream);
        if (n == 0)
            break;
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(got, object);
    EXPECT_STREQ(cloud_stream_get_last_error(stream), "");
    cloud_stream_close(stream);

    // The first block tells the size; each later block is its own request.
    auto logged = server_->wait_for_requests(key, 3);
    std::vector<std::string> ranges;
    for (const auto &r : logged)
        ranges.push_back(r.range);
    const std::vector<std::string> want = {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2621456"};
    EXPECT_EQ(ranges, want);
}

// ---------------------------------------------------------------------------
// Faults (the fault server)

/* nginx answers several ranges of a file in one multipart answer. */
TEST_F(NginxBackend, SeveralSmallRangesComeInOneMultipartAnswer)
{
    const std::string key = unique_key("nginx-ranges");
    backend_ptr b = http_backend(url("/object.bin?" + key));
    ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), (int64_t) object_.size()) << last_error(b.get());
    const std::vector<std::pair<int64_t, int64_t>> ranges = {{7, 8}, {40000, 8}, {150001, 100}, {299990, 10}};
    std::vector<bytes> buffers;
    std::vector<cloud_block_fetch> blocks;
    for (const auto &r : ranges)
        buffers.emplace_back((size_t) r.second, 0);
    for (size_t i = 0; i < ranges.size(); i++)
        blocks.push_back(cloud_block_fetch {ranges[i].first, ranges[i].second, buffers[i].data(), -1});
    ASSERT_EQ(curl_backend_batch.read_planned(b.get(), nullptr, blocks.data(), 4, 64), 0) << last_error(b.get());
    for (size_t i = 0; i < ranges.size(); i++)
        EXPECT_EQ(buffers[i], slice_of(object_, ranges[i].first, ranges[i].second)) << i;
    auto logged = server_->wait_for_requests(key, 2);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].range, "bytes=7-14,40000-40007,150001-150100,299990-299999");
    EXPECT_EQ(logged[1].status, 206);
}

class FaultBackend : public server_suite<kFault> {};

TEST_F(FaultBackend, SizeProbe)
{
    struct row {
        const char *name;
        const char *target;
        int64_t size;         /* when >= 0 */
        const char *message;  /* otherwise; {url} is the object's URL, {base} the server's */
    };
    const row rows[] = {
        {"206: the Content-Range total", "/object.bin", 300000, nullptr},
        {"200 (Range ignored): Content-Length, transfer stopped at a full buffer", "/object.bin?ignore_range=1",
         300000, nullptr},
        {"200 of a small object", "/small.bin?ignore_range=1", 1000, nullptr},
        {"200: x-ms-blob-content-length before Content-Length",
         "/object.bin?ignore_range=1&header=x-ms-blob-content-length:777", 777, nullptr},
        {"206 without Content-Range: x-ms-blob-content-length",
         "/object.bin?no_length=1&header=x-ms-blob-content-length:555", 555, nullptr},
        {"header names in upper case", "/object.bin?header_case=upper", 300000, nullptr},
        {"header names in lower case", "/object.bin?header_case=lower", 300000, nullptr},
        {"after a plain redirect", "/object.bin?redirect=1", 300000, nullptr},
        {"only the final response counts: the 302's blob length is forgotten",
         "/object.bin?redirect=1&ignore_range=1&redirect_header=x-ms-blob-content-length:5", 300000, nullptr},
        // Any range of an empty object is unsatisfiable: a 416 naming a total of 0 says it is empty.
        {"empty object: 416", "/object.bin?empty=1", 0, nullptr},
        {"empty file: 416", "/empty.bin", 0, nullptr},
        {"malformed total", "/object.bin?content_range=bytes%200-0/99999999999999999999", -1,
         "HTTP: could not determine the size of '{url}' (no usable Content-Range or Content-Length header)"},
        {"206 without any length", "/object.bin?no_length=1", -1,
         "HTTP: could not determine the size of '{url}' (no usable Content-Range or Content-Length header)"},
        {"200 without any length", "/object.bin?ignore_range=1&no_length=1", -1,
         "HTTP: could not determine the size of '{url}' (no usable Content-Range or Content-Length header)"},
        {"HTML page after a redirect, its query cut", "/object.bin?redirect_html=1", -1,
         "HTTP: '{url}' returned an HTML page (text/html; charset=utf-8) instead of the file after a redirect "
         "to '{base}/html'; it may require signing in, or the URL is not a direct link to the file"},
        {"HTML page without a redirect", "/html", -1,
         "HTTP: '{url}' returned an HTML page (text/html; charset=utf-8) instead of the file; it may require "
         "signing in, or the URL is not a direct link to the file"},
        {"HTML type in capitals", "/object.bin?content_type=TEXT/HTML", -1,
         "HTTP: '{url}' returned an HTML page (TEXT/HTML) instead of the file; it may require signing in, or "
         "the URL is not a direct link to the file"},
        {"not found, with a body and a request id", "/object.bin?status=404&body=NoSuchKey&request_id=R-1", -1,
         "HTTP: HTTP 404 accessing '{url}'. Server response: NoSuchKey [request id: R-1]"},
        // libcurl reads "http/1.1" as a status line too, but only "HTTP/" starts a response here.
        {"status line not in capitals", "/text.txt?status_prefix=http/1.1", -1,
         "HTTP: HTTP 0 accessing '{url}'. Server response: h"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string u = url(r.target);
        backend_ptr b = http_backend(u);
        ASSERT_NE(b, nullptr);
        int64_t size = curl_backend_vtable.get_size(b.get(), nullptr);
        if (r.message == nullptr) {
            EXPECT_EQ(size, r.size) << last_error(b.get());
            EXPECT_EQ(last_error(b.get()), "");
        } else {
            EXPECT_EQ(size, -1);
            EXPECT_EQ(last_error(b.get()), expand(r.message, u, base()));
            EXPECT_EQ(last_error(b.get()).find("secret123"), std::string::npos);
        }
    }
}

TEST_F(FaultBackend, RangeReads)
{
    struct row {
        const char *name;
        const char *target;
        int64_t offset, length;
        int64_t count;        /* bytes returned, equal to the object's from `offset`; or -1 */
        const char *message;  /* for -1, or a short answer's; {url} is the object's URL */
        bool fresh_handle;    /* the transfer was stopped by a callback, so the handle was replaced */
    };
    const row rows[] = {
        {"206", "/object.bin", 1000, 5000, 5000, nullptr, false},
        // Short before the object's end: the bytes received, and a message for whoever keeps them.
        {"206 short by 100: the bytes received", "/object.bin?short_by=100", 1000, 5000, 4900,
         "HTTP: the answer for bytes 1000-5999 of '{url}' ended after 4900 bytes, before the end of the object",
         false},
        {"206 at the object's end", "/object.bin", 299990, 100, 10, nullptr, false},
        {"206 longer than asked: the length", "/object.bin?extra_bytes=50", 1000, 5000, 5000, nullptr, true},
        // Without a Content-Range nothing says where the bytes belong.
        {"206 without length, ended by the close", "/object.bin?no_length=1", 1000, 5000, -1,
         "HTTP: the server answered bytes 1000-5999 of '{url}' with status 206 but no Content-Range header, so "
         "where its bytes belong is unknown",
         false},
        {"206 with header names in upper case", "/object.bin?header_case=upper", 7, 100, 100, nullptr, false},
        {"206 after a redirect", "/object.bin?redirect=1", 64, 64, 64, nullptr, false},
        {"200 at offset 0: the first bytes", "/object.bin?ignore_range=1", 0, 5000, 5000, nullptr, true},
        {"200 at offset 0, object shorter than asked", "/small.bin?ignore_range=1", 0, 5000, 1000, nullptr,
         false},
        {"200 at a later offset", "/object.bin?ignore_range=1", 7, 100, -1,
         "HTTP: the server does not support HTTP Range requests (it returned the whole file instead of bytes "
         "7-106 of '{url}')",
         true},
        {"206 starting elsewhere", "/object.bin?content_range_start=3", 10, 100, -1,
         "HTTP: the server returned bytes starting at 3 instead of the requested offset 10 ('{url}')", true},
        {"206 starting elsewhere, CONTENT-RANGE", "/object.bin?content_range_start=3&header_case=upper", 10, 100,
         -1, "HTTP: the server returned bytes starting at 3 instead of the requested offset 10 ('{url}')", true},
        {"404 with a body", "/object.bin?status=404&body=NoSuchKey", 0, 100, -1,
         "HTTP: HTTP 404 accessing '{url}'. Server response: NoSuchKey", false},
        {"404 without a body", "/object.bin?status=404", 0, 100, -1, "HTTP: HTTP 404 accessing '{url}'", false},
        {"404 after a redirect whose 302 had a request id",
         "/object.bin?redirect=1&status=404&redirect_header=x-amz-request-id:FROM-302", 0, 100, -1,
         "HTTP: HTTP 404 accessing '{url}'", false},
        {"both request ids, the later wins (ms)", "/object.bin?status=403&request_id=AMZ&ms_request_id=MS", 0,
         100, -1, "HTTP: HTTP 403 accessing '{url}' [request id: MS]", false},
        {"both request ids, the later wins (amz)", "/object.bin?status=403&ms_request_id=MS&request_id=AMZ", 0,
         100, -1, "HTTP: HTTP 403 accessing '{url}' [request id: AMZ]", false},
        {"range past the end: 416", "/object.bin", 300000, 10, -1, "HTTP: HTTP 416 accessing '{url}'", false},
        {"status line not in capitals", "/text.txt?status_prefix=http/1.1", 0, 5, -1,
         "HTTP: HTTP 0 accessing '{url}'. Server response: hello", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string u = url(r.target);
        backend_ptr b = http_backend(u);
        ASSERT_NE(b, nullptr);
        read_result got = read_range(b.get(), r.offset, r.length);
        if (r.count >= 0) {
            ASSERT_EQ(got.count, r.count) << last_error(b.get());
            const bytes &source = strstr(r.target, "small.bin") != nullptr ? small_ : object_;
            EXPECT_EQ(got.data, slice_of(source, r.offset, r.count));
            EXPECT_EQ(last_error(b.get()), r.message == nullptr ? "" : expand(r.message, u, base()));
        } else {
            EXPECT_EQ(got.count, -1);
            EXPECT_EQ(last_error(b.get()), expand(r.message, u, base()));
        }
        EXPECT_EQ(handle_status(b.get()) == 0, r.fresh_handle) << "status on the handle: " << handle_status(b.get());
    }
}

TEST_F(FaultBackend, FailureLeavesTheBackendUsable)
{
    // Each fault plays once (fail_first=1): a failure, a stopped transfer (the
    // handle is replaced) or a retry. The same backend's next read must get
    // the right bytes, on the kept or the replaced handle alike.
    for (const char *fault : {"content_range_start=3", "ignore_range=1", "extra_bytes=9", "status=404",
                              "reset_after=10", "short_by=40"}) {
        SCOPED_TRACE(fault);
        const std::string u = url("/object.bin?" + std::string(fault) + "&fail_first=1&" + unique_key("again"));
        backend_ptr b = http_backend(u);
        read_range(b.get(), 10, 100);
        read_result second = read_range(b.get(), 10, 100);
        ASSERT_EQ(second.count, 100) << last_error(b.get());
        EXPECT_EQ(second.data, slice_of(object_, 10, 100));
    }
}

TEST_F(FaultBackend, LongErrorBodyIsCutAt1024Bytes)
{
    // A body of exactly the quoted length is quoted whole, and says nothing was cut.
    const struct {
        int body_size;
        std::string shown;
    } rows[] = {
        {1500, std::string(1024, 'x') + "... [truncated]"},
        {1025, std::string(1024, 'x') + "... [truncated]"},
        {1024, std::string(1024, 'x')},
    };
    cloud_set_max_retries(0);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.body_size);
        const std::string u =
            url("/object.bin?status=500&body_size=" + std::to_string(r.body_size) + "&" + unique_key("long"));
        backend_ptr b = http_backend(u);
        EXPECT_EQ(read_range(b.get(), 0, 4096).count, -1);
        EXPECT_EQ(last_error(b.get()), "HTTP: HTTP 500 accessing '" + redact_url(u) + "'. Server response: " + r.shown);
    }
}

TEST_F(FaultBackend, TransientStatusIsRetriedWithTheSameSignedRequest)
{
    probe_log log;
    const std::string u = url("/object.bin?status=503&fail_first=2&" + unique_key("retry"));
    backend_ptr b(curl_backend_create(&probe_provider, new_probe_config(u, &log)));
    ASSERT_NE(b, nullptr);
    const int64_t retries_before = cloud_total_retries();

    read_result got = read_range(b.get(), 5000, 20000);
    ASSERT_EQ(got.count, 20000) << last_error(b.get());
    EXPECT_EQ(got.data, slice_of(object_, 5000, 20000));
    EXPECT_EQ(cloud_total_retries() - retries_before, 2);
    EXPECT_EQ(log.sign_calls, 1);
    EXPECT_EQ(log.hint_calls, 0);

    auto logged = server_->requests_for(u.substr(base().size()));
    ASSERT_EQ(logged.size(), 3u);
    for (size_t i = 0; i < logged.size(); i++) {
        EXPECT_EQ(logged[i].range, "bytes=5000-24999");
        EXPECT_EQ(logged[i].status, i < 2 ? 503 : 206);
    }
}

TEST_F(FaultBackend, PersistentStatusReportsTheLastAttemptsBody)
{
    cloud_set_max_retries(1);
    const std::string u = url("/object.bin?status=503&body=attempt-%7Bn%7D&" + unique_key("persist"));
    backend_ptr b = http_backend(u);
    const int64_t retries_before = cloud_total_retries();
    EXPECT_EQ(read_range(b.get(), 0, 100).count, -1);
    EXPECT_EQ(last_error(b.get()), "HTTP: HTTP 503 accessing '" + redact_url(u) + "'. Server response: attempt-2");
    EXPECT_EQ(cloud_total_retries() - retries_before, 1);
    EXPECT_EQ(server_->requests_for(u.substr(base().size())).size(), 2u);
}

TEST_F(FaultBackend, StatusesThatAreNotTransientAreNotRetried)
{
    for (const char *status : {"404", "501", "416"}) {
        SCOPED_TRACE(status);
        const std::string u = url(std::string("/object.bin?status=") + status + "&" + unique_key("final"));
        backend_ptr b = http_backend(u);
        EXPECT_EQ(read_range(b.get(), 0, 100).count, -1);
        EXPECT_EQ(last_error(b.get()), "HTTP: HTTP " + std::string(status) + " accessing '" + redact_url(u) + "'");
        EXPECT_EQ(server_->requests_for(u.substr(base().size())).size(), 1u);
    }
}

TEST_F(FaultBackend, ConnectionResetMidBodyIsRetriedAndTheBytesAreWhole)
{
    const std::string u = url("/object.bin?reset_after=1000&fail_first=1&" + unique_key("reset"));
    backend_ptr b = http_backend(u);
    const int64_t retries_before = cloud_total_retries();
    read_result got = read_range(b.get(), 100, 250000);
    ASSERT_EQ(got.count, 250000) << last_error(b.get());
    EXPECT_EQ(got.data, slice_of(object_, 100, 250000));
    EXPECT_EQ(cloud_total_retries() - retries_before, 1);
    auto logged = server_->requests_for(u.substr(base().size()));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].bytes, 1000);
    EXPECT_EQ(logged[1].bytes, 250000);
}

TEST_F(FaultBackend, SizeProbeIsRetriedToo)
{
    const std::string u = url("/object.bin?status=502&fail_first=1&" + unique_key("probe"));
    backend_ptr b = http_backend(u);
    EXPECT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), 300000) << last_error(b.get());
    EXPECT_EQ(server_->requests_for(u.substr(base().size())).size(), 2u);
}

// An error page longer than the destination must not end the attempts: the
// size probe's buffer holds 4 KiB, a small read's far less.
TEST_F(FaultBackend, TransientStatusWithALongPageIsStillRetried)
{
    const std::string probe = url("/object.bin?status=503&body_size=9000&fail_first=1&" + unique_key("bigprobe"));
    backend_ptr a = http_backend(probe);
    const int64_t retries_before = cloud_total_retries();
    EXPECT_EQ(curl_backend_vtable.get_size(a.get(), nullptr), 300000) << last_error(a.get());
    EXPECT_EQ(cloud_total_retries() - retries_before, 1);

    const std::string read = url("/object.bin?status=503&body_size=9000&fail_first=1&" + unique_key("bigread"));
    backend_ptr b = http_backend(read);
    read_result got = read_range(b.get(), 299990, 10);
    ASSERT_EQ(got.count, 10) << last_error(b.get());
    EXPECT_EQ(got.data, slice_of(object_, 299990, 10));

    cloud_set_max_retries(0);
    const std::string persistent = url("/object.bin?status=503&body_size=9000&" + unique_key("bigfail"));
    backend_ptr c = http_backend(persistent);
    EXPECT_EQ(read_range(c.get(), 0, 10).count, -1);
    EXPECT_EQ(last_error(c.get()), "HTTP: HTTP 503 accessing '" + redact_url(persistent) +
                                       "'. Server response: " + std::string(10, 'x'));
}

TEST_F(FaultBackend, StallLongerThanTheStallTimeEndsWithATimeout)
{
    cloud_set_timeouts(cloud_settings().connect_timeout_s, 1);
    cloud_set_max_retries(0);
    const std::string u = url("/object.bin?stall_ms=4000");
    backend_ptr b = http_backend(u);
    EXPECT_EQ(read_range(b.get(), 0, 100).count, -1);
    EXPECT_EQ(last_error(b.get()), "HTTP: curl error accessing '" + redact_url(u) + "': Timeout was reached");
}

/* A listener on loopback that never accepts, its queue already full: a
 * connect to it waits for an answer that never comes. */
class silent_listener {
public:
    silent_listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 0) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 4; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            queue_.push_back(c);
        }
    }
    ~silent_listener()
    {
        for (int c : queue_)
            close(c);
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object.bin"; }
    bool ok() const { return port_ != 0; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> queue_;
};

TEST_F(FaultBackend, ATimeOutKnowsTheLimitThatEndedIt)
{
    test_settings::guard keep;
    silent_listener silent;
    ASSERT_TRUE(silent.ok());
    struct row {
        const char *name;
        std::string target;
        bool reused;            /* a first request opens the connection the timed one takes */
        int64_t deadline_rate;  /* bytes per second; 0 for no deadline */
        timeout_cause cut;
    };
    // With connect and stall times of 1 s: reading 100000 bytes at 10 MB/s
    // gives a deadline of about 2 s.
    const row rows[] = {
        {"two bytes a second: below the least rate", url("/object.bin?trickle=2&trickle_ms=8000&" + unique_key("slow")),
         false, 0, timeout_cause::min_rate},
        {"no answer on a reused connection: the least rate, not the connect",
         url("/object.bin?only=2&barrier=99&barrier_ms=4000&" + unique_key("silent")), true, 0, timeout_cause::min_rate},
        {"20 kB/s past the deadline", url("/object.bin?trickle=20000&trickle_ms=8000&" + unique_key("late")), false,
         10000000, timeout_cause::deadline},
        {"no connection", silent.url(), false, 10000000, timeout_cause::connect},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        transfer_settings wanted = cloud_settings();
        wanted.connect_timeout_s = 1;
        wanted.stall_time_s = 1;
        wanted.max_retries = 0;
        wanted.min_rate_bytes_per_s = 1024;
        wanted.deadline_rate_bytes_per_s = r.deadline_rate;
        cloud_apply_settings(wanted);
        backend_ptr b = http_backend(r.target);
        if (r.reused)
            ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), 300000) << last_error(b.get());
        EXPECT_EQ(read_range(b.get(), 0, 100000).count, -1);
        const transfer_outcome &o = curl_backend_last_outcome(b.get());
        EXPECT_EQ(o.curl_code, CURLE_OPERATION_TIMEDOUT) << last_error(b.get());
        EXPECT_EQ(o.cut, r.cut);
        EXPECT_EQ(o.deadline_ms, r.deadline_rate > 0 ? 2010 : 0);
        EXPECT_EQ(o.request_bytes, 100000);
        // The C text stays libcurl's own; the R layer words the limit.
        EXPECT_EQ(last_error(b.get()), "HTTP: curl error accessing '" + redact_url(r.target) + "': Timeout was reached");
    }
}

/* The user "interrupts" once the server has the request, so that the
 * transfer is stopped in its stall and not while it connects. */
const testserver::server_process *interrupt_server = nullptr;
std::string interrupt_key;
int interrupt_once_requested()
{
    return !interrupt_server->requests_for(interrupt_key).empty();
}

TEST_F(FaultBackend, InterruptStopsAStalledTransfer)
{
    interrupt_server = server_;
    interrupt_key = unique_key("interrupt");
    cloud_interrupt_hook = interrupt_once_requested;
    const std::string u = url("/object.bin?stall_ms=5000&fail_first=1&" + interrupt_key);
    backend_ptr b = http_backend(u);
    EXPECT_EQ(read_range(b.get(), 0, 100).count, -1);
    EXPECT_EQ(last_error(b.get()), "HTTP: transfer interrupted by the user");
    cloud_interrupt_hook = nullptr;
    // The same backend serves the next request.
    EXPECT_EQ(read_range(b.get(), 0, 100).count, 100);
}

TEST_F(FaultBackend, FailedSigningSendsNothing)
{
    struct row {
        const char *provider_message;
        const char *message;
    };
    const row rows[] = {
        {"no credentials for this bucket", "TEST: no credentials for this bucket"},
        {"", "TEST: failed to prepare the request"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        probe_log log;
        const std::string key = unique_key("sign");
        backend_ptr b(curl_backend_create(&probe_provider,
                                          new_probe_config(url("/object.bin?" + key), &log, -1, r.provider_message)));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(read_range(b.get(), 0, 100).count, -1);
        EXPECT_EQ(last_error(b.get()), r.message);
        EXPECT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), -1);
        EXPECT_EQ(last_error(b.get()), r.message);
        EXPECT_EQ(log.sign_calls, 2);
        EXPECT_TRUE(server_->requests_for(key).empty());
    }
}

TEST_F(FaultBackend, HintSeesTheParsedHeadersAfterTheMessage)
{
    probe_log log;
    const std::string u = url("/object.bin?status=404&body=NoSuchKey&request_id=REQ-7&region=eu-west-2"
                              "&content_type=application/xml&header=x-ms-blob-content-length:%2042");
    backend_ptr b(curl_backend_create(&probe_provider, new_probe_config(u, &log)));
    EXPECT_EQ(read_range(b.get(), 0, 100).count, -1);
    const std::string message = "TEST: HTTP 404 accessing '" + redact_url(u) + "'. Server response: NoSuchKey [request id: REQ-7]";
    EXPECT_EQ(log.hint_calls, 1);
    EXPECT_EQ(log.message_at_hint, message);
    EXPECT_EQ(last_error(b.get()), message + " (hint)");
    const response_headers &h = log.hint_headers;
    EXPECT_EQ(h.status, 404);
    EXPECT_STREQ(h.request_id, "REQ-7");
    EXPECT_STREQ(h.bucket_region, "eu-west-2");
    EXPECT_STREQ(h.content_type, "application/xml");
    EXPECT_EQ(h.blob_length, 42);
    EXPECT_EQ(h.content_length, 9);
    EXPECT_EQ(h.range_start, -1);
    EXPECT_EQ(h.range_total, -1);
    EXPECT_EQ(h.requested_offset, 0);
    EXPECT_EQ(h.abort_reason, 0);
}

TEST_F(FaultBackend, UnsatisfiedContentRangeKeepsOnlyTheTotal)
{
    // "Content-Range: bytes */N": no first position, but a complete length.
    struct row {
        const char *target;
        int64_t offset;
        int64_t total;
    };
    const row rows[] = {
        {"/object.bin", 400000, 300000},
        {"/object.bin?empty=1", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        probe_log log;
        backend_ptr b(curl_backend_create(&probe_provider, new_probe_config(url(r.target), &log)));
        EXPECT_EQ(read_range(b.get(), r.offset, 10).count, -1);
        ASSERT_EQ(log.hint_calls, 1);
        EXPECT_EQ(log.hint_headers.status, 416);
        EXPECT_EQ(log.hint_headers.range_start, -1);
        EXPECT_EQ(log.hint_headers.range_total, r.total);
        EXPECT_EQ(log.hint_headers.requested_offset, r.offset);
    }
}

TEST_F(FaultBackend, LastErrorKeepsTheOldMessageAfterASuccess)
{
    const std::string name = unique_key("late").substr(4) + ".bin";
    const std::string missing = url("/" + name);
    backend_ptr b = http_backend(missing);
    EXPECT_EQ(last_error(b.get()), "");
    EXPECT_EQ(read_range(b.get(), 0, 10).count, -1);
    const std::string message = "HTTP: HTTP 404 accessing '" + redact_url(missing) + "'. Server response: Not Found";
    EXPECT_EQ(last_error(b.get()), message);

    // Same backend, object now present: the read succeeds, the message stays.
    server_->write_file(name, fake::random_bytes(50, 3));
    EXPECT_EQ(read_range(b.get(), 0, 10).count, 10);
    EXPECT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), 50);
    EXPECT_EQ(last_error(b.get()), message);
}

TEST_F(FaultBackend, StreamReadsThroughRetriesAndKeepsTheBackendsMessage)
{
    const std::string u = url("/object.bin?status=503&fail_first=1&" + unique_key("stream"));
    backend_ptr b = http_backend(u);
    cloud_stream *stream = cloud_stream_create_ex(u.c_str(), &curl_backend_vtable, &curl_backend_batch, b.release(), 65536, 0);
    ASSERT_NE(stream, nullptr);
    bytes got(object_.size() + 10);
    int64_t total = 0;
    for (int64_t n; (n = cloud_stream_read(stream, got.data() + total, 70000)) > 0;)
        total += n;
    got.resize((size_t) total);
    EXPECT_EQ(got, object_);
    EXPECT_STREQ(cloud_stream_get_last_error(stream), "");
    cloud_stream_close(stream);

    const std::string missing = url("/object.bin?status=404&body=gone");
    b = http_backend(missing);
    stream = cloud_stream_create_ex(missing.c_str(), &curl_backend_vtable, &curl_backend_batch, b.release(), 65536, 0);
    unsigned char byte;
    EXPECT_EQ(cloud_stream_read(stream, &byte, 1), -1);
    EXPECT_EQ(std::string(cloud_stream_get_last_error(stream)),
              "HTTP: HTTP 404 accessing '" + redact_url(missing) + "'. Server response: gone");
    cloud_stream_close(stream);
}

/* The stream keeps the backend's record beside the text it takes, for the
 * documented open sequence too (no extension given): whoever reports the
 * failure asks the stream, never the backend behind it. */
// ---------------------------------------------------------------------------
// Several small ranges in one request

using range_list = std::vector<std::pair<int64_t, int64_t>>;

/* `n` ranges of `length` bytes, `step` bytes apart from `first` on. */
range_list spaced_ranges(int n, int64_t first, int64_t step, int64_t length)
{
    range_list out;
    for (int i = 0; i < n; i++)
        out.emplace_back(first + i * step, length);
    return out;
}

/* Reads `ranges` of the backend's object as one planned fetch, as a stream
 * does for the small pieces of a selection: read_planned's result, and each
 * range's bytes (empty for one that did not come whole). */
struct planned_read {
    int32_t result = -1;
    std::vector<bytes> data;
};

planned_read read_planned(curl_backend *b, const range_list &ranges, int32_t connections = 64)
{
    planned_read out;
    std::vector<bytes> buffers;
    std::vector<cloud_block_fetch> blocks;
    for (const auto &r : ranges)
        buffers.emplace_back((size_t) r.second, 0);
    for (size_t i = 0; i < ranges.size(); i++)
        blocks.push_back(cloud_block_fetch {ranges[i].first, ranges[i].second, buffers[i].data(), -1});
    out.result = curl_backend_batch.read_planned(b, nullptr, blocks.data(), (int32_t) blocks.size(), connections);
    for (size_t i = 0; i < ranges.size(); i++)
        out.data.push_back(blocks[i].stored == blocks[i].length ? buffers[i] : bytes());
    return out;
}

/* The count of ranges a Range header value names. */
size_t ranges_named(const std::string &value)
{
    return value.empty() ? 0 : 1 + (size_t) std::count(value.begin(), value.end(), ',');
}

/* Every range read as `ranges` of `object` says. */
void expect_ranges_read(const planned_read &got, const range_list &ranges, const bytes &object)
{
    ASSERT_EQ(got.data.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); i++)
        EXPECT_EQ(got.data[i], slice_of(object, ranges[i].first, ranges[i].second)) << "range " << i;
}

/* However the server answers a request for several ranges, every range gets
 * the object's bytes, no answer moves the whole object, and a range the
 * answer left out (or all of them, after a whole object refused at its status
 * line) is asked for alone. */
TEST_F(FaultBackend, SeveralSmallRangesGoInOneRequest)
{
    struct row {
        const char *name;
        const char *query;
        int64_t step;            // between the eight ranges of 64 bytes
        size_t requests;         // after the size probe
        int first_status;        // of the request for the eight
        const char *second_range;  // the Range of the request after it, "" for none
    };
    const row rows[] = {
        {"multipart, parts in order", "", 30000, 1, 206, ""},
        {"parts in reverse order", "reverse_parts=1", 30000, 1, 206, ""},
        {"merged into one range from the first byte to the last", "coalesce=1", 500, 1, 206, ""},
        {"a part left out: that range alone", "drop_part=3", 30000, 2, 206, "bytes=61000-61063"},
        {"the whole object: refused at its status line, then one range per request", "single_range_only=1",
         30000, 9, 200, "bytes=1000-1063"},
        {"a merged range much longer than asked: one range per request", "coalesce=1", 30000, 9, 206,
         "bytes=1000-1063"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        curl_backend_forget_single_range_endpoints();
        const std::string key = unique_key("ranges");
        backend_ptr b = http_backend(url(std::string("/object.bin?") + r.query + "&" + key));
        ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), (int64_t) object_.size()) << last_error(b.get());
        const range_list ranges = spaced_ranges(8, 1000, r.step, 64);
        const int64_t received = cloud_received_total();
        planned_read got = read_planned(b.get(), ranges);
        ASSERT_EQ(got.result, 0) << last_error(b.get());
        expect_ranges_read(got, ranges, object_);
        // At most what an answer for the eight may hold (their bytes, each
        // part's lines, some more), then the eight alone; never the 300000
        // bytes of the whole object.
        EXPECT_LE(cloud_received_total() - received, 8 * 64 + 8 * 512 + 4096 + 8 * 64);
        auto logged = server_->wait_for_requests(key, 1 + r.requests);
        ASSERT_EQ(logged.size(), 1 + r.requests);
        EXPECT_EQ(ranges_named(logged[1].range), 8u) << logged[1].range;
        EXPECT_EQ(logged[1].status, r.first_status);
        if (r.requests > 1) {
            // The ranges asked for again go out at once, so the log has
            // them in the order they came in, not the order of the object.
            std::vector<std::string> again;
            for (size_t i = 2; i < logged.size(); i++)
                again.push_back(logged[i].range);
            EXPECT_NE(std::find(again.begin(), again.end(), r.second_range), again.end());
        }
        for (size_t i = 2; i < logged.size(); i++)
            EXPECT_EQ(ranges_named(logged[i].range), 1u) << logged[i].range;
    }
    curl_backend_forget_single_range_endpoints();
}

/* A server that sent the whole object once is asked one range per request
 * from then on, by every backend of the process that goes to it. */
TEST_F(FaultBackend, AServerThatIgnoresSeveralRangesIsAskedForOneAtATime)
{
    curl_backend_forget_single_range_endpoints();
    const range_list ranges = spaced_ranges(4, 5000, 40000, 16);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const std::string key = unique_key("ignores");
        backend_ptr b = http_backend(url("/object.bin?single_range_only=1&" + key));
        ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), (int64_t) object_.size()) << last_error(b.get());
        planned_read got = read_planned(b.get(), ranges);
        ASSERT_EQ(got.result, 0) << last_error(b.get());
        expect_ranges_read(got, ranges, object_);
        auto logged = server_->wait_for_requests(key, round == 0 ? 6 : 5);
        ASSERT_EQ(logged.size(), round == 0 ? 6u : 5u);
        size_t several = 0;
        for (const auto &entry : logged)
            several += ranges_named(entry.range) > 1 ? 1 : 0;
        EXPECT_EQ(several, round == 0 ? 1u : 0u);
    }
    curl_backend_forget_single_range_endpoints();
}

/* An object that changed after the size probe fails the request for several
 * ranges as it would fail a request for one: kind changed, nothing asked again. */
TEST_F(FaultBackend, SeveralRangesOfAChangedObjectFailAsChanged)
{
    const std::pair<const char *, const char *> rows[] = {
        {"If-Match fails: 412", "change_after=1"},
        {"the server ignores If-Match: another ETag", "change_after=1&ignore_conditions=1"},
        {"a smaller object: 416 with its size", "change_after=1&ignore_conditions=1&change_to=small.bin"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.first);
        const std::string key = unique_key("changed");
        backend_ptr b = http_backend(url(std::string("/object.bin?") + r.second + "&" + key));
        ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), (int64_t) object_.size()) << last_error(b.get());
        planned_read got = read_planned(b.get(), spaced_ranges(8, 2000, 30000, 32));
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(b->outcome->kind, outcome_kind::changed) << last_error(b.get());
        EXPECT_EQ(server_->wait_for_requests(key, 2).size(), 2u);
    }
}

/* Many small ranges spread over requests of at most max_ranges_per_request
 * ranges each, about as many in each; 1 asks for each range in a request of
 * its own, as before several went in one. */
TEST_F(FaultBackend, RangesPerRequestFollowTheSetting)
{
    test_settings::guard restored;
    struct row {
        int32_t per_request;
        std::vector<size_t> ranges_in_requests;
    };
    const row rows[] = {
        {64, {50, 50, 50, 50}},
        {1, std::vector<size_t>(200, 1)},
    };
    const range_list ranges = spaced_ranges(200, 100, 1400, 8);
    for (const row &r : rows) {
        SCOPED_TRACE(r.per_request);
        transfer_settings wanted = cloud_settings();
        wanted.max_ranges_per_request = r.per_request;
        cloud_apply_settings(wanted);
        const std::string key = unique_key("per-request");
        backend_ptr b = http_backend(url("/object.bin?" + key));
        ASSERT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), (int64_t) object_.size()) << last_error(b.get());
        planned_read got = read_planned(b.get(), ranges);
        ASSERT_EQ(got.result, 0) << last_error(b.get());
        expect_ranges_read(got, ranges, object_);
        auto logged = server_->wait_for_requests(key, 1 + r.ranges_in_requests.size());
        ASSERT_EQ(logged.size(), 1 + r.ranges_in_requests.size());
        std::vector<size_t> named;
        for (size_t i = 1; i < logged.size(); i++)
            named.push_back(ranges_named(logged[i].range));
        EXPECT_EQ(named, r.ranges_in_requests);
    }
}

TEST_F(FaultBackend, StreamKeepsTheRecordBesideItsText)
{
    const std::string missing = url("/object.bin?status=404&body=gone&" + unique_key("record"));
    cloud_stream *stream = cloud_stream_create(missing.c_str(), &curl_backend_vtable,
                                               http_backend(missing).release(), 65536, 0);
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(cloud_stream_last_outcome(stream).failed());
    unsigned char byte;
    EXPECT_EQ(cloud_stream_read(stream, &byte, 1), -1);
    const transfer_outcome &o = cloud_stream_last_outcome(stream);
    EXPECT_EQ(o.kind, outcome_kind::http);
    EXPECT_EQ(o.http_status, 404);
    EXPECT_EQ(o.body, "gone");
    EXPECT_EQ(outcome_message(o), cloud_stream_get_last_error(stream));
    // Forgotten, it stays so until the stream takes another failure's text.
    cloud_stream_forget_outcome(stream);
    EXPECT_EQ(cloud_stream_seek(stream, 0, 0), 0);
    EXPECT_FALSE(cloud_stream_last_outcome(stream).failed());
    EXPECT_EQ(cloud_stream_read(stream, &byte, 1), -1);
    EXPECT_EQ(cloud_stream_last_outcome(stream).http_status, 404);
    cloud_stream_close(stream);
}

// ---------------------------------------------------------------------------
// Proxies and redirect loops (servers started by each test)

/* Sets the variables libcurl takes its proxy from for one test, with nothing
 * that could exempt the loopback origin, and puts back what was there. */
class proxy_environment {
public:
    explicit proxy_environment(const std::string &https_proxy)
    {
        for (const char *name : kNames) {
            const char *value = getenv(name);
            saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
            unsetenv(name);
        }
        setenv("https_proxy", https_proxy.c_str(), 1);
    }
    ~proxy_environment()
    {
        for (const saved &s : saved_) {
            if (s.present)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
    }

private:
    static constexpr const char *kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                              "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
    struct saved {
        const char *name;
        bool present;
        std::string value;
    };
    std::vector<saved> saved_;
};

/* Puts the process-wide CA bundle back as it was. */
class ca_bundle_guard {
public:
    ca_bundle_guard()
        : present_(!cloud_settings().ca_bundle.empty()), path_(cloud_settings().ca_bundle)
    {
    }
    ~ca_bundle_guard() { cloud_set_ca_bundle(present_ ? path_.c_str() : nullptr); }

private:
    bool present_;
    std::string path_;
};

/* libcurl's global state for a test that runs its own servers. */
struct curl_global {
    curl_global() { curl_global_init(CURL_GLOBAL_ALL); }
    ~curl_global() { curl_global_cleanup(); }
};

TEST(CurlBackendProxy, HttpsRangesPastTheStartComeThroughAConnectProxy)
{
    // Through a proxy, HTTPS goes in a CONNECT tunnel, and the proxy's own
    // "200 Connection established" comes before the origin's answer; it must
    // not be taken for an origin that ignored Range.
    curl_global curl;
    settings_guard settings;
    cloud_set_max_retries(0);
    testserver::tls_origin origin;
    ASSERT_TRUE(origin.ok()) << origin.error();
    testserver::server_process proxy("proxy");
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    const bytes object = fake::random_bytes(200000, 21);
    origin.write_file("object.bin", object);
    ca_bundle_guard ca;
    ASSERT_EQ(cloud_set_ca_bundle(origin.ca_path().c_str()), 0);
    proxy_environment environment("http://127.0.0.1:" + std::to_string(proxy.port()));

    const std::string u = origin.url("/object.bin");
    backend_ptr b = http_backend(u);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), 200000) << last_error(b.get());
    read_result got = read_range(b.get(), 150000, 30000);
    ASSERT_EQ(got.count, 30000) << last_error(b.get());
    EXPECT_EQ(got.data, slice_of(object, 150000, 30000));

    // Those reads reused the tunnel the size probe opened. A backend whose
    // very first request starts past 0 reads the proxy's answer there. The
    // process-wide pool would lend it the open tunnel: empty the pool first.
    cloud_transfer_engine_shutdown();
    backend_ptr fresh = http_backend(u);
    ASSERT_NE(fresh, nullptr);
    got = read_range(fresh.get(), 1, 99999);
    ASSERT_EQ(got.count, 99999) << last_error(fresh.get());
    EXPECT_EQ(got.data, slice_of(object, 1, 99999));
    EXPECT_EQ(last_error(b.get()), "");
    EXPECT_EQ(last_error(fresh.get()), "");

    // The bytes came through the proxy, not around it.
    const auto tunnels = proxy.requests();
    ASSERT_GE(tunnels.size(), 2u);
    for (const auto &t : tunnels) {
        EXPECT_EQ(t.method, "CONNECT");
        EXPECT_EQ(t.target, "127.0.0.1:" + std::to_string(origin.port()));
        EXPECT_EQ(t.status, 200);
    }
}

/* A safety net for the loop below: should the redirects run far past any
 * limit, the "user" interrupts, so that the test fails instead of hanging. */
const testserver::server_process *loop_server = nullptr;
std::string loop_key;
int interrupt_a_runaway_loop()
{
    return loop_server->requests_for(loop_key).size() > 200;
}

TEST(CurlBackendRedirect, LoopEndsAtTheRedirectLimit)
{
    curl_global curl;
    settings_guard settings;
    testserver::server_process &server = testserver::shared_server("fault");
    ASSERT_TRUE(server.ok()) << server.error();
    server.write_file("loop.bin", fake::random_bytes(1000, 5));
    loop_server = &server;
    loop_key = unique_key("loop");
    cloud_interrupt_hook = interrupt_a_runaway_loop;

    const std::string u = server.url("/loop.bin?redirect_loop=1&" + loop_key);
    backend_ptr b = http_backend(u);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(curl_backend_vtable.get_size(b.get(), nullptr), -1);
    EXPECT_EQ(last_error(b.get()), "HTTP: curl error accessing '" + redact_url(u) + "': " +
                                       curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
    // The first request and the 30 redirects followed, all to the same
    // target; the error is final, so nothing is retried.
    const auto logged = server.requests_for(loop_key);
    EXPECT_EQ(logged.size(), 31u);
    for (const auto &r : logged) {
        EXPECT_EQ(r.target, u.substr(server.url("").size()));
        EXPECT_EQ(r.status, 302);
    }
    loop_server = nullptr;
}

// ---------------------------------------------------------------------------
// Creation, ownership and the null backend (no server needed)

TEST(CurlBackendLifecycle, NullBackendIsIgnored)
{
    curl_backend_vtable.free(nullptr);
    EXPECT_STREQ(curl_backend_vtable.last_error(nullptr), "");
}

TEST(CurlBackendLifecycle, BackendOwnsTheConfigurationFromCreation)
{
    probe_log log;
    curl_backend *b = curl_backend_create(&probe_provider, new_probe_config("http://127.0.0.1:9/x", &log));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->provider, &probe_provider);
    EXPECT_NE(b->easy, nullptr);
    EXPECT_STREQ(curl_backend_vtable.last_error(b), "");
    EXPECT_EQ(log.frees, 0);
    curl_backend_vtable.free(b);
    EXPECT_EQ(log.frees, 1);
}

/* libcurl's allocator for the test below: its calloc fails on demand, so
 * that curl_easy_init cannot create a handle. */
bool fail_curl_calloc = false;
void *curl_test_malloc(size_t n) { return malloc(n); }
void curl_test_free(void *p) { free(p); }
void *curl_test_realloc(void *p, size_t n) { return realloc(p, n); }
char *curl_test_strdup(const char *s) { return strdup(s); }
void *curl_test_calloc(size_t n, size_t size) { return fail_curl_calloc ? nullptr : calloc(n, size); }

/* Runs in a fresh process (the death test re-executes the binary), where
 * libcurl is not yet initialised and so takes the failing allocator. */
void create_without_a_handle()
{
    if (curl_global_init_mem(CURL_GLOBAL_ALL, curl_test_malloc, curl_test_free, curl_test_realloc,
                             curl_test_strdup, curl_test_calloc) != CURLE_OK)
        _exit(2);
    probe_log log;
    probe_config *config = new_probe_config("http://127.0.0.1:9/x", &log);
    fail_curl_calloc = true;
    curl_backend *b = curl_backend_create(&probe_provider, config);
    fail_curl_calloc = false;
    if (b != nullptr)
        _exit(3);
    _exit(log.frees == 1 ? 0 : 4);
}

TEST(CurlBackendLifecycleDeathTest, FailedCreationStillFreesTheConfiguration)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit 0: null result and the configuration freed once; 3: a backend was
    // made after all; 4: the configuration was not freed exactly once.
    EXPECT_EXIT(create_without_a_handle(), ::testing::ExitedWithCode(0), "");
}

/* Also in a fresh process: a backend whose handle is gone (as after a
 * replacement that failed) fails both operations without touching the
 * network while libcurl cannot make a handle, and makes one again once it can. */
void operate_without_a_handle()
{
    if (curl_global_init_mem(CURL_GLOBAL_ALL, curl_test_malloc, curl_test_free, curl_test_realloc,
                             curl_test_strdup, curl_test_calloc) != CURLE_OK)
        _exit(2);
    cloud_set_max_retries(0);
    probe_log log;
    curl_backend *b = curl_backend_create(&probe_provider, new_probe_config("http://127.0.0.1:9/x", &log));
    if (b == nullptr)
        _exit(3);
    curl_easy_cleanup(b->easy);
    b->easy = nullptr;
    const std::string message = "TEST: failed to initialize libcurl";
    unsigned char buffer[16];
    fail_curl_calloc = true;
    bool failed_read = curl_backend_vtable.read_range(b, nullptr, 0, 16, buffer) == -1 &&
                       message == curl_backend_vtable.last_error(b);
    bool failed_size = curl_backend_vtable.get_size(b, nullptr) == -1 && message == curl_backend_vtable.last_error(b);
    fail_curl_calloc = false;
    if (!failed_read || !failed_size || log.sign_calls != 0)
        _exit(4);
    // Nothing listens on port 9: the request is made and refused.
    bool sent = curl_backend_vtable.read_range(b, nullptr, 0, 16, buffer) == -1 && b->easy != nullptr &&
                log.sign_calls == 1 && message != curl_backend_vtable.last_error(b);
    curl_backend_vtable.free(b);
    _exit(sent ? 0 : 5);
}

TEST(CurlBackendLifecycleDeathTest, NoHandleFailsUntilOneCanBeMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(operate_without_a_handle(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
