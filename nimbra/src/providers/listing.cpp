// The services' listing answers and date forms; the contract is in listing.h.
#include "providers/listing.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

namespace {

// ---------------------------------------------------------------- dates

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

bool leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Whether the fields name a real moment (a leap second's 60 allowed).
bool valid_fields(int year, int month, int day, int hour, int minute, int second)
{
    static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    const int days = month_days[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    return day <= days && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second <= 60;
}

double seconds_of(int year, int month, int day, int hour, int minute, int second)
{
    return static_cast<double>(days_from_civil(year, month, day)) * 86400.0 + hour * 3600.0 + minute * 60.0 +
           second;
}

// Reads exactly `count` digits at text[at]; false when any is not a digit.
bool digits(const std::string &text, size_t at, size_t count, int *value)
{
    if (at + count > text.size())
        return false;
    int result = 0;
    for (size_t i = at; i < at + count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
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
    if (body.size() > static_cast<size_t>(INT_MAX))
        return "the answer is too large to read";
    xml_document document(xmlReadMemory(body.data(), static_cast<int>(body.size()), "listing.xml", nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!document)
        return "the answer is not well-formed XML";
    if (document->intSubset != nullptr || document->extSubset != nullptr)
        return "the answer declares a document type, which a listing never has";
    xmlNode *top = xmlDocGetRootElement(document.get());
    if (top == nullptr || xmlStrcmp(top->name, reinterpret_cast<const xmlChar *>(root_name)) != 0) {
        std::string found = top != nullptr ? reinterpret_cast<const char *>(top->name) : "";
        if (found.size() > 64)
            found = found.substr(0, 64) + "...";
        return std::string("the answer is not a listing (expected <") + root_name + ">, found " +
               (found.empty() ? std::string("no element") : "<" + found + ">") + ")";
    }
    *out = std::move(document);
    *root = top;
    return "";
}

bool named(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// The first child element of `parent` called `name`; null when there is none.
xmlNode *child(const xmlNode *parent, const char *name)
{
    for (xmlNode *n = parent->children; n != nullptr; n = n->next) {
        if (named(n, name))
            return n;
    }
    return nullptr;
}

std::string text_of(const xmlNode *node)
{
    if (node == nullptr)
        return "";
    xmlChar *content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return text;
}

// A size element: a decimal number of bytes within 63 bits.
bool size_of(const std::string &text, int64_t *size)
{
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
    return name.size() > 200 ? name.substr(0, 200) + "..." : name;
}

// A name or tag with a NUL byte cannot become an R string (JSON can write
// one as \u0000); such an answer is refused rather than cut.
std::string check_texts(const listing_page &page)
{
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
    for (std::string &p : prefixes) {
        listing_entry e;
        e.name = std::move(p);
        e.is_prefix = true;
        e.modified = NAN;
        page->entries.push_back(std::move(e));
    }
}

}  // namespace

bool parse_iso_date(const std::string &text, double *seconds)
{
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, &month) ||
        text[7] != '-' || !digits(text, 8, 2, &day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, &hour) || text[13] != ':' || !digits(text, 14, 2, &minute) || text[16] != ':' ||
        !digits(text, 17, 2, &second))
        return false;
    size_t at = 19;
    double fraction = 0;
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
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
        offset_minutes = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int offset_hours, offset_rest;
        if (!digits(text, at + 1, 2, &offset_hours) || !digits(text, at + 4, 2, &offset_rest) ||
            offset_hours > 23 || offset_rest > 59)
            return false;
        offset_minutes = (offset_hours * 60 + offset_rest) * (text[at] == '-' ? -1 : 1);
    } else {
        return false;
    }
    if (!valid_fields(year, month, day, hour, minute, second))
        return false;
    *seconds = seconds_of(year, month, day, hour, minute, second) + fraction - offset_minutes * 60.0;
    return true;
}

bool parse_http_date(const std::string &text, double *seconds)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions after the day's name.
    const size_t comma = text.find(", ");
    if (comma != 3 || text.size() != 29 || text.compare(25, 4, " GMT") != 0)
        return false;
    int day, year, hour, minute, second;
    if (!digits(text, 5, 2, &day) || text[7] != ' ' || text[11] != ' ' || !digits(text, 12, 4, &year) ||
        text[16] != ' ' || !digits(text, 17, 2, &hour) || text[19] != ':' || !digits(text, 20, 2, &minute) ||
        text[22] != ':' || !digits(text, 23, 2, &second))
        return false;
    const std::string month_name = text.substr(8, 3);
    int month = 0;
    for (int m = 0; m < 12; m++) {
        if (month_name.compare(0, 3, months + 3 * m, 3) == 0)
            month = m + 1;
    }
    if (month == 0 || !valid_fields(year, month, day, hour, minute, second))
        return false;
    *seconds = seconds_of(year, month, day, hour, minute, second);
    return true;
}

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
            if (key == nullptr || (e.name = text_of(key)).empty())
                return "an entry of the listing has no key";
            if (!size_of(text_of(child(n, "Size")), &e.size))
                return "the size of '" + short_name(e.name) + "' in the listing is not a number of bytes";
            if (!parse_iso_date(text_of(child(n, "LastModified")), &e.modified))
                e.modified = NAN;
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
            page.next_token = text_of(n);
        }
    }
    if (truncated && page.next_token.empty())
        return "the listing says more entries follow but gives no continuation token";
    if (!truncated)
        page.next_token.clear();
    add_prefixes(prefixes, &page);
    message = check_texts(page);
    if (!message.empty())
        return message;
    *out = std::move(page);
    return "";
}

std::string parse_azure_listing(const std::string &body, listing_page *out)
{
    xml_document document;
    xmlNode *root = nullptr;
    std::string message = read_xml(body, "EnumerationResults", &document, &root);
    if (!message.empty())
        return message;
    listing_page page;
    std::vector<std::string> prefixes;
    xmlNode *blobs = child(root, "Blobs");
    for (xmlNode *n = blobs != nullptr ? blobs->children : nullptr; n != nullptr; n = n->next) {
        if (named(n, "Blob")) {
            listing_entry e;
            xmlNode *name = child(n, "Name");
            if (name == nullptr || (e.name = text_of(name)).empty())
                return "an entry of the listing has no name";
            xmlNode *properties = child(n, "Properties");
            if (properties == nullptr ||
                !size_of(text_of(child(properties, "Content-Length")), &e.size))
                return "the size of '" + short_name(e.name) + "' in the listing is not a number of bytes";
            if (!parse_http_date(text_of(child(properties, "Last-Modified")), &e.modified))
                e.modified = NAN;
            e.etag = text_of(child(properties, "Etag"));
            page.entries.push_back(std::move(e));
        } else if (named(n, "BlobPrefix")) {
            std::string prefix = text_of(child(n, "Name"));
            if (prefix.empty())
                return "a common prefix of the listing is empty";
            prefixes.push_back(std::move(prefix));
        }
    }
    page.next_token = text_of(child(root, "NextMarker"));
    add_prefixes(prefixes, &page);
    message = check_texts(page);
    if (!message.empty())
        return message;
    *out = std::move(page);
    return "";
}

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
            if (size != item.end() && size->is_string())
                size_ok = size_of(size->get<std::string>(), &e.size);
            else if (size != item.end() && size->is_number_unsigned())
                size_ok = size_of(std::to_string(size->get<uint64_t>()), &e.size);
            if (!size_ok)
                return "the size of '" + short_name(e.name) + "' in the listing is not a number of bytes";
            auto updated = item.find("updated");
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
            if (!prefix.is_string() || prefix.get<std::string>().empty())
                return "a common prefix of the listing is empty";
            prefixes.push_back(prefix.get<std::string>());
        }
    }
    std::string message;
    auto token = document.find("nextPageToken");
    if (token != document.end()) {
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
