// The location module: splitting, checking, endpoint parsing, encoding and
// URL building, one table per job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/location.h"

namespace {

using location::addressing;

TEST(Location, SplitsSchemeContainerAndObject)
{
    struct row {
        const char *text;
        const location::naming *names;
        std::string message;
        std::string container;
        std::string object;
    };
    const location::naming &s3 = location::s3_naming;
    const location::naming &gs = location::gcs_naming;
    const location::naming &az = location::azure_naming;
    const std::vector<row> rows = {
        {"s3://b/k", &s3, "", "b", "k"},
        {"s3://b/a/../x", &s3, "", "b", "a/../x"},
        {"s3://b//x/", &s3, "", "b", "/x/"},
        {"gs://b/dir/a b", &gs, "", "b", "dir/a b"},
        {"az://$web/x", &az, "", "$web", "x"},
        {nullptr, &s3, "must start with 's3://'", "", ""},
        {"S3://b/k", &s3, "must start with 's3://'", "", ""},
        {"gs://b/k", &az, "must start with 'az://'", "", ""},
        {"s3://b", &s3, "missing object key (expected 's3://bucket/key')", "", ""},
        {"gs://b/", &gs, "missing object key (expected 'gs://bucket/key')", "", ""},
        {"az:///b", &az, "missing blob name (expected 'az://container/blob')", "", ""},
    };
    for (const row &r : rows) {
        // A null text is traced as "(null)", so a failure in that row is still named.
        SCOPED_TRACE(r.text ? r.text : "(null)");
        location::object_location where;
        EXPECT_EQ(location::split(r.text, *r.names, &where), r.message);
        // A refused row expects both fields to stay empty in the freshly built `where`.
        EXPECT_EQ(where.container, r.container);
        EXPECT_EQ(where.object, r.object);
    }
}

// Each row gives a name, the naming table that words the message ("bucket" or "container"), and
// whether the three '$' system names are allowed; an empty message means accepted.
TEST(Location, ChecksContainerNames)
{
    // The character rule shared by every "invalid" message; the Azure form adds the list of
    // allowed '$' names after it.
    const std::string plain = "only letters, digits, '.', '-' and '_' are allowed";
    struct row {
        std::string name;
        const location::naming *names;
        bool system_containers;
        std::string message;
    };
    const location::naming &s3 = location::s3_naming;
    const location::naming &az = location::azure_naming;
    const std::vector<row> rows = {
        {"my_bucket.v-2", &s3, false, ""},
        {std::string(255, 'b'), &s3, false, ""},
        {std::string(256, 'b'), &s3, false, "bucket name is too long"},
        {std::string(256, '!'), &az, true, "container name is too long"},
        {"b:9000", &s3, false, "invalid bucket name 'b:9000' (" + plain + ")"},
        {"b\xC3\xA9", &s3, false, "invalid bucket name 'b\xC3\xA9' (" + plain + ")"},
        // A bucket may become a host name: no '$' form there.
        {"$web", &s3, false, "invalid bucket name '$web' (" + plain + ")"},
        {"$root", &az, true, ""},
        {"$logs", &az, true, ""},
        {"$web", &az, true, ""},
        {"$WEB", &az, true, "invalid container name '$WEB' (" + plain + ", besides '$root', '$logs' and '$web')"},
        {"web$", &az, true, "invalid container name 'web$' (" + plain + ", besides '$root', '$logs' and '$web')"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name.substr(0, 40));
        EXPECT_EQ(location::check_container(r.name, *r.names, r.system_containers), r.message);
    }
    EXPECT_EQ(location::line_break_message("the session token"),
              "the session token must not contain a line break (CR or LF)");
    EXPECT_TRUE(location::has_line_break("a\rb"));
    EXPECT_TRUE(location::has_line_break("a\n"));
    // A null string counts as having no line break, and a single CR or LF is enough to report one.
    EXPECT_FALSE(location::has_line_break(nullptr));
    EXPECT_FALSE(location::has_line_break("a b"));
}

TEST(Location, ParsesEndpoints)
{
    struct row {
        std::string text;
        bool ok;
        std::string scheme, host, prefix;
    };
    // 1,023 characters is the longest host accepted; the row with one more 'h' is refused.
    const std::string host_1023(1023, 'h');
    const std::string prefix_20000 = "/" + std::string(20000, 'p');
    const std::vector<row> rows = {
        {"http://store:9000", true, "http", "store:9000", ""},
        {"HTTPS://Store/a/b//?x=1", true, "https", "Store", "/a/b"},
        {"store", true, "https", "store", ""},
        {"https://[::1]:443/p/", true, "https", "[::1]:443", "/p"},
        {"https://" + host_1023, true, "https", host_1023, ""},
        // A prefix has no limit of its own: the URL's limit covers it.
        {"http://h" + prefix_20000, true, "http", "h", prefix_20000},
        {"https://" + host_1023 + "h", false, "", "", ""},
        {"https://", false, "", "", ""},
        {"https:///x", false, "", "", ""},
        {"/x", false, "", "", ""},
        {"?x=1", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text.substr(0, 40));
        location::endpoint e;
        // ASSERT stops the test on a wrong result, so the fields of an endpoint that was never
        // filled are not compared.
        ASSERT_EQ(location::parse_endpoint(r.text.c_str(), &e), r.ok);
        if (r.ok) {
            EXPECT_EQ(e.scheme, r.scheme);
            EXPECT_EQ(e.host, r.host);
            EXPECT_EQ(e.prefix, r.prefix);
        }
    }
    // The message quotes the endpoint only up to its query, so "?sig=SECRET" never appears in it;
    // the naming table supplies the "GCS" label.
    EXPECT_EQ(location::endpoint_message(location::gcs_naming, "https://?sig=SECRET"),
              "invalid GCS endpoint 'https://' (expected 'https://host[:port][/prefix]')");

    // A port is dropped only when it is the default for its scheme (443 for https, 80 for http).
    // Port 443 on http, port 4430, and a bare "s:" with nothing after the colon are kept. An IPv6
    // host keeps its brackets.
    struct port_row { const char *scheme; const char *host; const char *kept; };
    const port_row ports[] = {
        {"https", "s:443", "s"}, {"http", "s:80", "s"}, {"http", "s:443", "s:443"},
        {"https", "s:4430", "s:4430"}, {"https", "[::1]:443", "[::1]"}, {"https", "[::1]", "[::1]"},
        {"https", "s:", "s:"},
    };
    for (const port_row &p : ports) {
        location::endpoint e {p.scheme, p.host, ""};
        location::drop_default_port(&e);
        EXPECT_EQ(e.host, p.kept) << p.scheme << "://" << p.host;
    }
}

TEST(Location, EncodesObjectNamesForThePath)
{
    struct row { std::string text; std::string encoded; };
    std::string euro_1024, euro_encoded;
    // Each euro sign is three bytes, and each byte becomes three characters, so the 1,024 signs
    // encode to 9,216 characters; encoding itself has no length cap.
    for (int i = 0; i < 1024; i++) {
        euro_1024 += "\xE2\x82\xAC";
        euro_encoded += "%E2%82%AC";
    }
    // Letters, digits, "-._~" and '/' are kept, and dot segments survive. Every other byte becomes
    // '%' plus two uppercase hex digits: space gives %20, '+' gives %2B, '%' gives %25 and '$'
    // gives %24.
    const std::vector<row> rows = {
        {"a/b/c", "a/b/c"},
        {"a/../x/./y", "a/../x/./y"},
        {"~a-b_c.d", "~a-b_c.d"},
        {"a b+c?.txt", "a%20b%2Bc%3F.txt"},
        {"100%/#frag", "100%25/%23frag"},
        {"$logs", "%24logs"},
        {std::string("nul\0x", 5).substr(0, 3), "nul"},
        {euro_1024, euro_encoded},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text.substr(0, 40));
        EXPECT_EQ(location::encode_path(r.text), r.encoded);
    }
}

// Virtual-hosted style puts the container in front of the host and leaves it out of the path; path
// style puts it after the endpoint prefix. The prefix opens the path in both styles.
TEST(Location, BuildsRequestTargets)
{
    const location::endpoint s3_regional {"https", "s3.eu-west-1.amazonaws.com", ""};
    const location::endpoint store {"http", "store:9000", "/base/p"};
    const location::endpoint azure_account {"https", "acct.blob.core.windows.net", ""};
    const location::endpoint gcs_public {"https", "storage.googleapis.com", ""};
    const location::endpoint gcs_emulator {"http", "127.0.0.1:4443", "/storage"};
    // "bucket." (7) plus 1,016 characters makes a host of 1,023, which is accepted; "bucket1."
    // makes 1,024 and is refused with the URL message.
    const location::endpoint long_host {"http", std::string(1016, 'h'), ""};
    const location::endpoint long_prefix {"http", "h", "/" + std::string(16000, 'p')};
    struct row {
        const char *what;
        const location::endpoint *at;
        std::string container, object;
        addressing style;
        std::string message, host, path;
    };
    // The last row counts the encoded length: 125 spaces become 375 characters, and 16,012 + 375 =
    // 16,387 is over the limit, though 125 raw characters would fit.
    const std::vector<row> rows = {
        {"S3 virtual-hosted", &s3_regional, "b", "dir/k.tarn", addressing::virtual_hosted, "",
         "b.s3.eu-west-1.amazonaws.com", "/dir/k.tarn"},
        {"S3 path-style", &s3_regional, "b", "dir/k.tarn", addressing::path_style, "",
         "s3.eu-west-1.amazonaws.com", "/b/dir/k.tarn"},
        {"endpoint with a prefix, path-style", &store, "b", "a b", addressing::path_style, "", "store:9000",
         "/base/p/b/a%20b"},
        {"endpoint with a prefix, virtual-hosted", &store, "b", "k", addressing::virtual_hosted, "",
         "b.store:9000", "/base/p/k"},
        {"dot segments kept", &store, "b", "a/../x", addressing::path_style, "", "store:9000", "/base/p/b/a/../x"},
        {"Azure account host, system container", &azure_account, "$web", "x", addressing::path_style, "",
         "acct.blob.core.windows.net", "/$web/x"},
        {"GCS public host", &gcs_public, "b", "o", addressing::path_style, "", "storage.googleapis.com", "/b/o"},
        {"GCS on an endpoint", &gcs_emulator, "b", "d/o", addressing::path_style, "", "127.0.0.1:4443",
         "/storage/b/d/o"},
        {"host of 1023", &long_host, "bucket", "k", addressing::virtual_hosted, "",
         "bucket." + std::string(1016, 'h'), "/k"},
        {"host of 1024", &long_host, "bucket1", "k", addressing::virtual_hosted,
         "the resolved request URL is too long", "", ""},
        // "http://h" + 16001 + "/b/" + object: 16384 characters, then one more.
        {"URL of 16384", &long_prefix, "b", std::string(372, 'k'), addressing::path_style, "", "h",
         long_prefix.prefix + "/b/" + std::string(372, 'k')},
        {"URL of 16385", &long_prefix, "b", std::string(373, 'k'), addressing::path_style,
         "the resolved request URL is too long", "", ""},
        {"URL over the limit once encoded", &long_prefix, "b", std::string(125, ' '), addressing::path_style,
         "the resolved request URL is too long", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        location::target t;
        EXPECT_EQ(location::object_target(*r.at, r.container, r.object, r.style, &t), r.message);
        // A refused row expects host and path to stay empty.
        EXPECT_EQ(t.host, r.host);
        EXPECT_EQ(t.path, r.path);
        if (r.message.empty()) {
            // url() joins scheme, "://", host and path, and on success must fit within
            // max_url_length.
            EXPECT_EQ(t.url(), r.at->scheme + "://" + r.host + r.path);
            EXPECT_LE(t.url().size(), location::max_url_length);
        }
    }
}

}  // namespace
