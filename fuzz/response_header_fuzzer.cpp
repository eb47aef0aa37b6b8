// libFuzzer target: the backend's parsing of response header lines, as
// libcurl hands them over one at a time. The first byte of an input picks the
// offset the request asked for; the rest is split into lines after each LF,
// each line in a heap buffer of its exact size (no terminator) so that a read
// past its end is reported. A line the parser refuses ends the response, as
// libcurl then stops the transfer. The text fields must stay terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "transport/curl_backend_internal.h"

namespace {

void require_terminated(const char *field, size_t capacity)
{
    if (memchr(field, '\0', capacity) == nullptr) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    static const int64_t kOffsets[4] = {0, 1, 1 << 20, INT64_MAX};
    std::unique_ptr<header_parse, void (*)(header_parse *)> parse(
        curl_backend_header_parse_new(kOffsets[data[0] & 3]), curl_backend_header_parse_free);
    if (!parse) return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        const char *lf = static_cast<const char *>(memchr(text, '\n', left));
        size_t length = lf ? static_cast<size_t>(lf - text) + 1 : left;
        std::unique_ptr<char[]> line(new char[length]);
        memcpy(line.get(), text, length);
        size_t taken = curl_backend_header_line(parse.get(), line.get(), length);
        if (taken != length) break;
        text += length;
        left -= length;
    }
    const response_headers &headers = *curl_backend_header_parse_result(parse.get());
    require_terminated(headers.content_type, sizeof headers.content_type);
    require_terminated(headers.bucket_region, sizeof headers.bucket_region);
    require_terminated(headers.request_id, sizeof headers.request_id);
    return 0;
}
