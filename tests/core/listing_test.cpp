// Listings: the services' answers read by table (well-formed, paged, empty and
// malformed ones), the two date forms, and the requests the providers build
// for a listing or a HEAD. The answers' round trip with real servers is in the
// R tests (S3 test server, Azurite, GCS test server).
#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "providers/azure_provider.h"
#include "providers/gcs_provider.h"
#include "providers/listing.h"
#include "providers/location.h"
#include "providers/provider_interface.h"
#include "providers/s3_provider.h"

namespace {

// A parser reads an answer body into the page and returns an error text, empty when the answer was
// read; each case in the table names the parser for its service.
typedef std::string (*parser)(const std::string &, listing_page *);

struct answer_case {
    const char *name;
    parser parse;
    std::string body;
    std::string error;                  /* "" when the answer must be read */
    std::vector<std::string> names;     /* objects first, then prefixes ("/" ending them) */
    std::vector<int64_t> sizes;         /* -1 for a prefix */
    // The token the page must end with; empty when the answer marks the last page.
    std::string next_token;
};

// The S3 fixtures are pasted into several cases, so one entry stands for a whole object: its
// &quot; entities must come back as plain quotes in the etag.
const std::string s3_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
const std::string s3_entry = "<Contents><Key>d/a.tarn</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
                             "<ETag>&quot;abc&quot;</ETag><Size>434234</Size></Contents>";
const std::string az_head = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults "
                            "ServiceEndpoint=\"http://x/\" ContainerName=\"c\"><Blobs>";
// The Azure entry's name holds a space and its date uses the HTTP form, while the S3 entry uses
// the ISO form; both name the same moment.
const std::string az_entry = "<Blob><Name>d/a b.tarn</Name><Properties><Last-Modified>Mon, 12 Oct 2009 17:50:30 "
                             "GMT</Last-Modified><Etag>0x8D</Etag><Content-Length>12</Content-Length>"
                             "</Properties></Blob>";

// The table is built once on first call and then returned by reference to each caller.
const std::vector<answer_case> &answer_cases()
{
    // Among the rules the table fixes: S3 keeps a token only while IsTruncated is true; a
    // truncated page with no token is refused; any DOCTYPE is refused before its entities are
    // read; GCS takes a size as a string or a number but not a negative one.
    static const std::vector<answer_case> cases = {
        {"s3 page with prefixes and a token", parse_s3_listing,
         s3_head + "<IsTruncated>true</IsTruncated>" + s3_entry +
             "<CommonPrefixes><Prefix>d/sub/</Prefix></CommonPrefixes>"
             "<NextContinuationToken>tok+/=</NextContinuationToken></ListBucketResult>",
         "", {"d/a.tarn", "d/sub/"}, {434234, -1}, "tok+/="},
        {"s3 last page keeps no token", parse_s3_listing,
         s3_head + "<IsTruncated>false</IsTruncated>" + s3_entry +
             "<NextContinuationToken>stale</NextContinuationToken></ListBucketResult>",
         "", {"d/a.tarn"}, {434234}, ""},
        {"s3 empty listing", parse_s3_listing,
         s3_head + "<KeyCount>0</KeyCount><IsTruncated>false</IsTruncated></ListBucketResult>", "", {}, {}, ""},
        {"s3 key with entities", parse_s3_listing,
         s3_head + "<Contents><Key>a&amp;b &lt;c&gt;</Key><Size>0</Size></Contents></ListBucketResult>", "",
         {"a&b <c>"}, {0}, ""},
        {"s3 truncated without a token", parse_s3_listing,
         s3_head + "<IsTruncated>true</IsTruncated>" + s3_entry + "</ListBucketResult>",
         "the listing says more entries follow but gives no continuation token", {}, {}, ""},
        {"s3 size not a number", parse_s3_listing,
         s3_head + "<Contents><Key>k</Key><Size>-4</Size></Contents></ListBucketResult>",
         "the size of 'k' in the listing is not a number of bytes", {}, {}, ""},
        {"s3 entry without key", parse_s3_listing,
         s3_head + "<Contents><Size>4</Size></Contents></ListBucketResult>", "an entry of the listing has no key",
         {}, {}, ""},
        {"s3 error document", parse_s3_listing, "<Error><Code>AccessDenied</Code></Error>",
         "the answer is not a listing (expected <ListBucketResult>, found <Error>)", {}, {}, ""},
        {"s3 cut short", parse_s3_listing, s3_head + "<Contents><Key>k</Ke",
         "the answer is not well-formed XML", {}, {}, ""},
        {"s3 not XML at all", parse_s3_listing, "<html><body>sign in</body>",
         "the answer is not well-formed XML", {}, {}, ""},
        {"s3 empty body", parse_s3_listing, "", "the answer is not well-formed XML", {}, {}, ""},
        {"s3 entity expansion refused", parse_s3_listing,
         "<?xml version=\"1.0\"?><!DOCTYPE ListBucketResult [<!ENTITY a \"aaaaaaaaaa\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><ListBucketResult><Contents><Key>&b;</Key>"
         "<Size>1</Size></Contents></ListBucketResult>",
         "the answer declares a document type, which a listing never has", {}, {}, ""},
        {"s3 external entity refused", parse_s3_listing,
         "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><ListBucketResult/>",
         "the answer declares a document type, which a listing never has", {}, {}, ""},
        {"azure page with prefix and marker", parse_azure_listing,
         az_head + az_entry + "<BlobPrefix><Name>d/sub/</Name></BlobPrefix></Blobs><NextMarker>m2</NextMarker>"
                              "</EnumerationResults>",
         "", {"d/a b.tarn", "d/sub/"}, {12, -1}, "m2"},
        {"azure last page", parse_azure_listing,
         az_head + az_entry + "</Blobs><NextMarker/></EnumerationResults>", "", {"d/a b.tarn"}, {12}, ""},
        {"azure empty", parse_azure_listing, az_head + "</Blobs><NextMarker/></EnumerationResults>", "", {}, {}, ""},
        {"azure blob without length", parse_azure_listing,
         az_head + "<Blob><Name>x</Name><Properties/></Blob></Blobs></EnumerationResults>",
         "the size of 'x' in the listing is not a number of bytes", {}, {}, ""},
        {"azure error document", parse_azure_listing,
         "<?xml version=\"1.0\"?><Error><Code>ContainerNotFound</Code></Error>",
         "the answer is not a listing (expected <EnumerationResults>, found <Error>)", {}, {}, ""},
        {"gcs page", parse_gcs_listing,
         R"({"kind":"storage#objects","prefixes":["d/sub/"],"items":[{"name":"d/a.tarn","size":"42",)"
         R"("updated":"2009-10-12T17:50:30.123Z","etag":"CAE="}],"nextPageToken":"p2"})",
         "", {"d/a.tarn", "d/sub/"}, {42, -1}, "p2"},
        {"gcs size as a number", parse_gcs_listing, R"({"items":[{"name":"n","size":7}]})", "", {"n"}, {7}, ""},
        {"gcs empty bucket", parse_gcs_listing, R"({"kind":"storage#objects"})", "", {}, {}, ""},
        {"gcs size missing", parse_gcs_listing, R"({"items":[{"name":"n"}]})",
         "the size of 'n' in the listing is not a number of bytes", {}, {}, ""},
        {"gcs negative size", parse_gcs_listing, R"({"items":[{"name":"n","size":-1}]})",
         "the size of 'n' in the listing is not a number of bytes", {}, {}, ""},
        {"gcs items not an array", parse_gcs_listing, R"({"items":{}})", "the listing's items are not an array",
         {}, {}, ""},
        {"gcs name not text", parse_gcs_listing, R"({"items":[{"name":3,"size":"1"}]})",
         "an entry of the listing has no name", {}, {}, ""},
        {"gcs NUL in a name", parse_gcs_listing, R"({"items":[{"name":"a\u0000b","size":"1"}]})",
         "a name in the listing contains a NUL character", {}, {}, ""},
        {"gcs token not text", parse_gcs_listing, R"({"nextPageToken":5})",
         "the listing's nextPageToken is not a string", {}, {}, ""},
        {"gcs array", parse_gcs_listing, "[]", "the answer is not a listing (expected a JSON object)", {}, {}, ""},
        {"gcs cut short", parse_gcs_listing, R"({"items":[{"name":"n")", "the answer is not well-formed JSON", {},
         {}, ""},
        {"gcs error page", parse_gcs_listing, "<html>Not Found</html>", "the answer is not well-formed JSON", {},
         {}, ""},
    };
    return cases;
}

// Each answer runs through its parser, and the expected error and resulting page are checked case
// by case.
TEST(Listing, AnswersByTable)
{
    for (const answer_case &c : answer_cases()) {
        SCOPED_TRACE(c.name);
        listing_page page;
        // A value the parsers never write, so the check below can tell whether a refused answer
        // touched the page.
        page.next_token = "untouched";
        const std::string error = c.parse(c.body, &page);
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(page.next_token, "untouched");  // a refused answer leaves the page alone
            continue;
        }
        // Names and sizes are matched by position, so the parser must give objects before
        // prefixes, in the answer's order.
        ASSERT_EQ(page.entries.size(), c.names.size());
        for (size_t i = 0; i < c.names.size(); i++) {
            EXPECT_EQ(page.entries[i].name, c.names[i]);
            EXPECT_EQ(page.entries[i].size, c.sizes[i]);
            // A prefix is the only entry whose expected size is negative, so -1 marks a prefix in
            // the table.
            EXPECT_EQ(page.entries[i].is_prefix, c.sizes[i] < 0);
            if (page.entries[i].is_prefix) {
                // A prefix carries no date, and its modified time is NaN rather than zero.
                EXPECT_TRUE(isnan(page.entries[i].modified));
            }
        }
        EXPECT_EQ(page.next_token, c.next_token);
    }
}

// Links of a directory index page, each with the entry it makes ("" when the
// page's link names nothing inside the directory).
TEST(Listing, WebIndexLinksStayInTheirDirectory)
{
    struct link_case {
        const char *href;
        const char *name;
    };
    const link_case cases[] = {
        {"a.tarn", "a.tarn"},
        {"sub/", "sub/"},
        {"./dot.tarn", "dot.tarn"},
        {"my%20file.tarn", "my file.tarn"},
        {"caf%C3%A9.tarn", "caf\xc3\xa9.tarn"},
        {"/data/abs.tarn", "abs.tarn"},
        {"HTTP://Host.Example:8080/data/upper.tarn", "upper.tarn"},
        {"//host.example:8080/data/protocol.tarn", "protocol.tarn"},
        {"  spaced.tarn  ", "spaced.tarn"},
        {"frag.tarn#part", "frag.tarn"},
        {"..foo.tarn", "..foo.tarn"},
        {"../", ""},
        {"..", ""},
        {".", ""},
        {"./", ""},
        {"/data/", ""},
        {"/", ""},
        {"sub/../../up.tarn", ""},
        {"..%2Fescaped.tarn", ""},
        {"a%2Fb.tarn", ""},
        {"deep/er.tarn", ""},
        {"/other/x.tarn", ""},
        {"/data2/x.tarn", ""},
        {"http://host.example:8081/data/port.tarn", ""},
        {"https://host.example:8080/data/scheme.tarn", ""},
        {"http://user@host.example:8080/data/user.tarn", ""},
        {"//elsewhere.example/data/x.tarn", ""},
        {"javascript:alert(1)", ""},
        {"mailto:a@b.c", ""},
        {"?C=N;O=D", ""},
        {"x.tarn?download=1", ""},
        {"#top", ""},
        {"", ""},
        {"bad%0d%0aname.tarn", ""},
        {"nul%00.tarn", ""},
        {"bad%ffbyte.tarn", ""},
        {"overlong%c0%afslash", ""},
        {"back\\slash.tarn", ""},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.href);
        // One anchor inside a pre block, the same shape as the nginx lines below.
        const std::string page = std::string("<html><body><pre><a href=\"") + c.href + "\">x</a>\n</pre></body></html>";
        std::vector<index_entry> entries;
        // A dropped link is skipped, not an error, so parsing succeeds for every case.
        ASSERT_EQ(parse_html_index(page, "http://host.example:8080/data/", &entries), "");
        if (c.name[0] == '\0') {
            // On failure, the name of the unexpected entry is printed.
            EXPECT_TRUE(entries.empty()) << (entries.empty() ? "" : entries[0].name);
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, c.name);
        // Only a name ending in a slash is a directory.
        EXPECT_EQ(entries[0].is_directory, entries[0].name.back() == '/');
    }
}

// The sizes that nginx's and Apache's pages show after a link: exact bytes
// only, after the link's date and time.
TEST(Listing, WebIndexSizes)
{
    // The "../" link names nothing inside the directory and is skipped. The second a.tarn line is
    // a duplicate and is dropped, so the first one keeps its size of 12345. A "-" in the size
    // column gives -1.
    const std::string nginx =
        "<html><head><title>Index of /data/</title></head><body><h1>Index of /data/</h1><hr><pre>"
        "<a href=\"../\">../</a>\n"
        "<a href=\"sub/\">sub/</a>                 15-Dec-2026 04:50                   -\n"
        "<a href=\"a.tarn\">a.tarn</a>             15-Dec-2026 04:50               12345\n"
        "<a href=\"b.tarn\">b.tarn</a>             15-Dec-2026 04:50                  0\n"
        "<a href=\"a.tarn\">a.tarn</a>             15-Dec-2026 04:50                  77\n"
        "</pre><hr></body></html>";
    // Apache pages put the size in its own cell. "1.2K" is not an exact byte count, so it gives
    // -1. "&nbsp;987" gives 987. z.tarn's twenty-digit number, which is too large for int64_t and
    // has no date before it, also gives -1. The sort link with a query adds no entry.
    const std::string apache =
        "<table><tr><th><a href=\"?C=N;O=D\">Name</a></th></tr>"
        "<tr><td><a href=\"x.tarn\">x.tarn</a></td><td align=\"right\">2026-12-15 04:50  </td>"
        "<td align=\"right\">1.2K</td><td>&nbsp;</td></tr>"
        "<tr><td><a href=\"y.tarn\">y.tarn</a></td><td align=\"right\">2026-12-15 04:50:09</td>"
        "<td align=\"right\">&nbsp;987</td></tr>"
        "<tr><td><a href=\"z.tarn\">z.tarn</a></td><td>12345678901234567890</td></tr></table>";
    struct page_case {
        const std::string *page;
        std::vector<std::string> names;
        std::vector<int64_t> sizes;
    };
    // Both pages share one check: names and sizes by position, with -1 where no exact size is
    // known.
    const page_case cases[] = {
        {&nginx, {"sub/", "a.tarn", "b.tarn"}, {-1, 12345, 0}},
        {&apache, {"x.tarn", "y.tarn", "z.tarn"}, {-1, 987, -1}},
    };
    for (const page_case &c : cases) {
        std::vector<index_entry> entries;
        ASSERT_EQ(parse_html_index(*c.page, "http://127.0.0.1:8080/data/", &entries), "");
        ASSERT_EQ(entries.size(), c.names.size());
        for (size_t i = 0; i < entries.size(); i++) {
            EXPECT_EQ(entries[i].name, c.names[i]);
            EXPECT_EQ(entries[i].size, c.sizes[i]) << c.names[i];
        }
    }
    std::vector<index_entry> entries;
    // The base must end in a slash and use http or https, or the call fails.
    EXPECT_NE(parse_html_index(nginx, "http://127.0.0.1:8080/data", &entries), "");
    EXPECT_NE(parse_html_index(nginx, "s3://bucket/data/", &entries), "");
    // An empty page is not an error and simply yields no entries.
    EXPECT_EQ(parse_html_index("", "http://127.0.0.1:8080/data/", &entries), "");
    EXPECT_TRUE(entries.empty());
}

// The parsers also fill in the modified time and etag. Each successful parse replaces the page's
// entries, since entries[0] below is always the newest object.
TEST(Listing, EntryMetadata)
{
    listing_page page;
    ASSERT_EQ(parse_s3_listing(s3_head + s3_entry + "</ListBucketResult>", &page), "");
    // 2009-10-12 is day 14529 since 1970, and 17:50:30 adds 64230 seconds, giving 14529 × 86400 +
    // 64230 = 1255369830.
    EXPECT_DOUBLE_EQ(page.entries[0].modified, 1255369830.0);
    EXPECT_EQ(page.entries[0].etag, "\"abc\"");
    ASSERT_EQ(parse_azure_listing(az_head + az_entry + "</Blobs></EnumerationResults>", &page), "");
    EXPECT_DOUBLE_EQ(page.entries[0].modified, 1255369830.0);
    EXPECT_EQ(page.entries[0].etag, "0x8D");
    // 19:50:30 at +02:00 is 17:50:30 UTC, the same moment as the S3 and Azure entries.
    ASSERT_EQ(parse_gcs_listing(R"({"items":[{"name":"n","size":"1","updated":"2009-10-12T19:50:30+02:00"}]})",
                                &page),
              "");
    EXPECT_DOUBLE_EQ(page.entries[0].modified, 1255369830.0);
    // A date in another form is unknown, not a failure.
    ASSERT_EQ(parse_gcs_listing(R"({"items":[{"name":"n","size":"1","updated":"yesterday"}]})", &page), "");
    EXPECT_TRUE(isnan(page.entries[0].modified));
    // So is a day that never was: 2100 is no leap year.
    std::string impossible = s3_entry;
    // Only the date part of the S3 entry changes, so the failure comes from the day itself and not
    // from the format.
    impossible.replace(impossible.find("2009-10-12"), 10, "2100-02-29");
    ASSERT_EQ(parse_s3_listing(s3_head + impossible + "</ListBucketResult>", &page), "");
    EXPECT_TRUE(isnan(page.entries[0].modified)) << page.entries[0].modified;
}

TEST(Listing, Dates)
{
    // The http flag picks the HTTP-date parser; otherwise the ISO parser runs. seconds is checked
    // only when ok is true.
    struct date_case {
        const char *text;
        bool http;
        bool ok;
        double seconds;
    };
    // The HTTP form needs a two-digit day, a known month name and the literal GMT. The ISO form
    // needs a T separator, a zone, and at least one digit after a decimal point. 10:49:37+02:00
    // gives the same 784111777 as 08:49:37Z. 2000-02-29 at 12:00 is 43200 seconds after its
    // midnight, 951782400.
    const date_case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, true, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, true, 784111777},
        {"Tue, 29 Feb 2000 12:00:00 GMT", true, true, 951825600},
        {"Wed, 29 Feb 2001 12:00:00 GMT", true, false, 0},  // no such day
        {"Sun, 06 Nov 1994 08:49:37 UTC", true, false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", true, false, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", true, false, 0},
        {"", true, false, 0},
        {"1994-11-06T08:49:37Z", false, true, 784111777},
        {"1994-11-06T08:49:37.5Z", false, true, 784111777.5},
        {"1994-11-06T10:49:37+02:00", false, true, 784111777},
        {"1994-11-06T08:49:37", false, false, 0},   // no zone: which moment is unknown
        {"1994-11-06T08:49:37.Z", false, false, 0},
        {"1994-13-06T08:49:37Z", false, false, 0},
        {"2000-02-29T00:00:00Z", false, true, 951782400},
        {"2100-02-29T00:00:00Z", false, false, 0},  // a century is no leap year
        {"Mon, 29 Feb 2100 00:00:00 GMT", true, false, 0},
        {"1994-11-06 08:49:37Z", false, false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", false, false, 0},
    };
    for (const date_case &c : cases) {
        SCOPED_TRACE(c.text);
        // This starting value shows up in the trace if a successful parse leaves seconds unset.
        double seconds = -1;
        const bool ok = c.http ? parse_http_date(c.text, &seconds) : parse_iso_date(c.text, &seconds);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(seconds, c.seconds);
        }
    }
}

TEST(Listing, CanonicalQuery)
{
    // Letters, digits and ~-_. are kept. Every other byte is percent-encoded, including space, the
    // slash, and the + = & % that would break a query.
    EXPECT_EQ(location::encode_query("a b/c~d-e_f.g+h=&%"), "a%20b%2Fc~d-e_f.g%2Bh%3D%26%25");
    // Parameters come out sorted by name whatever their input order, with names and values encoded
    // as above.
    EXPECT_EQ(location::canonical_query({{"prefix", "d/"}, {"list-type", "2"}, {"delimiter", "/"}}),
              "delimiter=%2F&list-type=2&prefix=d%2F");
    EXPECT_EQ(location::canonical_query({}), "");
    location::endpoint at = {"http", "127.0.0.1:9000", "/base"};
    location::target t;
    // Path style keeps the host and puts the container after the base path.
    ASSERT_EQ(location::container_target(at, "bkt", location::addressing::path_style, &t), "");
    EXPECT_EQ(t.url(), "http://127.0.0.1:9000/base/bkt");
    // Virtual-hosted style prefixes the host with the container and keeps the base path, ending it
    // with a slash.
    ASSERT_EQ(location::container_target(at, "bkt", location::addressing::virtual_hosted, &t), "");
    EXPECT_EQ(t.url(), "http://bkt.127.0.0.1:9000/base/");
    // A host already at the limit cannot take the "bkt." prefix, so building the target fails with
    // the shared too-long message.
    at.host = std::string(location::max_host_length, 'h');
    EXPECT_EQ(location::container_target(at, "bkt", location::addressing::virtual_hosted, &t),
              location::url_too_long_message);
}

/* The URL and header lines a provider's sign_call builds. */
struct built {
    // This stays -1 until provider_sign_call reports a result.
    int result = -1;
    std::string url;
    std::vector<std::string> headers;
};

// Every call is signed at the fixed moment 1255369830, so signed headers come out the same on
// every run. The error text from signing is dropped; only the result code, URL and headers are
// kept.
built build(const cloud_provider &provider, const void *config, const provider_call &call)
{
    built b;
    provider_request request;
    std::string error;
    b.result = provider_sign_call(&provider, config, call, 1255369830, request, error);
    b.url = request.url;
    b.headers = request.headers;
    return b;
}

std::string header_starting(const built &b, const std::string &lead)
{
    // Returns the first header line whose start equals lead, or an empty string when no line
    // matches; compare with a length stops a short line from matching.
    for (const std::string &h : b.headers) {
        if (h.compare(0, lead.size(), lead) == 0)
            return h;
    }
    return "";
}

TEST(Listing, ProviderRequests)
{
    char error[256];
    const provider_call head = {"HEAD", 0, "", "", "", 0};
    const provider_call get = {"GET", 0, "", "", "", 0};
    // As the expected URLs show, this call asks for a listing under prefix "d/x y", split at "/",
    // resumed from token "tok/en=", with at most 100 entries.
    const provider_call page = {"GET", 1, "d/x y", "/", "tok/en=", 100};

    // With an explicit endpoint, S3 requests use path style on that endpoint.
    s3_config *s3 = s3_provider_create("s3://bkt/d/a.tarn", "AKID", "secret", "eu-west-1", nullptr,
                                       "http://127.0.0.1:9000", -1, error, sizeof error);
    ASSERT_NE(s3, nullptr) << error;
    const built s3_head = build(s3_provider, s3, head);
    const built s3_get = build(s3_provider, s3, get);
    EXPECT_EQ(s3_head.result, 0);
    EXPECT_EQ(s3_head.url, "http://127.0.0.1:9000/bkt/d/a.tarn");
    // The method is part of what is signed; no Range is signed or sent.
    EXPECT_NE(header_starting(s3_head, "Authorization:"), header_starting(s3_get, "Authorization:"));
    // The signed headers are only host, content hash and date.
    EXPECT_NE(header_starting(s3_head, "Authorization:").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);
    const built s3_page = build(s3_provider, s3, page);
    // The listing query is sorted and encoded: the token's / and = and the prefix's space and
    // slash all appear percent-encoded.
    EXPECT_EQ(s3_page.url, "http://127.0.0.1:9000/bkt?continuation-token=tok%2Fen%3D&delimiter=%2F&list-type=2&"
                           "max-keys=100&prefix=d%2Fx%20y");
    s3_provider.free(s3);

    // With no keys, region or endpoint, requests go to the default virtual-hosted HTTPS host in
    // us-east-1 and are not signed.
    s3 = s3_provider_create("s3://bkt/k", nullptr, nullptr, nullptr, nullptr, nullptr, -1, error, sizeof error);
    ASSERT_NE(s3, nullptr) << error;
    const built anonymous = build(s3_provider, s3, {"GET", 1, "", "", "", 0});
    // An empty prefix is still sent as prefix=.
    EXPECT_EQ(anonymous.url, "https://bkt.s3.us-east-1.amazonaws.com/?list-type=2&prefix=");
    EXPECT_TRUE(anonymous.headers.empty());
    s3_provider.free(s3);

    // The shared-access string is added after the sorted listing parameters rather than sorted
    // among them, and its %2B is passed on as it is.
    azure_config *az = azure_provider_create("az://cont/d/a.tarn", "acct", nullptr, "?sv=1&sig=s%2B",
                                             nullptr, nullptr, nullptr, error, sizeof error);
    ASSERT_NE(az, nullptr) << error;
    const built az_page = build(azure_provider, az, page);
    EXPECT_EQ(az_page.url, "https://acct.blob.core.windows.net/cont?comp=list&delimiter=%2F&marker=tok%2Fen%3D&"
                           "maxresults=100&prefix=d%2Fx%20y&restype=container&sv=1&sig=s%2B");
    // Azure with a shared-access string adds no headers; all access comes from the query.
    EXPECT_TRUE(az_page.headers.empty());
    // A HEAD keeps the object's path under the container and carries only the shared-access query.
    EXPECT_EQ(build(azure_provider, az, head).url, "https://acct.blob.core.windows.net/cont/d/a.tarn?sv=1&sig=s%2B");
    azure_provider.free(az);

    gcs_config *gcs = gcs_provider_create("gs://bkt/d/a.tarn", "tok", error, sizeof error);
    ASSERT_NE(gcs, nullptr) << error;
    // GCS names its paging parameters maxResults and pageToken and lists under
    // /storage/v1/b/<bucket>/o.
    const built gcs_page = build(gcs_provider, gcs, page);
    EXPECT_EQ(gcs_page.url, "https://storage.googleapis.com/storage/v1/b/bkt/o?delimiter=%2F&maxResults=100&"
                            "pageToken=tok%2Fen%3D&prefix=d%2Fx%20y");
    // The token passed to gcs_provider_create goes out as a Bearer header and is the only header
    // sent.
    EXPECT_EQ(gcs_page.headers, std::vector<std::string>{"Authorization: Bearer tok"});
    gcs_provider.free(gcs);
}

}  // namespace
