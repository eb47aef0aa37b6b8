// The transfer policy: settings, the retry decision table, back-off lengths,
// interrupts during a wait or a transfer, and the error texts. Requests go to a
// real server on loopback through real libcurl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/cloud_stream.h"
#include "transport/transfer_policy.h"
#include "support/status_server.h"

namespace {

// Counts the hook's calls; the back-off calls it once per 100 ms slice, so the
// count is the length of a wait in slices. Answers "interrupt" from call
// `interrupt_at` on (0: never).
int hook_calls = 0;
int interrupt_at = 0;
int counting_hook()
{
    hook_calls++;
    return interrupt_at > 0 && hook_calls >= interrupt_at;
}

// The back-off's sleep in these tests: it notes each slice and returns at
// once, so waits of seconds take no time. One test keeps the real clock.
std::vector<int> slept_ms;
void note_sleep(int ms)
{
    slept_ms.push_back(ms);
}

class PolicyTest : public ::testing::Test {
protected:
    // One status server for the suite.
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        server_ = new StatusServer;
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        curl_global_cleanup();
    }
    void SetUp() override
    {
        saved_retries_ = cloud_settings().max_retries;
        // The decisions below assume the retries a process starts with,
        // whatever a suite run before in the same process left.
        cloud_set_max_retries(transfer_settings().max_retries);
        saved_sleep_ = cloud_backoff_sleep;
        cloud_backoff_sleep = note_sleep;
        slept_ms.clear();
        hook_calls = 0;
        interrupt_at = 0;
        cloud_interrupt_hook = counting_hook;
        handle_ = curl_easy_init();
    }
    void TearDown() override
    {
        curl_easy_cleanup(handle_);
        cloud_interrupt_hook = nullptr;
        cloud_backoff_sleep = saved_sleep_;
        cloud_set_max_retries(saved_retries_);
        cloud_set_ca_bundle(nullptr);
    }

    // Performs one real GET through the policy's setup and returns libcurl's result.
    CURLcode Get(const std::string &url, int *flag)
    {
        curl_easy_reset(handle_);
        cloud_curl_setup(handle_, flag);
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION,
                         +[](char *, size_t size, size_t n, void *) { return size * n; });
        return curl_easy_perform(handle_);
    }

    static StatusServer *server_;
    CURL *handle_ = nullptr;
    int saved_retries_ = 3;
    void (*saved_sleep_)(int) = nullptr;
};
StatusServer *PolicyTest::server_ = nullptr;

TEST(PolicySettings, SettersKeepOutOfRangeValues)
{
    cloud_set_timeouts(0, 120);
    EXPECT_EQ(cloud_settings().connect_timeout_s, 30);
    EXPECT_EQ(cloud_settings().stall_time_s, 120);
    cloud_set_timeouts(-1, -1);
    EXPECT_EQ(cloud_settings().connect_timeout_s, 30);
    EXPECT_EQ(cloud_settings().stall_time_s, 120);
    cloud_set_timeouts(5, 60);
    EXPECT_EQ(cloud_settings().connect_timeout_s, 5);
    cloud_set_timeouts(30, 60);

    int limit = cloud_settings().max_retries;
    cloud_set_max_retries(-1);
    EXPECT_EQ(cloud_settings().max_retries, limit);
    cloud_set_max_retries(0);
    EXPECT_EQ(cloud_settings().max_retries, 0);
    cloud_set_max_retries(limit);

    int64_t budget = nimbra_get_max_cache_size();
    EXPECT_EQ(budget, 64LL * 1024 * 1024);
    nimbra_set_max_cache_size(0);
    nimbra_set_max_cache_size(-7);
    EXPECT_EQ(nimbra_get_max_cache_size(), budget);
    nimbra_set_max_cache_size(1024);
    EXPECT_EQ(nimbra_get_max_cache_size(), 1024);
    nimbra_set_max_cache_size(budget);

    EXPECT_EQ(cloud_set_ca_bundle("/etc/ssl/certs/ca-certificates.crt"), 0);
    EXPECT_EQ(cloud_settings().ca_bundle, "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(cloud_set_ca_bundle(""), 0);
    EXPECT_EQ(cloud_settings().ca_bundle, "");
}

TEST(PolicySettings, TheLeastRateAndTheDeadlineGrowingWithTheRequest)
{
    const transfer_settings saved = cloud_settings();
    transfer_settings wanted = saved;
    wanted.connect_timeout_s = 30;
    wanted.stall_time_s = 60;
    wanted.min_rate_bytes_per_s = 1024;
    wanted.deadline_rate_bytes_per_s = 1024;
    cloud_apply_settings(wanted);
    // The least rate is 1 or more (1 cuts only a stall); the deadline's rate
    // 0 or more (0 is no deadline); anything else keeps the one in force.
    for (int64_t refused : {(int64_t) 0, (int64_t) -5, (int64_t) 1 << 40}) {
        wanted.min_rate_bytes_per_s = refused;
        cloud_apply_settings(wanted);
        EXPECT_EQ(cloud_settings().min_rate_bytes_per_s, 1024) << refused;
    }
    wanted.min_rate_bytes_per_s = 1;
    wanted.deadline_rate_bytes_per_s = -1;
    cloud_apply_settings(wanted);
    EXPECT_EQ(cloud_settings().min_rate_bytes_per_s, 1);
    EXPECT_EQ(cloud_settings().deadline_rate_bytes_per_s, 1024);

    // connect 30 s + stall 60 s + the bytes at 1024 a second.
    EXPECT_EQ(cloud_request_deadline_ms(0), 90000);
    EXPECT_EQ(cloud_request_deadline_ms(1048576), 90000 + 1024000);
    // A size no request reaches is no deadline anyone would wait for: capped, not wrapped.
    EXPECT_EQ(cloud_request_deadline_ms(INT64_MAX), 2147483647L);
    wanted.deadline_rate_bytes_per_s = 0;
    cloud_apply_settings(wanted);
    EXPECT_EQ(cloud_request_deadline_ms(1048576), 0);
    cloud_apply_settings(saved);
}

// A retryable outcome starts a back-off, whose first slice asks the hook;
// answering "interrupt" there ends it at once. So with an interrupting hook a
// retryable outcome leaves the flag set, and any other leaves the hook unasked.
TEST_F(PolicyTest, DecisionTableByStatus)
{
    struct Case { int status; bool retry; };
    const Case cases[] = {
        {408, true}, {429, true}, {500, true}, {502, true}, {503, true}, {504, true},
        {200, false}, {206, false}, {301, false}, {400, false}, {401, false}, {403, false},
        {404, false}, {416, false}, {501, false}, {505, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        int flag = 0;
        cloud_interrupt_hook = nullptr;  // no interrupt during the transfer itself
        ASSERT_EQ(Get(server_->Url("/status/" + std::to_string(c.status)), &flag), CURLE_OK);
        cloud_interrupt_hook = counting_hook;
        hook_calls = 0;
        interrupt_at = 1;
        int64_t before = cloud_total_retries();
        EXPECT_EQ(cloud_should_retry(&flag, CURLE_OK, handle_, 0), 0);
        EXPECT_EQ(flag, c.retry ? 1 : 0);
        EXPECT_EQ(hook_calls, c.retry ? 1 : 0);
        EXPECT_EQ(cloud_total_retries(), before);
    }
}

TEST_F(PolicyTest, DecisionTableByCurlCode)
{
    struct Case { CURLcode code; bool retry; };
    const Case cases[] = {
        {CURLE_COULDNT_CONNECT, true}, {CURLE_PARTIAL_FILE, true},
        {CURLE_OPERATION_TIMEDOUT, true}, {CURLE_SSL_CONNECT_ERROR, true},
        {CURLE_GOT_NOTHING, true}, {CURLE_SEND_ERROR, true}, {CURLE_RECV_ERROR, true},
        {CURLE_COULDNT_RESOLVE_HOST, false}, {CURLE_ABORTED_BY_CALLBACK, false},
        {CURLE_WRITE_ERROR, false}, {CURLE_URL_MALFORMAT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        int flag = 0;
        hook_calls = 0;
        interrupt_at = 1;
        EXPECT_EQ(cloud_should_retry(&flag, c.code, handle_, 0), 0);
        EXPECT_EQ(flag, c.retry ? 1 : 0);
        EXPECT_EQ(hook_calls, c.retry ? 1 : 0);
    }
}

TEST_F(PolicyTest, NoRetryOnceInterruptedOrOverTheLimit)
{
    int flag = 1;
    EXPECT_EQ(cloud_should_retry(&flag, CURLE_COULDNT_CONNECT, handle_, 0), 0);
    EXPECT_EQ(hook_calls, 0);

    flag = 0;
    cloud_set_max_retries(0);
    int64_t before = cloud_total_retries();
    EXPECT_EQ(cloud_should_retry(&flag, CURLE_COULDNT_CONNECT, handle_, 0), 0);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(cloud_total_retries(), before);
}

// A real refusal with the default limit: attempts 0 to 2 are retried after
// 500, 1000 and 2000 ms, attempt 3 is the last. The hook counts the slices.
TEST_F(PolicyTest, RefusedConnectionBacksOffThenGivesUp)
{
    int closed_port;
    {
        StatusServer gone;
        closed_port = gone.port();
    }
    int flag = 0;
    CURLcode code = Get("http://127.0.0.1:" + std::to_string(closed_port) + "/", &flag);
    ASSERT_EQ(code, CURLE_COULDNT_CONNECT);

    cloud_set_max_retries(3);
    int64_t before = cloud_total_retries();
    const int expected_slices[] = {5, 10, 20};
    for (int attempt = 0; attempt < 3; attempt++) {
        hook_calls = 0;
        slept_ms.clear();
        EXPECT_EQ(cloud_should_retry(&flag, code, handle_, attempt), 1) << attempt;
        EXPECT_EQ(hook_calls, expected_slices[attempt]) << attempt;
        // Whole 100 ms slices, the interrupt asked after each.
        EXPECT_EQ(slept_ms, std::vector<int>(expected_slices[attempt], 100)) << attempt;
    }
    hook_calls = 0;
    EXPECT_EQ(cloud_should_retry(&flag, code, handle_, 3), 0);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(cloud_total_retries(), before + 3);
    EXPECT_EQ(flag, 0);
}

TEST_F(PolicyTest, LongestWaitIsEightSeconds)
{
    cloud_set_max_retries(10);
    int flag = 0;
    EXPECT_EQ(cloud_should_retry(&flag, CURLE_RECV_ERROR, handle_, 6), 1);
    EXPECT_EQ(hook_calls, 80);
    EXPECT_EQ(slept_ms, std::vector<int>(80, 100));
}

// On the real clock: the wait is really slept in slices, and an interrupt
// during it ends it after the slice in which it came.
TEST_F(PolicyTest, InterruptDuringBackOffEndsTheWaitUncounted)
{
    cloud_backoff_sleep = saved_sleep_;
    interrupt_at = 3;
    int flag = 0;
    int64_t before = cloud_total_retries();
    EXPECT_EQ(cloud_should_retry(&flag, CURLE_COULDNT_CONNECT, handle_, 2), 0);
    EXPECT_EQ(hook_calls, 3);  // ended after the third 100 ms slice of a 2 s wait
    EXPECT_TRUE(slept_ms.empty());  // the slices went to the real clock
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(cloud_total_retries(), before);

    char msg[64] = "untouched";
    EXPECT_EQ(cloud_transfer_interrupted(&flag, 0, "S3", msg, sizeof(msg)), 1);
    EXPECT_STREQ(msg, "S3: transfer interrupted by the user");
    flag = 0;
    strcpy(msg, "untouched");
    EXPECT_EQ(cloud_transfer_interrupted(&flag, 0, "S3", msg, sizeof(msg)), 0);
    EXPECT_STREQ(msg, "untouched");
}

TEST_F(PolicyTest, InterruptDuringTransferAbortsIt)
{
    interrupt_at = 1;
    int flag = 7;  // setup clears whatever the caller left
    EXPECT_EQ(Get(server_->Url("/stall"), &flag), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(flag, 1);
}

TEST_F(PolicyTest, StallTimeEndsAQuietTransfer)
{
    cloud_interrupt_hook = nullptr;
    cloud_set_timeouts(30, 1);
    int flag = 0;
    EXPECT_EQ(Get(server_->Url("/stall"), &flag), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(flag, 0);
    cloud_set_timeouts(30, 60);
}

// A bundle that does not exist makes TLS set-up fail before any byte is sent;
// once the bundle is removed the same request gets as far as the handshake
// (which fails differently, as the server speaks plain HTTP).
TEST_F(PolicyTest, CaBundleIsAppliedOnlyWhileConfigured)
{
    cloud_interrupt_hook = nullptr;
    std::string url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/status/200";
    int flag = 0;
    ASSERT_EQ(cloud_set_ca_bundle("/nonexistent/ca-bundle.pem"), 0);
    EXPECT_EQ(Get(url, &flag), CURLE_SSL_CACERT_BADFILE);
    ASSERT_EQ(cloud_set_ca_bundle(""), 0);
    CURLcode code = Get(url, &flag);
    EXPECT_NE(code, CURLE_SSL_CACERT_BADFILE);
    EXPECT_NE(code, CURLE_OK);
}

TEST(PolicyErrorText, Formats)
{
    char out[4096];
    std::string body1500(1500, 'b');
    std::string body1024(1024, 'c');

    cloud_format_error(out, sizeof(out), "S3", "https://h/k", CURLE_COULDNT_CONNECT, 503,
                       "ignored", 7);
    EXPECT_EQ(std::string(out), std::string("S3: curl error accessing 'https://h/k': ") +
                                    curl_easy_strerror(CURLE_COULDNT_CONNECT));

    cloud_format_error(out, sizeof(out), "HTTP", "http://h/f", 0, 404, "nope", 4);
    EXPECT_STREQ(out, "HTTP: HTTP 404 accessing 'http://h/f'. Server response: nope");

    cloud_format_error(out, sizeof(out), "HTTP", "http://h/f", 0, 500, body1500.data(), 1500);
    EXPECT_EQ(std::string(out), "HTTP: HTTP 500 accessing 'http://h/f'. Server response: " +
                                    std::string(1024, 'b') + "... [truncated]");

    cloud_format_error(out, sizeof(out), "HTTP", "http://h/f", 0, 500, body1024.data(), 1024);
    EXPECT_EQ(std::string(out),
              "HTTP: HTTP 500 accessing 'http://h/f'. Server response: " + body1024);

    cloud_format_error(out, sizeof(out), "GCS", "https://h/o", 0, 403, "x", 0);
    EXPECT_STREQ(out, "GCS: HTTP 403 accessing 'https://h/o'");
    cloud_format_error(out, sizeof(out), "GCS", "https://h/o", 0, 403, nullptr, 10);
    EXPECT_STREQ(out, "GCS: HTTP 403 accessing 'https://h/o'");

    // The body's text ends at its first NUL; line breaks pass unchanged.
    cloud_format_error(out, sizeof(out), "Azure", "u", 0, 400, "a\nb\0c", 5);
    EXPECT_STREQ(out, "Azure: HTTP 400 accessing 'u'. Server response: a\nb");
    // A body that begins with a NUL is still a body: its text is empty.
    cloud_format_error(out, sizeof(out), "Azure", "u", 0, 400, "\0b", 2);
    EXPECT_STREQ(out, "Azure: HTTP 400 accessing 'u'. Server response: ");
    cloud_format_error(out, sizeof(out), "Azure", "u", 0, 400, std::string(1100, '\0').data(), 1100);
    EXPECT_STREQ(out, "Azure: HTTP 400 accessing 'u'. Server response: ... [truncated]");

    char small[12];
    cloud_format_error(small, sizeof(small), "HTTP", "http://h/f", 0, 404, nullptr, 0);
    EXPECT_STREQ(small, "HTTP: HTTP ");

    char keep[8] = "keep";
    cloud_format_error(keep, 0, "HTTP", "u", 0, 404, nullptr, 0);
    EXPECT_STREQ(keep, "keep");
    cloud_format_error(nullptr, 10, "HTTP", "u", 0, 404, nullptr, 0);
}

TEST(PolicyHooks, ForkHooksDoNothing)
{
    cloud_init_fork_tracking();
    CURL *slot = nullptr;
    EXPECT_EQ(cloud_check_reinit_curl(&slot), 0);
    EXPECT_EQ(slot, nullptr);
}

}  // namespace
