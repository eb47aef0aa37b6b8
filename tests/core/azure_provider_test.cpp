// The Azure Blob provider: creation checks, URL and canonicalized resource,
// the four ways of signing, SharedKey known answers and the hints.
#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "providers/provider_interface.h"
#include "providers/azure_provider.h"
#include "stream/cloud_stream.h"
#include "support/azurite_client.h"
#include "support/shared_servers.h"
#include "transport/curl_backend.h"
#include "util/digest.h"
#include "util/text_utils.h"

namespace {

// Expected creation errors, compared whole against the text azure_provider_create writes into the
// caller's buffer. Any change to the provider's wording must be made here too.
const char location_message[] = "must start with 'az://'";
const char blob_message[] = "missing blob name (expected 'az://container/blob')";
const char account_message[] =
    "the Azure storage account name is required (see ?nimbraConfigAzure or the "
    "AZURE_STORAGE_ACCOUNT environment variable)";
const char container_long_message[] = "container name is too long";
const char key_message[] = "the Azure storage account key is not valid base64 (or is too long)";
const char too_long_message[] = "the resolved request URL is too long";
// Builds the rejection text for an account name and quotes the name exactly as given. Cases with
// CR, LF or blanks in the name therefore expect those bytes inside the quotes.
std::string account_characters_message(const std::string &name)
{
    return "invalid Azure storage account name '" + name + "' (only letters, digits, '.', '-' and '_' are allowed)";
}
// Same form for a container. The allowed set also admits exactly three names, '$root', '$logs' and
// '$web'; the '$webs' and lone '$' cases below check this.
std::string container_characters_message(const std::string &name)
{
    return "invalid container name '" + name +
           "' (only letters, digits, '.', '-' and '_' are allowed, besides '$root', '$logs' and '$web')";
}
// Texts the hint step appends to a status message. Each begins with a blank so it joins the
// message directly. The anonymous one follows 401, 403 and 404 when no credential is set; the
// expiry one follows 401 when an access token is set.
const char anonymous_hint[] =
    " [Hint: no credentials are configured, so the request was sent anonymously; see "
    "?nimbraConfigAzure]";
const char expiry_hint[] =
    " [Hint: OAuth2 access tokens expire after about an hour; obtain a fresh token (e.g. "
    "`az account get-access-token --resource https://storage.azure.com/`) and call "
    "nimbraConfigAzure() again]";

// "nimbra-test-key" in base64.
const char test_key[] = "bmltYnJhLXRlc3Qta2V5";
// The development account's published key (the storage emulator's).
const char dev_account[] = "devstoreaccount1";
// Paired with dev_account in the path-style known answer. There the endpoint's path already names
// the account, so the canonicalized resource starts with the account twice.
const char dev_key[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Arguments to azure_provider_create, with defaults that pass every check: a well-formed location,
// a valid account and no credential, so the provider signs anonymously. Each case copies these
// defaults and changes only the fields it tests.
struct arguments {
    std::string location = "az://c/b";
    const char *account = "acct";
    const char *key = nullptr;
    const char *sas = nullptr;
    const char *token = nullptr;
    const char *suffix = nullptr;
    const char *endpoint = nullptr;
};

// Forwards the fields in the provider's parameter order. The location goes in as c_str(), so the
// arguments must outlive the call.
azure_config *create(const arguments &a, char *error, size_t capacity)
{
    return azure_provider_create(a.location.c_str(), a.account, a.key, a.sas, a.token, a.suffix,
                                 a.endpoint, error, capacity);
}

// The outcome of one signing: the return code (0 on success in every case below), the final URL,
// the headers as "Name: value" lines, and any error text.
struct signed_request {
    int result;
    std::string url;
    std::vector<std::string> headers;
    std::string error;
};

// Signs at a fixed clock value so the date header and signature can be reproduced. now counts
// seconds since the epoch; 0 yields the epoch's own date string.
signed_request sign(const azure_config *config, const char *range = "bytes=0-0", int64_t now = 0)
{
    // The library's own path: the URL whole (the descriptor's slot fills the
    // documented record, which holds 6159 characters).
    provider_request request;
    std::string error;
    signed_request out;
    out.result = provider_sign(&azure_provider, config, range, now, request, error);
    out.url = request.url;
    out.headers = request.headers;
    out.error = error;
    return out;
}

// Runs the provider's hint step the way an HTTP failure would. The message goes into a zeroed
// buffer of capacity bytes, the hint is appended in place, and the text up to the first NUL is
// returned.
std::string hinted(const azure_config *config, int status, const std::string &message,
                   size_t capacity = 4096)
{
    response_headers headers {};
    headers.status = status;
    std::vector<char> buffer(capacity, '\0');
    // snprintf cuts a message of capacity characters or more to capacity - 1 and keeps the
    // terminator. The full-buffer case below therefore leaves no room for a hint.
    snprintf(buffer.data(), capacity, "%s", message.c_str());
    azure_provider.hint(config, &headers, buffer.data(), capacity);
    return buffer.data();
}

// The SharedKey string to sign of a ranged GET, built independently of the provider.
std::string string_to_sign(const std::string &range, const std::string &date,
                           const std::string &canonical_resource)
{
    // SharedKey lays out the verb, then the standard header fields one per line. The 11 line
    // breaks leave the ten fields before Range empty, so the range lands in the Range slot. The
    // two x-ms headers follow in sorted order as the canonicalized headers, each ending in '\n',
    // then the canonicalized resource.
    return "GET" + std::string(11, '\n') + range + "\nx-ms-date:" + date +
           "\nx-ms-version:2020-10-02\n" + canonical_resource;
}

// Computes the signature the provider should produce. It decodes the base64 key into raw bytes,
// takes HMAC-SHA256 of the string to sign with them, and base64-encodes the MAC.
std::string expected_signature(const char *base64_key, const std::string &to_sign)
{
    // 512 bytes is the longest key creation accepts: a 512-byte key passes and a 513-byte key
    // fails below. Every accepted key therefore fits.
    unsigned char key[512];
    int key_length = cloud_base64_decode(base64_key, key, sizeof(key));
    EXPECT_GT(key_length, 0);
    unsigned char mac[DIGEST_SIZE];
    hmac_sha256(key, (uint32_t)key_length, to_sign.data(), to_sign.size(), mac);
    // A 32-byte SHA-256 MAC encodes to 44 base64 characters, which leaves room for the terminator
    // in 64.
    char text[64];
    EXPECT_EQ(cloud_base64_encode(mac, sizeof(mac), text, sizeof(text)), 0);
    return text;
}

// The checks only require each operation slot to be non-null. free must also accept a null
// configuration without failing.
TEST(AzureProvider, DescriptorNamesItsOperations)
{
    EXPECT_STREQ(azure_provider.name, "Azure");
    EXPECT_NE(azure_provider.sign, nullptr);
    EXPECT_NE(azure_provider.hint, nullptr);
    EXPECT_NE(azure_provider.url, nullptr);
    EXPECT_NE(azure_provider.free, nullptr);
    azure_provider.free(nullptr);  // ignored
}

// Each case breaks one rule, or two to pin which check runs first. The pairs show this order:
// scheme before the container/blob form, form before the presence of an account, presence before
// container length, length before container characters, account characters before container
// characters, and the key before the endpoint.
TEST(AzureProvider, CreateReportsTheFirstFailingCheck)
{
    const std::string container_256(256, 'c');
    // 513 bytes is one byte over the 512-byte key limit. Its 684 base64 characters plus the
    // terminator fit the 1024-byte text.
    const std::string key_513 = [] {
        unsigned char bytes[513];
        memset(bytes, 0x5a, sizeof(bytes));
        char text[1024];
        cloud_base64_encode(bytes, sizeof(bytes), text, sizeof(text));
        return std::string(text);
    }();
    // A 1024-character host, one over the accepted 1023. Through the endpoint it fails as an
    // invalid endpoint. The same host length reached through the suffix fails as a too-long URL
    // instead.
    const std::string host_1024 = "https://" + std::string(1024, 'h');
    // A 9 + 15000 character endpoint plus a 2000-character blob name is well past the
    // 16384-character URL limit. The prefix itself has no limit.
    const std::string long_prefix = "http://h/" + std::string(15000, 'p');
    const std::string long_suffix(1022, 's');  // host "a." + suffix: 1024 characters

    struct Case { const char *what; arguments a; std::string error; };
    // Starts from the valid defaults and applies one change, so each case differs from an accepted
    // configuration only in what its name says.
    auto with = [](auto change) { arguments a; change(a); return a; };
    const std::vector<Case> cases = {
        {"upper-case scheme", with([](arguments &a) { a.location = "AZ://c/b"; }), location_message},
        {"other scheme", with([](arguments &a) { a.location = "s3://c/b"; }), location_message},
        {"empty location", with([](arguments &a) { a.location = ""; }), location_message},
        {"no slash", with([](arguments &a) { a.location = "az://c"; }), blob_message},
        {"empty blob", with([](arguments &a) { a.location = "az://c/"; }), blob_message},
        {"empty container", with([](arguments &a) { a.location = "az:///b"; }), blob_message},
        {"no account (null)", with([](arguments &a) { a.account = nullptr; }), account_message},
        {"no account (empty)", with([](arguments &a) { a.account = ""; }), account_message},
        {"no account, long container",
         with([&](arguments &a) { a.location = "az://" + container_256 + "/b"; a.account = nullptr; }),
         account_message},
        {"no account, malformed location",
         with([](arguments &a) { a.location = "az://c"; a.account = nullptr; }), blob_message},
        {"no account, wrong scheme",
         with([](arguments &a) { a.location = "gs://c/b"; a.account = ""; }), location_message},
        {"container of 256", with([&](arguments &a) { a.location = "az://" + container_256 + "/b"; }),
         container_long_message},
        {"long container with bad characters",
         with([&](arguments &a) { a.location = "az://" + std::string(256, '?') + "/b"; }),
         container_long_message},
        {"account with a slash", with([](arguments &a) { a.account = "acct/evil"; }),
         account_characters_message("acct/evil")},
        {"account with user info", with([](arguments &a) { a.account = "evil.example@acct"; }),
         account_characters_message("evil.example@acct")},
        {"account with a port", with([](arguments &a) { a.account = "acct:1"; }), account_characters_message("acct:1")},
        {"account with a line break", with([](arguments &a) { a.account = "acct\r\nX: 1"; }),
         account_characters_message("acct\r\nX: 1")},
        {"account with a blank", with([](arguments &a) { a.account = "ac ct"; }), account_characters_message("ac ct")},
        {"container with a query", with([](arguments &a) { a.location = "az://c?comp=list/b"; }),
         container_characters_message("c?comp=list")},
        {"container with a fragment", with([](arguments &a) { a.location = "az://c#x/b"; }),
         container_characters_message("c#x")},
        {"container with an escape", with([](arguments &a) { a.location = "az://c%2F/b"; }),
         container_characters_message("c%2F")},
        {"container with a line break", with([](arguments &a) { a.location = "az://c\n/b"; }),
         container_characters_message("c\n")},
        // Only the service's own '$' containers; the account, which names a host, has no such form.
        {"container of another '$' name", with([](arguments &a) { a.location = "az://$webs/b"; }),
         container_characters_message("$webs")},
        {"container '$' alone", with([](arguments &a) { a.location = "az://$/b"; }),
         container_characters_message("$")},
        {"account '$web'", with([](arguments &a) { a.account = "$web"; }), account_characters_message("$web")},
        {"bad account before bad container",
         with([](arguments &a) { a.location = "az://c!/b"; a.account = "a!"; }), account_characters_message("a!")},
        {"SAS with CR LF", with([](arguments &a) { a.sas = "sv=2020-10-02&sig=x\r\nX-Evil: 1"; }),
         "the SAS token must not contain a line break (CR or LF)"},
        {"SAS with LF", with([](arguments &a) { a.sas = "?sig=x\n"; }),
         "the SAS token must not contain a line break (CR or LF)"},
        {"token with CR", with([](arguments &a) { a.token = "eyJ0\rX-Evil: 1"; }),
         "the access token must not contain a line break (CR or LF)"},
        {"suffix with LF", with([](arguments &a) { a.suffix = "blob.example\n"; }),
         "the Azure endpoint suffix must not contain a line break (CR or LF)"},
        {"endpoint with CR LF", with([](arguments &a) { a.endpoint = "http://h\r\n/x"; }),
         "the Azure endpoint must not contain a line break (CR or LF)"},
        {"key of padding only", with([](arguments &a) { a.key = "===="; }), key_message},
        {"key of blanks only", with([](arguments &a) { a.key = "    "; }), key_message},
        {"key with a tab", with([](arguments &a) { a.key = "bmlt\tYnJh"; }), key_message},
        {"key in the URL alphabet", with([](arguments &a) { a.key = "bml-_YnJh"; }), key_message},
        {"key of 513 bytes", with([&](arguments &a) { a.key = key_513.c_str(); }), key_message},
        {"key checked before the endpoint", with([](arguments &a) { a.key = "!"; a.endpoint = "https://"; }),
         key_message},
        {"endpoint without host", with([](arguments &a) { a.endpoint = "https://"; }),
         "invalid Azure endpoint 'https://' (expected 'https://host[:port][/prefix]')"},
        {"endpoint with empty host", with([](arguments &a) { a.endpoint = "https:///x"; }),
         "invalid Azure endpoint 'https:///x' (expected 'https://host[:port][/prefix]')"},
        {"endpoint of a path", with([](arguments &a) { a.endpoint = "/x"; }),
         "invalid Azure endpoint '/x' (expected 'https://host[:port][/prefix]')"},
        {"endpoint host of 1024", with([&](arguments &a) { a.endpoint = host_1024.c_str(); }),
         "invalid Azure endpoint '" + host_1024 + "' (expected 'https://host[:port][/prefix]')"},
        {"endpoint quoted without its query", with([](arguments &a) { a.endpoint = "https://?sig=SECRET"; }),
         "invalid Azure endpoint 'https://' (expected 'https://host[:port][/prefix]')"},
        {"host of 1024 through the suffix", with([&](arguments &a) { a.account = "a"; a.suffix = long_suffix.c_str(); }),
         too_long_message},
        {"URL over 16384 through the endpoint",
         with([&](arguments &a) { a.endpoint = long_prefix.c_str(); a.location = "az://c/" + std::string(2000, 'b'); }),
         too_long_message},
        {"URL of 16385",
         with([&](arguments &a) { a.endpoint = "http://h"; a.location = "az://c/" + std::string(16374, 'b'); }),
         too_long_message},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer starts non-empty, so the check proves create overwrote it with the whole
        // expected message. 8192 bytes holds the longest message, the one quoting the
        // 1032-character endpoint.
        char error[8192] = "stale";
        EXPECT_EQ(create(c.a, error, sizeof(error)), nullptr);
        EXPECT_EQ(std::string(error), c.error);
    }

    char error[512] = "stale";
    // With every argument null, the location check is the first to fail.
    EXPECT_EQ(azure_provider_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    error, sizeof(error)),
              nullptr);
    EXPECT_STREQ(error, location_message);
    // A message is cut to the caller's buffer.
    char small[8] = "stale";
    EXPECT_EQ(azure_provider_create("az://c", "acct", nullptr, nullptr, nullptr, nullptr, nullptr,
                                    small, sizeof(small)),
              nullptr);
    EXPECT_STREQ(small, "missing");
}

TEST(AzureProvider, CreateAcceptsTheLimits)
{
    const std::string key_512 = [] {
        unsigned char bytes[512];
        memset(bytes, 0xa5, sizeof(bytes));
        char text[1024];
        cloud_base64_encode(bytes, sizeof(bytes), text, sizeof(text));
        return std::string(text);
    }();
    const std::string suffix_1021(1021, 's');
    const std::string host_1023 = "https://" + std::string(1023, 'h');
    const std::string prefix_4095 = "https://h/" + std::string(4094, 'p');
    const std::string prefix_4096 = "https://h/" + std::string(4095, 'p');

    struct Case { const char *what; arguments a; size_t url_length; };
    auto with = [](auto change) { arguments a; change(a); return a; };
    const std::vector<Case> cases = {
        {"container of 255", with([](arguments &a) { a.location = "az://" + std::string(255, 'c') + "/b"; }),
         strlen("https://acct.blob.core.windows.net/") + 255 + 2},
        {"key of 512 bytes", with([&](arguments &a) { a.key = key_512.c_str(); }),
         strlen("https://acct.blob.core.windows.net/c/b")},
        {"host of 1023 through the suffix", with([&](arguments &a) { a.account = "a"; a.suffix = suffix_1021.c_str(); }),
         strlen("https://") + 1023 + 4},
        {"URL of 16384",
         with([](arguments &a) { a.endpoint = "http://h"; a.location = "az://c/" + std::string(16373, 'b'); }), 16384},
        {"endpoint host of 1023", with([&](arguments &a) { a.endpoint = host_1023.c_str(); }),
         strlen("https://") + 1023 + 4},
        {"endpoint prefix of 4095", with([&](arguments &a) { a.endpoint = prefix_4095.c_str(); }),
         strlen("https://h") + 4095 + 4},
        // A prefix has no limit of its own: it counts towards the URL.
        {"endpoint prefix of 4096", with([&](arguments &a) { a.endpoint = prefix_4096.c_str(); }),
         strlen("https://h") + 4096 + 4},
        {"account of every allowed character",
         with([](arguments &a) { a.account = "Az09.-_"; }), strlen("https://Az09.-_.blob.core.windows.net/c/b")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char error[512] = "stale";
        azure_config *config = create(c.a, error, sizeof(error));
        ASSERT_NE(config, nullptr);
        // Creation clears the error buffer on success, so the "stale" text must be gone.
        EXPECT_STREQ(error, "");
        EXPECT_EQ(strlen(azure_provider.url(config)), c.url_length);
        azure_provider.free(config);
    }
}

// The URL from azure_provider.url and the canonicalized resource, seen through
// the SharedKey signature it produces.
TEST(AzureProvider, ResolvesUrlAndCanonicalizedResource)
{
    // Long accounts are carried whole. With an endpoint set, the account stays out of the URL but
    // still heads the canonicalized resource.
    const std::string account_300(300, 'a');
    const std::string account_1200(1200, 'a');
    const std::string prefix_4000(4000, 'p');
    const std::string endpoint_4000 = "http://h/" + prefix_4000;
    struct Case {
        const char *what;
        arguments a;
        std::string url;
        std::string canonical_resource;
    };
    // Every case sets test_key, so the request is SharedKey-signed and the canonicalized resource
    // can be checked through the signature.
    auto with = [](auto change) { arguments a; change(a); a.key = test_key; return a; };
    // The expected values show these rules. The endpoint's path prefix follows the account in the
    // resource. An endpoint without a scheme gets https, and a scheme is lowercased. An endpoint
    // loses its query and trailing slashes and overrides the suffix. Blob names are
    // percent-encoded with upper-case hex, and slashes are kept as given. A '$' stays raw only in
    // the container.
    const std::vector<Case> cases = {
        {"public endpoint", with([](arguments &) {}),
         "https://acct.blob.core.windows.net/c/b", "/acct/c/b"},
        {"suffix", with([](arguments &a) { a.suffix = "blob.core.chinacloudapi.cn"; }),
         "https://acct.blob.core.chinacloudapi.cn/c/b", "/acct/c/b"},
        {"endpoint with a path",
         with([](arguments &a) { a.endpoint = "http://store:10000/acct"; a.suffix = "ignored.example"; }),
         "http://store:10000/acct/c/b", "/acct/acct/c/b"},
        {"endpoint without a scheme", with([](arguments &a) { a.endpoint = "store.example/"; }),
         "https://store.example/c/b", "/acct/c/b"},
        {"endpoint with a query and slashes",
         with([](arguments &a) { a.endpoint = "HTTPS://store/p/q//?x=1"; }),
         "https://store/p/q/c/b", "/acct/p/q/c/b"},
        {"blob name encoded", with([](arguments &a) { a.location = "az://c/dir/a b.txt"; }),
         "https://acct.blob.core.windows.net/c/dir/a%20b.txt", "/acct/c/dir/a%20b.txt"},
        {"blob name with query characters", with([](arguments &a) { a.location = "az://c/x?comp=list&sig=1#f"; }),
         "https://acct.blob.core.windows.net/c/x%3Fcomp%3Dlist%26sig%3D1%23f", "/acct/c/x%3Fcomp%3Dlist%26sig%3D1%23f"},
        {"blob name with slashes and UTF-8", with([](arguments &a) { a.location = "az://c//d/\xc3\xa9/"; }),
         "https://acct.blob.core.windows.net/c//d/%C3%A9/", "/acct/c//d/%C3%A9/"},
        {"long account name, whole in URL and resource", with([&](arguments &a) { a.account = account_300.c_str(); }),
         "https://" + account_300 + ".blob.core.windows.net/c/b", "/" + account_300 + "/c/b"},
        {"long account behind a long prefix, whole in the resource",
         with([&](arguments &a) { a.account = account_1200.c_str(); a.endpoint = endpoint_4000.c_str(); }),
         "http://h/" + prefix_4000 + "/c/b", "/" + account_1200 + "/" + prefix_4000 + "/c/b"},
        // Azure's system containers: the '$' reaches the path as it is, the form the service documents.
        {"$web container", with([](arguments &a) { a.location = "az://$web/x"; }),
         "https://acct.blob.core.windows.net/$web/x", "/acct/$web/x"},
        {"$root and $logs containers", with([](arguments &a) { a.location = "az://$root/$logs"; }),
         "https://acct.blob.core.windows.net/$root/%24logs", "/acct/$root/%24logs"},
        // Dot segments are names: sent and signed as given.
        {"blob name with dot segments", with([](arguments &a) { a.location = "az://c/a/../x/./y"; }),
         "https://acct.blob.core.windows.net/c/a/../x/./y", "/acct/c/a/../x/./y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char error[512] = "stale";
        azure_config *config = create(c.a, error, sizeof(error));
        ASSERT_NE(config, nullptr) << error;
        // Without a SAS, url() and the signed URL are identical.
        EXPECT_EQ(azure_provider.url(config), c.url);
        signed_request r = sign(config, "bytes=0-0", 0);
        EXPECT_EQ(r.url, c.url);
        // SharedKey signing yields exactly three headers: Authorization, x-ms-date and
        // x-ms-version, in that order.
        ASSERT_EQ(r.headers.size(), 3u);
        // The header names the account whole.
        const std::string account = c.a.account;
        // At now 0 the date header is the epoch string, so the expected signature can be rebuilt
        // from the case's resource alone.
        const std::string to_sign = string_to_sign("bytes=0-0", "Thu, 01 Jan 1970 00:00:00 GMT",
                                                   c.canonical_resource);
        EXPECT_EQ(r.headers[0], "Authorization: SharedKey " + account + ":" +
                                    expected_signature(test_key, to_sign));
        azure_provider.free(config);
    }
}

// Precedence: a SAS wins over an access token and a key, and a token wins over a key. An empty
// string counts as not given, which leaves the request anonymous.
TEST(AzureProvider, SignsByTheFirstCredentialConfigured)
{
    const std::string token_long(4000, 't');
    // "sig=" plus 3000 characters makes 3004 characters, which must be appended whole.
    const std::string sas_long = "sig=" + std::string(3000, 's');
    const std::string shared_key_0 =
        "Authorization: SharedKey acct:" +
        expected_signature(test_key, string_to_sign("bytes=0-0", "Thu, 01 Jan 1970 00:00:00 GMT", "/acct/c/b"));
    // A bearer request carries only the token and version headers, with no date.
    const std::vector<std::string> bearer = {"Authorization: Bearer eyJ0.tok", "x-ms-version: 2020-10-02"};
    const std::string base = "https://acct.blob.core.windows.net/c/b";

    struct Case {
        const char *what;
        arguments a;
        std::string url;
        std::vector<std::string> headers;
    };
    auto with = [](auto change) { arguments a; change(a); return a; };
    // A SAS is added to the URL with its own leading '?' dropped and one '?' added. When the URL
    // already holds a '?' (here from the suffix), the SAS is joined with '&' instead. SAS and
    // anonymous requests carry no headers.
    const std::vector<Case> cases = {
        {"SAS without '?'", with([](arguments &a) { a.sas = "sv=2020-10-02&sr=b&sp=r&sig=abc%3D"; }),
         base + "?sv=2020-10-02&sr=b&sp=r&sig=abc%3D", {}},
        {"SAS with '?'", with([](arguments &a) { a.sas = "?sv=2020-10-02&sr=b&sp=r&sig=abc%3D"; }),
         base + "?sv=2020-10-02&sr=b&sp=r&sig=abc%3D", {}},
        {"SAS after a '?' already in the URL",
         with([](arguments &a) { a.suffix = "blob.example?tenant=1"; a.sas = "?sig=abc"; }),
         "https://acct.blob.example?tenant=1/c/b&sig=abc", {}},
        {"SAS before the access token and the key",
         with([](arguments &a) { a.sas = "sig=abc"; a.token = "eyJ0.tok"; a.key = test_key; }),
         base + "?sig=abc", {}},
        {"SAS of 3004 characters, whole", with([&](arguments &a) { a.sas = sas_long.c_str(); }),
         base + "?" + sas_long, {}},
        {"SAS of a lone '?'", with([](arguments &a) { a.sas = "?"; }), base + "?", {}},
        {"bearer", with([](arguments &a) { a.token = "eyJ0.tok"; }), base, bearer},
        {"bearer before the key", with([](arguments &a) { a.token = "eyJ0.tok"; a.key = test_key; }), base, bearer},
        {"bearer of 4000 characters, whole", with([&](arguments &a) { a.token = token_long.c_str(); }), base,
         {"Authorization: Bearer " + token_long, "x-ms-version: 2020-10-02"}},
        {"anonymous", with([](arguments &) {}), base, {}},
        {"anonymous with empty credentials", with([](arguments &a) { a.key = ""; a.sas = ""; a.token = ""; }),
         base, {}},
        {"SharedKey", with([](arguments &a) { a.key = test_key; }), base,
         {shared_key_0, "x-ms-date: Thu, 01 Jan 1970 00:00:00 GMT", "x-ms-version: 2020-10-02"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char error[512] = "stale";
        azure_config *config = create(c.a, error, sizeof(error));
        ASSERT_NE(config, nullptr) << error;
        signed_request r = sign(config, "bytes=0-0", 0);
        // Every configuration here signs without error, the anonymous ones included.
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.headers, c.headers);
        // The URL shown in messages never carries the SAS token.
        EXPECT_EQ(azure_provider.url(config), c.a.suffix ? "https://acct.blob.example?tenant=1/c/b" : base);
        azure_provider.free(config);
    }
}

// Signatures computed apart from this code base (a plain HMAC-SHA256 over the
// string to sign), for the public endpoint and for the emulator's path style.
TEST(AzureProvider, SharedKeyKnownAnswers)
{
    // signature is the base64 HMAC-SHA256 the provider must emit; date is the header value the
    // clock value must yield.
    struct Case {
        const char *account;
        const char *key;
        const char *endpoint;
        const char *location;
        const char *range;
        int64_t now;
        const char *date;
        const char *signature;
    };
    // The third case is path-style with an encoded blob name, a 1024-byte range and a non-zero
    // clock. The signature therefore covers the doubled account, the %20 escape and a real date at
    // once.
    const Case cases[] = {
        {"acct", test_key, nullptr, "az://c/b", "bytes=0-0", 0, "Thu, 01 Jan 1970 00:00:00 GMT",
         "ieAopW4MDXm+ZA9Ih+9d9VhnUsSXKuClbGa8qFmChXc="},
        {"acct", dev_key, nullptr, "az://c/b", "bytes=0-0", 0, "Thu, 01 Jan 1970 00:00:00 GMT",
         "15y5L5tE2/H7zK1m8Peu+cG777uZ/BpY1PC8tnznZ1I="},
        {dev_account, dev_key, "http://127.0.0.1:10000/devstoreaccount1", "az://data/dir/a b.bin",
         "bytes=0-1023", 1700000000, "Tue, 14 Nov 2023 22:13:20 GMT",
         "lhOMdmLEa2oQbWgndPVGeY+PZSkgaBJsbu5+Hd7sm5M="},
    };
    for (const Case &c : cases) {
        // The signatures differ from case to case, so they serve as labels for a failing case.
        SCOPED_TRACE(c.signature);
        char error[512] = "stale";
        azure_config *config = azure_provider_create(c.location, c.account, c.key, nullptr, nullptr,
                                                     nullptr, c.endpoint, error, sizeof(error));
        ASSERT_NE(config, nullptr) << error;
        signed_request r = sign(config, c.range, c.now);
        EXPECT_EQ(r.result, 0);
        const std::vector<std::string> expected = {
            std::string("Authorization: SharedKey ") + c.account + ":" + c.signature,
            std::string("x-ms-date: ") + c.date,
            "x-ms-version: 2020-10-02",
        };
        EXPECT_EQ(r.headers, expected);
        azure_provider.free(config);
    }
}

// Each clock value must format as an RFC 1123 date in UTC, and the signature must cover exactly
// that string. Every weekday and month name appears at least once among the cases.
TEST(AzureProvider, RequestDatesAreRfc1123InUtc)
{
    struct Case { int64_t now; const char *date; };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1706745599, "Wed, 31 Jan 2024 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
        {1000000000, "Sun, 09 Sep 2001 01:46:40 GMT"},
        {1720000000, "Wed, 03 Jul 2024 09:46:40 GMT"},
        {1750000000, "Sun, 15 Jun 2025 15:06:40 GMT"},
        {1760000000, "Thu, 09 Oct 2025 08:53:20 GMT"},
        {1730000000, "Sun, 27 Oct 2024 03:33:20 GMT"},
        {1712000000, "Mon, 01 Apr 2024 19:33:20 GMT"},
        {1715000000, "Mon, 06 May 2024 12:53:20 GMT"},
        {1708000000, "Thu, 15 Feb 2024 12:26:40 GMT"},
        {1726000000, "Tue, 10 Sep 2024 20:26:40 GMT"},
        {1723000000, "Wed, 07 Aug 2024 03:06:40 GMT"},
        {1733000000, "Sat, 30 Nov 2024 20:53:20 GMT"},
        {1710000000, "Sat, 09 Mar 2024 16:00:00 GMT"},
        {1734567890, "Thu, 19 Dec 2024 00:24:50 GMT"},
        {1704412800, "Fri, 05 Jan 2024 00:00:00 GMT"},
    };
    char error[512];
    // One configuration serves all cases, because signing takes the time as an argument.
    azure_config *config = azure_provider_create("az://c/b", "acct", test_key, nullptr, nullptr,
                                                 nullptr, nullptr, error, sizeof(error));
    ASSERT_NE(config, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now);
        signed_request r = sign(config, "bytes=5-9", c.now);
        ASSERT_EQ(r.headers.size(), 3u);
        EXPECT_EQ(r.headers[1], std::string("x-ms-date: ") + c.date);
        EXPECT_EQ(r.headers[0], "Authorization: SharedKey acct:" +
                                    expected_signature(test_key, string_to_sign("bytes=5-9", c.date, "/acct/c/b")));
    }
    azure_provider.free(config);
}

// R may set LC_TIME to the user's language; the service accepts only English
// names. A German locale is compiled into a temporary directory for the test.
TEST(AzureProvider, RequestDatesStayEnglishUnderAnotherLocale)
{
    // mkdtemp replaces the six X's in place with a unique suffix and creates the directory.
    char dir_pattern[] = "/tmp/nimbra-locale-XXXXXX";
    ASSERT_NE(mkdtemp(dir_pattern), nullptr);
    const std::string dir = dir_pattern;
    // localedef compiles the German locale into this private directory, so nothing system-wide is
    // installed. Its output is discarded; only the exit status counts.
    const std::string command = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << "localedef (Debian's locales package) is needed";
    // setenv may invalidate getenv's pointer, so the old value is copied first. Whether LOCPATH
    // existed is remembered too, so it can be unset rather than left empty.
    const char *old_locpath = getenv("LOCPATH");
    const std::string saved_locpath = old_locpath ? old_locpath : "";
    // glibc searches LOCPATH for locales, which makes the compiled one loadable by name.
    setenv("LOCPATH", dir.c_str(), 1);
    // The next setlocale call may overwrite the string this returns, so it is copied before
    // switching.
    const std::string saved_locale = setlocale(LC_TIME, nullptr);
    ASSERT_NE(setlocale(LC_TIME, "de_DE.UTF-8"), nullptr);

    // The locale is in force: strftime now spells the names in German.
    struct tm epoch;
    ASSERT_EQ(cloud_utc_time(86400 * 31 * 9, &epoch), 0);  // Wednesday, 7 October 1970
    char local_names[64];
    // Shows that the locale took effect. The German abbreviations are checked only after the state
    // is restored.
    strftime(local_names, sizeof(local_names), "%a %b", &epoch);

    char error[512];
    azure_config *config = azure_provider_create("az://c/b", "acct", test_key, nullptr, nullptr,
                                                 nullptr, nullptr, error, sizeof(error));
    signed_request r = sign(config, "bytes=0-0", 86400 * 31 * 9);
    azure_provider.free(config);

    // The locale, LOCPATH and the directory are restored before any check. The process state is
    // then back to normal even though the ASSERT below can end the test early.
    setlocale(LC_TIME, saved_locale.c_str());
    if (old_locpath != nullptr)
        setenv("LOCPATH", saved_locpath.c_str(), 1);
    else
        unsetenv("LOCPATH");
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing.
    std::filesystem::remove_all(dir, ignored);

    EXPECT_STREQ(local_names, "Mi Okt");
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[1], "x-ms-date: Wed, 07 Oct 1970 00:00:00 GMT");
}

// Hints depend on the status and on which credentials exist. With none, 401, 403 and 404 get the
// anonymous hint. With a token, only 401 gets the expiry hint, even when a SAS is also set. A key
// or a SAS alone gets no hint, and other statuses get none.
TEST(AzureProvider, HintsByStatusAndCredential)
{
    struct Credentials { const char *what; arguments a; };
    auto with = [](auto change) { arguments a; change(a); return a; };
    const Credentials none {"none", with([](arguments &) {})};
    const Credentials sas {"SAS", with([](arguments &a) { a.sas = "sig=s"; })};
    const Credentials key {"key", with([](arguments &a) { a.key = test_key; })};
    const Credentials token {"token", with([](arguments &a) { a.token = "eyJ0"; })};
    const Credentials sas_token {"SAS and token", with([](arguments &a) { a.sas = "sig=s"; a.token = "eyJ0"; })};

    struct Case { const Credentials *credentials; int status; const char *hint; };
    const Case cases[] = {
        {&none, 401, anonymous_hint}, {&none, 403, anonymous_hint}, {&none, 404, anonymous_hint},
        {&none, 400, ""}, {&none, 409, ""}, {&none, 416, ""}, {&none, 500, ""}, {&none, 503, ""},
        {&sas, 401, ""}, {&sas, 403, ""}, {&sas, 404, ""},
        {&key, 400, ""}, {&key, 401, ""}, {&key, 403, ""}, {&key, 404, ""}, {&key, 416, ""}, {&key, 503, ""},
        {&token, 401, expiry_hint}, {&token, 403, ""}, {&token, 404, ""}, {&token, 500, ""},
        {&sas_token, 401, expiry_hint}, {&sas_token, 403, ""}, {&sas_token, 404, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.credentials->what) + " " + std::to_string(c.status));
        char error[512];
        azure_config *config = create(c.credentials->a, error, sizeof(error));
        ASSERT_NE(config, nullptr) << error;
        // The message imitates a status line with a request id. The hint must follow it with the
        // message itself unchanged.
        const std::string message = "Azure: HTTP " + std::to_string(c.status) + " [request id: r-1]";
        EXPECT_EQ(hinted(config, c.status, message), message + c.hint);
        azure_provider.free(config);
    }

    char error[512];
    azure_config *config = create(none.a, error, sizeof(error));
    ASSERT_NE(config, nullptr);
    // 4095 characters plus the terminator fill the 4096-byte buffer, so nothing is appended.
    const std::string full(4095, 'm');
    EXPECT_EQ(hinted(config, 404, full), full);
    // 4090 characters leave 5 free, so only the hint's first 5 characters fit. With capacity 10
    // and "x", 9 characters are usable and 8 of them go to the hint.
    const std::string nearly_full(4090, 'm');
    EXPECT_EQ(hinted(config, 404, nearly_full), nearly_full + std::string(anonymous_hint, 5));
    EXPECT_EQ(hinted(config, 403, "x", 10), std::string("x") + std::string(anonymous_hint, 8));
    azure_provider.free(config);
}

TEST(AzureProvider, NoMessageHintOrUrlCarriesASecret)
{
    const char key[] = "U0VDUkVUa2V5";  // base64 of "SECRETkey"
    const char sas[] = "sv=2020-10-02&sig=SECRETsas";
    const char token[] = "SECRETtoken";
    // The second marker is the start of key's base64 text, so the key is caught whether it appears
    // raw or encoded.
    const char *secrets[] = {"SECRET", "U0VDUkVU"};
    // True when the text contains either marker. Every secret below carries one.
    auto leaks = [&](const std::string &text) {
        for (const char *s : secrets) {
            if (text.find(s) != std::string::npos)
                return true;
        }
        return false;
    };

    // Every configuration that carries secrets: the URL and every hint.
    struct Case { const char *what; arguments a; };
    auto with = [](auto change) { arguments a; change(a); return a; };
    // Each credential alone and all together. The SAS case also sets an endpoint, so url() is
    // checked on the endpoint route as well.
    const std::vector<Case> configured = {
        {"all", with([&](arguments &a) { a.key = key; a.sas = sas; a.token = token; })},
        {"key", with([&](arguments &a) { a.key = key; })},
        {"SAS", with([&](arguments &a) { a.sas = sas; a.endpoint = "http://127.0.0.1:1/acct"; })},
        {"token", with([&](arguments &a) { a.token = token; })},
    };
    for (const Case &c : configured) {
        SCOPED_TRACE(c.what);
        char error[512];
        azure_config *config = create(c.a, error, sizeof(error));
        ASSERT_NE(config, nullptr) << error;
        EXPECT_FALSE(leaks(azure_provider.url(config)));
        // Every hint is checked across a spread of statuses for each credential mix.
        for (int status : {400, 401, 403, 404, 416, 500})
            EXPECT_FALSE(leaks(hinted(config, status, "Azure: HTTP")));
        azure_provider.free(config);
    }

    // Every creation failure, with all secrets given.
    const std::vector<Case> failing = {
        {"scheme", with([](arguments &a) { a.location = "AZ://c/b"; })},
        {"blob", with([](arguments &a) { a.location = "az://c"; })},
        {"account", with([](arguments &a) { a.account = nullptr; })},
        {"account characters", with([](arguments &a) { a.account = "a/b"; })},
        {"container", with([](arguments &a) { a.location = "az://" + std::string(256, 'c') + "/b"; })},
        {"endpoint", with([](arguments &a) { a.endpoint = "https://"; })},
    };
    for (const Case &c : failing) {
        SCOPED_TRACE(c.what);
        arguments a = c.a;
        a.key = key;
        a.sas = sas;
        a.token = token;
        char error[512] = "";
        EXPECT_EQ(create(a, error, sizeof(error)), nullptr);
        EXPECT_NE(error[0], '\0');
        EXPECT_FALSE(leaks(error)) << error;
    }
    // Each credential is made invalid in its own way: a non-base64 character in the key, CR LF in
    // the SAS and LF in the token. The rejection must not quote it.
    const std::string bad_key = std::string(key) + "!";
    const std::string bad_sas = std::string(sas) + "\r\n";
    const std::string bad_token = std::string(token) + "\n";
    const std::vector<arguments> bad_secret = {
        with([&](arguments &a) { a.key = bad_key.c_str(); }),
        with([&](arguments &a) { a.sas = bad_sas.c_str(); }),
        with([&](arguments &a) { a.token = bad_token.c_str(); }),
    };
    for (const arguments &a : bad_secret) {
        char error[512] = "";
        EXPECT_EQ(create(a, error, sizeof(error)), nullptr);
        EXPECT_NE(error[0], '\0');
        EXPECT_FALSE(leaks(error)) << error;
    }
}

// ---------------------------------------------------------------------------
// End to end against Azurite, the Azure Storage emulator, which checks SharedKey
// and SAS signatures itself: the provider signs, the curl backend sends, a
// cloud_stream reads. Started once for the suite (tests/servers/launch.py
// azurite), with blobs uploaded through SharedKey-signed PUTs.

std::vector<unsigned char> pattern_bytes(size_t count, uint32_t seed)
{
    // An xorshift generator. Each step mixes x with shifted copies of itself and keeps its top
    // byte. A given seed always gives the same bytes, so the expected blob can be rebuilt rather
    // than stored.
    std::vector<unsigned char> out(count);
    // The seed is spread over 32 bits before the first step. Seeds 1 and 2 give the large and
    // small blobs different content.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (unsigned char)(x >> 24);
    }
    return out;
}

class AzureAzurite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // curl_global_init must run before any curl handle exists. It runs once for the suite and
        // is paired with curl_global_cleanup in TearDownTestSuite.
        curl_global_init(CURL_GLOBAL_ALL);
        server_ = &testserver::shared_server("azurite");
        // A server that failed to start is not fatal here. SetUp reports it in each test through
        // server_->error().
        if (!server_->ok())
            return;
        object_ = pattern_bytes(3 * 1048576 + 12345, 1);  // four blocks, the last one short
        // The small blob fits well within one block. It is uploaded twice, under a name that needs
        // encoding and into the public container.
        small_ = pattern_bytes(1000, 2);
        const std::string base = endpoint();
        struct Upload { const char *what; azurite::response r; };
        // Containers are created before their blobs. The blob name "dir/a%20b.bin" is passed
        // already encoded. "public" is created with the extra "blob" argument and is the container
        // the anonymous test reads.
        const Upload uploads[] = {
            {"container data", azurite::create_container(base, "data")},
            {"container public", azurite::create_container(base, "public", "blob")},
            {"data/object.bin", azurite::put_blob(base, "data", "object.bin", object_)},
            {"data/dir/a b.bin", azurite::put_blob(base, "data", "dir/a%20b.bin", small_)},
            {"public/object.bin", azurite::put_blob(base, "public", "object.bin", small_)},
        };
        for (const Upload &u : uploads) {
            // 201 is the success status for every upload here. Only the first failure is kept,
            // with its status, error and body.
            if (u.r.status != 201 && setup_error_.empty())
                setup_error_ = std::string(u.what) + ": HTTP " + std::to_string(u.r.status) + " " +
                               u.r.error + " " + u.r.body;
        }
    }
    static void TearDownTestSuite()
    {
        server_ = nullptr;
        curl_global_cleanup();
    }
    void SetUp() override
    {
        // A suite-wide setup failure surfaces in every test with its cause, rather than as a
        // confusing read error later.
        ASSERT_TRUE(server_->ok()) << server_->error();
        ASSERT_EQ(setup_error_, "");
    }

    /* The custom endpoint of the development account, path-style. */
    static std::string endpoint() { return server_->url(std::string("/") + azurite::account); }

    /* A stream over the provider for `location` with the given credentials at Azurite. */
    static cloud_stream *open(const std::string &location, const char *key, const char *sas,
                              const char *token = nullptr)
    {
        char error[512] = "";
        const std::string ep = endpoint();
        // The account and endpoint come from the emulator and no suffix is given. The path-style
        // endpoint makes the canonicalized resource repeat the account, as in the known-answer
        // case.
        azure_config *config = azure_provider_create(location.c_str(), azurite::account, key, sas,
                                                     token, nullptr, ep.c_str(), error, sizeof(error));
        EXPECT_NE(config, nullptr) << error;
        if (config == nullptr)
            return nullptr;
        // The backend is built from the descriptor and this configuration. The stream receives
        // url(), the form without a SAS, which the error messages checked below quote.
        curl_backend *backend = curl_backend_create(&azure_provider, config);
        EXPECT_NE(backend, nullptr);
        if (backend == nullptr)
            return nullptr;
        cloud_stream *stream = cloud_stream_create_ex(azure_provider.url(config), &curl_backend_vtable, &curl_backend_batch,
                                                   backend, 0, 0);
        EXPECT_NE(stream, nullptr);
        if (stream == nullptr)
            curl_backend_vtable.free(backend);
        return stream;
    }

    /* Reads the whole object in pieces that cross block boundaries and
     * compares it, then one range in the middle after a seek. */
    static void expect_reads(cloud_stream *stream, const std::vector<unsigned char> &expected)
    {
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(cloud_stream_getsize(stream), (int64_t)expected.size())
            << cloud_stream_get_last_error(stream);
        std::vector<unsigned char> got;
        // 700001 bytes does not divide the 1048576-byte blocks, so successive reads start and end
        // at different offsets within a block.
        std::vector<unsigned char> piece(700001);
        for (;;) {
            int64_t n = cloud_stream_read(stream, piece.data(), (int64_t)piece.size());
            ASSERT_GE(n, 0) << cloud_stream_get_last_error(stream);
            // A zero-length read marks the end of the object.
            if (n == 0)
                break;
            got.insert(got.end(), piece.begin(), piece.begin() + n);
        }
        EXPECT_TRUE(got == expected) << "read " << got.size() << " bytes of " << expected.size();

        // After the full pass, seeks back to 7 bytes before the middle and reads 64 bytes. This
        // checks that a read at an earlier position returns the right bytes.
        const int64_t middle = (int64_t)expected.size() / 2 - 7;
        ASSERT_EQ(cloud_stream_seek(stream, middle, 0), middle);
        unsigned char buffer[64];
        ASSERT_EQ(cloud_stream_read(stream, buffer, sizeof(buffer)), (int64_t)sizeof(buffer));
        EXPECT_EQ(memcmp(buffer, expected.data() + middle, sizeof(buffer)), 0);
    }

    /* The size probe's failure message of a stream. */
    static std::string open_error(cloud_stream *stream)
    {
        EXPECT_NE(stream, nullptr);
        if (stream == nullptr)
            return "";
        // A negative size means the probe failed; the stream's last error then holds the message.
        EXPECT_LT(cloud_stream_getsize(stream), 0);
        return cloud_stream_get_last_error(stream);
    }

    static std::string sas_for(const std::string &container, const std::string &blob,
                               const char *key = azurite::account_key)
    {
        // The window opens ten minutes before now and closes an hour after, so the token is valid
        // at request time even if the clocks differ slightly. "r" grants reading only.
        const int64_t now = (int64_t)time(nullptr);
        return azurite::blob_sas(key, container, blob, "r", now - 600, now + 3600);
    }

    static testserver::server_process *server_;
    static std::string setup_error_;
    static std::vector<unsigned char> object_;  /* data/object.bin */
    static std::vector<unsigned char> small_;   /* data/dir/a b.bin and public/object.bin */
};
// Static members shared by every test of the suite; SetUpTestSuite fills them once.
testserver::server_process *AzureAzurite::server_ = nullptr;
std::string AzureAzurite::setup_error_;
std::vector<unsigned char> AzureAzurite::object_;
std::vector<unsigned char> AzureAzurite::small_;

TEST_F(AzureAzurite, SharedKeyReadsAcrossBlocks)
{
    // SharedKey over the path-style endpoint, reading a blob of several blocks.
    cloud_stream *stream = open("az://data/object.bin", azurite::account_key, nullptr);
    expect_reads(stream, object_);
    cloud_stream_close(stream);
}

TEST_F(AzureAzurite, SharedKeySignsAnEncodedBlobName)
{
    // The space in the name is percent-encoded before signing, and the emulator checks the
    // signature over the path it receives.
    cloud_stream *stream = open("az://data/dir/a b.bin", azurite::account_key, nullptr);
    expect_reads(stream, small_);
    cloud_stream_close(stream);
}

// Azurite accepting the token is the check of the SAS generator; its refusing
// a tampered one shows that it does check.
TEST_F(AzureAzurite, SasTokenReadsWithAndWithoutQuestionMark)
{
    const std::string sas = sas_for("data", "object.bin");
    // Both forms of the same SAS, with and without '?', must read the whole object.
    for (const std::string &token : {sas, "?" + sas}) {
        // The first character of the token labels its form.
        SCOPED_TRACE(token.substr(0, 1));
        // The key is configured too: the SAS takes precedence.
        cloud_stream *stream = open("az://data/object.bin", azurite::account_key, token.c_str());
        expect_reads(stream, object_);
        cloud_stream_close(stream);
    }

    const std::string blob_sas = sas_for("data", "dir/a b.bin");
    // A SAS alone, for a blob whose name needs encoding.
    cloud_stream *stream = open("az://data/dir/a b.bin", nullptr, blob_sas.c_str());
    expect_reads(stream, small_);
    cloud_stream_close(stream);
}

TEST_F(AzureAzurite, SasTokenRefusedWhenItDoesNotMatch)
{
    // Three tokens that must each be refused: one whose permissions were edited after signing, one
    // signed for another blob, and one signed with test_key's text instead of the account key.
    const std::string good = sas_for("data", "object.bin");
    std::string tampered = good;
    tampered.replace(tampered.find("sp=r"), 4, "sp=w");  // permissions changed after signing
    const std::string other_blob = sas_for("data", "dir/a b.bin");
    const std::string other_key = sas_for("data", "object.bin", "bmltYnJhLXRlc3Qta2V5");
    for (const std::string &sas : {tampered, other_blob, other_key}) {
        SCOPED_TRACE(sas);
        cloud_stream *stream = open("az://data/object.bin", nullptr, sas.c_str());
        const std::string error = open_error(stream);
        // rfind from position 0 tests for a prefix. The message must start with the status and the
        // URL without the SAS.
        EXPECT_EQ(error.rfind("Azure: HTTP 403 accessing '" + endpoint() + "/data/object.bin'", 0), 0u) << error;
        EXPECT_EQ(error.find("sig="), std::string::npos) << error;
        // Neither the parameter name nor the signature value may appear. No hint is added, since a
        // SAS is configured.
        EXPECT_EQ(error.find(sas.substr(sas.find("sig=") + 4)), std::string::npos) << error;
        EXPECT_EQ(error.find("[Hint:"), std::string::npos) << error;
        cloud_stream_close(stream);
    }
}

TEST_F(AzureAzurite, AnonymousReadsAPublicContainerOnly)
{
    cloud_stream *stream = open("az://public/object.bin", nullptr, nullptr);
    expect_reads(stream, small_);
    cloud_stream_close(stream);

    // A private container does not show itself to an anonymous request.
    stream = open("az://data/object.bin", nullptr, nullptr);
    const std::string error = open_error(stream);
    EXPECT_NE(error.find("accessing '" + endpoint() + "/data/object.bin'"), std::string::npos) << error;
    EXPECT_NE(error.find("[request id: "), std::string::npos) << error;
    const std::string hint =
        " [Hint: no credentials are configured, so the request was sent anonymously; see ?nimbraConfigAzure]";
    // min keeps substr in range when the message is shorter than the hint; the comparison then
    // fails instead of throwing.
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), hint.size())), hint) << error;
    cloud_stream_close(stream);
}

TEST_F(AzureAzurite, WrongKeyIsRefusedWithoutShowingIt)
{
    // Well-formed base64 that differs from the account key, so the request is signed and then
    // refused.
    const char wrong_key[] = "bmltYnJhLXdyb25nLWtleS1ub3QtdGhlLWRldmVsb3BtZW50LWtleQ==";
    cloud_stream *stream = open("az://data/object.bin", wrong_key, nullptr);
    const std::string error = open_error(stream);
    EXPECT_EQ(error.rfind("Azure: HTTP 403 accessing '" + endpoint() + "/data/object.bin'", 0), 0u) << error;
    EXPECT_NE(error.find("AuthorizationFailure"), std::string::npos) << error;
    EXPECT_NE(error.find("[request id: "), std::string::npos) << error;
    EXPECT_EQ(error.find("[Hint:"), std::string::npos) << error;  // a key is configured
    // Neither the wrong key's leading text nor the real key may appear in the message.
    EXPECT_EQ(error.find("bmltYnJh"), std::string::npos) << error;
    EXPECT_EQ(error.find(azurite::account_key), std::string::npos) << error;
    cloud_stream_close(stream);
}

TEST_F(AzureAzurite, MissingBlobIsReportedWithItsUrl)
{
    // A blob that was never uploaded, requested with valid credentials, so the 404 comes from the
    // blob alone.
    cloud_stream *stream = open("az://data/none.bin", azurite::account_key, nullptr);
    const std::string error = open_error(stream);
    EXPECT_EQ(error.rfind("Azure: HTTP 404 accessing '" + endpoint() + "/data/none.bin'", 0), 0u) << error;
    EXPECT_NE(error.find("BlobNotFound"), std::string::npos) << error;
    EXPECT_NE(error.find("[request id: "), std::string::npos) << error;
    cloud_stream_close(stream);
}

}  // namespace
