// The services' listing answers and date forms; the contract is in listing.h.
#include "providers/listing.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <memory>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "util/redact.h"
#include "util/text.h"

namespace {

// ---------------------------------------------------------------- dates

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day)
{
    // Converts a proleptic Gregorian date to days since 1970-01-01 by treating March as the first
    // month, so a leap day falls at the end of the shifted year. January and February count toward
    // the previous year. Trace for 1970-01-01: year becomes 1969, era 4, year_of_era 369,
    // day_of_year (153*10+2)/5 = 306, day_of_era 369*365 + 92 - 3 + 306 = 135080, and 4*146097 +
    // 135080 - 719468 = 0.
    year -= month <= 2;
    // Floors the division for negative years, which plain integer division would round toward
    // zero. Year -1 gives (-1-399)/400 = -1, so year_of_era stays in 0..399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // Day index from March 1 within the shifted year. March gives (0+2)/5 = 0, and February (2+9 =
    // 11) gives (1683+2)/5 = 337, plus the day of the month less one.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 146097 is the number of days in a 400-year Gregorian cycle. Subtracting 719468 moves the
    // origin from the shifted year-0 March 1 to 1970-01-01, as the trace above checks.
    return era * 146097 + day_of_era - 719468;
}

bool leap_year(int year)
{
    // Gregorian rule: every fourth year is a leap year, except centuries not divisible by 400. So
    // 1900 is not a leap year and 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Whether the fields name a real moment (a leap second's 60 allowed).
bool valid_fields(int year, int month, int day, int hour, int minute, int second)
{
    // Days per month in a common year; February gains a day below when leap_year holds.
    static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years are limited to 1..9999, the range four digits can write without year 0. The upper
    // bounds of hour, minute and second are checked on the return line.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    const int days = month_days[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    // Seconds may be 60, so a leap-second stamp passes; the other fields must fall inside their
    // ordinary ranges.
    return day <= days && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second <= 60;
}

double seconds_of(int year, int month, int day, int hour, int minute, int second)
{
    // Leap seconds are not counted, so second 60 just adds 60 seconds: 23:59:60 lands on 23*3600 +
    // 59*60 + 60 = 86400, the same instant as the next day's 00:00:00.
    return static_cast<double>(days_from_civil(year, month, day)) * 86400.0 + hour * 3600.0 + minute * 60.0 +
           second;
}

// Reads exactly `count` digits at text[at]; false when any is not a digit.
bool digits(const std::string &text, size_t at, size_t count, int *value)
{
    // Fails on text that is too short, so no caller has to check the length before asking for a
    // field.
    if (at + count > text.size())
        return false;
    int result = 0;
    for (size_t i = at; i < at + count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        // Only counts of 2 or 4 are requested in this file, so the int cannot overflow.
        result = result * 10 + (text[i] - '0');
    }
    *value = result;
    return true;
}

// ---------------------------------------------------------------- XML

struct xml_doc_deleter {
    void operator()(xmlDoc *document) const { xmlFreeDoc(document); }
};
using xml_document = std::unique_ptr<xmlDoc, xml_doc_deleter>;

// Parses `body` without the network and without loading any DTD; a document
// that declares a type is refused, so no entity of its can be expanded.
std::string read_xml(const std::string &body, const char *root_name, xml_document *out, xmlNode **root)
{
    // xmlReadMemory takes the length as an int, so a larger body is refused before the cast would
    // wrap it.
    if (body.size() > static_cast<size_t>(INT_MAX))
        return "the answer is too large to read";
    // XML_PARSE_NONET stops libxml from fetching anything over the network, and the two silencing
    // flags keep parse errors off the console. Failures are reported only through the returned
    // message.
    xml_document document(xmlReadMemory(body.data(), static_cast<int>(body.size()), "listing.xml", nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!document)
        return "the answer is not well-formed XML";
    // Any DOCTYPE, internal or external, refuses the answer, so no entity declared in one can be
    // expanded by later reads of the tree.
    if (document->intSubset != nullptr || document->extSubset != nullptr)
        return "the answer declares a document type, which a listing never has";
    xmlNode *top = xmlDocGetRootElement(document.get());
    // The root element must have exactly the expected name. A wrong root is reported with its name
    // cut to 64 bytes, keeping the message bounded.
    if (top == nullptr || xmlStrcmp(top->name, reinterpret_cast<const xmlChar *>(root_name)) != 0) {
        std::string found = top != nullptr ? reinterpret_cast<const char *>(top->name) : "";
        if (found.size() > 64)
            found = found.substr(0, 64) + "...";
        return std::string("the answer is not a listing (expected <") + root_name + ">, found " +
               (found.empty() ? std::string("no element") : "<" + found + ">") + ")";
    }
    *out = std::move(document);
    *root = top;
    // An empty string means success, the convention every parser in this file returns; on failure
    // `out` and `root` are left untouched.
    return "";
}

bool named(const xmlNode *node, const char *name)
{
    // Checks the node type first so that text or comment nodes can never match a name.
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// The first child element of `parent` called `name`; null when there is none.
xmlNode *child(const xmlNode *parent, const char *name)
{
    // Looks only at direct children, not deeper descendants, so a nested element of the same name
    // is not picked up.
    for (xmlNode *n = parent->children; n != nullptr; n = n->next) {
        if (named(n, name))
            return n;
    }
    return nullptr;
}

std::string text_of(const xmlNode *node)
{
    // A null node reads as "", so callers can pass child()'s result straight in, and a missing
    // element behaves like an empty one.
    if (node == nullptr)
        return "";
    // xmlNodeGetContent concatenates the text of all descendants into a new buffer, which is
    // copied and then freed here.
    xmlChar *content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return text;
}

// A size element: a decimal number of bytes within 63 bits.
bool size_of(const std::string &text, int64_t *size)
{
    // At most 18 digits: 999,999,999,999,999,999 is below 2^63-1 (about 9.22e18), so the loop
    // below cannot overflow. Empty text, signs, blanks and 19-digit values are refused.
    if (text.empty() || text.size() > 18)
        return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *size = value;
    return true;
}

std::string short_name(const std::string &name)
{
    // Keeps object names in error messages to at most 200 bytes plus "...".
    return name.size() > 200 ? name.substr(0, 200) + "..." : name;
}

// A name or tag with a NUL byte cannot become an R string (JSON can write
// one as \u0000); such an answer is refused rather than cut.
std::string check_texts(const listing_page &page)
{
    // Runs after add_prefixes, so prefix names are checked along with object names and ETags.
    for (const listing_entry &e : page.entries) {
        if (e.name.find('\0') != std::string::npos || e.etag.find('\0') != std::string::npos)
            return "a name in the listing contains a NUL character";
    }
    if (page.next_token.find('\0') != std::string::npos)
        return "the listing's page token contains a NUL character";
    return "";
}

// Appends the prefixes after the objects, as every listing here reports them.
void add_prefixes(std::vector<std::string> &prefixes, listing_page *page)
{
    // Moves each string out of `prefixes`, leaving it emptied. A prefix has no date, which NAN
    // marks just as an unreadable date does for an object.
    for (std::string &p : prefixes) {
        listing_entry e;
        e.name = std::move(p);
        e.is_prefix = true;
        e.modified = NAN;
        page->entries.push_back(std::move(e));
    }
}

}  // namespace

// Accepts the RFC 3339 form YYYY-MM-DDTHH:MM:SS[.frac] followed by Z or ±HH:MM; 't' and 'z' are
// also accepted. It returns seconds since 1970-01-01 UTC, with the fraction kept.
bool parse_iso_date(const std::string &text, double *seconds)
{
    int year, month, day, hour, minute, second;
    // digits() checks its own bounds, so the length test can come after the first call. Twenty
    // characters is the shortest valid form: 19 plus "Z".
    if (!digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, &month) ||
        text[7] != '-' || !digits(text, 8, 2, &day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, &hour) || text[13] != ':' || !digits(text, 14, 2, &minute) || text[16] != ':' ||
        !digits(text, 17, 2, &second))
        return false;
    size_t at = 19;
    double fraction = 0;
    // A fraction may have any number of digits but needs at least one; "12:00:00.Z" is refused.
    if (text[at] == '.') {
        double scale = 0.1;
        size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            at++;
        }
        if (at == start)
            return false;
    }
    int offset_minutes = 0;
    // 'Z' must be the final character; anything after it fails.
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
        offset_minutes = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int offset_hours, offset_rest;
        if (!digits(text, at + 1, 2, &offset_hours) || !digits(text, at + 4, 2, &offset_rest) ||
            offset_hours > 23 || offset_rest > 59)
            return false;
        // Local time minus the offset gives UTC. "+02:00" is 120 minutes, so 7200 seconds are
        // subtracted; "-05:00" is -300 minutes, so 18000 seconds are added.
        offset_minutes = (offset_hours * 60 + offset_rest) * (text[at] == '-' ? -1 : 1);
    } else {
        return false;
    }
    // The fields are validated after the whole text is parsed; a well-formed "13" month or a "31"
    // in April still fails here.
    if (!valid_fields(year, month, day, hour, minute, second))
        return false;
    *seconds = seconds_of(year, month, day, hour, minute, second) + fraction - offset_minutes * 60.0;
    return true;
}

bool parse_http_date(const std::string &text, double *seconds)
{
    // Three letters per month packed together; month m starts at offset 3*m.
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions after the day's name.
    const size_t comma = text.find(", ");
    // The RFC 9110 IMF-fixdate layout has a fixed length of 29, the comma at position 3 and " GMT"
    // at the end. The day name before the comma is not checked.
    if (comma != 3 || text.size() != 29 || text.compare(25, 4, " GMT") != 0)
        return false;
    int day, year, hour, minute, second;
    if (!digits(text, 5, 2, &day) || text[7] != ' ' || text[11] != ' ' || !digits(text, 12, 4, &year) ||
        text[16] != ' ' || !digits(text, 17, 2, &hour) || text[19] != ':' || !digits(text, 20, 2, &minute) ||
        text[22] != ':' || !digits(text, 23, 2, &second))
        return false;
    // Month names match case-sensitively, so "nov" is refused.
    const std::string month_name = text.substr(8, 3);
    int month = 0;
    for (int m = 0; m < 12; m++) {
        if (month_name.compare(0, 3, months + 3 * m, 3) == 0)
            month = m + 1;
    }
    // A month name outside the table leaves month at 0 and fails the test.
    if (month == 0 || !valid_fields(year, month, day, hour, minute, second))
        return false;
    *seconds = seconds_of(year, month, day, hour, minute, second);
    return true;
}

// Walks the root's children in document order: Contents become objects, CommonPrefixes become
// prefixes, and IsTruncated and NextContinuationToken decide the next page. Any malformed entry
// refuses the whole page rather than dropping it.
std::string parse_s3_listing(const std::string &body, listing_page *out)
{
    xml_document document;
    xmlNode *root = nullptr;
    std::string message = read_xml(body, "ListBucketResult", &document, &root);
    if (!message.empty())
        return message;
    listing_page page;
    std::vector<std::string> prefixes;
    bool truncated = false;
    for (xmlNode *n = root->children; n != nullptr; n = n->next) {
        if (named(n, "Contents")) {
            listing_entry e;
            xmlNode *key = child(n, "Key");
            // A missing or empty Key refuses the page, since an entry without a name cannot be
            // addressed.
            if (key == nullptr || (e.name = text_of(key)).empty())
                return "an entry of the listing has no key";
            // A missing Size reads as "" through text_of and fails size_of, so it gets the same
            // message as a non-numeric one.
            if (!size_of(text_of(child(n, "Size")), &e.size))
                return "the size of '" + short_name(e.name) + "' in the listing is not a number of bytes";
            // An absent or unreadable date is not an error; the entry keeps NAN as its time.
            if (!parse_iso_date(text_of(child(n, "LastModified")), &e.modified))
                e.modified = NAN;
            // The ETag is kept exactly as the XML gives it, quotes included.
            e.etag = text_of(child(n, "ETag"));
            page.entries.push_back(std::move(e));
        } else if (named(n, "CommonPrefixes")) {
            std::string prefix = text_of(child(n, "Prefix"));
            if (prefix.empty())
                return "a common prefix of the listing is empty";
            prefixes.push_back(std::move(prefix));
        } else if (named(n, "IsTruncated")) {
            const std::string flag = text_of(n);
            if (flag != "true" && flag != "false")
                return "the listing's IsTruncated is neither true nor false";
            truncated = flag == "true";
        } else if (named(n, "NextContinuationToken")) {
            // When the element appears more than once, the last one wins.
            page.next_token = text_of(n);
        }
    }
    // A page that claims more entries without a token could not be continued, so it is refused.
    if (truncated && page.next_token.empty())
        return "the listing says more entries follow but gives no continuation token";
    // An absent IsTruncated counts as false, and then any token is dropped so that the caller
    // stops paging.
    if (!truncated)
        page.next_token.clear();
    add_prefixes(prefixes, &page);
    message = check_texts(page);
    if (!message.empty())
        return message;
    *out = std::move(page);
    return "";
}

// Same output as the S3 reader, from Azure's EnumerationResults. Blobs and BlobPrefix entries sit
// under Blobs, and the continuation marker is a direct child of the root.
std::string parse_azure_listing(const std::string &body, listing_page *out)
{
    xml_document document;
    xmlNode *root = nullptr;
    std::string message = read_xml(body, "EnumerationResults", &document, &root);
    if (!message.empty())
        return message;
    listing_page page;
    std::vector<std::string> prefixes;
    // Without a Blobs element the page simply has no entries.
    xmlNode *blobs = child(root, "Blobs");
    for (xmlNode *n = blobs != nullptr ? blobs->children : nullptr; n != nullptr; n = n->next) {
        if (named(n, "Blob")) {
            listing_entry e;
            xmlNode *name = child(n, "Name");
            if (name == nullptr || (e.name = text_of(name)).empty())
                return "an entry of the listing has no name";
            xmlNode *properties = child(n, "Properties");
            // The size lives under Properties/Content-Length; a missing Properties gets the same
            // message as a bad size.
            if (properties == nullptr ||
                !size_of(text_of(child(properties, "Content-Length")), &e.size))
                return "the size of '" + short_name(e.name) + "' in the listing is not a number of bytes";
            // Azure writes Last-Modified as an HTTP date, not ISO 8601; an unreadable one leaves
            // NAN.
            if (!parse_http_date(text_of(child(properties, "Last-Modified")), &e.modified))
                e.modified = NAN;
            // Azure's element is spelled "Etag", unlike S3's "ETag".
            e.etag = text_of(child(properties, "Etag"));
            page.entries.push_back(std::move(e));
        } else if (named(n, "BlobPrefix")) {
            std::string prefix = text_of(child(n, "Name"));
            if (prefix.empty())
                return "a common prefix of the listing is empty";
            prefixes.push_back(std::move(prefix));
        }
    }
    // There is no truncation flag here: an empty or absent NextMarker is what ends the paging.
    page.next_token = text_of(child(root, "NextMarker"));
    add_prefixes(prefixes, &page);
    message = check_texts(page);
    if (!message.empty())
        return message;
    *out = std::move(page);
    return "";
}

// Reads the JSON API's object listing: items for objects, prefixes for prefixes, nextPageToken for
// paging. Absent arrays mean empty ones, while present ones of the wrong type refuse the page.
std::string parse_gcs_listing(const std::string &body, listing_page *out)
{
    using nlohmann::json;
    // No exceptions from the parser: a malformed answer is an answer to refuse.
    const json document = json::parse(body, nullptr, false);
    if (document.is_discarded())
        return "the answer is not well-formed JSON";
    if (!document.is_object())
        return "the answer is not a listing (expected a JSON object)";
    listing_page page;
    // A listing with no objects omits "items", which is not an error.
    auto items = document.find("items");
    if (items != document.end()) {
        if (!items->is_array())
            return "the listing's items are not an array";
        for (const json &item : *items) {
            if (!item.is_object())
                return "an entry of the listing is not an object";
            listing_entry e;
            auto name = item.find("name");
            if (name == item.end() || !name->is_string() || (e.name = name->get<std::string>()).empty())
                return "an entry of the listing has no name";
            auto size = item.find("size");
            bool size_ok = false;
            // The size may be a decimal string or a non-negative integer. A negative, fractional
            // or other-typed size fails.
            if (size != item.end() && size->is_string())
                size_ok = size_of(size->get<std::string>(), &e.size);
            else if (size != item.end() && size->is_number_unsigned())
                size_ok = size_of(std::to_string(size->get<uint64_t>()), &e.size);
            if (!size_ok)
                return "the size of '" + short_name(e.name) + "' in the listing is not a number of bytes";
            auto updated = item.find("updated");
            // A missing, non-string or unreadable "updated" leaves NAN, as in the XML readers.
            if (updated == item.end() || !updated->is_string() ||
                !parse_iso_date(updated->get<std::string>(), &e.modified))
                e.modified = NAN;
            auto etag = item.find("etag");
            if (etag != item.end() && etag->is_string())
                e.etag = etag->get<std::string>();
            page.entries.push_back(std::move(e));
        }
    }
    std::vector<std::string> prefixes;
    auto found = document.find("prefixes");
    if (found != document.end()) {
        if (!found->is_array())
            return "the listing's prefixes are not an array";
        for (const json &prefix : *found) {
            // A non-string prefix gets the same message as an empty one.
            if (!prefix.is_string() || prefix.get<std::string>().empty())
                return "a common prefix of the listing is empty";
            prefixes.push_back(prefix.get<std::string>());
        }
    }
    std::string message;
    auto token = document.find("nextPageToken");
    if (token != document.end()) {
        // An absent token ends the paging; a token of the wrong type refuses the page.
        if (!token->is_string())
            return "the listing's nextPageToken is not a string";
        page.next_token = token->get<std::string>();
    }
    add_prefixes(prefixes, &page);
    message = check_texts(page);
    if (!message.empty())
        return message;
    *out = std::move(page);
    return "";
}

// ---------------------------------------------------------------- HTML directory indexes

namespace {

// The parts of an http(s) URL a link is resolved against: the scheme and
// authority in small letters (as they compare), the path up to a query.
struct index_base {
    // Scheme and authority lowercased, so links are compared case-insensitively on these parts
    // only.
    std::string origin;  // "https://host:port"
    // The directory's path with any query or fragment cut off; it is what links must start with.
    std::string path;    // "/data/daily/", always ending in '/'
};

bool index_base_of(const std::string &url, index_base *out)
{
    const size_t colon = url.find("://");
    if (colon == std::string::npos)
        return false;
    const std::string scheme = lower_ascii(url.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return false;
    const size_t host_start = colon + 3;
    const size_t path_start = url.find_first_of("/?#", host_start);
    const std::string authority = url.substr(host_start, path_start == std::string::npos ? std::string::npos
                                                                                          : path_start - host_start);
    // An authority carrying user information ('@') is refused.
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;
    // With no path, or with a query or fragment straight after the host, the path is "/".
    std::string path = path_start == std::string::npos || url[path_start] != '/'
                           ? "/"
                           : url.substr(path_start, url.find_first_of("?#", path_start) - path_start);
    if (path.back() != '/')
        return false;
    out->origin = scheme + "://" + lower_ascii(authority);
    out->path = path;
    return true;
}

// Well-formed UTF-8: no stray continuation byte, overlong form, surrogate
// or code point beyond U+10FFFF, as R requires of a UTF-8 string.
bool index_valid_utf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        // Lead-byte ranges decide the sequence length. C0 and C1 are excluded because they could
        // only start overlong two-byte forms, and F5 and above lie beyond U+10FFFF.
        if (c < 0x80) {
            more = 0;
        } else if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            // After E0 the second byte must be at least A0 (not overlong), and after ED at most 9F
            // (no UTF-16 surrogates D800-DFFF).
            low = c == 0xe0 ? 0xa0 : 0x80;
            high = c == 0xed ? 0x9f : 0xbf;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            // After F0 the second byte must be at least 90 (not overlong), and after F4 at most 8F
            // (capping at U+10FFFF).
            low = c == 0xf0 ? 0x90 : 0x80;
            high = c == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        // Enough bytes must remain for the continuation bytes, so a truncated sequence at the end
        // fails.
        if (more > text.size() - i - 1)
            return false;
        for (size_t k = 1; k <= more; k++) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            // Only the first continuation byte has a narrowed range; the others must be 80..BF.
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf))
                return false;
        }
        i += more + 1;
    }
    return true;
}

// Flags C0 controls and DEL; bytes of 0x80 and above pass, so UTF-8 text is unaffected.
bool index_has_control(const std::string &text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// The entry a link names, or false when it names nothing below the index
// itself: resolved as a browser would, it must stay on the index's origin
// and name a direct child of its path.
bool index_entry_of(std::string href, const index_base &base, index_entry *out)
{
    // Blanks around the link and any fragment are dropped. A query, a control character or a
    // backslash refuses the link outright.
    href = trim_blanks(href);
    const size_t fragment = href.find('#');
    if (fragment != std::string::npos)
        href.erase(fragment);
    if (href.empty() || href.find('?') != std::string::npos || index_has_control(href) ||
        href.find('\\') != std::string::npos)
        return false;
    std::string path;
    // A ':' before any '/' is read as a scheme, so a relative name such as "a:b" only works as
    // "./a:b", since "./" puts a '/' first.
    const size_t scheme_end = href.find(':');
    const size_t first_slash = href.find('/');
    if (scheme_end != std::string::npos && (first_slash == std::string::npos || scheme_end < first_slash)) {
        // An absolute URL: the same origin only.
        if (href.compare(scheme_end, 3, "://") != 0)
            return false;
        const size_t path_start = href.find('/', scheme_end + 3);
        const std::string origin = lower_ascii(href.substr(0, path_start));
        if (origin != base.origin)
            return false;
        path = path_start == std::string::npos ? "/" : href.substr(path_start);
    } else if (href.compare(0, 2, "//") == 0) {
        const size_t path_start = href.find('/', 2);
        const std::string origin = base.origin.substr(0, base.origin.find("://") + 1) +
                                   lower_ascii(href.substr(0, path_start));
        if (origin != base.origin)
            return false;
        path = path_start == std::string::npos ? "/" : href.substr(path_start);
    } else if (href[0] == '/') {
        // A root-relative link is used as is and must still start with the base path below.
        path = href;
    } else {
        // A relative link is appended to the base path. "../x" is not resolved; it leaves ".."
        // with a slash after it, which the segment test refuses.
        path = base.path + href;
    }
    // Only links inside the index's own directory can name entries.
    if (path.compare(0, base.path.size(), base.path) != 0)
        return false;
    std::string rest = path.substr(base.path.size());
    // Leading "./" pieces are dropped, so "./sub/" names "sub/".
    while (rest.compare(0, 2, "./") == 0)
        rest.erase(0, 2);
    // A trailing '/' marks a directory; "sub/" becomes the directory "sub" and "file.csv" a file.
    const bool directory = !rest.empty() && rest.back() == '/';
    const std::string segment = directory ? rest.substr(0, rest.size() - 1) : rest;
    // Exactly one non-dot segment must remain, so links into deeper directories are not entries.
    if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos)
        return false;
    const std::string name = percent_decoded_text(segment, false);
    // The decoded name is checked again, because an escaped slash, NUL, control character or
    // invalid byte passes the tests above only in its encoded form.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || index_has_control(name) || !index_valid_utf8(name))
        return false;
    out->name = directory ? name + "/" : name;
    // The stored href is relative to the index, so it can be resolved against the index URL later.
    out->href = rest;  // the segment as the page wrote it, with its "/" for a directory
    out->is_directory = directory;
    // -1 means size unknown; parse_html_index fills it in for files from the text after the link.
    out->size = -1;
    return true;
}

// The size an index shows after a link: the token after its time of day
// ("12:34" or "12:34:56"), when that is a whole number of bytes.
int64_t index_size_of(std::string text)
{
    // A non-breaking space (UTF-8 C2 A0, what &nbsp; becomes) is a blank here.
    for (size_t at = text.find("\xc2\xa0"); at != std::string::npos; at = text.find("\xc2\xa0", at))
        text.replace(at, 2, " ");
    // Splits the text on ASCII whitespace into tokens.
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && strchr(" \t\r\n\f\v", text[i]) != nullptr)
            i++;
        size_t j = i;
        while (j < text.size() && strchr(" \t\r\n\f\v", text[j]) == nullptr)
            j++;
        if (j > i)
            tokens.push_back(text.substr(i, j - i));
        i = j;
    }
    // Takes the first token shaped like a time of day that has a token after it. Example: " 12:34
    // 4096 " gives tokens "12:34" and "4096", so the size is 4096.
    for (size_t k = 0; k + 1 < tokens.size(); k++) {
        const std::string &t = tokens[k];
        int hour = 0;
        int minute = 0;
        int second = 0;
        // Only the digit shape is checked ("HH:MM" or "HH:MM:SS"), not the hour or minute ranges.
        const bool time_of_day = (t.size() == 5 || (t.size() == 8 && t[5] == ':' && digits(t, 6, 2, &second))) &&
                                 t[2] == ':' && digits(t, 0, 2, &hour) && digits(t, 3, 2, &minute);
        if (!time_of_day)
            continue;
        int64_t size = -1;
        // Stops at the first time token even when the next token is not a size: "12:34 -" gives -1
        // rather than searching further.
        return size_of(tokens[k + 1], &size) ? size : -1;
    }
    return -1;
}

struct html_doc_deleter {
    void operator()(xmlDoc *document) const { xmlFreeDoc(document); }
};

// The text an index shows after a link is kept up to this many bytes: a
// date, a size and a description fit many times over.
const size_t kIndexTrailingText = 512;

}  // namespace

// Lists the files and directories a server's HTML directory page links to. It returns "" on
// success, and an empty body gives an empty list.
std::string parse_html_index(const std::string &body, const std::string &index_url,
                             std::vector<index_entry> *out)
{
    index_base base;
    if (!index_base_of(index_url, &base))
        return "the index URL is not an http:// or https:// URL of a directory (ending in \"/\")";
    if (body.size() > static_cast<size_t>(INT_MAX))
        return "the answer is too large to read";
    std::vector<index_entry> entries;
    std::vector<std::string> trailing;
    // An empty body skips parsing and yields no entries rather than an error.
    if (!body.empty()) {
        std::unique_ptr<xmlDoc, html_doc_deleter> document(
            htmlReadMemory(body.data(), static_cast<int>(body.size()), "index.html", nullptr,
                           HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER));
        if (!document)
            return "the answer cannot be read as an HTML page";
        // Document order without recursion: a link starts an entry (its own
        // text is its label, not read), and the text up to the next link is
        // what the page shows about it.
        bool open = false;  // whether the last link was an entry, whose text is being gathered
        xmlNode *node = xmlDocGetRootElement(document.get());
        while (node != nullptr) {
            bool descend = true;
            // Matches <a> in any letter case. The link's own text is not visited, because descend
            // is false.
            if (node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, BAD_CAST "a") == 0) {
                descend = false;
                // Every link closes the previous entry's text, even one that names no entry, such
                // as a parent or sort link. So text after such a link is not credited to the
                // previous file.
                open = false;
                xmlChar *href = xmlGetProp(node, BAD_CAST "href");
                index_entry e;
                if (href != nullptr && index_entry_of(reinterpret_cast<const char *>(href), base, &e)) {
                    // A name already listed is skipped, so the first link to a name wins, and a
                    // repeated link gathers no text.
                    bool seen = false;
                    for (const index_entry &known : entries)
                        seen = seen || known.name == e.name;
                    if (!seen) {
                        entries.push_back(std::move(e));
                        // trailing runs parallel to entries: index i holds the text after entry
                        // i's link.
                        trailing.emplace_back();
                        open = true;
                    }
                }
                xmlFree(href);
            } else if (node->type == XML_TEXT_NODE && open && node->content != nullptr) {
                std::string &text = trailing.back();
                const char *content = reinterpret_cast<const char *>(node->content);
                // Gathered text is capped at kIndexTrailingText bytes; strnlen keeps the read
                // within what still fits.
                if (text.size() < kIndexTrailingText)
                    text.append(content, strnlen(content, kIndexTrailingText - text.size()));
            }
            // Pre-order depth-first walk: children first, then the next sibling, with no
            // recursion.
            if (descend && node->children != nullptr) {
                node = node->children;
                continue;
            }
            // Climbs until an ancestor has a next sibling. Reaching the document node, which is
            // not an element, sets node to null and ends the walk.
            while (node != nullptr && node->next == nullptr)
                node = node->parent != nullptr && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
            if (node != nullptr)
                node = node->next;
        }
    }
    // Only files get a size from their trailing text; directories keep -1.
    for (size_t i = 0; i < entries.size(); i++) {
        if (!entries[i].is_directory)
            entries[i].size = index_size_of(trailing[i]);
    }
    *out = std::move(entries);
    return "";
}

