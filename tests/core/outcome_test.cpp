// The record of a failed request and the one message formatted from it.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <curl/curl.h>

#include "providers/provider_interface.h"
#include "providers/s3_provider.h"
#include "transport/header_text.h"
#include "transport/outcome.h"

namespace {

transfer_outcome http(long status, const std::string &body, bool cut, const std::string &id, const std::string &hint)
{
    transfer_outcome o;
    o.kind = outcome_kind::http;
    o.provider = "S3";
    o.http_status = status;
    o.url = "https://b.s3.amazonaws.com/k";
    set_quoted_body(o, body.data(), body.size(), cut);
    o.request_id = id;
    o.hint = hint;
    return o;
}

}  // namespace

TEST(Outcome, MessagesAreFormattedFromTheFields)
{
    transfer_outcome changed;
    changed.kind = outcome_kind::changed;
    changed.provider = "HTTP";
    changed.url = "http://h/f?***";
    changed.detail = " changed on the server while it was open (ETag \"a\" became \"b\"); open it again to read the new version";
    struct row {
        transfer_outcome outcome;
        std::string message;
    };
    const row rows[] = {
        {transfer_outcome(), ""},
        {http(404, "", false, "", ""), "S3: HTTP 404 accessing 'https://b.s3.amazonaws.com/k'"},
        {http(403, "<Error/>", false, "R1", " [Hint: see ?nimbraConfigS3]"),
         "S3: HTTP 403 accessing 'https://b.s3.amazonaws.com/k'. Server response: <Error/> [request id: R1] "
         "[Hint: see ?nimbraConfigS3]"},
        {http(500, std::string(1500, 'x'), false, "", ""),
         "S3: HTTP 500 accessing 'https://b.s3.amazonaws.com/k'. Server response: " + std::string(1024, 'x') +
             "... [truncated]"},
        {http(500, std::string("ab\0cd", 5), false, "", ""),
         "S3: HTTP 500 accessing 'https://b.s3.amazonaws.com/k'. Server response: ab"},
        {curl_outcome("HTTP", "http://h/f", CURLE_COULDNT_CONNECT),
         std::string("HTTP: curl error accessing 'http://h/f': ") + curl_easy_strerror(CURLE_COULDNT_CONNECT)},
        {interrupted_outcome("GCS"), "GCS: transfer interrupted by the user"},
        {changed, "HTTP: 'http://h/f?***' changed on the server while it was open (ETag \"a\" became \"b\"); open it "
                  "again to read the new version"},
        {other_outcome("Azure", "out of memory"), "Azure: out of memory"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(outcome_message(r.outcome), r.message);
        EXPECT_EQ(r.outcome.failed(), !r.message.empty());
    }
}

TEST(Outcome, TheHintIsWhatTheProviderAppended)
{
    transfer_outcome o = http(403, "denied", false, "", "");
    const std::string message = outcome_message(o);
    set_hint(o, message + " [Hint: a]");
    EXPECT_EQ(o.hint, " [Hint: a]");
    EXPECT_EQ(o.advice, "a");
    EXPECT_EQ(outcome_message(o), message + " [Hint: a]");
    // A provider that also changed the message (a redaction) still has its hint taken.
    set_hint(o, "S3: HTTP 403 accessing '...'. Server response: [redacted] [Hint: b]");
    EXPECT_EQ(o.hint, " [Hint: b]");
    EXPECT_EQ(o.advice, "b");
    // Text of another shape, or cut short by the message's room, is the message's only.
    set_hint(o, message + " see the manual");
    EXPECT_EQ(o.hint, " see the manual");
    EXPECT_EQ(o.advice, "");
    set_hint(o, message + " [Hint: cut sh");
    EXPECT_EQ(o.advice, "");
    set_hint(o, message);
    EXPECT_EQ(o.hint, "");
    EXPECT_EQ(o.advice, "");
}

/* The library's own providers give their advice as a field of its own: the
 * documented text keeps to the room a backend's message has, and is cut
 * there, while the advice that conditions are worded with stays whole. */
TEST(Outcome, ABuiltInProvidersAdviceIsKeptWholeWhereItsTextIsCut)
{
    char error[256];
    s3_config *config = s3_provider_create("s3://b/k", "AK", "SK", "us-east-1", nullptr, nullptr, -1, error,
                                           sizeof error);
    ASSERT_NE(config, nullptr) << error;
    provider_answer answer;
    answer.headers.status = 301;
    answer.bucket_region = "eu-west-1";
    const std::string advice =
        "bucket region is 'eu-west-1' but the request was signed for 'us-east-1'; set region='eu-west-1' in "
        "nimbraConfigS3()";
    for (size_t url_bytes : {40u, 3900u}) {
        SCOPED_TRACE(url_bytes);
        const std::string url = "https://b.s3.amazonaws.com/" + std::string(url_bytes, 'k');
        const transfer_outcome o = http_outcome(&s3_provider, config, 301, url, answer, "moved", false);
        EXPECT_EQ(o.advice, advice);
        const std::string message = outcome_message(o);
        EXPECT_LT(message.size(), 4096u);
        if (url_bytes < 100)
            EXPECT_EQ(o.hint, " [Hint: " + advice + "]");
        else
            EXPECT_EQ((" [Hint: " + advice + "]").rfind(o.hint, 0), 0u) << o.hint;
    }
    s3_provider.free(config);
}

/* Every client of the engine reads an answer's status lines the same way:
 * one reading for the engine's redirect rule, the range backend, the
 * response checks and the whole-answer requests. */
TEST(StatusLine, OneReadingOfEveryStatusLine)
{
    struct row {
        const char *line;
        bool is_status;
        int status;
    };
    const row rows[] = {
        {"HTTP/1.1 206 Partial Content\r\n", true, 206},
        {"HTTP/2 200\r\n", true, 200},
        {"HTTP/1.1  404 two blanks\r\n", true, 404},
        {"HTTP/1.1\r\n", true, 0},
        {"HTTP/1.1 abc\r\n", true, 0},
        {"HTTP/1.1 99999999999999999999\r\n", true, 999999},
        {"http/1.1 200\r\n", false, 0},
        {"HTTP", false, 0},
        {"Content-Range: bytes 0-0/1\r\n", false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        int status = -1;
        EXPECT_EQ(header_text::status_line(r.line, strlen(r.line), &status), r.is_status);
        if (r.is_status) {
            EXPECT_EQ(status, r.status);
        }
    }
}
