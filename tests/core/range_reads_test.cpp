#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stream/fetch_plan.h"
#include "stream/range_reads.h"
#include "stream/stream_registry.h"
#include "support/fake_backend.h"
#include "support/transfer_settings_guard.h"
#include "support/sizes.h"

namespace {


/* A stream of 1 MiB blocks over an 8 MiB in-memory object with the batched
 * operation, the estimates of every host forgotten (the first guess: 20 ms at
 * 25 MB/s, so gaps up to 500 kB are crossed), in the settings given. */
struct ranges_fixture {
    test_settings::guard saved;
    fake::fake_object object;
    fake::fault_backend fault; /* between the stream and the object when asked for */
    cloud_stream *stream;
    std::vector<std::vector<unsigned char>> buffers;

    explicit ranges_fixture(bool serial, int64_t size = 8 * MiB, bool through_fault = false)
        : object(fake::random_bytes(size)), fault(&fake::fake_object::ops, &object)
    {
        cloud_apply_settings(transfer_settings());
        if (serial)
            test_settings::set_transfer(1, 0, -1);
        link_forget_all();
        if (through_fault)
            stream = cloud_stream_create_ex("https://example.test/a.tarn", &fake::fault_backend::ops,
                                            &fake::fault_backend::batch, &fault, MiB, 4 * MiB);
        else
            stream = cloud_stream_create_ex("https://example.test/a.tarn", &fake::fake_object::ops,
                                            &fake::fake_object::batch, &object, MiB, 4 * MiB);
    }
    ~ranges_fixture()
    {
        cloud_stream_close(stream);
        link_forget_all();
    }

    /* Reads the ranges {offset, length} and checks every byte. */
    int32_t read(const std::vector<std::pair<int64_t, int64_t>> &wanted)
    {
        buffers.assign(wanted.size(), {});
        std::vector<cloud_range> ranges;
        for (size_t i = 0; i < wanted.size(); i++) {
            buffers[i].assign((size_t)wanted[i].second, 0);
            ranges.push_back(cloud_range{wanted[i].first, wanted[i].second, buffers[i].data()});
        }
        int32_t status = cloud_stream_read_ranges(stream, ranges.data(), (int64_t)ranges.size());
        if (status == 0) {
            for (size_t i = 0; i < wanted.size(); i++) {
                std::vector<unsigned char> expected(object.bytes.begin() + wanted[i].first,
                                                    object.bytes.begin() + wanted[i].first + wanted[i].second);
                EXPECT_EQ(buffers[i], expected) << "range " << i << " at " << wanted[i].first;
            }
        }
        return status;
    }
    /* The fetches since the call log had `from` entries. */
    std::vector<fake::call> fetched_since(size_t from) const
    {
        std::vector<fake::call> all = object.reads();
        return std::vector<fake::call>(all.begin() + (std::ptrdiff_t)std::min(from, all.size()), all.end());
    }
};

using ranges_t = std::vector<std::pair<int64_t, int64_t>>;

/* Neighbours: each range begins where the one before ends, every one with
 * a buffer of its own (the elements of many pencils, plane by plane), across
 * a block edge and on past a stretch of 1 MiB. */
ranges_t neighbours(int64_t from, int64_t count, int64_t length)
{
    ranges_t out;
    for (int64_t i = 0; i < count; i++)
        out.push_back({from + i * length, length});
    return out;
}

TEST(StreamRanges, EverySettingReturnsTheObjectsBytes)
{
    const ranges_t cases[] = {
        neighbours(MiB - 4000, 1000, 8),                                 // neighbours
        neighbours(3 * MiB + 5, 140000, 8),                              // past one stretch
        {{100, 8}, {MiB + 100, 8}, {2 * MiB + 100, 8}, {7 * MiB + 5, 8}},  // a pencil
        {{0, 8 * MiB}},                                                  // all of it
        {{5, 3 * MiB}, {3 * MiB + 10, 10}, {8 * MiB - 3, 3}},            // long, short, the last bytes
        {{MiB - 4, 8}, {MiB + 4, 0}, {2 * MiB - 1, 2}},                  // across block edges, empty
    };
    for (bool serial : {false, true}) {
        for (const ranges_t &c : cases) {
            ranges_fixture f(serial);
            ASSERT_EQ(f.read(c), 0) << (serial ? "serial" : "default");
            // Again, in part from the cache.
            ASSERT_EQ(f.read(c), 0) << (serial ? "serial" : "default");
        }
    }
}

TEST(StreamRanges, ByDefaultScatteredRunsAreSmallRequestsAndNeighboursOne)
{
    ranges_fixture f(false);
    ASSERT_EQ(cloud_stream_getsize(f.stream), 8 * MiB);
    size_t from = f.object.reads().size();
    // Far apart: each its own request of exactly its bytes; near: one.
    ASSERT_EQ(f.read({{MiB + 100, 8}, {4 * MiB + 5, 8}, {4 * MiB + 1005, 8}, {7 * MiB + 7, 16}}), 0);
    std::vector<fake::call> got = f.fetched_since(from);
    std::vector<fake::call> want = {fake::block_call(MiB + 100, 8), fake::block_call(4 * MiB + 5, 1008),
                                    fake::block_call(7 * MiB + 7, 16)};
    EXPECT_EQ(got, want);

    // All of it, larger than the 4 MiB cache: streamed through in a share
    // per connection, nothing asked twice.
    from = f.object.reads().size();
    ASSERT_EQ(f.read({{0, 8 * MiB}}), 0);
    got = f.fetched_since(from);
    EXPECT_EQ(got.size(), 8u);
    int64_t bytes = 0;
    for (const fake::call &c : got)
        bytes += c.length;
    EXPECT_EQ(bytes, 8 * MiB);

    // Dense and within the cache budget: whole blocks through the cache, as
    // plain reads take them, so that reading it again asks for nothing.
    from = f.object.reads().size();
    ASSERT_EQ(f.read({{2 * MiB + 10, MiB}, {3 * MiB + 20, 100}}), 0);
    got = f.fetched_since(from);
    ASSERT_FALSE(got.empty());
    for (const fake::call &c : got)
        EXPECT_EQ(c.offset % MiB, 0) << c.offset;
    from = f.object.reads().size();
    ASSERT_EQ(f.read({{2 * MiB + 10, MiB}, {3 * MiB + 20, 100}}), 0);
    EXPECT_TRUE(f.fetched_since(from).empty());
}

/* Twenty-eight runs of 8 bytes, 256 KiB apart, past the first block (which
 * came with the size), on the first guess of the link (20 ms, 25 MB/s): over
 * the 32 connections the settings allow for small pieces, one wave of 8-byte
 * requests ends first; allowed only 8, merging them does. */
TEST(StreamRanges, ScatteredSmallRunsUseTheConnectionsForSmallPieces)
{
    struct row {
        int32_t small_connections;
        bool apart;
        int32_t connections;
    };
    for (const row &r : {row{32, true, 32}, row{8, false, 8}}) {
        SCOPED_TRACE(r.small_connections);
        ranges_fixture f(false);
        transfer_settings wanted = cloud_settings();
        wanted.max_small_connections = r.small_connections;
        cloud_apply_settings(wanted);
        ASSERT_EQ(cloud_stream_getsize(f.stream), 8 * MiB);
        size_t from = f.object.reads().size();
        ranges_t runs;
        for (int64_t i = 0; i < 28; i++)
            runs.push_back({MiB + i * 256 * 1024 + 77, 8});
        ASSERT_EQ(f.read(runs), 0);
        std::vector<fake::call> got = f.fetched_since(from);
        EXPECT_EQ(f.object.planned_connections, std::vector<int32_t>{r.connections});
        if (r.apart) {
            ASSERT_EQ(got.size(), runs.size());
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_EQ(got[i], fake::block_call(runs[i].first, 8));
        } else {
            EXPECT_LE(got.size(), 8u);
        }
    }
}

/* Twenty thousand runs of 8 bytes, 8 bytes apart, on a link whose round
 * trip is worth no byte (as a fast one has taught): each run is a piece of
 * its own, and the pieces go in batches of at most 8192, whose request
 * records (about a kibibyte each while a batch runs) then stay bounded as the
 * staging buffer is. */
TEST(StreamRanges, ABatchHoldsABoundedNumberOfPieces)
{
    ranges_fixture f(false, 2 * MiB);
    ASSERT_EQ(cloud_stream_getsize(f.stream), 2 * MiB);
    const std::string host = link_host("https://example.test/a.tarn");
    /* A rate of 20 kB/s and the shortest latency (10 us): 0.2 bytes. */
    for (int i = 0; i < 60; i++) {
        link_observe(host, 1, 1 << 20, 1, (1 << 20) / 2e4); /* a large piece: the rate */
        link_observe(host, 1, 8, 1, 1e-5 + 8 / 2e4);        /* a small one: the latency */
    }
    ASSERT_EQ(plan_merge_gap(link_estimate_for(host)), 0);
    ranges_t runs;
    for (int64_t i = 0; i < 20000; i++)
        runs.push_back({MiB + i * 16, 8});  /* past the first block, which came with the size */
    ASSERT_EQ(f.read(runs), 0);
    int64_t pieces = 0;
    for (int32_t n : f.object.planned_counts) {
        EXPECT_LE(n, 8192);
        pieces += n;
    }
    EXPECT_EQ(pieces, 20000);
    EXPECT_GE(f.object.planned_counts.size(), 3u);
}

TEST(StreamRanges, TheSerialSettingAsksForEachBlockARangeTouchesOnceAscending)
{
    ranges_fixture f(true);
    ASSERT_EQ(cloud_stream_getsize(f.stream), 8 * MiB);
    size_t from = f.object.reads().size();
    ASSERT_EQ(f.read({{MiB + 100, 8}, {MiB + 900, 8}, {3 * MiB - 4, 8}, {6 * MiB, 1}}), 0);
    std::vector<fake::call> got = f.fetched_since(from);
    ASSERT_EQ(got.size(), 4u);
    const int64_t keys[] = {MiB, 2 * MiB, 3 * MiB, 6 * MiB};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].offset, keys[i]);
        EXPECT_EQ(got[i].length, MiB);
    }
}

TEST(StreamRanges, RefusesBadListsAndReportsAFailedFetch)
{
    ranges_fixture f(false);
    unsigned char buf[16];
    const struct {
        const char *name;
        std::vector<cloud_range> ranges;
    } bad[] = {
        {"out of order", {{100, 8, buf}, {50, 8, buf}}},
        {"overlapping", {{100, 8, buf}, {104, 8, buf}}},
        {"past the end", {{8 * MiB - 4, 8, buf}}},
        {"negative", {{-1, 8, buf}}},
        {"no buffer", {{0, 8, nullptr}}},
    };
    for (const auto &b : bad)
        EXPECT_EQ(cloud_stream_read_ranges(f.stream, b.ranges.data(), (int64_t)b.ranges.size()), -1) << b.name;
    EXPECT_EQ(cloud_stream_read_ranges(nullptr, nullptr, 0), -1);
    EXPECT_EQ(cloud_stream_read_ranges(f.stream, nullptr, 0), 0);
    EXPECT_EQ(cloud_stream_read_ranges(f.stream, nullptr, -1), -1);

    // The object shrinks under the stream: the fetch fails with the backend's text.
    f.object.bytes.resize(2 * MiB);
    EXPECT_EQ(f.read({{5 * MiB, 8}}), -1);
    EXPECT_STREQ(cloud_stream_get_last_error(f.stream), "fake: range out of bounds");
}

/* A backend that answers one byte short and calls it a success: for a
 * planned piece, for a block read whole through the cache, or for the first
 * block (which comes with the size). The read fails, no short block is
 * cached, and once the backend mends the same read returns the bytes. */
TEST(StreamRanges, AnAnswerOneByteShortFailsTheReadAndIsNotCached)
{
    struct row {
        const char *name;
        int64_t short_from;
        ranges_t ranges;
        int64_t short_block; /* the block answered short, -1 when none is cached whole */
    };
    const row rows[] = {
        {"a planned piece", 5 * MiB, {{MiB + 100, 8}, {5 * MiB + 77, 8}}, -1},
        {"a block read whole", 2 * MiB, {{2 * MiB + 10, MiB - 20}}, 2 * MiB},
        {"the first block", 0, {{MiB - 8, 8}}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ranges_fixture f(false, 8 * MiB, true);
        if (r.short_from > 0) {
            ASSERT_EQ(cloud_stream_getsize(f.stream), 8 * MiB);
        }
        f.fault.short_by_one_from = r.short_from;
        EXPECT_EQ(f.read(r.ranges), -1);
        if (r.short_block >= 0) {
            EXPECT_EQ(cache_find(&f.stream->cache, r.short_block), nullptr);
        }
        f.fault.short_by_one_from = -1;
        EXPECT_EQ(f.read(r.ranges), 0);
    }
}

/* The position after a list of ranges is where the last range ends, however
 * the ranges were read (planned, whole blocks, from the cache, or plainly in
 * the serial setting): a plain read continues there. */
TEST(StreamRanges, APlainReadAfterwardsContinuesWhereTheLastRangeEnds)
{
    const ranges_t cases[] = {
        {{MiB + 100, 8}, {5 * MiB + 7, 16}},          // scattered: planned pieces
        {{2 * MiB + 10, MiB}, {3 * MiB + 20, 100}},    // dense: whole blocks
        {{100, 8}, {7 * MiB + 5, 3}},                  // the last range near the end
    };
    for (bool serial : {false, true}) {
        for (const ranges_t &c : cases) {
            SCOPED_TRACE(std::string(serial ? "serial, " : "default, ") + std::to_string(c.back().first));
            ranges_fixture f(serial);
            const int64_t end = c.back().first + c.back().second;
            for (int pass = 0; pass < 2; pass++) { /* the second from the cache */
                ASSERT_EQ(f.read(c), 0);
                std::vector<unsigned char> next(16);
                const int64_t n = cloud_stream_read(f.stream, next.data(), 16);
                const int64_t want = std::min<int64_t>(16, 8 * MiB - end);
                ASSERT_EQ(n, want);
                EXPECT_EQ(std::vector<unsigned char>(next.begin(), next.begin() + n),
                          std::vector<unsigned char>(f.object.bytes.begin() + end,
                                                     f.object.bytes.begin() + end + n));
            }
        }
    }
}

/* A sparse selection across 72 MiB, merged into pieces that cross gaps: no
 * batch stages more than 64 MiB, whatever the selection, and every byte
 * reaches its range. Staged pieces are those whose buffer lies in none of the
 * caller's ranges. */
TEST(StreamRanges, NoBatchStagesMoreThanTheCap)
{
    const int64_t cap = 64 * MiB;
    ranges_fixture f(false, 72 * MiB);
    ranges_t sparse;
    for (int64_t at = 100; at + 8 <= 72 * MiB; at += 4096)
        sparse.push_back({at, 8});
    ASSERT_EQ(f.read(sparse), 0);
    ASSERT_FALSE(f.object.planned_batches.empty());
    int64_t staged_in_all = 0;
    for (const std::vector<cloud_block_fetch> &batch : f.object.planned_batches) {
        int64_t staged = 0;
        for (const cloud_block_fetch &b : batch) {
            const unsigned char *p = static_cast<const unsigned char *>(b.buffer);
            bool in_a_range = false;
            for (const std::vector<unsigned char> &buffer : f.buffers)
                in_a_range = in_a_range || (p >= buffer.data() && p < buffer.data() + buffer.size());
            staged += in_a_range ? 0 : b.length;
        }
        EXPECT_LE(staged, cap);
        staged_in_all += staged;
    }
    EXPECT_GT(staged_in_all, cap) << "the selection should need more than one batch's staging";
}

/* Dense ranges whose blocks fill the cache budget exactly are still read as
 * whole blocks through the cache: reading them again asks for nothing. One
 * block more and they are planned, streamed through. */
TEST(StreamRanges, DenseRangesThatExactlyFillTheBudgetAreCached)
{
    struct row {
        int64_t blocks;
        bool cached;
    };
    for (const row &r : {row{4, true}, row{5, false}}) {
        SCOPED_TRACE(std::to_string(r.blocks) + " blocks against a budget of 4");
        ranges_fixture f(false);
        ASSERT_EQ(cloud_stream_getsize(f.stream), 8 * MiB);
        const ranges_t dense = {{MiB, r.blocks * MiB}};
        ASSERT_EQ(f.read(dense), 0);
        const size_t from = f.object.reads().size();
        ASSERT_EQ(f.read(dense), 0);
        EXPECT_EQ(f.fetched_since(from).empty(), r.cached);
    }
}

}  // namespace

/* Planned pieces go around the cache, so the stream counts them apart: the
 * selections, the bytes they wanted and the bytes their requests carried
 * (gaps merged included), and the process-wide bytes planned for the wire,
 * counted before they come. Reads through the cache or from it count none. */
TEST(StreamRanges, PlannedReadsAreCountedWithTheBytesTheyMove)
{
    ranges_fixture f(false);
    ASSERT_EQ(cloud_stream_getsize(f.stream), 8 * MiB);
    const int64_t wire_before = cloud_stream_planned_wire_total();
    // Two 8-byte runs 1000 bytes apart: one merged request of 1008 bytes.
    ASSERT_EQ(f.read({{4 * MiB + 5, 8}, {4 * MiB + 1005, 8}}), 0);
    const cloud_planned_counts &counts = cloud_stream_planned_counts(f.stream);
    EXPECT_EQ(counts.reads, 1);
    EXPECT_EQ(counts.wanted_bytes, 16);
    EXPECT_EQ(counts.moved_bytes, 1008);
    EXPECT_EQ(cloud_stream_planned_wire_total() - wire_before, 1008);

    // Dense within the budget: whole blocks through the cache, not planned.
    ASSERT_EQ(f.read({{2 * MiB + 10, MiB}}), 0);
    EXPECT_EQ(cloud_stream_planned_counts(f.stream).reads, 1);
    EXPECT_EQ(cloud_stream_planned_wire_total() - wire_before, 1008);

    // A fetch that fails moved nothing whole: planned, not counted as moved.
    ranges_fixture failing(false, 8 * MiB, true);
    ASSERT_EQ(cloud_stream_getsize(failing.stream), 8 * MiB);
    failing.fault.fail_at = failing.fault.read_calls + 1;
    failing.fault.persistent = true;
    EXPECT_EQ(failing.read({{5 * MiB + 1, 8}}), -1);
    EXPECT_EQ(cloud_stream_planned_counts(failing.stream).reads, 1);
    EXPECT_EQ(cloud_stream_planned_counts(failing.stream).wanted_bytes, 8);
    EXPECT_EQ(cloud_stream_planned_counts(failing.stream).moved_bytes, 0);
}
