/* The disk cache as a stream uses it (disk_cache/disk_cache.h).
 *
 * Once a stream's first answer told its size, the stream asks its backend for
 * the object's identity and opens the object in the disk cache under it. From
 * then on every fetch asks the disk first, block by block and piece by piece,
 * and only what the disk does not hold goes to the backend; what comes back
 * whole is kept on disk. The first answer itself always comes from the
 * network: it is what proves that the bytes on disk are of the object the
 * server holds now.
 *
 * Only a backend that tells the object's identity takes part (the library's
 * own); a caller's own backend, an object without a validator (unless the
 * user said such objects never change) and a session with the disk cache off
 * touch no disk.
 *
 * Inside the library only. Errors: none; a disk that fails is the disk
 * cache's to report. Threads: none; R's thread. */
#ifndef NIMBRA_STREAM_DISK_TIER_H
#define NIMBRA_STREAM_DISK_TIER_H

#include <stdint.h>

#include <functional>
#include <string>

#include "stream/stream_state.h"

/* Opens the stream's object in the disk cache (the stream's `disk`), or
 * leaves it null. Called once the size is known; `link_key` is the endpoint
 * the stream's requests go to (cloud_stream_link_key), since the same path
 * on two endpoints is two objects. */
void disk_tier_attach(stream_state *stream, const std::string &link_key);

/* Fills from disk each of `blocks` it holds whole (its `stored` then equals
 * its `length`), hands the others, in order, to `fetch`, and keeps on disk
 * those that came whole. Without a disk object it is `fetch` of them all. */
void disk_tier_fetch(stream_state *stream, cloud_block_fetch *blocks, int32_t count,
                     const std::function<void(cloud_block_fetch *, int32_t)> &fetch);

/* Reads `length` bytes at `offset` from disk into `buffer`; false when the
 * disk does not hold them all (or there is no disk object). */
bool disk_tier_read(stream_state *stream, int64_t offset, int64_t length, void *buffer);

/* Keeps on disk the blocks that came whole. */
void disk_tier_keep(stream_state *stream, const cloud_block_fetch *blocks, size_t count);

#endif
