// Google's and Azure's credentials below the network: the service account's
// JWT (its RS256 signature checked with OpenSSL against the public key), the
// resolution orders over tables of settings, connection strings, the GCS and
// Azure providers signing with the token current at each request, and the S3
// provider settling a bucket's region anew when the bucket names another.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "credentials/azure_chain.h"
#include "credentials/google_chain.h"
#include "credentials/google_sources.h"
#include "credentials/oauth.h"
#include "providers/azure_provider.h"
#include "providers/gcs_provider.h"
#include "providers/provider_interface.h"
#include "providers/s3_provider.h"

namespace {

using json = nlohmann::json;

struct pkey_deleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

// A fresh RSA key: its private PEM (PKCS#8) and the key itself.
std::string new_rsa_pem(pkey_ptr &key)
{
    key.reset(EVP_RSA_gen(2048));
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string base64url_decode(std::string text)
{
    for (char &c : text)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0)
        text += '=';
    std::string out(text.size(), '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                 reinterpret_cast<const unsigned char *>(text.data()),
                                 static_cast<int>(text.size()));
    size_t padding = text.size() - text.find_last_not_of('=') - 1;
    out.resize(length < 0 ? 0 : static_cast<size_t>(length) - padding);
    return out;
}

TEST(GoogleCredentials, ServiceAccountAssertionIsAnRs256JwtOverTheClaims)
{
    pkey_ptr key;
    google_service_account account;
    account.email = "reader@project.iam.gserviceaccount.com";
    account.key_id = "kid-1";
    account.private_key = new_rsa_pem(key);
    account.token_uri = "https://oauth2.example/token";
    std::string jwt, error;
    ASSERT_TRUE(google_signed_assertion(account, 1700000000, jwt, error)) << error;
    size_t first = jwt.find('.'), second = jwt.find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    json header = json::parse(base64url_decode(jwt.substr(0, first)));
    json claims = json::parse(base64url_decode(jwt.substr(first + 1, second - first - 1)));
    EXPECT_EQ(header, json({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
    EXPECT_EQ(claims, json({{"iss", account.email},
                            {"scope", GOOGLE_STORAGE_SCOPE},
                            {"aud", account.token_uri},
                            {"iat", 1700000000},
                            {"exp", 1700003600}}));
    const std::string input = jwt.substr(0, second);
    const std::string signature = base64url_decode(jwt.substr(second + 1));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature.data()),
                               signature.size(), reinterpret_cast<const unsigned char *>(input.data()),
                               input.size()),
              1);
    EVP_MD_CTX_free(context);
    // base64url has no padding and no '+' or '/'.
    EXPECT_EQ(jwt.find_first_of("+/="), std::string::npos);
}

TEST(GoogleCredentials, KeysThatCannotSignAreRefusedWhenTheSourceIsMade)
{
    pkey_ptr ec(EVP_EC_gen("P-256"));
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    const std::string ec_pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    const struct {
        std::string pem;
        const char *error;
    } cases[] = {
        {"", "the private_key is not a PEM private key (no '-----BEGIN' line)"},
        {"-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n",
         "the private_key is not a PEM private key that OpenSSL can read"},
        {ec_pem, "the private_key is not an RSA key (Google signs with RS256)"},
    };
    for (const auto &c : cases) {
        google_service_account account;
        account.email = "a@b";
        account.private_key = c.pem;
        account.token_uri = "https://t";
        std::string error;
        EXPECT_EQ(google_service_account_source("origin", account, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

// A temporary folder, removed at the end of the test.
struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        char pattern[] = "/tmp/nimbra-credentials-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string write(const std::string &name, const std::string &text) const
    {
        std::filesystem::create_directories((path / name).parent_path());
        std::ofstream(path / name) << text;
        return (path / name).string();
    }
};

TEST(GoogleCredentials, ResolutionFollowsGooglesOrder)
{
    temp_dir dir;
    const std::string user = json({{"type", "authorized_user"}, {"client_id", "c"},
                                   {"client_secret", "s"}, {"refresh_token", "r"}})
                                 .dump();
    const std::string named = dir.write("named.json", user);
    dir.write("gcloud/application_default_credentials.json", user);
    dir.write("home/.config/gcloud/application_default_credentials.json", user);
    const std::string gcloud = (dir.path / "gcloud").string(), home = (dir.path / "home").string();
    struct row {
        const char *name;
        std::string argument;
        std::map<std::string, std::string> env;
        std::string token, origin;  // origin "" with no token: anonymous
        bool source;
    };
    const std::vector<row> rows = {
        {"argument first", "ya29.arg", {{"GOOGLE_OAUTH_ACCESS_TOKEN", "ya29.env"}}, "ya29.arg",
         "the arguments of nimbraConfigGCS()", false},
        {"token variables", "", {{"GCS_ACCESS_TOKEN", "ya29.gcs"}, {"GOOGLE_APPLICATION_CREDENTIALS", named}},
         "ya29.gcs", "GCS_ACCESS_TOKEN", false},
        {"named file before gcloud's", "",
         {{"GOOGLE_APPLICATION_CREDENTIALS", named}, {"CLOUDSDK_CONFIG", gcloud}}, "",
         "authorized user credentials from GOOGLE_APPLICATION_CREDENTIALS (" + named + ")", true},
        {"CLOUDSDK_CONFIG before home", "", {{"CLOUDSDK_CONFIG", gcloud}, {"HOME", home}}, "",
         "authorized user credentials from gcloud's application default credentials (" + gcloud +
             "/application_default_credentials.json)",
         true},
        {"home", "", {{"HOME", home}}, "",
         "authorized user credentials from gcloud's application default credentials "
         "(~/.config/gcloud/application_default_credentials.json)",
         true},
        {"metadata server", "", {{"HOME", gcloud}, {"GCE_METADATA_HOST", "127.0.0.1:9"}}, "",
         "the metadata server at http://127.0.0.1:9", true},
        {"no metadata check", "", {{"NO_GCE_CHECK", "True"}}, "", "", false},
    };
    for (const row &r : rows) {
        google_inputs in;
        in.access_token = r.argument;
        in.env = r.env;
        google_resolution out;
        std::string error;
        ASSERT_TRUE(google_resolve(in, out, error)) << r.name << ": " << error;
        EXPECT_EQ(out.access_token, r.token) << r.name;
        EXPECT_EQ(out.origin, r.origin) << r.name;
        EXPECT_EQ(out.source != nullptr, r.source) << r.name;
    }
}

TEST(AzureCredentials, ConnectionStringsParseAsAzuresToolsParseThem)
{
    std::map<std::string, std::string> settings;
    std::string error;
    ASSERT_TRUE(azure_parse_connection_string(
        " DefaultEndpointsProtocol=https; AccountName=acct;AccountKey=a2V5==;;"
        "SharedAccessSignature=sv=2020-10-02&sig=x%3D;", settings, error));
    EXPECT_EQ(settings, (std::map<std::string, std::string>{{"defaultendpointsprotocol", "https"},
                                                             {"accountname", "acct"},
                                                             {"accountkey", "a2V5=="},
                                                             {"sharedaccesssignature", "sv=2020-10-02&sig=x%3D"}}));
    const struct {
        const char *text, *error;
    } refused[] = {
        {"AccountName=a;novalue", "part 2 is not Name=value"},
        {"=v", "part 1 is not Name=value"},
        {" ; ", "the connection string has no Name=value part"},
        {"UseDevelopmentStorage=false", "UseDevelopmentStorage must be true, not 'false'"},
        {"DefaultEndpointsProtocol=ftp", "DefaultEndpointsProtocol must be http or https, not 'ftp'"},
    };
    for (const auto &r : refused) {
        settings.clear();
        EXPECT_FALSE(azure_parse_connection_string(r.text, settings, error)) << r.text;
        EXPECT_EQ(error, r.error);
        EXPECT_TRUE(settings.empty());
    }
}

TEST(AzureCredentials, ResolutionFollowsAzuresOrder)
{
    struct row {
        const char *name;
        azure_inputs in;
        std::string account, key, sas, token, endpoint, suffix, origin;
        bool source;
    };
    auto inputs = [](std::map<std::string, std::string> env, std::string connection = "") {
        azure_inputs in;
        in.env = std::move(env);
        in.connection_string = std::move(connection);
        return in;
    };
    const std::string dev_key =
        "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
    std::vector<row> rows = {
        {"connection string before the single variables",
         inputs({{"AZURE_STORAGE_CONNECTION_STRING", "AccountName=cs;AccountKey=a2V5"},
                 {"AZURE_STORAGE_ACCOUNT", "single"}, {"AZURE_STORAGE_KEY", "b3RoZXI="}}),
         "cs", "a2V5", "", "", "", "", "AccountKey in AZURE_STORAGE_CONNECTION_STRING", false},
        {"the argument's connection string first",
         inputs({{"AZURE_STORAGE_CONNECTION_STRING", "AccountName=env;AccountKey=a2V5"}},
                "AccountName=arg;SharedAccessSignature=sv=1&sig=2;EndpointSuffix=core.example"),
         "arg", "", "sv=1&sig=2", "", "", "blob.core.example",
         "SharedAccessSignature in the connection_string argument of nimbraConfigAzure()", false},
        {"development storage", inputs({}, "UseDevelopmentStorage=true"), "devstoreaccount1", dev_key, "",
         "", "http://127.0.0.1:10000/devstoreaccount1", "",
         "the development account's published key (UseDevelopmentStorage=true in the "
         "connection_string argument of nimbraConfigAzure())",
         false},
        {"development storage behind a proxy",
         inputs({}, "UseDevelopmentStorage=true;DevelopmentStorageProxyUri=http://emulator.test"),
         "devstoreaccount1", dev_key, "", "", "http://emulator.test:10000/devstoreaccount1", "",
         "the development account's published key (UseDevelopmentStorage=true in the "
         "connection_string argument of nimbraConfigAzure())",
         false},
        {"single variables", inputs({{"AZURE_STORAGE_ACCOUNT", "a"}, {"AZURE_STORAGE_SAS_TOKEN", "sv=3"},
                                     {"AZURE_STORAGE_ACCESS_TOKEN", "tok"}}),
         "a", "", "sv=3", "", "", "", "AZURE_STORAGE_SAS_TOKEN", false},
        {"client secret", inputs({{"AZURE_STORAGE_ACCOUNT", "a"}, {"AZURE_TENANT_ID", "t"},
                                  {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "s"},
                                  {"AZURE_FEDERATED_TOKEN_FILE", "/f"}}),
         "a", "", "", "", "", "", "the client secret of application c in tenant t (AZURE_CLIENT_SECRET)", true},
        {"workload identity", inputs({{"AZURE_STORAGE_ACCOUNT", "a"}, {"AZURE_TENANT_ID", "t"},
                                      {"AZURE_CLIENT_ID", "c"}, {"AZURE_FEDERATED_TOKEN_FILE", "/f"}}),
         "a", "", "", "", "", "",
         "the workload identity of application c in tenant t (AZURE_FEDERATED_TOKEN_FILE /f)", true},
        {"identity endpoint", inputs({{"AZURE_STORAGE_ACCOUNT", "a"}, {"IDENTITY_ENDPOINT", "http://127.0.0.1:1/msi"},
                                      {"IDENTITY_HEADER", "h"}}),
         "a", "", "", "", "", "", "the managed identity endpoint http://127.0.0.1:1/msi (IDENTITY_ENDPOINT)", true},
        {"nothing says Azure: no metadata service, anonymous", inputs({{"AZURE_STORAGE_ACCOUNT", "a"}}), "a",
         "", "", "", "", "", "", false},
        {"an Azure machine: the instance metadata service, asked later",
         inputs({{"AZURE_STORAGE_ACCOUNT", "a"}, {"azure_vm", "true"}}), "a", "", "", "", "", "",
         "the managed identity of the instance metadata service at http://169.254.169.254, if this machine "
         "has one (asked at the first request; anonymous otherwise)",
         true},
    };
    rows.push_back(rows.back());
    rows.back().name = "anonymous";
    rows.back().in.anonymous = true;
    rows.back().origin = "";
    rows.back().source = false;
    rows.push_back(rows.front());
    rows.back().name = "arguments first";
    rows.back().in.access_token = "arg-token";
    rows.back().in.account_name = "mine";
    rows.back().account = "mine";
    rows.back().key = "";
    rows.back().token = "arg-token";
    rows.back().origin = "the arguments of nimbraConfigAzure()";
    for (const row &r : rows) {
        azure_resolution out;
        std::string error;
        ASSERT_TRUE(azure_resolve(r.in, out, error)) << r.name << ": " << error;
        EXPECT_EQ(out.account_name, r.account) << r.name;
        EXPECT_EQ(out.account_key, r.key) << r.name;
        EXPECT_EQ(out.sas_token, r.sas) << r.name;
        EXPECT_EQ(out.access_token, r.token) << r.name;
        EXPECT_EQ(out.endpoint, r.endpoint) << r.name;
        EXPECT_EQ(out.endpoint_suffix, r.suffix) << r.name;
        EXPECT_EQ(out.credentials_origin, r.origin) << r.name;
        EXPECT_EQ(out.source != nullptr, r.source) << r.name;
    }
}

// A source below the network: each fetch gives the next token, living
// `lifetime_s`; or fails once `fail_from` tokens were given.
class counting_source : public credential_source {
public:
    counting_source(int64_t lifetime_s, int fail_from)
        : credential_source("the counting source"), lifetime_s_(lifetime_s), fail_from_(fail_from) {}

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        if (given_ >= fail_from_) {
            error = "the service said no";
            return CREDENTIALS_FAILED;
        }
        out.token = "token-" + std::to_string(++given_);
        out.expires_at = now + lifetime_s_;
        return CREDENTIALS_READY;
    }

private:
    int64_t lifetime_s_;
    int fail_from_;
    int given_ = 0;
};

struct signature {
    int result;
    std::vector<std::string> headers;
    std::string error;
};

// A range read's signature, or with `listing` one page of the container's
// listing, made as the transport makes it: the provider's refresh on the
// way in, then the signing.
signature sign_with(const cloud_provider &provider, const void *config, int64_t now, bool listing = false)
{
    provider_request request;
    std::string error;
    signature s;
    provider_refresh(&provider, config, now);
    if (listing) {
        const provider_call call = {"GET", 1, "", "/", "", 0};
        s.result = provider_sign_call(&provider, config, call, now, request, error);
    } else {
        s.result = provider_sign(&provider, config, "bytes=0-0", now, request, error);
    }
    s.headers = request.headers;
    s.error = error;
    return s;
}

TEST(BearerSources, GcsAndAzureSendTheTokenCurrentAtEachRequest)
{
    char error[512];
    gcs_config *gcs = gcs_provider_create("gs://b/k", "ya29.fixed", error, sizeof error);
    azure_config *azure = azure_provider_create("az://c/b", "acct", nullptr, nullptr, "fixed", nullptr,
                                                nullptr, error, sizeof error);
    ASSERT_NE(gcs, nullptr);
    ASSERT_NE(azure, nullptr);
    // Tokens of 10 minutes, renewed when a quarter of their life is left
    // (150 s; five minutes for longer ones). The third fetch fails: the second
    // token still serves while it has more than a minute left (1900), then the
    // failure is reported (1990), also to the listing signed at that moment.
    ASSERT_TRUE(gcs_provider_use_source(gcs, std::make_shared<counting_source>(600, 2)));
    ASSERT_TRUE(azure_provider_use_source(azure, std::make_shared<counting_source>(600, 2)));
    const struct {
        const cloud_provider *provider;
        const void *config;
        std::vector<std::string> extra;
    } cases[] = {{&gcs_provider, gcs, {}}, {&azure_provider, azure, {"x-ms-version: " AZURE_SERVICE_VERSION}}};
    for (const auto &c : cases) {
        const struct {
            int64_t at;
            const char *token;
        } steps[] = {{1000, "token-1"}, {1449, "token-1"}, {1450, "token-2"}, {1900, "token-2"}, {1990, nullptr}};
        for (const auto &step : steps) {
            // A range read and a listing at the same moment carry the same token.
            for (bool listing : {false, true}) {
                signature s = sign_with(*c.provider, c.config, step.at, listing);
                if (step.token == nullptr) {
                    EXPECT_EQ(s.result, -1) << c.provider->name;
                    EXPECT_EQ(s.error.rfind("credentials from the counting source could not be refreshed: "
                                            "the service said no", 0),
                              0u) << s.error;
                    EXPECT_TRUE(s.headers.empty());
                    continue;
                }
                std::vector<std::string> expected = {std::string("Authorization: Bearer ") + step.token};
                expected.insert(expected.end(), c.extra.begin(), c.extra.end());
                EXPECT_EQ(s.result, 0) << c.provider->name << " at " << step.at;
                EXPECT_EQ(s.headers, expected) << c.provider->name << " at " << step.at << (listing ? " (listing)" : "");
            }
        }
    }
    gcs_provider.free(gcs);
    azure_provider.free(azure);
}

TEST(S3BucketRegion, ARegionNamedByTheBucketIsSignedForAndRemembered)
{
    char error[512];
    s3_config *c = s3_provider_create("s3://region-test-bucket/k", "AK", "SK", "us-east-1", nullptr,
                                      nullptr, -1, error, sizeof error);
    ASSERT_NE(c, nullptr);
    auto answer = [&](int status, const char *region) {
        provider_answer a;
        a.headers.status = status;
        a.bucket_region = region;
        return provider_retarget(&s3_provider, c, a);
    };
    // Nothing to mend: no region, the same one, one that is not a name, a
    // status that does not mean the region.
    EXPECT_EQ(answer(403, ""), 0);
    EXPECT_EQ(answer(400, "us-east-1"), 0);
    EXPECT_EQ(answer(301, "eu/west"), 0);
    EXPECT_EQ(answer(404, "eu-west-1"), 0);
    EXPECT_STREQ(s3_provider.url(c), "https://region-test-bucket.s3.us-east-1.amazonaws.com/k");
    EXPECT_EQ(answer(301, "eu-west-1"), 1);
    EXPECT_STREQ(s3_provider.url(c), "https://region-test-bucket.s3.eu-west-1.amazonaws.com/k");
    signature s = sign_with(s3_provider, c, 1700000000);
    ASSERT_FALSE(s.headers.empty());
    EXPECT_NE(s.headers[0].find("/20231114/eu-west-1/s3/aws4_request"), std::string::npos) << s.headers[0];
    s3_provider.free(c);
    // Creation alone never looks at what was remembered (a request preview
    // depends on its inputs only). An open recalls it for a record made
    // without a region: the same bucket then starts in its region; a region
    // given always stands; another bucket, or the same name behind another
    // endpoint, is not moved.
    const struct {
        const char *location, *endpoint, *region;
        bool recalled;
        const char *created_url, *scope;
    } later[] = {
        {"s3://region-test-bucket/other", nullptr, nullptr, true,
         "https://region-test-bucket.s3.us-east-1.amazonaws.com/other", "/eu-west-1/s3/"},
        {"s3://region-test-bucket/other", nullptr, "", true,
         "https://region-test-bucket.s3.us-east-1.amazonaws.com/other", "/eu-west-1/s3/"},
        {"s3://region-test-bucket/other", nullptr, "us-east-1", false,
         "https://region-test-bucket.s3.us-east-1.amazonaws.com/other", "/us-east-1/s3/"},
        {"s3://region-test-bucket/other", nullptr, "ap-south-1", false,
         "https://region-test-bucket.s3.ap-south-1.amazonaws.com/other", "/ap-south-1/s3/"},
        {"s3://another-bucket/k", nullptr, nullptr, false, "https://another-bucket.s3.us-east-1.amazonaws.com/k",
         "/us-east-1/s3/"},
        {"s3://region-test-bucket/k", "http://127.0.0.1:9", nullptr, false, "http://127.0.0.1:9/region-test-bucket/k",
         "/us-east-1/s3/"},
    };
    for (const auto &l : later) {
        SCOPED_TRACE(std::string(l.location) + " region " + (l.region ? l.region : "(none)"));
        c = s3_provider_create(l.location, "AK", "SK", l.region, nullptr, l.endpoint, -1, error, sizeof error);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(s3_provider.url(c), l.created_url);
        EXPECT_EQ(s3_provider_recall_region(c), l.recalled);
        if (l.recalled)
            EXPECT_STREQ(s3_provider.url(c), "https://region-test-bucket.s3.eu-west-1.amazonaws.com/other");
        else
            EXPECT_STREQ(s3_provider.url(c), l.created_url);
        s = sign_with(s3_provider, c, 1700000000);
        ASSERT_FALSE(s.headers.empty());
        EXPECT_NE(s.headers[0].find(l.scope), std::string::npos) << s.headers[0];
        s3_provider.free(c);
    }
    // With following turned off, nothing is recalled.
    s3_provider_set_follow_region(0);
    c = s3_provider_create("s3://region-test-bucket/other", "AK", "SK", nullptr, nullptr, nullptr, -1, error,
                           sizeof error);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(s3_provider_recall_region(c));
    EXPECT_STREQ(s3_provider.url(c), "https://region-test-bucket.s3.us-east-1.amazonaws.com/other");
    s3_provider.free(c);
    s3_provider_set_follow_region(1);
}

}  // namespace
