#include "stream/block_cache.h"

#include <stdlib.h>
#include <string.h>

static void release_block(cache_block *block)
{
    free(block->data);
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
        release_block(block);
        block = next;
    }
    cache->head = NULL;
    cache->tail = NULL;
    cache->block_count = 0;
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
    for (cache_block *block = cache->head; block != NULL; block = block->next) {
        if (block->key != key) {
            continue;
        }
        if (block != cache->head) {
            unlink_block(cache, block);
            link_at_head(cache, block);
        }
        cache->hits += 1;
        return block;
    }
    cache->misses += 1;
    return NULL;
}

extern "C" cache_block *cache_put(block_cache *cache, int64_t key, const void *data, int64_t length)
{
    if (cache == NULL || length < 0 || length > cache->block_size || (data == NULL && length > 0)) {
        return NULL;
    }

    /* Make room before allocating, so the cache never holds more than its
     * capacity even for a moment. */
    while (cache->block_count >= cache->max_blocks && cache->tail != NULL) {
        cache_block *victim = cache->tail;
        unlink_block(cache, victim);
        release_block(victim);
        cache->block_count -= 1;
    }

    cache_block *block = (cache_block *)calloc(1, sizeof(cache_block));
    if (block == NULL) {
        return NULL;
    }
    /* Full block size whatever the length, so every block has the same shape. */
    block->data = (unsigned char *)malloc((size_t)cache->block_size);
    if (block->data == NULL) {
        free(block);
        return NULL;
    }
    block->key = key;
    block->length = length;
    if (length > 0) {
        memcpy(block->data, data, (size_t)length);
    }

    link_at_head(cache, block);
    cache->block_count += 1;
    return block;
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
