#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include "stream/buffer_pool.h"
#include "stream/cloud_stream.h"
#include "support/fake_backend.h"
#include "support/transfer_settings_guard.h"
#include "support/sizes.h"

namespace {


/* Every capacity a stream may ask for: small ones and odd sizes straight from
 * malloc, those that divide or fill whole huge-page chunks cut from them. */
const int64_t kCapacities[] = {16, 1000, 64 * KiB, MiB, 2 * MiB, 4 * MiB, 3 * MiB};

TEST(BufferPool, AGivenBufferIsTakenAgainAsItIs)
{
    for (int64_t capacity : kCapacities) {
        SCOPED_TRACE(capacity);
        buffer_pool_release_idle();
        unsigned char *first = buffer_pool_take(capacity);
        ASSERT_NE(first, nullptr);
        memset(first, 0xab, (size_t)capacity); /* the whole capacity is usable */
        const int64_t idle = buffer_pool_idle_bytes();
        buffer_pool_give(first, capacity);
        EXPECT_EQ(buffer_pool_idle_bytes(), idle + capacity);
        EXPECT_EQ(buffer_pool_take(capacity), first);
        EXPECT_EQ(buffer_pool_idle_bytes(), idle);
        /* Another capacity never gets it. */
        unsigned char *other = buffer_pool_take(capacity + 8);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, first);
        buffer_pool_give(other, capacity + 8);
        buffer_pool_give(first, capacity);
        buffer_pool_release_idle();
        EXPECT_EQ(buffer_pool_idle_bytes(), 0);
    }
    EXPECT_EQ(buffer_pool_take(0), nullptr);
    buffer_pool_give(nullptr, MiB); /* ignored */
}

/* A buffer the caller took from malloc may be given too: kept where no chunk
 * is cut for its size, freed where one is (the tests also run under ASan,
 * which sees a wrong free). */
TEST(BufferPool, AMallocdBufferIsKeptOnlyForASizeNotCutFromChunks)
{
    for (int64_t capacity : kCapacities) {
        SCOPED_TRACE(capacity);
        buffer_pool_release_idle();
        const bool cut = capacity >= 64 * KiB && (2 * MiB % capacity == 0 || capacity % (2 * MiB) == 0);
        buffer_pool_give(static_cast<unsigned char *>(malloc((size_t)capacity)), capacity);
        EXPECT_EQ(buffer_pool_idle_bytes(), cut ? 0 : capacity);
        unsigned char *again = buffer_pool_take(capacity);
        ASSERT_NE(again, nullptr);
        memset(again, 1, (size_t)capacity);
        buffer_pool_give(again, capacity);
        buffer_pool_release_idle();
        EXPECT_EQ(buffer_pool_idle_bytes(), 0);
    }
}

/* Buffers cut from one chunk are distinct and do not overlap. */
TEST(BufferPool, BuffersOfAChunkAreDistinct)
{
    buffer_pool_release_idle();
    std::vector<unsigned char *> taken;
    for (int i = 0; i < 64; i++) {
        unsigned char *data = buffer_pool_take(64 * KiB);
        ASSERT_NE(data, nullptr);
        memset(data, i, (size_t)(64 * KiB));
        taken.push_back(data);
    }
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(taken[i][0], i);
        EXPECT_EQ(taken[i][64 * KiB - 1], i);
    }
    EXPECT_EQ(std::set<unsigned char *>(taken.begin(), taken.end()).size(), taken.size());
    for (unsigned char *data : taken) {
        buffer_pool_give(data, 64 * KiB);
    }
    buffer_pool_release_idle();
    EXPECT_EQ(buffer_pool_idle_bytes(), 0);
}

/* However many buffers come back, the pool keeps about its bound idle and
 * frees the rest. */
TEST(BufferPool, IdleBuffersAreBounded)
{
    for (int64_t capacity : kCapacities) {
        if (capacity < 1000) {
            continue; /* millions of buffers: the same path as 1000 bytes */
        }
        SCOPED_TRACE(capacity);
        buffer_pool_release_idle();
        const int64_t count = 2 * kBufferPoolIdleBytes / capacity + 4;
        std::vector<unsigned char *> taken;
        for (int64_t i = 0; i < count; i++) {
            taken.push_back(buffer_pool_take(capacity));
            ASSERT_NE(taken.back(), nullptr);
        }
        for (unsigned char *data : taken) {
            buffer_pool_give(data, capacity);
        }
        /* A chunk goes back whole, so one may be left over the bound. */
        EXPECT_LE(buffer_pool_idle_bytes(), kBufferPoolIdleBytes + std::max<int64_t>(capacity, 2 * MiB));
        buffer_pool_release_idle();
        EXPECT_EQ(buffer_pool_idle_bytes(), 0);
    }
}

/* A stream that reads far more than its cache holds takes its blocks' memory
 * from the blocks it evicted, and closing the last stream gives it all back
 * to the system. */
TEST(BufferPool, AStreamReusesEvictedBlocksAndTheLastCloseReleasesThem)
{
    test_settings::guard saved;
    cloud_apply_settings(transfer_settings());
    test_settings::set_transfer(8, 4 * 64 * KiB, -1);
    buffer_pool_release_idle();

    static std::set<void *> buffers;
    buffers.clear();
    struct recording {
        static int32_t read_blocks(void *ctx, cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                                   int64_t *object_size)
        {
            for (int32_t i = 0; i < count; i++) {
                buffers.insert(blocks[i].buffer);
            }
            return fake::fake_object::batch.read_blocks(ctx, stream, blocks, count, object_size);
        }
    };
    const cloud_backend_batch batch = {sizeof(cloud_backend_batch), recording::read_blocks, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const int64_t block = 64 * KiB;
    fake::fake_object object(fake::random_bytes(64 * block));
    cloud_stream *stream =
        cloud_stream_create_ex("https://example.test/o", &fake::fake_object::ops, &batch, &object, block, 4 * block);
    ASSERT_NE(stream, nullptr);
    std::vector<unsigned char> got(64 * block);
    int64_t done = 0;
    while (done < (int64_t)got.size()) {
        int64_t n = cloud_stream_read(stream, got.data() + done, block);
        ASSERT_GT(n, 0);
        done += n;
    }
    EXPECT_EQ(got, object.bytes);
    /* 64 blocks went through a cache of 4 and a window of 4: the same few
     * buffers (one chunk of 32) served them all. */
    EXPECT_LE(buffers.size(), 32u);
    EXPECT_GT(buffer_pool_idle_bytes(), 0);
    cloud_stream_close(stream);
    EXPECT_EQ(buffer_pool_idle_bytes(), 0);
}

} // namespace
