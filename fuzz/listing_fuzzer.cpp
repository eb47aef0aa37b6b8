// libFuzzer target: the readers of the services' listing answers. The first
// byte of an input picks the reader (S3, Azure, GCS); the rest is the answer's
// body. A reader either refuses with a message or returns a page whose every
// entry has a name, a prefix no size, an object a size of 0 or more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "providers/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    typedef std::string (*reader)(const std::string &, listing_page *);
    static const reader kReaders[3] = {parse_s3_listing, parse_azure_listing, parse_gcs_listing};
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    listing_page page;
    const std::string error = kReaders[data[0] % 3](body, &page);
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
