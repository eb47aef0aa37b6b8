#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <list>
#include <vector>

#include "stream/block_cache.h"
#include "support/fake_backend.h"
#include "support/sizes.h"

namespace {

/* Walks the list both ways and checks that it is consistent with itself and
 * with block_count; returns the keys from head to tail. */
std::vector<int64_t> keys_checked(const block_cache &cache)
{
    std::vector<int64_t> forward;
    const cache_block *prev = nullptr;
    for (const cache_block *b = cache.head; b != nullptr; b = b->next) {
        EXPECT_EQ(b->prev, prev) << "broken prev link at key " << b->key;
        forward.push_back(b->key);
        prev = b;
    }
    EXPECT_EQ(cache.tail, prev);
    std::vector<int64_t> backward;
    for (const cache_block *b = cache.tail; b != nullptr; b = b->prev) {
        backward.push_back(b->key);
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward);
    EXPECT_EQ((size_t)cache.block_count, forward.size());
    return forward;
}

/* A cache of 16-byte blocks with room for `blocks` of them. */
struct small_cache {
    block_cache cache;
    explicit small_cache(int blocks) { cache_init(&cache, 16, 16 * (int64_t)blocks); }
    ~small_cache() { cache_free(&cache); }
    cache_block *put(int64_t key, unsigned char fill = 0, int64_t length = 16)
    {
        std::vector<unsigned char> data(16, fill);
        return cache_put(&cache, key, data.data(), length);
    }
};

TEST(BlockCacheInit, CapacityFromBudgetAndBlockSize)
{
    struct row {
        const char *name;
        int64_t block_size, cache_bytes;
        int64_t want_block_size;
        int32_t want_max_blocks;
    };
    const row rows[] = {
        {"budget below one block", 16, 8, 16, 1},
        {"three and a half blocks", 16, 56, 16, 3},
        {"exact multiple", 16, 64, 16, 4},
        {"zero budget", 16, 0, 16, 1},
        {"negative budget", 16, -100, 16, 1},
        {"zero block size", 0, 3 * MiB + MiB / 2, MiB, 3},
        {"negative block size and budget", -1, -1, MiB, 1},
        {"count beyond 32 bits is capped", 1, INT64_MAX, 1, INT32_MAX},
        {"count of exactly 2^32 is capped, not wrapped", 1, (int64_t)1 << 32, 1, INT32_MAX},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        block_cache cache;
        memset(&cache, 0x5a, sizeof cache); /* init must not depend on earlier content */
        cache_init(&cache, r.block_size, r.cache_bytes);
        EXPECT_EQ(cache.block_size, r.want_block_size);
        EXPECT_EQ(cache.max_blocks, r.want_max_blocks);
        EXPECT_EQ(cache.head, nullptr);
        EXPECT_EQ(cache.tail, nullptr);
        EXPECT_EQ(cache.block_count, 0);
        EXPECT_EQ(cache.hits, 0);
        EXPECT_EQ(cache.misses, 0);
    }
}

TEST(BlockCacheLookup, EmptyCacheCountsOneMiss)
{
    small_cache c(2);
    EXPECT_EQ(cache_get(&c.cache, 0), nullptr);
    EXPECT_EQ(c.cache.misses, 1);
    EXPECT_EQ(c.cache.hits, 0);
}

TEST(BlockCacheLookup, HitOnHeadChangesNoLink)
{
    small_cache c(3);
    cache_block *a = c.put(0);
    cache_block *b = c.put(16);
    ASSERT_EQ(c.cache.head, b);

    EXPECT_EQ(cache_get(&c.cache, 16), b);

    EXPECT_EQ(c.cache.head, b);
    EXPECT_EQ(c.cache.tail, a);
    EXPECT_EQ(b->prev, nullptr);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->prev, b);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(c.cache.hits, 1);
    EXPECT_EQ(c.cache.misses, 0);
}

TEST(BlockCacheEviction, LeastRecentlyUsedGoesFirst)
{
    small_cache c(2);
    c.put(0, 'A');
    c.put(16, 'B');
    ASSERT_NE(cache_get(&c.cache, 0), nullptr); /* A is now more recent than B */
    cache_block *block_c = c.put(32, 'C');

    ASSERT_NE(block_c, nullptr);
    EXPECT_EQ(keys_checked(c.cache), (std::vector<int64_t>{32, 0}));
    EXPECT_EQ(c.cache.block_count, 2);
    EXPECT_EQ(cache_get(&c.cache, 16), nullptr);
    cache_block *a = cache_get(&c.cache, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data[0], 'A');
}

/* Runs a long random sequence of lookups, each miss followed by a put as the
 * stream does it, against a plain list model of an LRU, for several
 * capacities (1 evicts on every new key). */
TEST(BlockCacheEviction, AgreesWithModelOverRandomUse)
{
    for (int capacity : {1, 2, 5}) {
        SCOPED_TRACE(capacity);
        small_cache c(capacity);
        std::list<int64_t> model; /* most recent first */
        int64_t hits = 0, misses = 0;
        fake::xorshift rng(7 + capacity);

        for (int step = 0; step < 3000; ++step) {
            int64_t key = rng.below(8) * 16;
            auto found = std::find(model.begin(), model.end(), key);
            cache_block *block = cache_get(&c.cache, key);
            if (found != model.end()) {
                ++hits;
                ASSERT_NE(block, nullptr) << "step " << step;
                EXPECT_EQ(block->key, key);
                EXPECT_EQ(block->data[15], (unsigned char)key);
                model.erase(found);
                model.push_front(key);
            } else {
                ++misses;
                ASSERT_EQ(block, nullptr) << "step " << step;
                ASSERT_NE(c.put(key, (unsigned char)key), nullptr);
                model.push_front(key);
                if ((int)model.size() > capacity) {
                    model.pop_back();
                }
            }
            ASSERT_EQ(keys_checked(c.cache), std::vector<int64_t>(model.begin(), model.end())) << "step " << step;
        }
        EXPECT_EQ(c.cache.hits, hits);
        EXPECT_EQ(c.cache.misses, misses);
    }
}

TEST(BlockCacheReset, ClearAllZeroesCountersAndKeepsShape)
{
    small_cache c(3);
    c.put(0);
    c.put(16);
    cache_get(&c.cache, 0);
    cache_get(&c.cache, 48);

    cache_clear_all(&c.cache);

    EXPECT_EQ(c.cache.head, nullptr);
    EXPECT_EQ(c.cache.tail, nullptr);
    EXPECT_EQ(c.cache.block_count, 0);
    EXPECT_EQ(c.cache.hits, 0);
    EXPECT_EQ(c.cache.misses, 0);
    EXPECT_EQ(c.cache.block_size, 16);
    EXPECT_EQ(c.cache.max_blocks, 3);

    EXPECT_EQ(cache_get(&c.cache, 0), nullptr);
    EXPECT_EQ(c.cache.misses, 1);
    ASSERT_NE(c.put(0), nullptr); /* usable again at once */
    EXPECT_EQ(keys_checked(c.cache), (std::vector<int64_t>{0}));
}

TEST(BlockCacheReset, FreeKeepsCounters)
{
    small_cache c(2);
    c.put(0);
    cache_get(&c.cache, 0);
    cache_get(&c.cache, 16);

    cache_free(&c.cache);

    EXPECT_EQ(c.cache.head, nullptr);
    EXPECT_EQ(c.cache.tail, nullptr);
    EXPECT_EQ(c.cache.block_count, 0);
    EXPECT_EQ(c.cache.hits, 1);
    EXPECT_EQ(c.cache.misses, 1);
    EXPECT_EQ(c.cache.max_blocks, 2);
}

TEST(BlockCacheStore, KeepsShortLengthAndOwnsACopy)
{
    small_cache c(2);
    unsigned char source[16] = {1, 2, 3, 4, 5, 6, 7};
    cache_block *block = cache_put(&c.cache, 0, source, 7);
    ASSERT_NE(block, nullptr);
    source[0] = 99;

    EXPECT_EQ(block->length, 7);
    EXPECT_EQ(block->data[0], 1);
    EXPECT_EQ(block->data[6], 7);
}

TEST(BlockCacheStore, RefusesLengthBeyondBlockSize)
{
    small_cache c(1);
    c.put(0);
    unsigned char big[17] = {};
    EXPECT_EQ(cache_put(&c.cache, 16, big, 17), nullptr);
    EXPECT_EQ(cache_put(&c.cache, 16, big, -1), nullptr);
    /* A refused put evicts nothing. */
    EXPECT_EQ(keys_checked(c.cache), (std::vector<int64_t>{0}));
}

/* Pieces sit beside the blocks: not in the block list or count, their bytes
 * counted apart, oldest first for eviction; a whole block put over them
 * releases those within it, and clearing releases the rest. */
TEST(BlockCachePieces, KeptBesideTheBlocksUntilAWholeBlockReplacesThem)
{
    small_cache c(4);
    auto piece = [&](int64_t key, int64_t length) {
        unsigned char *data = (unsigned char *)malloc((size_t)length);
        memset(data, (int)key, (size_t)length);
        return cache_put_piece(&c.cache, key, data, length);
    };
    ASSERT_NE(piece(20, 4), nullptr);
    ASSERT_NE(piece(36, 4), nullptr);
    ASSERT_NE(piece(24, 3), nullptr);
    c.put(0);
    EXPECT_EQ(keys_checked(c.cache), (std::vector<int64_t>{0}));
    EXPECT_EQ(cache_piece_bytes(&c.cache), 11);
    EXPECT_EQ(cache_find(&c.cache, 20), nullptr);
    ASSERT_NE(cache_find_piece(&c.cache, 24), nullptr);
    EXPECT_EQ(cache_find_piece(&c.cache, 24)->data[2], 24);
    EXPECT_EQ(cache_oldest_piece(&c.cache)->key, 20);
    cache_touch_piece(&c.cache, cache_find_piece(&c.cache, 20));
    EXPECT_EQ(cache_oldest_piece(&c.cache)->key, 36);
    cache_evict_piece(&c.cache, cache_oldest_piece(&c.cache));
    EXPECT_EQ(cache_find_piece(&c.cache, 36), nullptr);
    EXPECT_EQ(cache_piece_bytes(&c.cache), 7);
    EXPECT_EQ(c.cache.hits + c.cache.misses, 0);

    /* The whole block at 16 holds bytes 16..31: both pieces go. */
    ASSERT_NE(piece(40, 5), nullptr);
    c.put(16);
    EXPECT_EQ(cache_find_piece(&c.cache, 20), nullptr);
    EXPECT_EQ(cache_find_piece(&c.cache, 24), nullptr);
    EXPECT_EQ(cache_piece_bytes(&c.cache), 5);
    EXPECT_EQ(cache_oldest_piece(&c.cache)->key, 40);

    cache_clear_all(&c.cache);
    EXPECT_EQ(cache_piece_bytes(&c.cache), 0);
    EXPECT_EQ(cache_oldest_piece(&c.cache), nullptr);
    ASSERT_NE(piece(8, 2), nullptr); /* freed with the fixture's cache_free */
}

} // namespace
