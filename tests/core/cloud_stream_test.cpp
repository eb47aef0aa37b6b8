#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stream/buffer_pool.h"
#include "stream/cloud_stream.h"
#include "stream/stream_registry.h"
#include "transport/transfer_policy.h"
#include "support/fake_backend.h"
#include "support/transfer_settings_guard.h"
#include "support/sizes.h"

namespace {

using fake::block_call;
using fake::read_call;

constexpr int64_t BLOCK = 16;

/* The settings users get, for one test (other suites of this program may
 * have changed them); put back afterwards. */
struct default_settings {
    test_settings::guard saved;
    default_settings() { cloud_apply_settings(transfer_settings()); }
};

/* A stream of 16-byte blocks over an in-memory object, through a fault
 * wrapper that injects nothing until a test asks it to. Without a batched
 * operation (`batch` null) the stream reads through its adapter. */
struct stream_fixture {
    default_settings settings;
    fake::fake_object object;
    fake::fault_backend fault;
    cloud_stream *stream;

    explicit stream_fixture(int64_t size, int64_t cache_bytes = 4 * BLOCK,
                            const cloud_backend_ops *ops = &fake::fault_backend::ops, int64_t block_size = BLOCK,
                            const cloud_backend_batch *batch = nullptr)
        : object(fake::random_bytes(size)), fault(&fake::fake_object::ops, &object)
    {
        stream = cloud_stream_create_ex("https://example.test/data.tarn", ops, batch, &fault, block_size,
                                        cache_bytes);
    }
    ~stream_fixture() { cloud_stream_close(stream); }

    /* Reads `length` bytes; the result goes to *count, the bytes are returned. */
    std::vector<unsigned char> read(int64_t length, int64_t *count)
    {
        std::vector<unsigned char> buffer((size_t)(length > 0 ? length : 1));
        *count = cloud_stream_read(stream, buffer.data(), length);
        buffer.resize((size_t)(*count > 0 ? *count : 0));
        return buffer;
    }
    std::vector<unsigned char> slice(int64_t from, int64_t n) const
    {
        return std::vector<unsigned char>(object.bytes.begin() + from, object.bytes.begin() + from + n);
    }
};

TEST(CloudStreamCreate, SetsUpAnUnknownSizeAndTheCacheCapacity)
{
    const int64_t saved_default = nimbra_get_max_cache_size();
    nimbra_set_max_cache_size(5 * BLOCK + 3);
    struct row {
        const char *name;
        int64_t block_size, cache_bytes;
        int64_t want_block_size;
        int32_t want_max_blocks;
    };
    const row rows[] = {
        {"no budget takes the process default", BLOCK, 0, BLOCK, 5},
        {"negative budget takes the process default", BLOCK, -1, BLOCK, 5},
        {"own budget", BLOCK, 2 * BLOCK, BLOCK, 2},
        {"budget below one block", BLOCK, BLOCK / 2, BLOCK, 1},
        {"no block size means 1 MiB", 0, 3 * MiB + MiB / 2, MiB, 3},
        {"default budget below the default block size", -1, 0, MiB, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake::fake_object object(fake::random_bytes(40));
        cloud_stream *s = cloud_stream_create("https://example.test/a", &fake::fake_object::ops, &object,
                                              r.block_size, r.cache_bytes);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->cache.block_size, r.want_block_size);
        EXPECT_EQ(s->cache.max_blocks, r.want_max_blocks);
        EXPECT_EQ(s->cache.block_count, 0);
        EXPECT_EQ(s->file_size, -1);
        EXPECT_EQ(s->position, 0);
        EXPECT_STREQ(s->url, "https://example.test/a");
        EXPECT_STREQ(cloud_stream_get_last_error(s), "");
        EXPECT_TRUE(object.calls.empty());
        cloud_stream_close(s);
        EXPECT_EQ(object.frees, 1);
    }
    nimbra_set_max_cache_size(saved_default);
}

TEST(CloudStreamCreate, RefusesAMissingOperationTableOrRequiredSlot)
{
    fake::fake_object object;
    cloud_backend_ops no_read = fake::fake_object::ops;
    no_read.read_range = nullptr;
    cloud_backend_ops no_size = fake::fake_object::ops;
    no_size.get_size = nullptr;

    EXPECT_EQ(cloud_stream_create("u", nullptr, &object, BLOCK, BLOCK), nullptr);
    EXPECT_EQ(cloud_stream_create("u", &no_read, &object, BLOCK, BLOCK), nullptr);
    EXPECT_EQ(cloud_stream_create("u", &no_size, &object, BLOCK, BLOCK), nullptr);
    EXPECT_EQ(object.frees, 0); /* the caller still owns the context */
}

TEST(CloudStreamRead, FetchesExactlyTheAlignedBlocksItTouches)
{
    struct row {
        const char *name;
        int64_t position, length;
        int64_t want_count;
        std::vector<fake::call> want_reads;
    };
    /* Object of 40 bytes: blocks at 0 and 16 are full, the one at 32 holds 8. */
    const row rows[] = {
        {"inside one block", 3, 5, 5, {read_call(0, 16)}},
        {"across a block boundary", 10, 10, 10, {read_call(0, 16), read_call(16, 16)}},
        {"last block only up to the size", 36, 10, 4, {read_call(32, 8)}},
        {"whole object", 0, 100, 40, {read_call(0, 16), read_call(16, 16), read_call(32, 8)}},
        {"at the end", 40, 10, 0, {}},
        {"past the end", 140, 1, 0, {}},
        {"zero length", 0, 0, 0, {}},
        {"negative length", 0, -3, 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        stream_fixture f(40);
        ASSERT_EQ(cloud_stream_seek(f.stream, r.position, 0), r.position);

        int64_t count = 0;
        std::vector<unsigned char> got = f.read(r.length, &count);

        EXPECT_EQ(count, r.want_count);
        EXPECT_EQ(got, f.slice(r.position < 40 ? r.position : 40, r.want_count));
        EXPECT_EQ(f.stream->position, r.position + r.want_count);
        EXPECT_EQ(f.object.reads(), r.want_reads);
        EXPECT_EQ(f.stream->cache.misses, (int64_t)r.want_reads.size());
        EXPECT_EQ(f.stream->cache.hits, 0);
        EXPECT_EQ(f.object.size_queries(), r.length > 0 ? 1 : 0);
    }
}

TEST(CloudStreamRead, CachedBlocksNeedNoBackendCall)
{
    stream_fixture f(40);
    int64_t count = 0;
    cloud_stream_seek(f.stream, 10, 0);
    f.read(10, &count);
    ASSERT_EQ(count, 10);

    cloud_stream_seek(f.stream, 10, 0);
    std::vector<unsigned char> again = f.read(10, &count);

    EXPECT_EQ(again, f.slice(10, 10));
    EXPECT_EQ(f.object.reads().size(), 2u);
    EXPECT_EQ(f.stream->cache.hits, 2);
    EXPECT_EQ(f.stream->cache.misses, 2);

    /* One lookup per block touched: two hits and one miss. */
    cloud_stream_seek(f.stream, 0, 0);
    std::vector<unsigned char> all = f.read(40, &count);
    EXPECT_EQ(all, f.slice(0, 40));
    EXPECT_EQ(f.stream->cache.hits, 4);
    EXPECT_EQ(f.stream->cache.misses, 3);
    EXPECT_EQ(f.object.reads().back(), read_call(32, 8));
}

TEST(CloudStreamRead, EndOfObject)
{
    stream_fixture f(40);
    int64_t count = 0;
    cloud_stream_seek(f.stream, 36, 0);
    f.read(10, &count);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(f.stream->position, 40);
    f.read(10, &count);
    EXPECT_EQ(count, 0);

    stream_fixture empty(0);
    for (int i = 0; i < 3; ++i) {
        empty.read(10, &count);
        EXPECT_EQ(count, 0);
    }
    EXPECT_TRUE(empty.object.reads().empty());
    EXPECT_EQ(empty.object.size_queries(), 1);
}

/* No request reaches past the object's size: in the serial setting, and
 * always over a caller's own backend, a small read asks for the last block up
 * to the size; by default a backend with an extension is asked for the piece
 * the read needs, which the size may cut short too. */
TEST(CloudStreamRead, LastBlockOfALargeObjectIsAskedOnlyUpToTheSize)
{
    struct row {
        const char *name;
        bool serial;
        const cloud_backend_batch *batch;
        int64_t size, position;
        fake::call want;
    };
    const row rows[] = {
        {"serial: the last block up to the size", true, &fake::adapter_only, 2 * MiB + MiB / 2, 2 * MiB + 5,
         read_call(2 * MiB, MiB / 2)},
        {"a caller's own backend: the last block up to the size", false, nullptr, 2 * MiB + MiB / 2, 2 * MiB + 5,
         read_call(2 * MiB, MiB / 2)},
        {"default: the piece it needs", false, &fake::adapter_only, 2 * MiB + MiB / 2, 2 * MiB + 5,
         read_call(2 * MiB, 64 * KiB)},
        {"default: the last piece up to the size", false, &fake::adapter_only, 2 * MiB + 100 * KiB,
         2 * MiB + 70 * KiB, read_call(2 * MiB + 64 * KiB, 36 * KiB)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        stream_fixture f(r.size, 0, &fake::fault_backend::ops, 0, r.batch);
        if (r.serial) {
            test_settings::set_transfer(1, 0, -1);
        }
        cloud_stream_seek(f.stream, r.position, 0);
        int64_t count = 0;
        std::vector<unsigned char> got = f.read(10, &count);

        EXPECT_EQ(got, f.slice(r.position, 10));
        EXPECT_EQ(f.object.reads(), std::vector<fake::call>{r.want});
    }
}

/* By default a small read that is not sequential takes only the aligned 64 KiB
 * pieces it misses, neighbours in one request, and keeps them, so a second
 * read there is a hit; a reader that turns sequential gets whole blocks and
 * read-ahead again, and the whole block replaces its pieces. The pieces count
 * in the cache's bytes. */
TEST(CloudStreamRead, SmallReadsElsewhereFetchOnlyThePiecesTheyNeedAndKeepThem)
{
    constexpr int64_t P = 64 * KiB;
    stream_fixture f(12 * MiB + 7, 8 * MiB, &fake::fault_backend::ops, MiB, &fake::fault_backend::batch);
    ASSERT_EQ(cloud_stream_getsize(f.stream), 12 * MiB + 7); /* block 0 comes with the size */
    const int64_t misses = f.stream->cache.misses;
    struct step {
        const char *name;
        int64_t position, length;
        std::vector<fake::call> want; /* the fetches it makes */
        int64_t hits, misses;         /* what it adds to the counters */
    };
    const step steps[] = {
        {"a small read elsewhere: its piece", 5 * MiB + 100, 4 * KiB, {read_call(5 * MiB, P)}, 0, 1},
        {"again inside that piece: a hit", 5 * MiB + 200, 100, {}, 1, 0},
        {"into the next piece: only that one", 5 * MiB + P - 10, 20, {read_call(5 * MiB + P, P)}, 1, 1},
        {"two missing pieces across a block edge: one request", 7 * MiB - 10, 20,
         {read_call(7 * MiB - P, 2 * P)}, 0, 2},
        {"exactly a quarter block: still pieces", 3 * MiB, MiB / 4, {read_call(3 * MiB, 4 * P)}, 0, 4},
        {"a read longer than a quarter block: whole blocks", 10 * MiB + 5, 300 * KiB,
         {read_call(10 * MiB, MiB)}, 0, 1},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        const size_t before = f.object.reads().size();
        const int64_t hits = f.stream->cache.hits, missed = f.stream->cache.misses;
        cloud_stream_seek(f.stream, s.position, 0);
        int64_t count = 0;
        std::vector<unsigned char> got = f.read(s.length, &count);
        ASSERT_EQ(count, s.length);
        EXPECT_EQ(got, f.slice(s.position, s.length));
        std::vector<fake::call> reads = f.object.reads();
        EXPECT_EQ(std::vector<fake::call>(reads.begin() + (std::ptrdiff_t)before, reads.end()), s.want);
        EXPECT_EQ(f.stream->cache.hits - hits, s.hits);
        EXPECT_EQ(f.stream->cache.misses - missed, s.misses);
    }
    EXPECT_EQ(f.stream->cache.misses - misses, 9);
    EXPECT_EQ(f.stream->cache.block_count, 2); /* blocks 0 and 10 */
    EXPECT_EQ(cloud_stream_cached_bytes(f.stream), 2 * MiB + 8 * P);
    EXPECT_EQ(cloud_stream_readahead(f.stream), 0);

    /* Sequential from the piece at 7 MiB: the whole block (and the window
     * after it), which takes the place of its piece. */
    int64_t count = 0;
    cloud_stream_seek(f.stream, 7 * MiB - 10, 0);
    f.read(20, &count);
    const size_t before = f.object.reads().size();
    std::vector<unsigned char> got = f.read(100, &count);
    ASSERT_EQ(count, 100);
    EXPECT_EQ(got, f.slice(7 * MiB + 10, 100));
    std::vector<fake::call> reads = f.object.reads();
    ASSERT_GT(reads.size(), before);
    EXPECT_EQ(reads[before], read_call(7 * MiB, MiB));
    EXPECT_EQ(cache_find_piece(&f.stream->cache, 7 * MiB), nullptr);
    EXPECT_NE(cache_find_piece(&f.stream->cache, 7 * MiB - P), nullptr);
    EXPECT_GT(cloud_stream_readahead(f.stream), 0);
}

/* A block answered short, before the object's end, is never cached as if the
 * object ended there: the read stops before it with the backend's text, and
 * the next read asks for it again. Through the adapter and the batched slot. */
TEST(CloudStreamRead, ShortAnswerIsNeverCached)
{
    for (const cloud_backend_batch *batch :
         {(const cloud_backend_batch *)nullptr, &fake::adapter_only, &fake::fault_backend::batch}) {
        SCOPED_TRACE(batch == nullptr ? "a caller's own backend" : batch == &fake::adapter_only ? "adapter" : "batched");
        stream_fixture f(40, 4 * BLOCK, &fake::fault_backend::ops, BLOCK, batch);
        test_settings::set_transfer(8, 0, -1); /* no read-ahead: each read fetches what it touches */
        ASSERT_EQ(cloud_stream_getsize(f.stream), 40);
        cache_clear_all(&f.stream->cache); /* the first block, fetched with the size */
        f.fault.short_answer = 10;
        f.fault.message = "fake: the answer ended after 10 bytes";
        int64_t count = 0;

        f.read(16, &count);
        EXPECT_EQ(count, -1);
        EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: the answer ended after 10 bytes");
        EXPECT_EQ(f.stream->cache.block_count, 0);
        EXPECT_EQ(f.stream->position, 0);

        /* The server mends: the same block is asked for again and read whole. */
        f.fault.short_answer = 0;
        std::vector<unsigned char> got = f.read(16, &count);
        EXPECT_EQ(count, 16);
        EXPECT_EQ(got, f.slice(0, 16));

        /* A short block after a whole one: the read returns the whole one's bytes. */
        f.fault.short_answer = 10;
        cloud_stream_seek(f.stream, 8, 0);
        got = f.read(20, &count);
        EXPECT_EQ(count, 8);
        EXPECT_EQ(got, f.slice(8, 8));
        f.fault.short_answer = 0;
        got = f.read(20, &count);
        EXPECT_EQ(count, 20);
        EXPECT_EQ(got, f.slice(16, 20));
    }
}

/* The serial setting (one connection, no read-ahead) keeps the documented
 * pattern over any backend: the size is probed first, then each missing block
 * the read touches is its own request, in ascending order. */
TEST(CloudStreamRead, SerialSettingFetchesEachMissingBlockAloneAfterASizeProbe)
{
    for (const cloud_backend_batch *batch :
         {(const cloud_backend_batch *)nullptr, &fake::adapter_only, &fake::fault_backend::batch}) {
        SCOPED_TRACE(batch == nullptr ? "a caller's own backend" : batch == &fake::adapter_only ? "adapter" : "batched");
        stream_fixture f(70, 8 * BLOCK, &fake::fault_backend::ops, BLOCK, batch);
        test_settings::set_transfer(1, 0, -1);
        const fake::call probe {fake::call::get_size, 0, 0};
        auto fetch = read_call;

        cloud_stream_seek(f.stream, 20, 0);
        int64_t count = 0;
        f.read(30, &count); /* bytes 20-49: blocks 16, 32 and 48 */
        ASSERT_EQ(count, 30);
        f.read(30, &count); /* 48 is cached, 64 is asked up to the size */
        ASSERT_EQ(count, 20);
        cloud_stream_seek(f.stream, 0, 0);
        f.read(40, &count); /* 0 is missing, 16 and 32 are cached */
        ASSERT_EQ(count, 40);

        std::vector<fake::call> want = {probe,          fetch(16, 16), fetch(32, 16),
                                        fetch(48, 16),  fetch(64, 6),  fetch(0, 16)};
        EXPECT_EQ(f.object.calls, want);
        EXPECT_EQ(f.fault.batches, batch == &fake::fault_backend::batch ? 5 : 0);
        EXPECT_EQ(f.stream->cache.misses, 5);
        EXPECT_EQ(f.stream->cache.hits, 3);
    }
}

/* By default, over a batched backend: the size comes with the first block, a
 * read's missing blocks go in one batch, and a sequential reader's window
 * grows by doubling, dropped after a seek. */
TEST(CloudStreamRead, DefaultSettingBatchesTheMissingBlocksAndReadsAhead)
{
    stream_fixture f(40 * BLOCK, 64 * BLOCK, &fake::fault_backend::ops, BLOCK, &fake::fault_backend::batch);
    test_settings::set_transfer(8, 4 * BLOCK, -1);
    int64_t count = 0;

    /* Blocks 0 and 1; the first window (one block) counts from block 1, so nothing more. */
    std::vector<unsigned char> got = f.read(BLOCK + 4, &count);
    ASSERT_EQ(count, BLOCK + 4);
    EXPECT_EQ(got, f.slice(0, BLOCK + 4));
    EXPECT_EQ(f.object.reads(), (std::vector<fake::call>{read_call(0, BLOCK), read_call(BLOCK, BLOCK)}));
    EXPECT_EQ(f.fault.batches, 2); /* the first block with the size, then the rest at once */
    EXPECT_EQ(cloud_stream_readahead(f.stream), BLOCK);

    /* Sequential: the window doubles, up to the limit. */
    f.read(2 * BLOCK, &count);
    EXPECT_EQ(cloud_stream_readahead(f.stream), 2 * BLOCK);
    f.read(2 * BLOCK, &count);
    f.read(2 * BLOCK, &count);
    EXPECT_EQ(cloud_stream_readahead(f.stream), 4 * BLOCK);
    /* Every block was fetched once, and the reader never waited on more than it read ahead. */
    std::vector<fake::call> reads = f.object.reads();
    for (size_t i = 0; i < reads.size(); i++) {
        EXPECT_EQ(reads[i].offset, (int64_t)i * BLOCK);
    }

    cloud_stream_seek(f.stream, 30 * BLOCK, 0);
    size_t before = f.object.reads().size();
    f.read(BLOCK, &count);
    EXPECT_EQ(cloud_stream_readahead(f.stream), 0);
    EXPECT_EQ(f.object.reads().size(), before + 1);
}

/* Read-ahead counts against the stream's budget, and the blocks the read in
 * progress still has to copy out are never evicted for it. */
TEST(CloudStreamRead, ReadAheadStaysWithinTheBudgetAndKeepsTheBlocksOfTheRead)
{
    stream_fixture f(40 * BLOCK, 3 * BLOCK, &fake::fault_backend::ops, BLOCK, &fake::fault_backend::batch);
    test_settings::set_transfer(8, 16 * BLOCK, -1);
    int64_t count = 0;
    for (int i = 0; i < 12; i++) {
        std::vector<unsigned char> got = f.read(2 * BLOCK + 3, &count);
        int64_t at = f.stream->position - count;
        ASSERT_EQ(count, 2 * BLOCK + 3) << "read " << i;
        ASSERT_EQ(got, f.slice(at, count)) << "read " << i;
        ASSERT_LE(f.stream->cache.block_count, 3);
    }
    /* A read wider than the whole cache still returns every byte. */
    cloud_stream_seek(f.stream, 0, 0);
    std::vector<unsigned char> got = f.read(7 * BLOCK, &count);
    EXPECT_EQ(count, 7 * BLOCK);
    EXPECT_EQ(got, f.slice(0, 7 * BLOCK));
}

/* All streams together keep within the total limit: a stream that needs room
 * takes the least recently used blocks of any stream, and lowering the limit
 * frees memory at once. */
TEST(CloudStreamCache, TotalLimitEvictsAcrossStreamsAndAtOnceWhenLowered)
{
    stream_fixture a(10 * BLOCK, 10 * BLOCK, &fake::fault_backend::ops, BLOCK, &fake::fault_backend::batch);
    stream_fixture b(10 * BLOCK, 10 * BLOCK, &fake::fault_backend::ops, BLOCK, &fake::fault_backend::batch);
    test_settings::set_transfer(8, 0, 6 * BLOCK);
    const int64_t others = cloud_stream_total_cached_bytes();
    ASSERT_EQ(others, 0);
    int64_t count = 0;

    a.read(4 * BLOCK, &count);
    ASSERT_EQ(count, 4 * BLOCK);
    b.read(4 * BLOCK, &count);
    ASSERT_EQ(count, 4 * BLOCK);
    EXPECT_EQ(cloud_stream_total_cached_bytes(), 6 * BLOCK);
    EXPECT_EQ(b.stream->cache.block_count, 4); /* b's blocks are the newest */
    EXPECT_EQ(a.stream->cache.block_count, 2);
    EXPECT_NE(cache_find(&a.stream->cache, 3 * BLOCK), nullptr); /* a's oldest went first */
    EXPECT_EQ(cache_find(&a.stream->cache, 0), nullptr);

    test_settings::set_transfer(8, 0, 3 * BLOCK);
    EXPECT_EQ(cloud_stream_total_cached_bytes(), 3 * BLOCK);
    EXPECT_EQ(a.stream->cache.block_count, 0);
    EXPECT_EQ(b.stream->cache.block_count, 3);

    /* What was evicted is fetched again, and is the object's. */
    cloud_stream_seek(a.stream, 0, 0);
    std::vector<unsigned char> got = a.read(BLOCK, &count);
    EXPECT_EQ(got, a.slice(0, BLOCK));
}

/* The offsets fetched since the first `from` fetches. */
std::vector<int64_t> offsets_since(const fake::fake_object &object, size_t from)
{
    std::vector<int64_t> out;
    std::vector<fake::call> reads = object.reads();
    for (size_t i = from; i < reads.size(); i++) {
        out.push_back(reads[i].offset);
    }
    return out;
}

/* A read over missing blocks that ends on a cached one, with the cache full:
 * room is made from the other blocks, and the cached one is not asked again. */
TEST(CloudStreamCache, AReadEndingOnACachedBlockInAFullCacheFetchesOnlyTheMissingOnes)
{
    for (const cloud_backend_batch *batch : {&fake::adapter_only, &fake::fault_backend::batch}) {
        SCOPED_TRACE(batch == &fake::adapter_only ? "adapter" : "batched");
        stream_fixture f(8 * BLOCK, 3 * BLOCK, &fake::fault_backend::ops, BLOCK, batch);
        int64_t count = 0;
        for (int64_t key : {3, 4, 5}) { /* each after a seek: no read-ahead */
            cloud_stream_seek(f.stream, key * BLOCK, 0);
            f.read(1, &count);
            ASSERT_EQ(count, 1);
        }
        ASSERT_EQ(f.stream->cache.block_count, 3);
        const size_t before = f.object.reads().size();
        cloud_stream_seek(f.stream, BLOCK, 0);
        std::vector<unsigned char> got = f.read(3 * BLOCK, &count); /* blocks 1 and 2 missing, 3 cached */
        ASSERT_EQ(count, 3 * BLOCK);
        EXPECT_EQ(got, f.slice(BLOCK, 3 * BLOCK));
        EXPECT_EQ(offsets_since(f.object, before), (std::vector<int64_t>{BLOCK, 2 * BLOCK}));
    }
}

/* Under a tight process-wide limit, a read of one stream that spans an old
 * cached block of its own keeps that block while room is made in the other
 * stream's cache: it is not fetched again. */
TEST(CloudStreamCache, ABlockOfTheReadInProgressOutlivesTheProcessWideLimit)
{
    stream_fixture a(10 * BLOCK, 10 * BLOCK, &fake::fault_backend::ops, BLOCK, &fake::fault_backend::batch);
    stream_fixture b(10 * BLOCK, 10 * BLOCK, &fake::fault_backend::ops, BLOCK, &fake::fault_backend::batch);
    test_settings::set_transfer(8, 0, 4 * BLOCK);
    ASSERT_EQ(cloud_stream_total_cached_bytes(), 0);
    int64_t count = 0;
    cloud_stream_seek(a.stream, 2 * BLOCK, 0);
    a.read(BLOCK, &count); /* a's block 2: the oldest in the process */
    ASSERT_EQ(count, BLOCK);
    b.read(3 * BLOCK, &count);
    ASSERT_EQ(count, 3 * BLOCK);
    ASSERT_EQ(cloud_stream_total_cached_bytes(), 4 * BLOCK);

    const size_t before = a.object.reads().size();
    cloud_stream_seek(a.stream, 0, 0);
    std::vector<unsigned char> got = a.read(3 * BLOCK, &count);
    ASSERT_EQ(count, 3 * BLOCK);
    EXPECT_EQ(got, a.slice(0, 3 * BLOCK));
    EXPECT_EQ(offsets_since(a.object, before), (std::vector<int64_t>{0, BLOCK}));
    EXPECT_LE(cloud_stream_total_cached_bytes(), 4 * BLOCK);
}

/* The process-wide limit holds against a per-file budget sixteen times its
 * size and a read four times its size, read-ahead included. */
TEST(CloudStreamCache, TheProcessWideLimitBoundsAReadLargerThanIt)
{
    stream_fixture f(40 * MiB, 64 * MiB, &fake::fault_backend::ops, MiB, &fake::fault_backend::batch);
    test_settings::set_transfer(8, 32 * MiB, 4 * MiB);
    ASSERT_EQ(cloud_stream_total_cached_bytes(), 0);
    int64_t count = 0;
    std::vector<unsigned char> got = f.read(16 * MiB, &count);
    ASSERT_EQ(count, 16 * MiB);
    EXPECT_TRUE(got == f.slice(0, 16 * MiB));
    EXPECT_LE(cloud_stream_total_cached_bytes(), 4 * MiB);
    /* Sequential reads past it are read ahead, within the same limit. */
    for (int i = 0; i < 3; i++) {
        got = f.read(MiB, &count);
        ASSERT_EQ(count, MiB);
        EXPECT_TRUE(got == f.slice((16 + i) * MiB, MiB)) << i;
        EXPECT_LE(cloud_stream_total_cached_bytes(), 4 * MiB) << i;
    }
    EXPECT_GT(cloud_stream_readahead(f.stream), 0);
}

/* A table of four operations is all the stream reads of a caller's record,
 * and a batched record counts only as far as its size says. */
TEST(CloudStreamCreate, ReadsNoSlotPastTheCallersRecords)
{
    default_settings settings;
    fake::fake_object object(fake::random_bytes(40));
    /* What follows each record must never be called. */
    struct {
        cloud_backend_ops ops;
        void (*canary[2])(void);
    } four = {fake::fake_object::ops, {(void (*)(void))0x1, (void (*)(void))0x1}};
    struct {
        size_t size;
        void (*canary)(void);
    } older_batch = {sizeof(size_t), (void (*)(void))0x1};

    for (int with_batch = 0; with_batch < 2; with_batch++) {
        SCOPED_TRACE(with_batch ? "short batched record" : "four slots");
        object.calls.clear();
        cloud_stream *s = with_batch ? cloud_stream_create_ex("u", &four.ops, (const cloud_backend_batch *)&older_batch,
                                                              &object, BLOCK, 4 * BLOCK)
                                     : cloud_stream_create("u", &four.ops, &object, BLOCK, 4 * BLOCK);
        ASSERT_NE(s, nullptr);
        char buffer[40];
        EXPECT_EQ(cloud_stream_read(s, buffer, 40), 40);
        EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 40), object.bytes);
        EXPECT_EQ(object.size_queries(), 1);
        cloud_stream_close(s);
    }
}

TEST(CloudStreamSeek, MovesWithoutFetching)
{
    struct row {
        const char *name;
        int64_t offset;
        int whence;
        int64_t want_result, want_position;
    };
    /* Object of 40 bytes, position 10 before each seek. */
    const row rows[] = {
        {"absolute", 7, 0, 7, 7},
        {"absolute negative clamps to 0", -5, 0, 0, 0},
        {"forward", 5, 1, 15, 15},
        {"backward beyond the start clamps to 0", -50, 1, 0, 0},
        {"from the end", -4, 2, 36, 36},
        {"past the end", 100, 2, 140, 140},
        {"sum beyond 64 bits is held", INT64_MAX, 1, INT64_MAX, INT64_MAX},
        {"most negative offset", INT64_MIN, 1, 0, 0},
        {"unknown whence", 0, 3, -1, 10},
        {"negative whence", 0, -1, -1, 10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        stream_fixture f(40);
        ASSERT_EQ(cloud_stream_seek(f.stream, 10, 0), 10);

        EXPECT_EQ(cloud_stream_seek(f.stream, r.offset, r.whence), r.want_result);
        EXPECT_EQ(f.stream->position, r.want_position);
        EXPECT_TRUE(f.object.reads().empty());

        /* A read there serves what lies there, or 0 past the end. */
        int64_t count = 0;
        std::vector<unsigned char> got = f.read(4, &count);
        int64_t want = r.want_position >= 40 ? 0 : std::min<int64_t>(4, 40 - r.want_position);
        EXPECT_EQ(count, want);
        EXPECT_EQ(got, f.slice(r.want_position < 40 ? r.want_position : 40, want));
    }
}

TEST(CloudStreamSize, LearnedOnceFromWhicheverOperationNeedsItFirst)
{
    stream_fixture f(40);
    EXPECT_EQ(cloud_stream_seek(f.stream, -4, 2), 36);
    EXPECT_EQ(f.object.size_queries(), 1);
    EXPECT_EQ(cloud_stream_seek(f.stream, 0, 2), 40);
    EXPECT_EQ(cloud_stream_getsize(f.stream), 40);
    int64_t count = 0;
    cloud_stream_seek(f.stream, 0, 0);
    f.read(4, &count);
    EXPECT_EQ(f.object.size_queries(), 1);
}

TEST(CloudStreamSize, FailedQueryLeavesItUnknownAndIsAskedAgain)
{
    stream_fixture f(40);
    f.object.size_failure = -7;
    int64_t count = 0;

    EXPECT_EQ(cloud_stream_getsize(f.stream), -7); /* the backend's own result */
    EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: size unknown");
    EXPECT_EQ(cloud_stream_getsize(f.stream), -7);
    EXPECT_EQ(f.object.size_queries(), 2);

    ASSERT_EQ(cloud_stream_seek(f.stream, 5, 0), 5);
    f.read(4, &count);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(cloud_stream_seek(f.stream, 0, 2), -1);
    EXPECT_EQ(f.stream->position, 5);
    EXPECT_EQ(f.object.size_queries(), 4);
    EXPECT_TRUE(f.object.reads().empty());

    f.object.size_failure = 0;
    f.object.error.clear();
    EXPECT_EQ(cloud_stream_getsize(f.stream), 40);
    EXPECT_EQ(cloud_stream_getsize(f.stream), 40);
    EXPECT_EQ(f.object.size_queries(), 5);
    /* A later success does not clear the earlier failure's text. */
    EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: size unknown");
}

TEST(CloudStreamFailure, FetchFailureReturnsWhatWasCopiedThenMeetsTheFailureAgain)
{
    struct row {
        const char *name;
        int fail_at;
        bool persistent;
        int64_t fail_result;
        int64_t want_first, want_second;
    };
    /* Each row reads 10 bytes at 10 (blocks 0 and 16), then 10 more. */
    const row rows[] = {
        {"second block fails for good", 2, true, -1, 6, -1},
        {"second block fails once", 2, false, -1, 6, 10},
        {"first block answers 0 once", 1, false, 0, -1, 10},
        {"first block fails for good", 1, true, -1, -1, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        stream_fixture f(40);
        f.fault.fail_at = r.fail_at;
        f.fault.persistent = r.persistent;
        f.fault.fail_result = r.fail_result;
        f.fault.message = "fake: injected failure";
        cloud_stream_seek(f.stream, 10, 0);

        int64_t count = 0;
        std::vector<unsigned char> first = f.read(10, &count);
        EXPECT_EQ(count, r.want_first);
        int64_t position = 10 + (r.want_first > 0 ? r.want_first : 0);
        EXPECT_EQ(first, f.slice(10, position - 10));
        EXPECT_EQ(f.stream->position, position);
        EXPECT_EQ(f.stream->cache.block_count, r.want_first > 0 ? 1 : 0);
        EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: injected failure");

        std::vector<unsigned char> second = f.read(10, &count);
        EXPECT_EQ(count, r.want_second);
        EXPECT_EQ(second, f.slice(position, r.want_second > 0 ? r.want_second : 0));
        EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: injected failure");
    }
}

/* A piece that fails or comes short is not kept: a small read returns what it
 * copied before it (-1 when nothing, with the backend's text), and reading
 * there again asks for it again. Through the adapter and the batched slot. */
TEST(CloudStreamFailure, AFailedPieceIsNotKeptAndIsAskedForAgain)
{
    constexpr int64_t P = 64 * 1024;
    for (const cloud_backend_batch *batch : {&fake::adapter_only, &fake::fault_backend::batch}) {
        SCOPED_TRACE(batch == &fake::adapter_only ? "adapter" : "batched");
        stream_fixture f(4 * MiB, 8 * MiB, &fake::fault_backend::ops, MiB, batch);
        ASSERT_EQ(cloud_stream_getsize(f.stream), 4 * MiB);
        const int fetched = f.fault.read_calls;
        int64_t count = 0;
        cloud_stream_seek(f.stream, 2 * MiB + 10, 0);
        f.read(10, &count); /* the piece at 2 MiB, kept */
        ASSERT_EQ(count, 10);

        f.fault.fail_at = fetched + 2;
        f.fault.message = "fake: injected failure";
        for (int64_t at : {2 * MiB + P - 4, 3 * MiB + 100}) {
            cloud_stream_seek(f.stream, at, 0);
            std::vector<unsigned char> got = f.read(8, &count);
            if (at < 3 * MiB) { /* 4 bytes from the piece held, then the failed one */
                EXPECT_EQ(count, 4);
                EXPECT_EQ(got, f.slice(at, 4));
            }
            EXPECT_EQ(cache_find_piece(&f.stream->cache, (at / P) * P + (at < 3 * MiB ? P : 0)), nullptr);
            EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: injected failure");
            f.fault.fail_at = 0; /* the next one comes short */
            f.fault.short_answer = 100;
        }
        EXPECT_EQ(count, -1);
        /* The server mends: both are asked for again and read whole. */
        f.fault.fail_at = 0;
        f.fault.short_answer = 0;
        for (int64_t at : {2 * MiB + P - 4, 3 * MiB + 100}) {
            const int before = f.fault.read_calls;
            cloud_stream_seek(f.stream, at, 0);
            std::vector<unsigned char> got = f.read(8, &count);
            EXPECT_EQ(count, 8);
            EXPECT_EQ(got, f.slice(at, 8));
            EXPECT_EQ(f.fault.read_calls, before + 1);
        }
    }
}

TEST(CloudStreamFailure, AFailureWithoutTextKeepsTheEarlierText)
{
    stream_fixture f(40);
    f.fault.fail_at = 1;
    f.fault.message = "fake: first";
    int64_t count = 0;
    f.read(4, &count);
    ASSERT_EQ(count, -1);

    f.fault.fail_at = f.fault.read_calls + 1;
    f.fault.message = "";
    f.read(4, &count);
    EXPECT_EQ(count, -1);
    EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: first");
}

/* A read that runs out of memory says so in the last error, as a backend's
 * failure would: no read fails without a reason. A block larger than any
 * allocation makes it run out; the sanitizers' allocator stops the program
 * at such a request instead of failing it, so there the test is skipped. */
TEST(CloudStreamFailure, RunningOutOfMemoryIsSaid)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer stops at an allocation this large";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer stops at an allocation this large";
#endif
#endif
    default_settings settings;
    fake::fake_object object(fake::random_bytes(40));
    cloud_stream *stream = cloud_stream_create_ex("https://example.test/data.tarn", &fake::fake_object::ops,
                                                  &fake::fake_object::batch, &object, (int64_t(1) << 60) + BLOCK, 0);
    ASSERT_NE(stream, nullptr);
    unsigned char byte = 0;
    EXPECT_EQ(cloud_stream_read(stream, &byte, 1), -1);
    EXPECT_STREQ(cloud_stream_get_last_error(stream), "out of memory: no room for the blocks of the read");
    cloud_stream_close(stream);
}

TEST(CloudStreamFailure, BackendWithoutOptionalSlotsWorks)
{
    stream_fixture f(40, 4 * BLOCK, &fake::fault_backend::bare_ops);
    f.fault.fail_at = 2;
    f.fault.persistent = true;
    f.fault.message = "never seen";
    int64_t count = 0;

    std::vector<unsigned char> got = f.read(10, &count);
    EXPECT_EQ(got, f.slice(0, 10));
    cloud_stream_seek(f.stream, 16, 0);
    f.read(4, &count);
    EXPECT_EQ(count, -1);
    EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "");

    cloud_stream_close(f.stream);
    f.stream = nullptr;
    EXPECT_EQ(f.fault.frees, 0);
}

TEST(CloudStreamText, TextsAreCutAt4095Bytes)
{
    const std::string long_url = "https://example.test/" + std::string(5000, 'u');
    fake::fake_object object;
    cloud_stream *s = cloud_stream_create(long_url.c_str(), &fake::fake_object::ops, &object, BLOCK, BLOCK);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->url), long_url.substr(0, 4095));
    cloud_stream_close(s);

    stream_fixture f(40);
    f.fault.fail_at = 1;
    f.fault.message = std::string(5000, 'e');
    int64_t count = 0;
    f.read(4, &count);
    ASSERT_EQ(count, -1);
    EXPECT_EQ(std::string(cloud_stream_get_last_error(f.stream)), std::string(4095, 'e'));
}

TEST(CloudStreamLifecycle, NullStreamAndClose)
{
    char buffer[4];
    EXPECT_EQ(cloud_stream_read(nullptr, buffer, 4), 0);
    EXPECT_EQ(cloud_stream_seek(nullptr, 0, 0), -1);
    EXPECT_EQ(cloud_stream_getsize(nullptr), -1);
    ASSERT_NE(cloud_stream_get_last_error(nullptr), nullptr);
    EXPECT_STREQ(cloud_stream_get_last_error(nullptr), "");
    cloud_stream_close(nullptr);

    stream_fixture f(40);
    int64_t count = 0;
    f.read(40, &count);
    ASSERT_EQ(f.stream->cache.block_count, 3);
    cloud_stream_close(f.stream); /* blocks released: the leak checker would see them */
    f.stream = nullptr;
    EXPECT_EQ(f.fault.frees, 1);
}

/* A long deterministic run of reads and seeks over an object many times the
 * cache, with read-ahead: every byte must be the object's, every request one
 * aligned block cut at the size, and every lookup counted. */
void soak(const cloud_backend_batch *batch);
void soak_with_pieces(const cloud_backend_batch *batch);

TEST(CloudStreamSoak, RandomReadsAndSeeksReturnTheObjectsBytes)
{
    for (const cloud_backend_batch *batch :
         {(const cloud_backend_batch *)nullptr, &fake::adapter_only, &fake::fault_backend::batch}) {
        SCOPED_TRACE(batch == nullptr ? "a caller's own backend" : batch == &fake::adapter_only ? "adapter" : "batched");
        soak(batch);
        soak_with_pieces(batch);
    }
}

/* Blocks large enough for pieces, a budget of three blocks: small reads here
 * and there, sequential runs and long reads mixed. Every byte is the object's,
 * the budget holds with pieces and blocks together, and every request is a
 * whole block or a run of whole pieces. */
void soak_with_pieces(const cloud_backend_batch *batch)
{
    const int64_t block = 128 * 1024, piece = 64 * 1024;
    const int64_t size = 24 * block + 37;
    stream_fixture f(size, 3 * block + 10, &fake::fault_backend::ops, block, batch);
    test_settings::set_transfer(8, 2 * block, -1);
    fake::xorshift rng(20261214);
    int64_t position = 0;
    for (int step = 0; step < 2000; ++step) {
        int64_t roll = rng.below(10);
        if (roll < 7) {
            int64_t length = roll < 5 ? 1 + rng.below(block / 4) : 1 + rng.below(block + block / 2);
            int64_t count = 0;
            std::vector<unsigned char> got = f.read(length, &count);
            int64_t want = position >= size ? 0 : std::min(length, size - position);
            ASSERT_EQ(count, want) << "step " << step << " at " << position;
            ASSERT_TRUE(got == f.slice(std::min(position, size), want)) << "step " << step << " at " << position;
            position += want;
        } else {
            position = rng.below(size + 10);
            ASSERT_EQ(cloud_stream_seek(f.stream, position, 0), position);
        }
        ASSERT_LE(cloud_stream_cached_bytes(f.stream), 3 * block) << "step " << step;
    }
    int64_t piece_requests = 0;
    for (const fake::call &c : f.object.reads()) {
        const int64_t end = c.offset + c.length;
        if (c.offset % block == 0 && c.length == std::min(block, size - c.offset)) {
            continue;
        }
        piece_requests += 1;
        ASSERT_EQ(c.offset % piece, 0) << c.offset;
        ASSERT_TRUE(end == size || end % piece == 0) << c.offset << "+" << c.length;
        ASSERT_LE(c.length, 3 * piece);
    }
    if (batch == nullptr) {
        EXPECT_EQ(piece_requests, 0); /* a caller's own backend: whole blocks only */
    } else {
        EXPECT_GT(piece_requests, 100);
    }
}

void soak(const cloud_backend_batch *batch)
{
    const int64_t block = 64;
    const int64_t size = 100 * block + 37;
    stream_fixture f(size, 3 * block + 10, &fake::fault_backend::ops, block, batch);
    test_settings::set_transfer(8, 4 * block, -1);
    ASSERT_EQ(f.stream->cache.max_blocks, 3);
    fake::xorshift rng(20240611);
    int64_t position = 0;
    int64_t lookups = 0;

    for (int step = 0; step < 20000; ++step) {
        if (rng.below(10) < 6) {
            int64_t length = 1 + rng.below(3 * block + 20);
            int64_t count = 0;
            std::vector<unsigned char> got = f.read(length, &count);
            int64_t want = position >= size ? 0 : std::min(length, size - position);
            ASSERT_EQ(count, want) << "step " << step << " at " << position;
            ASSERT_EQ(got, f.slice(std::min(position, size), want)) << "step " << step << " at " << position;
            if (want > 0) {
                lookups += (position + want - 1) / block - position / block + 1;
            }
            position += want;
        } else {
            int whence = (int)rng.below(3);
            int64_t offset = rng.below(size + size / 2) - size / 2;
            int64_t base = whence == 0 ? 0 : whence == 1 ? position : size;
            int64_t want = std::max<int64_t>(0, base + offset);
            ASSERT_EQ(cloud_stream_seek(f.stream, offset, whence), want) << "step " << step;
            position = want;
        }
        ASSERT_LE(f.stream->cache.block_count, 3);
    }

    std::vector<fake::call> reads = f.object.reads();
    for (const fake::call &c : reads) {
        ASSERT_EQ(c.offset % block, 0);
        ASSERT_EQ(c.length, std::min(block, size - c.offset));
    }
    /* Every miss was fetched; so were the blocks read ahead, except over a
     * caller's own backend, which is asked for the misses only. */
    if (batch == nullptr) {
        EXPECT_EQ(f.stream->cache.misses, (int64_t)reads.size());
    } else {
        EXPECT_LT(f.stream->cache.misses, (int64_t)reads.size());
    }
    /* ... and the first block, where it came with the size, is one miss more. */
    EXPECT_GE(f.stream->cache.hits + f.stream->cache.misses, lookups);
    EXPECT_LE(f.stream->cache.hits + f.stream->cache.misses, lookups + 1);
    EXPECT_GT(f.stream->cache.hits, 0);
    EXPECT_EQ(f.object.size_queries(), 1);
}

} // namespace

namespace {

/* A stream of 16-byte blocks over a backend whose fetches go on in the
 * background, moved by the test (fake::async_object), with a read-ahead
 * window of `window` blocks over `connections` connections (by default
 * eight: one block per fetch). */
struct async_fixture {
    default_settings settings;
    fake::fake_object object;
    fake::async_object backend;
    cloud_stream *stream;

    async_fixture(int64_t size, int64_t cache_blocks, int64_t window, int32_t connections = 8)
        : object(fake::random_bytes(size)), backend(&object)
    {
        test_settings::set_transfer(connections, window * BLOCK, -1);
        stream = cloud_stream_create_ex("https://example.test/data.tarn", &fake::async_object::ops,
                                        &fake::async_object::batch, &backend, BLOCK, cache_blocks * BLOCK);
    }
    ~async_fixture() { cloud_stream_close(stream); }

    /* Reads `length` bytes at `offset` and checks them against the object. */
    int64_t read_at(int64_t offset, int64_t length)
    {
        std::vector<unsigned char> buffer((size_t)length);
        cloud_stream_seek(stream, offset, 0);
        int64_t n = cloud_stream_read(stream, buffer.data(), length);
        if (n > 0) {
            EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + n),
                      std::vector<unsigned char>(object.bytes.begin() + offset, object.bytes.begin() + offset + n));
        }
        return n;
    }
    bool cached(int64_t block) { return cache_find(&stream->cache, block * BLOCK) != nullptr; }
    bool started_twice() const
    {
        std::vector<int64_t> s = backend.started;
        std::sort(s.begin(), s.end());
        return std::adjacent_find(s.begin(), s.end()) != s.end();
    }
};

} // namespace

/* A sequential reader's window stays in flight when a read returns; the next
 * read waits for the one fetch that holds its block, and no block is asked
 * for twice. */
TEST(CloudStreamAhead, TheWindowStaysInFlightAndAReadWaitsOnlyForItsBlock)
{
    async_fixture f(64 * BLOCK, 32, 8);
    /* Block 0 comes with the size, and reads served from the cache start
     * nothing. */
    ASSERT_EQ(f.read_at(0, 4), 4);
    ASSERT_EQ(f.read_at(4, BLOCK - 4), BLOCK - 4);
    EXPECT_EQ(f.backend.in_flight(), 0u);
    for (int64_t b = 1; b < 20; b++) {
        SCOPED_TRACE("block " + std::to_string(b));
        const int waits = f.backend.waits;
        ASSERT_EQ(f.read_at(b * BLOCK, BLOCK), BLOCK);
        /* Block 1 is the first the reader misses; every later one was read
         * ahead, and its read waited once at most, for its own fetch. */
        EXPECT_LE(f.backend.waits - waits, 1);
        EXPECT_GE(f.backend.in_flight(), 1u);
        EXPECT_LE(f.backend.in_flight(), 8u);
    }
    EXPECT_FALSE(f.started_twice());
    EXPECT_EQ(f.stream->cache.misses, 2); /* blocks 0 and 1 */
}

/* Fetches that arrived between reads land on the next read, even one served
 * from the cache, which asks for nothing. */
TEST(CloudStreamAhead, ArrivedBlocksLandOnACacheHit)
{
    async_fixture f(64 * BLOCK, 32, 8);
    for (int64_t b = 0; b < 4; b++) {
        ASSERT_EQ(f.read_at(b * BLOCK, BLOCK), BLOCK);
    }
    const size_t started = f.backend.started.size();
    const int64_t misses = f.stream->cache.misses;
    ASSERT_GT(f.backend.in_flight(), 0u);
    f.backend.arrive_all();
    EXPECT_FALSE(f.cached(5));
    ASSERT_EQ(f.read_at(0, 4), 4); /* block 0: a hit */
    EXPECT_EQ(f.backend.in_flight(), 0u);
    EXPECT_TRUE(f.cached(5));
    EXPECT_EQ(f.backend.started.size(), started); /* a seek: no read-ahead */
    EXPECT_EQ(f.stream->cache.misses, misses);
}

/* A stream whose budget is full starts nothing more: blocks in flight count
 * with the cached ones, and none of them is evicted for read-ahead. Up to
 * the budget it does: read-ahead fills the budget exactly. */
TEST(CloudStreamAhead, ReadAheadIsHeldBackAtTheBudget)
{
    async_fixture f(64 * BLOCK, 4, 16);
    int64_t most = 0;
    for (int64_t b = 0; b < 24; b++) {
        SCOPED_TRACE("block " + std::to_string(b));
        ASSERT_EQ(f.read_at(b * BLOCK, BLOCK), BLOCK);
        const int64_t held = f.stream->cache.block_count + f.backend.blocks_in_flight();
        EXPECT_LE(held, 4);
        most = std::max(most, held);
        if (b % 3 == 0) {
            f.backend.arrive_all();
        }
    }
    EXPECT_EQ(most, 4);
    EXPECT_FALSE(f.started_twice());
}

/* Close cancels what is still in flight, then frees the backend. */
TEST(CloudStreamAhead, CloseCancelsTheFetchesInFlight)
{
    async_fixture f(64 * BLOCK, 32, 8);
    for (int64_t b = 0; b < 4; b++) {
        ASSERT_EQ(f.read_at(b * BLOCK, BLOCK), BLOCK);
    }
    const size_t in_flight = f.backend.in_flight();
    ASSERT_GT(in_flight, 0u);
    cloud_stream_close(f.stream);
    f.stream = nullptr;
    EXPECT_EQ(f.backend.in_flight(), 0u);
    EXPECT_EQ(f.backend.cancelled, (int)in_flight);
    EXPECT_EQ(f.object.frees, 1);
}

/* A read-ahead block that fails fails no read that does not need it; the
 * read that does asks for it again, and fails with its text when it fails
 * again. A backend that cannot start a fetch is waited for as before. */
TEST(CloudStreamAhead, AFailedReadAheadBlockFailsOnlyTheReadThatNeedsIt)
{
    async_fixture f(64 * BLOCK, 32, 8);
    f.backend.failing = {3 * BLOCK};
    ASSERT_EQ(f.read_at(0, BLOCK), BLOCK);
    ASSERT_EQ(f.read_at(BLOCK, BLOCK), BLOCK);
    f.backend.arrive_all(); /* block 3 has failed */
    ASSERT_EQ(f.read_at(2 * BLOCK, BLOCK), BLOCK);
    EXPECT_FALSE(f.cached(3));
    EXPECT_EQ(std::count(f.backend.started.begin(), f.backend.started.end(), 3 * BLOCK), 1);

    EXPECT_EQ(f.read_at(3 * BLOCK, BLOCK), -1);
    EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: the block failed");
    EXPECT_EQ(std::count(f.backend.started.begin(), f.backend.started.end(), 3 * BLOCK), 2);

    f.backend.failing.clear();
    EXPECT_EQ(f.read_at(3 * BLOCK, BLOCK), BLOCK);
    f.backend.refuse = true;
    for (int64_t b = 4; b < 12; b++) {
        ASSERT_EQ(f.read_at(b * BLOCK, BLOCK), BLOCK) << cloud_stream_get_last_error(f.stream);
    }
}

/* A backend whose background fetches never come back: the wait that brings
 * nothing gives each one up, and after two of them the read fetches its
 * blocks in the foreground and succeeds, every later read too. A block
 * given up and then fetched is one miss. */
TEST(CloudStreamAhead, AReadWhoseBackgroundFetchesAreGivenUpFetchesInTheForeground)
{
    async_fixture f(64 * BLOCK, 32, 8);
    f.backend.stuck = true;
    ASSERT_EQ(f.read_at(0, BLOCK), BLOCK); /* block 0 comes with the size */
    ASSERT_EQ(f.read_at(BLOCK, 2 * BLOCK), 2 * BLOCK) << cloud_stream_get_last_error(f.stream);
    EXPECT_GE(f.backend.cancelled, 2);
    EXPECT_TRUE(f.cached(1));
    EXPECT_TRUE(f.cached(2));
    EXPECT_EQ(f.stream->cache.misses, 3); /* blocks 0, 1 and 2, each once */
    for (int64_t b = 3; b < 12; b++) {
        ASSERT_EQ(f.read_at(b * BLOCK, BLOCK), BLOCK) << "block " << b << ": " << cloud_stream_get_last_error(f.stream);
    }
}

/* A share that lands before the one ahead of it moves the window's end on:
 * the next share starts in the read that waits for the earlier one, as that
 * one lands, not a read later. Two connections, a window of eight blocks:
 * shares of four. */
TEST(CloudStreamAhead, AShareThatLandsFirstStartsTheNextWithoutAnotherRead)
{
    async_fixture f(40 * BLOCK, 32, 8, 2);
    for (int64_t b = 0; b < 4; b++) {
        ASSERT_EQ(f.read_at(b * BLOCK, BLOCK), BLOCK);
    }
    /* In flight: the rest of a share (blocks 4 and 5) and the share after it. */
    ASSERT_EQ(f.backend.in_flight(), 2u);
    ASSERT_EQ(f.backend.fetches[1]->blocks[0].offset, 6 * BLOCK);
    f.backend.arrive(f.backend.fetches[1]);
    const auto started = [&](int64_t block) {
        return std::find(f.backend.started.begin(), f.backend.started.end(), block * BLOCK) != f.backend.started.end();
    };
    EXPECT_FALSE(started(10));
    ASSERT_EQ(f.read_at(4 * BLOCK, BLOCK), BLOCK);
    EXPECT_TRUE(started(10)) << "the next share waits for a later read";
    EXPECT_FALSE(f.started_twice());
}

/* The last share of the object, shorter than a share, goes ahead like the
 * others: every block past the first the reader misses is in flight (or has
 * landed) before the read that needs it, the last ones included. */
TEST(CloudStreamAhead, TheShortLastShareIsInFlightBeforeItsRead)
{
    for (int64_t blocks : {22, 23, 25}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        async_fixture f(blocks * BLOCK, 32, 8, 2);
        for (int64_t b = 0; b < blocks; b++) {
            if (b >= 2) {
                const bool ahead = f.cached(b) || std::find(f.backend.started.begin(), f.backend.started.end(),
                                                            b * BLOCK) != f.backend.started.end();
                EXPECT_TRUE(ahead) << "block " << b << " was not read ahead";
            }
            ASSERT_EQ(f.read_at(b * BLOCK, BLOCK), BLOCK);
        }
        EXPECT_FALSE(f.started_twice());
    }
}

/* A fetch the read waits for may be given up without an answer (the wait
 * brings nothing, as when the user interrupts): the read asks for its block
 * again, the second time in the foreground, and returns its bytes when they
 * come, or the backend's text when they do not. */
TEST(CloudStreamAhead, ABlockWhoseFetchIsGivenUpIsAskedForAgain)
{
    async_fixture f(64 * BLOCK, 32, 8);
    ASSERT_EQ(f.read_at(0, BLOCK), BLOCK);
    f.backend.waits_bring_nothing = true;
    const size_t fetched = f.object.reads().size();
    ASSERT_EQ(f.read_at(BLOCK, 2 * BLOCK), 2 * BLOCK) << cloud_stream_get_last_error(f.stream);
    EXPECT_GT(f.object.reads().size(), fetched) << "no fetch in the foreground";
    EXPECT_GE(f.backend.cancelled, 2);

    f.object.bytes.resize(5 * BLOCK); /* past it, the foreground fetch fails */
    EXPECT_EQ(f.read_at(40 * BLOCK, BLOCK), -1);
    EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: range out of bounds");
}

/* Every block buffer a stream takes comes back to the pool: those of a
 * background fetch the backend could not start, of a block that failed in the
 * foreground or in the background, of a first block that failed. The pool is
 * stocked first, so that no buffer is newly allocated, and another stream
 * stays open, so that closing this one does not empty the pool: after the
 * close, the pool holds as many idle bytes as before the stream was opened. */
TEST(CloudStreamBuffers, EveryBlockBufferComesBackToThePool)
{
    struct row {
        const char *name;
        void (*play)();
    };
    const row rows[] = {
        {"a background fetch the backend does not start",
         []() {
             async_fixture f(64 * BLOCK, 32, 8);
             f.backend.refuse = true;
             for (int64_t b = 0; b < 12; b++) {
                 ASSERT_EQ(f.read_at(b * BLOCK, BLOCK), BLOCK);
             }
         }},
        {"a block that fails in the background",
         []() {
             async_fixture f(64 * BLOCK, 32, 8);
             f.backend.failing = {3 * BLOCK, 6 * BLOCK};
             for (int64_t b = 0; b < 12; b++) {
                 f.read_at(b * BLOCK, BLOCK);
                 f.backend.arrive_all();
             }
         }},
        {"a block that fails in the foreground",
         []() {
             stream_fixture f(40 * BLOCK, 8 * BLOCK, &fake::fault_backend::ops, BLOCK, &fake::fault_backend::batch);
             f.fault.fail_at = 3;
             f.fault.persistent = true;
             int64_t count = 0;
             for (int i = 0; i < 6; i++) {
                 f.read(3 * BLOCK, &count);
             }
             EXPECT_EQ(count, -1);
         }},
        {"a first block that fails",
         []() {
             stream_fixture f(40 * BLOCK, 8 * BLOCK, &fake::fault_backend::ops, BLOCK, &fake::fault_backend::batch);
             f.fault.fail_at = 1; /* asked for again by the read, and read */
             int64_t count = 0;
             f.read(BLOCK, &count);
             EXPECT_EQ(count, BLOCK);
         }},
    };
    default_settings settings;
    fake::fake_object other_object(fake::random_bytes(64));
    cloud_stream *other = cloud_stream_create("https://example.test/other.tarn", &fake::fake_object::ops,
                                              &other_object, BLOCK, 4 * BLOCK);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 256; i++) {
        buffer_pool_give(static_cast<unsigned char *>(malloc(BLOCK)), BLOCK);
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const int64_t idle = buffer_pool_idle_bytes();
        r.play();
        EXPECT_EQ(buffer_pool_idle_bytes(), idle);
    }
    cloud_stream_close(other);
    EXPECT_EQ(buffer_pool_idle_bytes(), 0);
}
