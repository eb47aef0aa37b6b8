#include "stream/block_cache.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>
#include <unordered_map>

#include "stream/buffer_pool.h"

/* The process-wide use clock. Caches are used from R's thread only, so a plain
 * counter orders every use across all of them. */
static uint64_t use_clock = 0;

/* What a cache keeps beside its documented record: the index of its blocks by
 * key, so that a lookup costs the same however many blocks it holds, and its
 * pieces (their list, ordered index and bytes). The block_cache record keeps
 * its documented fields only (callers may hold one of their own), so this
 * lives here, found by the record's address: made with the cache's first
 * block or piece, dropped when it holds neither (and by cache_init, which
 * starts a record afresh). */
typedef std::unordered_map<int64_t, cache_block *> key_index;
struct cache_side {
    key_index blocks;
    std::map<int64_t, cache_block *> pieces; /* ordered: a whole block finds those within it */
    cache_block *piece_head = NULL;          /* most recently used piece */
    cache_block *piece_tail = NULL;          /* least recently used piece */
    int64_t piece_bytes = 0;
};
static std::unordered_map<const block_cache *, cache_side> sides;

static cache_side *side_of(const block_cache *cache)
{
    auto found = sides.find(cache);
    return found == sides.end() ? NULL : &found->second;
}

/* The side goes with the cache's last block and piece. */
static void drop_side_if_empty(const block_cache *cache)
{
    auto found = sides.find(cache);
    if (found != sides.end() && found->second.blocks.empty() && found->second.pieces.empty()) {
        sides.erase(found);
    }
}

/* Forgets `block` in its cache's index. */
static void unindex(block_cache *cache, const cache_block *block)
{
    cache_side *side = side_of(cache);
    if (side == NULL) {
        return;
    }
    auto entry = side->blocks.find(block->key);
    if (entry != side->blocks.end() && entry->second == block) {
        side->blocks.erase(entry);
    }
    drop_side_if_empty(cache);
}

/* The buffer waits in the pool for the next block: every block's buffer has
 * the cache's full block size. */
static void release_block(const block_cache *cache, cache_block *block)
{
    buffer_pool_give(block->data, cache->block_size);
    free(block);
}

/* A piece's buffer has exactly its length. */
static void release_piece_memory(cache_block *piece)
{
    buffer_pool_give(piece->data, piece->length);
    free(piece);
}

/* A list of blocks or pieces by its two ends: unlinking and linking at the
 * head, for both. */
static void unlink_entry(cache_block **head, cache_block **tail, cache_block *entry)
{
    if (entry->prev != NULL) {
        entry->prev->next = entry->next;
    } else {
        *head = entry->next;
    }
    if (entry->next != NULL) {
        entry->next->prev = entry->prev;
    } else {
        *tail = entry->prev;
    }
    entry->prev = NULL;
    entry->next = NULL;
}

static void link_entry_at_head(cache_block **head, cache_block **tail, cache_block *entry)
{
    entry->prev = NULL;
    entry->next = *head;
    if (*head != NULL) {
        (*head)->prev = entry;
    }
    *head = entry;
    if (*tail == NULL) {
        *tail = entry;
    }
}

static void unlink_block(block_cache *cache, cache_block *block)
{
    unlink_entry(&cache->head, &cache->tail, block);
}

static void link_at_head(block_cache *cache, cache_block *block)
{
    link_entry_at_head(&cache->head, &cache->tail, block);
}

static void unlink_piece(cache_side *side, cache_block *piece)
{
    unlink_entry(&side->piece_head, &side->piece_tail, piece);
}

static void link_piece_at_head(cache_side *side, cache_block *piece)
{
    link_entry_at_head(&side->piece_head, &side->piece_tail, piece);
}

/* Unlinks and releases one piece; its index entry is the caller's to erase. */
static void release_piece(cache_side *side, cache_block *piece)
{
    unlink_piece(side, piece);
    side->piece_bytes -= piece->length;
    release_piece_memory(piece);
}

/* Releases the pieces keyed within [first, end). */
static void release_pieces(block_cache *cache, int64_t first, int64_t end)
{
    cache_side *side = side_of(cache);
    if (side == NULL) {
        return;
    }
    auto it = side->pieces.lower_bound(first);
    while (it != side->pieces.end() && it->first < end) {
        release_piece(side, it->second);
        it = side->pieces.erase(it);
    }
    drop_side_if_empty(cache);
}

static void release_all_blocks(block_cache *cache)
{
    cache_block *block = cache->head;
    while (block != NULL) {
        cache_block *next = block->next;
        release_block(cache, block);
        block = next;
    }
    cache->head = NULL;
    cache->tail = NULL;
    cache->block_count = 0;
    cache_side *side = side_of(cache);
    if (side != NULL) {
        for (cache_block *piece = side->piece_head; piece != NULL;) {
            cache_block *next = piece->next;
            release_piece_memory(piece);
            piece = next;
        }
        sides.erase(cache);
    }
}

extern "C" void cache_init(block_cache *cache, int64_t block_size, int64_t cache_bytes)
{
    if (cache == NULL) {
        return;
    }
    if (block_size <= 0) {
        block_size = CACHE_DEFAULT_BLOCK_SIZE;
    }
    int64_t blocks = cache_bytes / block_size;
    /* A count that does not fit the 32-bit field is capped rather than
     * wrapped: wrapping could turn a huge budget into a tiny cache. */
    if (blocks > INT32_MAX) {
        blocks = INT32_MAX;
    }
    if (blocks <= 0) {
        blocks = 1;
    }
    sides.erase(cache);
    cache->head = NULL;
    cache->tail = NULL;
    cache->block_count = 0;
    cache->max_blocks = (int32_t)blocks;
    cache->block_size = block_size;
    cache->hits = 0;
    cache->misses = 0;
}

extern "C" void cache_free(block_cache *cache)
{
    if (cache == NULL) {
        return;
    }
    release_all_blocks(cache);
}

extern "C" cache_block *cache_get(block_cache *cache, int64_t key)
{
    if (cache == NULL) {
        return NULL;
    }
    cache_block *block = cache_find(cache, key);
    if (block == NULL) {
        cache->misses += 1;
        return NULL;
    }
    if (block != cache->head) {
        unlink_block(cache, block);
        link_at_head(cache, block);
    }
    block->last_use = ++use_clock;
    cache->hits += 1;
    return block;
}

/* Makes room for one block before it is allocated, so the cache never holds
 * more than its capacity even for a moment. */
static void cache_make_room(block_cache *cache)
{
    while (cache->block_count >= cache->max_blocks && cache->tail != NULL) {
        cache_evict(cache, cache->tail);
    }
}

/* Links a new block holding `data` (owned from here on) at the head. Returns
 * null, taking nothing, when the record cannot be allocated. */
static cache_block *insert_block(block_cache *cache, int64_t key, unsigned char *data, int64_t length)
{
    cache_block *block = (cache_block *)calloc(1, sizeof(cache_block));
    if (block == NULL) {
        return NULL;
    }
    try {
        sides[cache].blocks[key] = block;
    } catch (const std::bad_alloc &) {
        unindex(cache, block); /* a side made for it alone goes again */
        free(block);
        return NULL;
    }
    /* The whole block holds every byte of its pieces. */
    release_pieces(cache, key, key + cache->block_size);
    block->data = data;
    block->key = key;
    block->length = length;
    block->last_use = ++use_clock;
    link_at_head(cache, block);
    cache->block_count += 1;
    return block;
}

extern "C" cache_block *cache_put(block_cache *cache, int64_t key, const void *data, int64_t length)
{
    if (cache == NULL || length < 0 || length > cache->block_size || (data == NULL && length > 0)) {
        return NULL;
    }
    cache_make_room(cache);
    /* Full block size whatever the length, so every block has the same shape. */
    unsigned char *buffer = buffer_pool_take(cache->block_size);
    if (buffer == NULL) {
        return NULL;
    }
    if (length > 0) {
        memcpy(buffer, data, (size_t)length);
    }
    cache_block *block = insert_block(cache, key, buffer, length);
    if (block == NULL) {
        buffer_pool_give(buffer, cache->block_size);
    }
    return block;
}

extern "C" cache_block *cache_put_owned(block_cache *cache, int64_t key, unsigned char *data, int64_t length)
{
    if (cache == NULL || data == NULL || length < 0 || length > cache->block_size) {
        return NULL;
    }
    cache_make_room(cache);
    return insert_block(cache, key, data, length);
}

extern "C" cache_block *cache_find(block_cache *cache, int64_t key)
{
    if (cache == NULL) {
        return NULL;
    }
    cache_side *side = side_of(cache);
    if (side == NULL) {
        return NULL;
    }
    auto found = side->blocks.find(key);
    return found == side->blocks.end() ? NULL : found->second;
}

extern "C" cache_block *cache_find_piece(block_cache *cache, int64_t key)
{
    cache_side *side = cache != NULL ? side_of(cache) : NULL;
    if (side == NULL) {
        return NULL;
    }
    auto found = side->pieces.find(key);
    return found == side->pieces.end() ? NULL : found->second;
}

extern "C" cache_block *cache_put_piece(block_cache *cache, int64_t key, unsigned char *data, int64_t length)
{
    if (cache == NULL || data == NULL || length < 1) {
        return NULL;
    }
    cache_block *piece = (cache_block *)calloc(1, sizeof(cache_block));
    if (piece == NULL) {
        return NULL;
    }
    cache_side *side = NULL;
    try {
        side = &sides[cache];
        side->pieces[key] = piece;
    } catch (const std::bad_alloc &) {
        drop_side_if_empty(cache);
        free(piece);
        return NULL;
    }
    piece->data = data;
    piece->key = key;
    piece->length = length;
    piece->last_use = ++use_clock;
    link_piece_at_head(side, piece);
    side->piece_bytes += length;
    return piece;
}

extern "C" void cache_touch_piece(block_cache *cache, cache_block *piece)
{
    cache_side *side = cache != NULL && piece != NULL ? side_of(cache) : NULL;
    if (side == NULL) {
        return;
    }
    if (piece != side->piece_head) {
        unlink_piece(side, piece);
        link_piece_at_head(side, piece);
    }
    piece->last_use = ++use_clock;
}

extern "C" cache_block *cache_oldest_piece(const block_cache *cache)
{
    const cache_side *side = cache != NULL ? side_of(cache) : NULL;
    return side != NULL ? side->piece_tail : NULL;
}

extern "C" void cache_evict_piece(block_cache *cache, cache_block *piece)
{
    if (cache != NULL && piece != NULL) {
        release_pieces(cache, piece->key, piece->key + 1);
    }
}

extern "C" int64_t cache_piece_bytes(const block_cache *cache)
{
    const cache_side *side = cache != NULL ? side_of(cache) : NULL;
    return side != NULL ? side->piece_bytes : 0;
}

extern "C" void cache_touch(block_cache *cache, cache_block *block)
{
    if (cache == NULL || block == NULL) {
        return;
    }
    if (block != cache->head) {
        unlink_block(cache, block);
        link_at_head(cache, block);
    }
    block->last_use = ++use_clock;
}

extern "C" void cache_evict(block_cache *cache, cache_block *block)
{
    if (cache == NULL || block == NULL) {
        return;
    }
    unindex(cache, block);
    unlink_block(cache, block);
    release_block(cache, block);
    cache->block_count -= 1;
}

extern "C" void cache_clear_all(block_cache *cache)
{
    if (cache == NULL) {
        return;
    }
    release_all_blocks(cache);
    cache->hits = 0;
    cache->misses = 0;
}
