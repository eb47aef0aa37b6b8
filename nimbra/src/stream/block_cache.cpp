#include "stream/block_cache.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <unordered_map>

#include "stream/buffer_pool.h"

/* The process-wide use clock. Caches are used from R's thread only, so a plain
 * counter orders every use across all of them. */
static uint64_t use_clock = 0;

/* The index of each cache's blocks by key, so that a lookup costs the same
 * however many blocks a cache holds. The block_cache record keeps its
 * documented fields only (callers may hold one of their own), so the index
 * lives here, found by the record's address: made with the cache's first
 * block, dropped when it holds none (and by cache_init, which starts a record
 * afresh). */
typedef std::unordered_map<int64_t, cache_block *> key_index;
static std::unordered_map<const block_cache *, key_index> indexes;

static key_index *index_of(const block_cache *cache)
{
    auto found = indexes.find(cache);
    return found == indexes.end() ? NULL : &found->second;
}

/* Forgets `block` in its cache's index; the index goes with the last block. */
static void unindex(block_cache *cache, const cache_block *block)
{
    auto found = indexes.find(cache);
    if (found == indexes.end()) {
        return;
    }
    auto entry = found->second.find(block->key);
    if (entry != found->second.end() && entry->second == block) {
        found->second.erase(entry);
    }
    if (found->second.empty()) {
        indexes.erase(found);
    }
}

/* The buffer waits in the pool for the next block: every buffer has the
 * cache's full block size. */
static void release_block(const block_cache *cache, cache_block *block)
{
    buffer_pool_give(block->data, cache->block_size);
    free(block);
}

static void unlink_block(block_cache *cache, cache_block *block)
{
    if (block->prev != NULL) {
        block->prev->next = block->next;
    } else {
        cache->head = block->next;
    }
    if (block->next != NULL) {
        block->next->prev = block->prev;
    } else {
        cache->tail = block->prev;
    }
    block->prev = NULL;
    block->next = NULL;
}

static void link_at_head(block_cache *cache, cache_block *block)
{
    block->prev = NULL;
    block->next = cache->head;
    if (cache->head != NULL) {
        cache->head->prev = block;
    }
    cache->head = block;
    if (cache->tail == NULL) {
        cache->tail = block;
    }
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
    indexes.erase(cache);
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
    indexes.erase(cache);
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
static void make_room(block_cache *cache)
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
        indexes[cache][key] = block;
    } catch (const std::bad_alloc &) {
        unindex(cache, block); /* an index made for it alone goes again */
        free(block);
        return NULL;
    }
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
    make_room(cache);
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
    make_room(cache);
    return insert_block(cache, key, data, length);
}

extern "C" cache_block *cache_find(block_cache *cache, int64_t key)
{
    if (cache == NULL) {
        return NULL;
    }
    key_index *index = index_of(cache);
    if (index == NULL) {
        return NULL;
    }
    auto found = index->find(key);
    return found == index->end() ? NULL : found->second;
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
