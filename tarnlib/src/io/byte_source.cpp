/*
 * Gives ByteSource its default behaviour, built only on the virtual read and seek: writes are
 * refused, exact reads loop over short reads, and runs are fetched one at a time. Subclasses
 * override read_runs or replace_content when they can do better.
 */
#include "io/byte_source.h"

#include "core/error.h"

namespace tarn {

void ByteSource::replace_content(const std::vector<uint8_t> &)
{
    throw Error(strformat("'%s' cannot be written: its storage is read-only", fName.c_str()));
}

void ByteSource::read_exact(int64_t offset, void *buffer, int64_t count, const char *what)
{
    if (count <= 0) return;
    // A matching fPosition skips the seek; a source whose position is unknown sets it to -1 to
    // force one.
    if (fPosition != offset) {
        int64_t got = seek(offset, 0);
        if (got != offset) {
            throw Error(ErrorKind::Io, strformat("'%s': cannot move to byte %lld to read %s",
                                  fName.c_str(), static_cast<long long>(offset), what));
        }
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    int64_t done = 0;
    while (done < count) {
        int64_t n = read(out + done, count - done);
        // Zero means the storage ended first, and a count above the request is treated the same
        // way; the message reports the bytes delivered so far.
        if (n <= 0 || n > count - done) {
            throw Error(ErrorKind::Format, strformat(
                "'%s' ends early: reading %s needed %lld bytes at byte %lld, got %lld",
                fName.c_str(), what, static_cast<long long>(count),
                static_cast<long long>(offset), static_cast<long long>(done)));
        }
        done += n;
    }
}

void ByteSource::read_runs(const std::vector<ByteRun> &runs, int64_t, int64_t, const char *what)
{
    // Runs are filled in order and the selection counts go unused; a failing run leaves the
    // earlier buffers already filled.
    for (const ByteRun &r : runs) read_exact(r.offset, r.buffer, r.length, what);
}

} // namespace tarn
