/* The answers of the storage services to a listing, read into one form: S3's
 * ListObjectsV2 and Azure's List Blobs (XML, read with libxml2) and the GCS
 * JSON API's objects.list (read with nlohmann's JSON library), and the two
 * date forms these answers and object headers use.
 *
 * Parsing is strict where a wrong result could pass for a right one: a
 * document of another kind, an entry without a name, a size that is no
 * number, or a page that says more follows without saying where to go on
 * is refused with a message; unknown elements and fields are ignored. An
 * XML answer never reaches the network (no DTD loaded) and one that declares
 * a document type is refused outright, so no entity is ever expanded.
 *
 * Functions return "" on success or a message naming what is wrong (never
 * quoting the body whole: at most a short name). Out of memory surfaces as
 * std::bad_alloc. Stateless and reentrant. */
#ifndef NIMBRA_PROVIDERS_LISTING_H
#define NIMBRA_PROVIDERS_LISTING_H

#include <stdint.h>

#include <string>
#include <vector>

struct listing_entry {
    std::string name;        /* the object's whole name (key), or the common prefix */
    bool is_prefix = false;  /* a common prefix ("directory") of a delimited listing */
    int64_t size = -1;       /* bytes; -1 for a prefix */
    double modified = 0;     /* last modified, seconds since 1970-01-01 UTC; NaN when unknown or a prefix */
    std::string etag;        /* as the service wrote it, quotes included; "" when absent */
};

struct listing_page {
    std::vector<listing_entry> entries;  /* objects first, in the service's order, then prefixes */
    std::string next_token;              /* "" on the last page, else what the next request passes on */
};

/* S3 ListObjectsV2: <ListBucketResult> with <Contents> (Key, Size,
 * LastModified, ETag), <CommonPrefixes><Prefix>, <IsTruncated> and
 * <NextContinuationToken>. */
std::string parse_s3_listing(const std::string &body, listing_page *out);

/* Azure List Blobs: <EnumerationResults><Blobs> with <Blob> (Name,
 * Properties/Content-Length, Properties/Last-Modified, Properties/Etag) and
 * <BlobPrefix><Name>, and <NextMarker>. */
std::string parse_azure_listing(const std::string &body, listing_page *out);

/* GCS objects.list: {"items": [{"name", "size" (a decimal string or a
 * number), "updated", "etag"}], "prefixes": [...], "nextPageToken"}. */
std::string parse_gcs_listing(const std::string &body, listing_page *out);

/* One entry of a web server's directory index page. */
struct index_entry {
    std::string name;           /* the entry's name, percent-decoded (UTF-8); "sub/" for a directory */
    std::string href;           /* the same as the page links it, relative to the index URL: appended
                                 * to it, it names the entry (no "..", query, fragment or host) */
    bool is_directory = false;  /* the link ends in "/" */
    int64_t size = -1;          /* bytes, when the page gives them exactly; -1 otherwise (a
                                 * directory, "-", or a rounded "1.2K") */
};

/* An HTML directory index as nginx's autoindex and Apache's mod_autoindex
 * write them (a <pre> of links, or a table), read with libxml2's HTML parser
 * without the network: every <a href> is resolved against `index_url` (an
 * http:// or https:// URL whose path ends in "/"), and only links to a
 * direct child of that directory on the same scheme, host and port are
 * entries; links elsewhere (the parent, sort orders, other hosts, deeper or
 * dot paths, names with a control character or "/" encoded in them, names
 * that are no UTF-8) are left out, and a name linked twice is listed once, in
 * the page's order. The size is the whole number of bytes the page shows
 * after the link's date and time; times are not read (a page shows them to
 * the minute, in a zone it does not name). "" on success; a message when
 * `index_url` is no such URL or the body cannot be read as HTML. */
std::string parse_html_index(const std::string &body, const std::string &index_url,
                             std::vector<index_entry> *out);

/* "Sun, 06 Nov 1994 08:49:37 GMT" (HTTP's date, in English whatever the
 * locale). False when `text` has another form or names no real date. */
bool parse_http_date(const std::string &text, double *seconds);

/* "2009-10-12T17:50:30Z", with optional fractions of a second and a "+hh:mm"
 * or "-hh:mm" offset instead of "Z". False otherwise. */
bool parse_iso_date(const std::string &text, double *seconds);

#endif
