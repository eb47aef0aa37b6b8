/* Cloud stream: one remote object as a read-only, seekable sequence of bytes
 * of known length.
 *
 * The stream knows nothing of HTTP, URLs or signing. It asks a backend,
 * through the four operations of cloud_backend_ops, for the object's size and
 * for byte ranges, and keeps what it fetched in its block_cache as whole,
 * aligned blocks: a read that falls into cached blocks needs no backend call.
 * No request reaches past the object's size.
 *
 * Two ways of fetching, chosen per read by the process-wide transfer settings:
 * - serial (max_connections 1 and no read-ahead, or a backend without
 *   read_blocks): a read that misses fetches exactly the blocks it touches,
 *   one read_range per block, in ascending order, after a get_size probe;
 * - batched (otherwise): every missing block of a read, plus the read-ahead
 *   window of a sequential reader, goes to read_blocks in one call, which
 *   fetches them concurrently; the size comes with the first block.
 * Read-ahead grows with each read that starts where the previous one ended
 * (doubling, up to the read-ahead limit) and is dropped on any other read. It
 * is counted against the cache budget and never evicts a block that the read
 * in progress still has to copy out.
 *
 * Besides each stream's own budget, all streams together keep at most the
 * process-wide cache limit: past it, the least recently used blocks of any
 * stream go first.
 *
 * Ownership: the stream owns its record, its cache and, from a successful
 * cloud_stream_create on, the backend context; cloud_stream_close releases all
 * three. The administration routines read `url`, `file_size` and the cache's
 * counters directly.
 *
 * Errors: results are codes (see each function); the text of the most recent
 * non-empty backend message is kept in `last_error` and nothing ever empties
 * it again, so after a later success it still holds the earlier failure.
 * Every text the stream copies is cut to CLOUD_STREAM_TEXT_CAPACITY - 1 bytes.
 *
 * Threads: none. A stream and its cache are used from one thread and its
 * operations never overlap; no locks. Sizes and offsets are bytes. */
#ifndef NIMBRA_STREAM_CLOUD_STREAM_H
#define NIMBRA_STREAM_CLOUD_STREAM_H

#include <stdint.h>

#include "stream/block_cache.h"
#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the stream's text fields, terminator included. */
#define CLOUD_STREAM_TEXT_CAPACITY 4096

typedef struct cloud_stream cloud_stream;

/* One block of a batched fetch: the stream fills offset, length and buffer,
 * the backend sets `stored`. */
typedef struct cloud_block_fetch {
    int64_t offset; /* the block's first byte in the object */
    int64_t length; /* bytes asked for, >= 1; the range ends at or before the object's size */
    void *buffer;   /* room for `length` bytes; owned by the stream */
    int64_t stored; /* out: bytes written, 1..length, or -1 when this block failed */
} cloud_block_fetch;

/* What a backend does for a stream. `ctx` is the context given to
 * cloud_stream_create; the stream passes itself as `stream`, which a backend
 * may ignore. The stream calls read_range once for each block that misses
 * its cache, with 1 <= length and a range that ends at or before the size
 * get_size reported. */
typedef struct cloud_backend_ops {
    /* Required. Writes bytes [offset, offset + length) into `buffer`, which has room for `length`
     * bytes. Returns the count written, 1..length (fewer is a short answer, cached as such), or
     * <= 0 on failure with the reason available from last_error. */
    int64_t (*read_range)(void *ctx, cloud_stream *stream, int64_t offset, int64_t length, void *buffer);
    /* Required. Returns the object's size in bytes (>= 0), or < 0 on failure. */
    int64_t (*get_size)(void *ctx, cloud_stream *stream);
    /* May be null. Releases the context and everything it owns; called once, at close. */
    void (*free)(void *ctx);
    /* May be null. Returns the backend's most recent error text (NUL-terminated, owned by the
     * backend, read at once by the stream), or null. */
    const char *(*last_error)(void *ctx);
    /* May be null (the stream then fetches serially). Fetches `count` blocks, given in ascending
     * order and not overlapping, all at once, and sets each one's `stored`. Returns 0 when every
     * block succeeded, -1 otherwise, with the message of the first failed block (in ascending
     * order) available from last_error; the stream caches no failed block. When `object_size` is
     * not null, the first block starts at 0 and the backend sets *object_size to the object's size
     * learned from that answer (Content-Range), or fails that block when it cannot tell. */
    int32_t (*read_blocks)(void *ctx, cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                           int64_t *object_size);
} cloud_backend_ops;

struct cloud_stream {
    char url[CLOUD_STREAM_TEXT_CAPACITY];        /* location given at creation, cut to 4095 bytes; never parsed here */
    int64_t file_size;                           /* object size; negative while unknown (-1 at creation) */
    int64_t position;                            /* offset of the next byte to read; >= 0, may lie past the end */
    block_cache cache;                           /* this stream's blocks; shared with no other stream */
    cloud_backend_ops ops;                       /* copied at creation */
    void *ctx;                                   /* backend context, owned by the stream */
    char last_error[CLOUD_STREAM_TEXT_CAPACITY]; /* most recent non-empty backend text; "" at creation */
    int64_t next_sequential;                     /* where a read continuing the previous one starts */
    int64_t readahead_bytes;                     /* current read-ahead window; 0 after a seek */
};

/* Default cache budget in bytes for streams created without one (64 MiB at
 * load); stored only when greater than 0. Existing streams keep their capacity. */
NIMBRA_EXPORT void nimbra_set_max_cache_size(int64_t bytes);
NIMBRA_EXPORT int64_t nimbra_get_max_cache_size(void);

/* Process-wide transfer settings, read at every read:
 *   max_connections  concurrent requests of one batched fetch (8 at load); stored when > 0;
 *   readahead_bytes  the largest read-ahead window (32 MiB at load); stored when >= 0, 0 is off;
 *   total_cache_bytes  the limit of all streams' caches together (1024 MiB at load); stored when > 0.
 * max_connections 1 with read-ahead 0 is the serial way of fetching. Inside
 * the library only (R sets them through nimbraOptions); not exported. */
void nimbra_set_transfer_settings(int32_t max_connections, int64_t readahead_bytes,
                                  int64_t total_cache_bytes);
int32_t nimbra_get_max_connections(void);
int64_t nimbra_get_readahead_limit(void);
int64_t nimbra_get_total_cache_limit(void);
/* Bytes held by the caches of all open streams. */
int64_t nimbra_total_cached_bytes(void);

/* Creates a stream over `ops` (copied; it need not outlive the call) and
 * `context`. url: NUL-terminated, cut to 4095 bytes (null is taken as "").
 * block_size <= 0 means 1048576 bytes; cache_bytes <= 0 means the process
 * default budget (nimbra_get_max_cache_size). Capacity in blocks is
 * budget / block size, at least 1. The size is unknown and the position 0;
 * no backend operation is called.
 * Returns null when the record cannot be allocated, or when ops or one of
 * its required slots is null; the caller then still owns `context`. On
 * success the stream owns it. */
NIMBRA_EXPORT cloud_stream *cloud_stream_create(const char *url, const cloud_backend_ops *ops,
                                                void *context, int64_t block_size,
                                                int64_t cache_bytes);

/* Reads up to `length` bytes at the stream's position into `buffer` and
 * advances the position by the count returned. Returns:
 *   1..length  bytes copied; fewer than asked at the end of the object, when
 *              a block the backend answered short ends, or when a later block
 *              failed (its text is already in last_error, and the next read,
 *              starting at the new position, meets the failure again);
 *   0          at or past the end, inside a short block past its valid bytes,
 *              for a null stream or a length of 0 or less;
 *   -1         nothing could be read: the size is unknown and the backend
 *              cannot tell it, the first block's fetch failed (its text taken
 *              into last_error when it gave one), or memory ran out (no text).
 * Learns the size from the backend the first time it is needed. */
NIMBRA_EXPORT int64_t cloud_stream_read(cloud_stream *stream, void *buffer, int64_t length);

/* Moves the position: whence 0 to `offset`, 1 to position + offset, 2 to
 * size + offset (learning the size first if unknown). A target below 0
 * becomes 0; past the end is allowed (reads there return 0); a sum beyond
 * INT64_MAX is held at INT64_MAX. Returns the new position, or -1 with the
 * position unchanged for a null stream, any other whence, or whence 2 when
 * the size cannot be learned (backend text taken). Never fetches data. */
NIMBRA_EXPORT int64_t cloud_stream_seek(cloud_stream *stream, int64_t offset, int whence);

/* Returns the object's size, asking the backend only while it is unknown:
 * once a size of 0 or more was learned it is never asked again, while a
 * failed query leaves it unknown so the next call asks again. On failure
 * returns the backend's own negative result (backend text taken); -1 for a
 * null stream. */
NIMBRA_EXPORT int64_t cloud_stream_getsize(cloud_stream *stream);

/* Returns the stream's last error text, "" when none was given or for a null
 * stream; never null. Valid until the stream is closed. */
NIMBRA_EXPORT const char *cloud_stream_get_last_error(const cloud_stream *stream);

/* Releases every cached block, then the backend context through ops.free
 * (when that slot is set), then the record. A null stream is ignored. */
NIMBRA_EXPORT void cloud_stream_close(cloud_stream *stream);

#ifdef __cplusplus
}
#endif

#endif
