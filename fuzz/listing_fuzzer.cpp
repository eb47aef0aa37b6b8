// libFuzzer target: the readers of the services' listing answers and of web
// servers' directory index pages. The first byte of an input picks the reader
// (S3, Azure, GCS, an index page); the rest is the answer's body. A reader
// either refuses with a message or returns a page whose every entry has a
// name, a prefix no size, an object a size of 0 or more; an index page's
// entries are children of its directory, with links that cannot leave it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "providers/listing.h"

static int index_page(const std::string &body)
{
    std::vector<index_entry> entries;
    const std::string error = parse_html_index(body, "http://127.0.0.1:8080/data/", &entries);
    if (!error.empty()) return 0;
    for (const index_entry &e : entries) {
        if (e.name.empty() || e.href.empty() || e.name.find('\0') != std::string::npos) __builtin_trap();
        if (e.href.find_first_of("?#\\") != std::string::npos || e.href[0] == '/') __builtin_trap();
        const size_t slash = e.href.find('/');
        if (slash != std::string::npos && slash + 1 != e.href.size()) __builtin_trap();
        const std::string segment = e.href.substr(0, slash);
        if (segment == "." || segment == "..") __builtin_trap();
        for (unsigned char c : e.name) {
            if (c < 0x20 || c == 0x7f) __builtin_trap();
        }
        if (e.is_directory ? e.size != -1 : e.size < -1) __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    typedef std::string (*reader)(const std::string &, listing_page *);
    static const reader kReaders[3] = {parse_s3_listing, parse_azure_listing, parse_gcs_listing};
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] % 4 == 3) return index_page(body);
    listing_page page;
    const std::string error = kReaders[data[0] % 4](body, &page);
    if (!error.empty()) {
        if (!page.entries.empty() || !page.next_token.empty()) __builtin_trap();
        return 0;
    }
    for (const listing_entry &e : page.entries) {
        if (e.name.empty() || e.name.find('\0') != std::string::npos) __builtin_trap();
        if (e.is_prefix ? e.size != -1 : e.size < 0) __builtin_trap();
    }
    return 0;
}
