/* Block cache: recently read blocks of one remote object, kept in memory so
 * that a read falling into a block fetched before needs no request.
 *
 * A block is an aligned slice of the object: the block with key k holds the
 * object's bytes from offset k on, k being a multiple of the block size (the
 * stream guarantees this; the cache only compares keys for equality). The
 * cache holds at most `max_blocks` blocks and evicts the least recently used
 * one to make room. Lookups are counted as hits and misses for the
 * administration routines, which read the fields below directly. A lookup
 * costs the same however many blocks are held: the library keeps an index of
 * each cache's keys beside the record (keyed by the record's address, so the
 * record keeps exactly the fields below); it goes with the cache's last block
 * and is started afresh by cache_init.
 *
 * Ownership: the cache owns its blocks and each block owns its data buffer;
 * records come from calloc, buffers from the buffer pool (stream/buffer_pool.h),
 * and both are released only by cache_put (eviction), cache_free
 * and cache_clear_all, the buffers back to the pool for the next block. The record itself belongs to the caller
 * (in practice it is embedded in a cloud_stream).
 *
 * Threads: none. A cache is used from the thread of its stream only; it
 * takes no lock and its counters are plain integers. No function here
 * produces a message. */
#ifndef NIMBRA_STREAM_BLOCK_CACHE_H
#define NIMBRA_STREAM_BLOCK_CACHE_H

#include <stdint.h>

#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Block size in bytes used when none (0 or less) is given. */
#define CACHE_DEFAULT_BLOCK_SIZE ((int64_t)1048576)

typedef struct cache_block {
    int64_t key;              /* offset in the object of the block's first byte */
    int64_t length;           /* valid bytes in `data`; at most the block size */
    unsigned char *data;      /* owned; capacity is the full block size, bytes past `length` are not data */
    struct cache_block *prev; /* neighbour toward the head (used more recently); null at the head */
    struct cache_block *next; /* neighbour toward the tail (used less recently); null at the tail */
    uint64_t last_use;        /* process-wide use clock at the block's last insertion or hit: orders
                               * blocks of different caches for the process-wide limit */
} cache_block;

/* The blocks form one doubly linked list from head to tail in order of last
 * use (insertion or hit); block_count is its length and, after every
 * cache_put, at most max_blocks. */
typedef struct block_cache {
    cache_block *head;   /* most recently used block; null when empty */
    cache_block *tail;   /* least recently used block; null when empty */
    int32_t block_count; /* blocks held */
    int32_t max_blocks;  /* capacity in blocks; at least 1 */
    int64_t block_size;  /* bytes per block; positive */
    int64_t hits;        /* lookups that found their block since init or the last clear */
    int64_t misses;      /* lookups that did not */
} block_cache;

/* Sets up an empty cache. block_size <= 0 becomes CACHE_DEFAULT_BLOCK_SIZE;
 * max_blocks = cache_bytes / block_size (truncating; capped at INT32_MAX),
 * and 1 when that is 0 or less, so a budget of 0 or less gives one block.
 * Counters become 0. Blocks already held are not released: call it on a
 * fresh record or after cache_free. A null cache is ignored. */
NIMBRA_EXPORT void cache_init(block_cache *cache, int64_t block_size, int64_t cache_bytes);

/* Releases every block and its buffer; head and tail become null and the
 * block count 0. Block size, capacity, hits and misses keep their values;
 * the record itself is not released. A null cache is ignored. */
NIMBRA_EXPORT void cache_free(block_cache *cache);

/* Returns the block with `key`, or null. A found block becomes the most
 * recently used one and counts a hit; otherwise a miss is counted. The
 * pointer stays valid until the block is evicted or the cache is freed or
 * cleared, so it must not be kept across a cache_put. */
NIMBRA_EXPORT cache_block *cache_get(block_cache *cache, int64_t key);

/* Stores a copy of `length` bytes from `data` as a new, most recently used
 * block with `key` and returns it. When the cache is full the least recently
 * used block is evicted first. `key` must not already be present (put only
 * after a missed lookup). Returns null, inserting nothing, when memory runs
 * out (a block evicted for it stays gone) or when length lies outside
 * 0..block_size. Every buffer has the full block size, whatever `length`. */
NIMBRA_EXPORT cache_block *cache_put(block_cache *cache, int64_t key, const void *data,
                                     int64_t length);

/* The next four serve the stream's batched fetches, inside the library only
 * (not exported).
 *
 * Like cache_put, but takes `data` itself as the block's buffer instead of a
 * copy: it must come from buffer_pool_take (or malloc) with room for
 * block_size bytes. On success
 * the cache owns it; on failure (null result) the caller still does. */
cache_block *cache_put_owned(block_cache *cache, int64_t key, unsigned char *data, int64_t length);

/* Returns the block with `key`, or null, without counting a hit or a miss and
 * without changing the order of use: for planning which blocks to fetch. */
cache_block *cache_find(block_cache *cache, int64_t key);

/* Makes `block` (which must belong to `cache`) the most recently used one,
 * counting nothing: for a block just fetched as it is copied out. */
void cache_touch(block_cache *cache, cache_block *block);

/* Removes `block` (which must belong to `cache`) and releases it. */
void cache_evict(block_cache *cache, cache_block *block);

/* Pieces: aligned parts of a block, for a reader that wants a few bytes here
 * and there (the stream's small reads that are not sequential), so that such a
 * read moves only the part it needs and a second read of it is a hit. They are
 * held beside the blocks, in a list of their own (most recently used first,
 * through the same prev/next links) and an index by key, and are not counted
 * in block_count: they are not blocks. A piece with key k holds `length` bytes
 * of the object from offset k, its buffer exactly `length` bytes; it never
 * overlaps another piece. Putting a whole block releases the pieces within
 * it, which it makes redundant; cache_free and cache_clear_all release them
 * with the blocks. Every piece is stamped with the same use clock as the
 * blocks, so the stream weighs both when it makes room.
 *
 * Looks a piece up by key, counting nothing and changing no order. */
cache_block *cache_find_piece(block_cache *cache, int64_t key);

/* Stores `data` (from buffer_pool_take or malloc, exactly `length` >= 1 bytes, owned by the cache on
 * success) as the piece with `key`, most recently used; a piece with that key
 * must not be held. Returns null, taking nothing, when memory runs out. Makes
 * no room: the stream keeps its budget. */
cache_block *cache_put_piece(block_cache *cache, int64_t key, unsigned char *data, int64_t length);

/* Makes `piece` (which must be one of `cache`'s) the most recently used piece. */
void cache_touch_piece(block_cache *cache, cache_block *piece);

/* The least recently used piece, or null when none is held. */
cache_block *cache_oldest_piece(const block_cache *cache);

/* Removes `piece` (which must be one of `cache`'s) and releases it. */
void cache_evict_piece(block_cache *cache, cache_block *piece);

/* The bytes held in pieces. */
int64_t cache_piece_bytes(const block_cache *cache);

/* Releases every block and sets block count, hits and misses to 0. Block
 * size and capacity stay, so the cache is usable again at once. A null
 * cache is ignored. */
NIMBRA_EXPORT void cache_clear_all(block_cache *cache);

#ifdef __cplusplus
}
#endif

#endif
