/* Cloud stream: one remote object as a read-only, seekable sequence of bytes
 * of known length.
 *
 * The stream knows nothing of HTTP, URLs or signing. It asks a backend,
 * through the four operations of cloud_backend_ops, for the object's size and
 * for byte ranges, and keeps what it fetched in its block_cache as whole,
 * aligned blocks: a read that falls into cached blocks needs no backend call.
 * No request reaches past the object's size.
 *
 * A caller's own backend. A table of four operations with no extension (made
 * with cloud_stream_create, or cloud_stream_create_ex with a null record,
 * and not a table the library registered: stream/backend_extensions.h) sees
 * exactly this, whatever the settings: each miss is one read_range of one
 * whole aligned block, in ascending order, the last block of the object only
 * up to its end; the size once from get_size; no pieces, no read-ahead; a
 * read whose later block fails returns the bytes before it. Everything below
 * is for a backend with an extension: the library's own curl backend (found
 * for cloud_stream_create over curl_backend_vtable too), or any backend
 * given a record, even one whose slots are all null (the stream's own
 * planning over read_range).
 *
 * One way of reading. A read that misses hands every missing block it touches,
 * plus the read-ahead window of a sequential reader, to the backend's batched
 * operation (cloud_backend_batch), which fetches them at once; a record
 * without it is served by an adapter that calls read_range once per block,
 * in ascending order. Read-ahead grows with
 * each read that starts where the previous one ended (doubling, up to the
 * read-ahead limit) and is dropped on any other read; it is counted against
 * the cache budget and never evicts a block the read in progress still has to
 * copy out. A small read (at most a quarter of a block) that does not continue
 * the previous one fetches only the aligned 64 KiB pieces it misses, not their
 * whole blocks; the pieces are kept beside the blocks, within the same budget,
 * until a whole block replaces them. The size comes with the first block when
 * the backend's batched operation can tell it, otherwise from get_size.
 * Over a backend that fetches in the background (start_blocks, poll_blocks,
 * finish_blocks), read-ahead does not hold a read up: from the first block a
 * sequential reader misses, the window's blocks stay in flight when a read
 * returns, in requests of a share of the window each (one per connection);
 * every read (a cache hit too) moves them on and keeps what has arrived, the
 * next share starts as one ends, and a read waits only for the blocks it
 * needs. A read that has to wait doubles the window once more (the reader
 * has caught up with it). Blocks in flight are neither cached nor asked for
 * twice, count against the budgets, and hold the stream back when the budget
 * is full; after a seek they are left to finish (no read waits for them), and
 * close cancels them.
 * The process-wide settings (util/transfer_settings.h) steer this at every
 * read. With one connection and no read-ahead (transfer_settings::serial) a
 * read fetches exactly the blocks it touches, one request each, ascending,
 * after a get_size probe, and never pieces.
 *
 * A block the backend answers short (fewer bytes than asked, before the
 * object's end) is never cached: that read stops there with the backend's
 * text, and the next read asks for the block again. So no read ever sees the
 * end of the object before its size.
 *
 * Besides each stream's own budget, all streams together keep at most the
 * process-wide cache limit: past it, the least recently used blocks of any
 * stream go first.
 *
 * Ownership: the stream owns its record, its cache and, from a successful
 * cloud_stream_create on, the backend context; cloud_stream_close releases all
 * three. The record is allocated by the library (callers never size it); the
 * administration routines read `url`, `file_size` and the cache's counters
 * directly.
 *
 * Errors: results are codes (see each function); the text of the most recent
 * non-empty backend message (or the stream's own, when memory ran out) is
 * kept in `last_error` and nothing ever empties it again, so after a later
 * success it still holds the earlier failure. Beside the text the stream
 * keeps the backend's record of that failure, when its extension hands one
 * over (last_outcome; the library reads it through stream/stream_registry.h).
 * Every text the stream copies is cut to CLOUD_STREAM_TEXT_CAPACITY - 1 bytes.
 *
 * Threads: none. A stream and its cache are used from one thread and its
 * operations never overlap; no locks. Sizes and offsets are bytes. */
#ifndef NIMBRA_STREAM_CLOUD_STREAM_H
#define NIMBRA_STREAM_CLOUD_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "stream/block_cache.h"
#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the stream's text fields, terminator included. */
#define CLOUD_STREAM_TEXT_CAPACITY 4096

typedef struct cloud_stream cloud_stream;

/* What a backend does for a stream: four slots, exactly these, in this
 * order (callers build this table themselves; the stream never reads past
 * it). `ctx` is the context given at creation; the stream passes itself as
 * `stream`, which a backend may ignore. Ranges asked for have 1 <= length and
 * end at or before the size get_size reported. */
typedef struct cloud_backend_ops {
    /* Required. Writes bytes [offset, offset + length) into `buffer`, which has room for `length`
     * bytes. Returns the count written, 1..length, or <= 0 on failure with the reason available
     * from last_error. Fewer than `length` is a short answer: the stream does not keep it. */
    int64_t (*read_range)(void *ctx, cloud_stream *stream, int64_t offset, int64_t length, void *buffer);
    /* Required. Returns the object's size in bytes (>= 0), or < 0 on failure. */
    int64_t (*get_size)(void *ctx, cloud_stream *stream);
    /* May be null. Releases the context and everything it owns; called once, at close. */
    void (*free)(void *ctx);
    /* May be null. Returns the backend's most recent error text (NUL-terminated, owned by the
     * backend, read at once by the stream), or null. */
    const char *(*last_error)(void *ctx);
} cloud_backend_ops;

/* One block of a batched fetch: the stream fills offset, length and buffer,
 * the backend sets `stored`. */
typedef struct cloud_block_fetch {
    int64_t offset; /* the block's first byte in the object */
    int64_t length; /* bytes asked for, >= 1; the range ends at or before the object's size */
    void *buffer;   /* room for `length` bytes; owned by the stream */
    int64_t stored; /* out: bytes written, 1..length, or -1 when this block failed */
} cloud_block_fetch;

/* What a backend offers beyond the four operations, for
 * cloud_stream_create_ex. It begins with its own size, so that a record built
 * against an earlier, shorter version of this header is read only as far as
 * it goes: a slot past `size` counts as null. */
typedef struct cloud_backend_batch {
    size_t size; /* sizeof(cloud_backend_batch) as the caller compiled it */
    /* May be null (the stream then calls read_range once per block). Fetches `count` blocks,
     * given in ascending order and not overlapping, all at once, and sets each one's `stored`
     * (fewer than `length` is a short answer, which the stream treats as a failed block). Returns
     * 0 when every block succeeded, -1 otherwise, with the message of the first failed block (in
     * ascending order) available from last_error; the stream caches no failed block. When
     * `object_size` is not null, the one block starts at 0 and the backend sets *object_size to
     * the object's size learned from that answer (Content-Range), or fails that block when it
     * cannot tell; an empty object is a size of 0 with the block's `stored` 0 and a result of 0. */
    int32_t (*read_blocks)(void *ctx, cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                           int64_t *object_size);
    /* May be null (the stream then uses read_blocks). As read_blocks without object_size, for
     * ranges the stream planned itself, with at most `connections` (>= 1) requests in flight at
     * once, which may be more than the backend would use on its own: the stream asks for more
     * when every range is small. */
    int32_t (*read_planned)(void *ctx, cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                            int32_t connections);
    /* Fetches that go on while the stream does other things: the three slots count only together
     * (a backend without them is waited for on every fetch). They are all called on the stream's
     * thread; a backend moves its fetches on only inside its own calls, of any stream.
     *
     * start_blocks: begins fetching `count` blocks (ascending, not overlapping) over at most
     * `connections` (>= 1) requests at once and returns at once with the fetch's handle, or null
     * when it cannot (the stream then fetches them another way). The records and their buffers
     * stay the stream's, but neither may be touched until finish_blocks. */
    void *(*start_blocks)(void *ctx, cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                          int32_t connections);
    /* poll_blocks: moves every fetch of the process on. With `wait` 0 it waits for nothing;
     * otherwise it returns once one of this context's fetches is done (at once when none is
     * under way); an interrupt of the user ends every fetch. Writes the handles of this
     * context's fetches that are done and were not reported before into `done` (at most
     * `capacity`) and returns their count. */
    int32_t (*poll_blocks)(void *ctx, cloud_stream *stream, int32_t wait, void **done, int32_t capacity);
    /* finish_blocks: ends the fetch, done or not (one not done is cancelled), and forgets its
     * handle; the blocks are the stream's again. Sets each block's `stored` as read_blocks does and
     * returns 0 when every block came whole; -1 when one failed, with the message of the first
     * failed block available from last_error; 1 when the fetch was given up without an answer
     * (cancelled, ended by an interrupt of the user, or a forked process's copy of its parent's
     * fetch): no block came, and asking for them again is no failure (a read that needs one asks
     * for it again, in the foreground the second time). */
    int32_t (*finish_blocks)(void *ctx, cloud_stream *stream, void *fetch);
    /* May be null (the stream then keys what it learns of the link by the host in its URL text).
     * Writes the key of the endpoint the backend's requests go to, "scheme://host:port" in lower
     * case and never with user information, NUL-terminated, into `out` (room for `capacity`
     * bytes) and returns its length; -1 when it cannot tell or the key does not fit. Streams whose
     * backends give one key share one estimate of the link's round trip and rate: two buckets
     * behind one endpoint are one link. Called on the stream's thread, after creation. */
    int32_t (*endpoint_key)(void *ctx, char *out, int32_t capacity);
    /* May be null (the stream then keeps the text alone). The record behind the text last_error
     * gives now, owned by the backend and read at once, or null when there is none. The stream
     * copies it whenever it takes that text, so that the record it keeps always belongs to its
     * last_error. Inside the library the record is a transfer_outcome (util/transfer_outcome.h);
     * to a C caller it is opaque, and its own backend leaves the slot null. */
    const struct transfer_outcome *(*last_outcome)(void *ctx);
    /* May be null (the stream then keeps nothing of the object on disk). Writes the identity of
     * the object as its first answer told it, a text that differs for any other version of the
     * object (its validators and size), NUL-terminated, into `out` (room for `capacity` bytes),
     * and returns its length: 0 when the answer carried no validator, -1 before the first answer
     * or when the text does not fit. Called on the stream's thread, once the size is known. */
    int32_t (*object_identity)(void *ctx, char *out, int32_t capacity);
} cloud_backend_batch;

struct cloud_stream {
    char url[CLOUD_STREAM_TEXT_CAPACITY];        /* location given at creation, cut to 4095 bytes; never parsed here */
    int64_t file_size;                           /* object size; negative while unknown (-1 at creation) */
    int64_t position;                            /* offset of the next byte to read; >= 0, may lie past the end */
    block_cache cache;                           /* this stream's blocks; shared with no other stream */
    cloud_backend_ops ops;                       /* copied at creation */
    void *ctx;                                   /* backend context, owned by the stream */
    char last_error[CLOUD_STREAM_TEXT_CAPACITY]; /* most recent non-empty failure text; "" at creation */
};

/* Creates a stream over `ops` (copied; it need not outlive the call) and
 * `context`. url: NUL-terminated, cut to 4095 bytes (null is taken as "").
 * block_size <= 0 means 1048576 bytes; cache_bytes <= 0 means the process
 * default budget (nimbra_get_max_cache_size, transport/transfer_policy.h).
 * Capacity in blocks is
 * budget / block size, at least 1. The size is unknown and the position 0;
 * no backend operation is called.
 * Returns null when the record cannot be allocated, or when ops or one of
 * its required slots is null; the caller then still owns `context`. On
 * success the stream owns it. */
NIMBRA_EXPORT cloud_stream *cloud_stream_create(const char *url, const cloud_backend_ops *ops,
                                                void *context, int64_t block_size,
                                                int64_t cache_bytes);

/* As cloud_stream_create, with what the backend offers beyond the four
 * operations (`batch`, copied as far as its `size` reaches). Null is what
 * cloud_stream_create gives: the extension the table's backend registered,
 * or, for a caller's own table, none (the documented request pattern). */
NIMBRA_EXPORT cloud_stream *cloud_stream_create_ex(const char *url, const cloud_backend_ops *ops,
                                                   const cloud_backend_batch *batch, void *context,
                                                   int64_t block_size, int64_t cache_bytes);

/* Reads up to `length` bytes at the stream's position into `buffer` and
 * advances the position by the count returned. Returns:
 *   1..length  bytes copied; fewer than asked at the end of the object, or
 *              when a later block failed or was answered short (its text is
 *              already in last_error, and the next read, starting at the new
 *              position, asks for that block again);
 *   0          at or past the end, for a null stream or a length of 0 or less;
 *   -1         nothing could be read: the size is unknown and the backend
 *              cannot tell it, the first block's fetch failed (its text taken
 *              into last_error when it gave one), or memory ran out (which
 *              last_error then says).
 * A fetch in the background that the backend gives up without an answer is
 * asked for once more, then in the foreground, as a backend without
 * background fetches would be asked: such fetches never fail a read. 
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
