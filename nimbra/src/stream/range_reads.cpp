#include "stream/range_reads.h"

namespace {

/* The plain way: each range as cloud_stream_read reads it. */
int32_t read_ranges_plainly(cloud_stream *stream, const cloud_range *ranges, int64_t count)
{
    for (int64_t i = 0; i < count; i++) {
        const cloud_range &r = ranges[i];
        if (cloud_stream_seek(stream, r.offset, 0) != r.offset)
            return -1;
        char *out = static_cast<char *>(r.buffer);
        int64_t done = 0;
        while (done < r.length) {
            int64_t n = cloud_stream_read(stream, out + done, r.length - done);
            if (n <= 0)
                return -1;
            done += n;
        }
    }
    return 0;
}

}  // namespace

extern "C" int32_t cloud_stream_read_ranges(cloud_stream *stream, const cloud_range *ranges,
                                            int64_t count)
{
    if (stream == nullptr || count < 0 || (count > 0 && ranges == nullptr))
        return -1;
    int64_t size = cloud_stream_getsize(stream);
    if (size < 0)
        return -1;
    for (int64_t i = 0; i < count; i++) {
        const cloud_range &r = ranges[i];
        if (r.offset < 0 || r.length < 0 || r.length > size - r.offset ||
            (r.length > 0 && r.buffer == nullptr))
            return -1;
        if (i > 0 && r.offset < ranges[i - 1].offset + ranges[i - 1].length)
            return -1;
    }
    return read_ranges_plainly(stream, ranges, count);
}
