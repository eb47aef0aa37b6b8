// Over-long inputs and names the path must carry as they are, end to end:
// each one either arrives whole at a loopback server that logs what it
// received, or is refused with a message that says what was too long. Once,
// fixed buffers cut tokens at 1,023 characters and object names at the URL
// buffer without a word; and libcurl removed dot segments from keys.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "providers/azure_provider.h"
#include "providers/http_provider.h"
#include "providers/s3_provider.h"
#include "support/azurite_client.h"
#include "support/server_process.h"
#include "transport/curl_backend.h"

namespace {

const char kLongAccessKey[] = "AKIDLONGINPUTS";
const char kLongSecretKey[] = "long-inputs-secret";

std::string repeat(const std::string &text, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++)
        out += text;
    return out;
}

/* 1,024 characters of three UTF-8 bytes each ("\u20ac"), and their encoding. */
const std::string euro_name = repeat("\xE2\x82\xAC", 1024);
const std::string euro_encoded = repeat("%E2%82%AC", 1024);

struct backend_deleter {
    void operator()(curl_backend *b) const { curl_backend_vtable.free(b); }
};
using backend_ptr = std::unique_ptr<curl_backend, backend_deleter>;

/* The outcome of one size probe and one read of the object's first bytes. */
struct outcome {
    bool created = false;   /* the provider accepted its inputs */
    std::string refusal;    /* its message otherwise */
    int64_t size = -1;      /* get_size, -1 on failure */
    std::string bytes;      /* the first bytes read (up to 64) */
    std::string error;      /* the backend's last message */
};

outcome run(const cloud_provider *provider, void *config, const std::string &refusal)
{
    outcome out;
    out.refusal = refusal;
    if (config == nullptr)
        return out;
    out.created = true;
    backend_ptr backend(curl_backend_create(provider, config));
    if (!backend)
        return out;
    out.size = curl_backend_vtable.get_size(backend.get(), nullptr);
    if (out.size > 0) {
        std::vector<char> buffer(64);
        int64_t n = curl_backend_vtable.read_range(backend.get(), nullptr, 0,
                                                   out.size < 64 ? out.size : 64, buffer.data());
        if (n > 0)
            out.bytes.assign(buffer.data(), static_cast<size_t>(n));
    }
    out.error = curl_backend_vtable.last_error(backend.get());
    return out;
}

outcome open_http(const std::string &url, const char *auth)
{
    char error[512] = "";
    http_config *c = http_provider_create(url.c_str(), auth, error, sizeof error);
    return run(&http_provider, c, error);
}

outcome open_s3(const std::string &location, const std::string &endpoint, const char *session_token)
{
    char error[512] = "";
    s3_config *c = s3_provider_create(location.c_str(), kLongAccessKey, kLongSecretKey, "us-east-1", session_token,
                                      endpoint.c_str(), 1, error, sizeof error);
    return run(&s3_provider, c, error);
}

outcome open_azure(const std::string &location, const std::string &endpoint, const char *key,
                   const char *token)
{
    char error[512] = "";
    azure_config *c = azure_provider_create(location.c_str(), azurite::account, key, nullptr, token, nullptr,
                                            endpoint.c_str(), error, sizeof error);
    return run(&azure_provider, c, error);
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

/* The servers, started once for the suite. */
class LongInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        fault_ = new testserver::server_process("fault");
        s3_ = new testserver::server_process("s3");
        azurite_ = new testserver::server_process("azurite");
        if (fault_->ok())
            write_file(fault_->root() + "/c/blob", "fault-object");
        if (s3_->ok()) {
            const std::string root = s3_->root();
            write_file(root + "/b/x", "the object x");
            write_file(root + "/b/a/%2E%2E/x", "the object a/../x");
            write_file(root + "/b/k", "plain object k");
        }
        if (azurite_->ok()) {
            const std::string base = azurite_endpoint();
            const std::vector<unsigned char> x = {'w', 'e', 'b', '-', 'x'};
            const std::vector<unsigned char> euro = {'e', 'u', 'r', 'o'};
            struct Upload { const char *what; azurite::response r; };
            const Upload uploads[] = {
                {"container $web", azurite::create_container(base, "$web")},
                {"container data", azurite::create_container(base, "data")},
                {"$web/x", azurite::put_blob(base, "$web", "x", x)},
                {"data/<1024 euro signs>", azurite::put_blob(base, "data", euro_encoded, euro)},
            };
            for (const Upload &u : uploads) {
                if (u.r.status != 201 && setup_error_.empty())
                    setup_error_ = std::string(u.what) + ": HTTP " + std::to_string(u.r.status) + " " +
                                   u.r.error + " " + u.r.body.substr(0, 300);
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete fault_;
        delete s3_;
        delete azurite_;
        fault_ = s3_ = azurite_ = nullptr;
        curl_global_cleanup();
    }
    void SetUp() override
    {
        ASSERT_TRUE(fault_->ok()) << fault_->error();
        ASSERT_TRUE(s3_->ok()) << s3_->error();
        ASSERT_TRUE(azurite_->ok()) << azurite_->error();
        ASSERT_EQ(setup_error_, "");
    }

    static std::string azurite_endpoint() { return azurite_->url(std::string("/") + azurite::account); }

    /* Writes the S3 server's credentials with `session_token` ("" for none). */
    static void s3_credentials(const std::string &session_token)
    {
        std::ofstream(s3_->root() + "/.s3-credentials.json")
            << "{\"credentials\": [{\"access_key\": \"" << kLongAccessKey << "\", \"secret_key\": \"" << kLongSecretKey
            << "\", \"session_token\": \"" << session_token << "\"}]}";
    }

    /* Azurite's request lines ("GET /devstoreaccount1/... HTTP/1.1" STATUS), from its console log. */
    static std::vector<std::string> azurite_requests(const std::string &method)
    {
        std::ifstream in(azurite_->log_path());
        std::vector<std::string> out;
        std::string line;
        const std::string needle = "\"" + method + " ";
        while (std::getline(in, line)) {
            size_t at = line.find(needle);
            if (at != std::string::npos)
                out.push_back(line.substr(at + 1));
        }
        return out;
    }

    static testserver::server_process *fault_;
    static testserver::server_process *s3_;
    static testserver::server_process *azurite_;
    static std::string setup_error_;
};
testserver::server_process *LongInputs::fault_ = nullptr;
testserver::server_process *LongInputs::s3_ = nullptr;
testserver::server_process *LongInputs::azurite_ = nullptr;
std::string LongInputs::setup_error_;

// Credentials and names that the services allow, far past the old buffers:
// each arrives whole (the server logs its length, or checks it in a
// signature, or finds the object by it).
TEST_F(LongInputs, ArriveWholeAtTheServer)
{
    const std::string token_4000(4000, 't');
    const std::string auth_4000 = "Bearer " + std::string(3993, 'a');
    const std::string session_3000(3000, 's');
    const std::string prefix_6000 = repeat("/" + std::string(199, 'p'), 30);
    const std::string fault_base = fault_->url("");

    // HTTP: an `auth` value of 4,000 characters.
    outcome http = open_http(fault_->url("/c/blob"), auth_4000.c_str());
    ASSERT_TRUE(http.created) << http.refusal;
    EXPECT_EQ(http.bytes, "fault-object") << http.error;
    std::vector<testserver::request_record> seen = fault_->requests_for("/c/blob");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().auth_length, auth_4000.size());

    // Azure: a bearer token of 4,000 characters, behind an endpoint whose
    // prefix (6,000 characters) once was refused. The server logs the whole
    // path and the whole header; the file system cannot hold that path, so
    // the answer is a 404 that quotes it.
    outcome azure = open_azure("az://c/blob", fault_base + prefix_6000, nullptr, token_4000.c_str());
    ASSERT_TRUE(azure.created) << azure.refusal;
    seen = fault_->requests_for(prefix_6000 + "/c/blob");
    ASSERT_FALSE(seen.empty()) << azure.error;
    EXPECT_EQ(seen.back().target, prefix_6000 + "/c/blob");
    EXPECT_EQ(seen.back().auth_length, strlen("Bearer ") + token_4000.size());

    // S3: a session token of 3,000 characters, which the server compares with
    // its own copy and covers by the signature it checks.
    s3_credentials(session_3000);
    outcome s3 = open_s3("s3://b/k", s3_->url(""), session_3000.c_str());
    ASSERT_TRUE(s3.created) << s3.refusal;
    EXPECT_EQ(s3.bytes, "plain object k") << s3.error;
    // ... and a cut one would have been refused.
    outcome cut = open_s3("s3://b/k", s3_->url(""), session_3000.substr(0, 1023).c_str());
    EXPECT_NE(cut.error.find("InvalidToken"), std::string::npos) << cut.error;

    // S3: a key of 1,024 three-byte characters arrives whole and signed (a 404
    // for a name no file can have, not a refused signature).
    s3_credentials("");
    outcome s3_long = open_s3("s3://b/" + euro_name, s3_->url(""), nullptr);
    ASSERT_TRUE(s3_long.created) << s3_long.refusal;
    // (The message quotes the 9,000-character URL, and is cut to its 4 KiB buffer.)
    EXPECT_EQ(s3_long.error.rfind("S3: HTTP 404 accessing '" + s3_->url("/b/" + euro_encoded.substr(0, 90)), 0), 0u)
        << s3_long.error;
    seen = s3_->requests_for(euro_encoded);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, "/b/" + euro_encoded);
    EXPECT_EQ(seen.back().status, 404);

    // Azure: a blob named by 1,024 three-byte characters (the service's
    // limit), signed with SharedKey and read back.
    outcome blob = open_azure("az://data/" + euro_name, azurite_endpoint(), azurite::account_key, nullptr);
    ASSERT_TRUE(blob.created) << blob.refusal;
    EXPECT_EQ(blob.bytes, "euro") << blob.error;
}

// What the interface cannot carry is refused, and the message names it.
TEST_F(LongInputs, RefusedWithAMessageThatNamesWhatWasTooLong)
{
    const std::string long_url = fault_->url("/" + std::string(16400, 'u'));
    const std::string long_prefix = s3_->url("/" + std::string(16300, 'p'));
    const std::string long_host = "http://" + std::string(1024, 'h');
    struct row {
        const char *what;
        outcome result;
        std::string message;
    };
    const row rows[] = {
        {"HTTP URL of 16,400", open_http(long_url, nullptr), "URL is too long"},
        {"S3 key past the URL limit", open_s3("s3://b/" + repeat(euro_name, 2), s3_->url(""), nullptr),
         "the resolved request URL is too long"},
        {"S3 endpoint prefix past the URL limit", open_s3("s3://b/" + std::string(100, 'k'), long_prefix, nullptr),
         "the resolved request URL is too long"},
        {"S3 endpoint host of 1,024", open_s3("s3://b/k", long_host, nullptr),
         "invalid S3 endpoint '" + long_host + "' (expected 'https://host[:port][/prefix]')"},
        {"Azure container of 256", open_azure("az://" + std::string(256, 'c') + "/b", azurite_endpoint(), nullptr,
                                              nullptr),
         "container name is too long"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(r.result.created);
        EXPECT_EQ(r.result.refusal, r.message.substr(0, 511));
    }
    // Nothing of them reached a server.
    EXPECT_TRUE(fault_->requests_for(std::string(16400, 'u')).empty());
    EXPECT_TRUE(s3_->requests_for(std::string(16300, 'p')).empty());
}

// A key is a name: "a/../x" is its own object, requested and signed as it is.
TEST_F(LongInputs, DotSegmentsReachTheServerAsGiven)
{
    s3_credentials("");
    for (const char *style_endpoint : {"path", "virtual"}) {
        SCOPED_TRACE(style_endpoint);
        char error[512] = "";
        const bool virtual_hosted = strcmp(style_endpoint, "virtual") == 0;
        const std::string endpoint = "http://localhost:" + std::to_string(s3_->port());
        s3_config *c = s3_provider_create("s3://b/a/../x", kLongAccessKey, kLongSecretKey, "us-east-1", nullptr,
                                          endpoint.c_str(), virtual_hosted ? 0 : 1, error, sizeof error);
        outcome o = run(&s3_provider, c, error);
        ASSERT_TRUE(o.created) << o.refusal;
        EXPECT_EQ(o.bytes, "the object a/../x") << o.error;
        std::vector<testserver::request_record> seen = s3_->requests_for("/../x");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().target, virtual_hosted ? "/a/../x" : "/b/a/../x");
        EXPECT_EQ(seen.back().status, 206);
    }

    // Azure's "$web": the '$' reaches the path as it is, and Azurite accepts the SharedKey signature.
    outcome web = open_azure("az://$web/x", azurite_endpoint(), azurite::account_key, nullptr);
    ASSERT_TRUE(web.created) << web.refusal;
    EXPECT_EQ(web.bytes, "web-x") << web.error;
    bool seen_web = false;
    for (const std::string &line : azurite_requests("GET")) {
        if (line.rfind("GET /devstoreaccount1/$web/x HTTP/1.1\" 206", 0) == 0)
            seen_web = true;
    }
    EXPECT_TRUE(seen_web);
}

}  // namespace
