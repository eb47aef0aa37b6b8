/* byte_source.h — the one interface through which tarnlib reaches the bytes
 * of a file, whether a local file or a stream supplied by callbacks.
 *
 * Contract of every implementation:
 *   read   copies up to `count` bytes from the current position into `buffer`,
 *          advances by the count copied and returns it; 0 means the end. A
 *          short read is not an error: read_exact() loops over it.
 *   seek   moves the position (origin 0 start, 1 current, 2 end) and returns
 *          the new position.
 *   size   the size in bytes.
 *   read_runs  fills several runs of bytes at once (see below).
 *   close  releases the storage; called at most once, and nothing is called
 *          after it. The destructor does NOT close: a source that was never
 *          handed over (a failed open) is dropped without touching the
 *          caller's storage.
 * Failures are thrown: tarn::Error for our own, tarn::CallbackFailure when a
 * caller-supplied callback failed.
 */
#ifndef TARNLIB_IO_BYTE_SOURCE_H
#define TARNLIB_IO_BYTE_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

/* `length` bytes of the storage from byte `offset`, to be stored at `buffer`. */
struct ByteRun {
    int64_t offset;
    int64_t length;
    uint8_t *buffer;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;

    virtual int64_t read(void *buffer, int64_t count) = 0;
    virtual int64_t seek(int64_t offset, int origin) = 0;
    virtual int64_t size() = 0;
    virtual void close() = 0;

    /* True when replace_content() can store a new image of the file. */
    virtual bool can_write() const { return false; }
    /* Replaces the whole content with `bytes`; throws when not writable. */
    virtual void replace_content(const std::vector<uint8_t> &bytes);

    /* Reads exactly `count` bytes at `offset`. Throws a tarn::Error that
     * names `what` when the storage ends first or does not move there. */
    void read_exact(int64_t offset, void *buffer, int64_t count, const char *what);

    /* Fills every run of `runs` (ascending offsets, no two overlapping), all
     * of a selection of `selection_bytes` bytes of which `selection_done`
     * were delivered before. A source that can plan a fetch takes them in
     * one request; this one reads them one after another with read_exact.
     * Throws like read_exact; `what` names the data in messages. */
    virtual void read_runs(const std::vector<ByteRun> &runs, int64_t selection_bytes,
                           int64_t selection_done, const char *what);

    /* How messages name this source: a path, or a description. */
    const std::string &name() const { return fName; }

protected:
    explicit ByteSource(const std::string &name) : fName(name) {}
    int64_t fPosition = 0; /* maintained by read/seek; lets read_exact skip seeks */

private:
    std::string fName;
};

} // namespace tarn

#endif
