#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "stream/fetch_plan.h"
#include "support/sizes.h"

namespace {


/* A link of 30 ms and 100 MB/s: crossing a gap of 3 MB costs a round trip. */
constexpr link_estimate kLink = {0.030, 100e6};
/* Eight connections for every plan, as without more for small pieces. */
constexpr plan_settings kSettings = {8, MiB, 64 * MiB, 0};

std::vector<planned_piece> plan(const std::vector<wanted_range> &ranges,
                                const link_estimate &link = kLink,
                                const plan_settings &settings = kSettings)
{
    return plan_fetch(ranges.data(), ranges.size(), link, settings).pieces;
}

/* 8 bytes in each of `planes` planes of 1 MiB: the time series of one point. */
std::vector<wanted_range> pencil(int planes)
{
    std::vector<wanted_range> ranges;
    for (int i = 0; i < planes; i++)
        ranges.push_back({4096 + i * MiB + 808, 8});
    return ranges;
}

/* Every wanted byte lies in exactly one piece, pieces ascend without overlap,
 * and a piece that names a range lies inside it. */
void expect_covering(const std::vector<wanted_range> &ranges, const std::vector<planned_piece> &pieces)
{
    for (size_t i = 1; i < pieces.size(); i++)
        EXPECT_GE(pieces[i].offset, pieces[i - 1].offset + pieces[i - 1].length);
    for (const planned_piece &p : pieces) {
        EXPECT_GE(p.length, 1);
        if (p.range >= 0) {
            const wanted_range &w = ranges[static_cast<size_t>(p.range)];
            EXPECT_GE(p.offset, w.offset);
            EXPECT_LE(p.offset + p.length, w.offset + w.length);
        }
    }
    for (const wanted_range &w : ranges) {
        int64_t covered = 0;
        for (const planned_piece &p : pieces) {
            int64_t from = std::max(p.offset, w.offset);
            int64_t to = std::min(p.offset + p.length, w.offset + w.length);
            if (to > from)
                covered += to - from;
        }
        EXPECT_EQ(covered, w.length) << "range at " << w.offset;
    }
}

TEST(FetchPlan, MergesOnlyWhereTheRoundTripsItSavesCostMoreThanTheGaps)
{
    EXPECT_EQ(plan_merge_gap(kLink), 3000000);
    // Five scattered runs and eight connections: one wave of five small
    // requests, each straight into its range's buffer, ends before any merge.
    std::vector<wanted_range> few;
    for (int i = 0; i < 4; i++)
        few.push_back({i * MiB + 100, 8});
    few.push_back({100 * MiB, 8});
    std::vector<planned_piece> pieces = plan(few);
    expect_covering(few, pieces);
    ASSERT_EQ(pieces.size(), 5u);
    for (size_t i = 0; i < pieces.size(); i++) {
        EXPECT_EQ(pieces[i].length, 8);
        EXPECT_EQ(pieces[i].range, static_cast<int64_t>(i));
    }

    // Forty runs 100 kB apart: five waves of round trips cost more than the
    // gaps' 4 MB, so they are merged (and staged, as they cross gaps).
    std::vector<wanted_range> many;
    for (int i = 0; i < 40; i++)
        many.push_back({i * 100000, 8});
    pieces = plan(many);
    expect_covering(many, pieces);
    EXPECT_LE(pieces.size(), 8u);
    for (const planned_piece &p : pieces)
        EXPECT_EQ(p.range, -1);

    // On a link where a round trip carries little, nothing is merged, and each
    // scattered small run is a small request of its own, not a whole block.
    std::vector<planned_piece> fast = plan(many, link_estimate{0.0001, 100e6});
    expect_covering(many, fast);
    ASSERT_EQ(fast.size(), 40u);
    for (const planned_piece &p : fast)
        EXPECT_EQ(p.length, 8);
}

/* The boundary of merging: neighbours exactly the merge gap apart may be
 * merged. On one connection, with a gap (500 bytes) smaller than a request's
 * own kibibyte, the merged request ends with the separate ones and moves
 * fewer bytes, so it is chosen; one byte more and no candidate merges them. */
TEST(FetchPlan, NeighboursExactlyTheMergeGapApartAreMerged)
{
    const link_estimate link = {0.5, 1000};
    ASSERT_EQ(plan_merge_gap(link), 500);
    const plan_settings one = {1, MiB, 64 * MiB, 0};
    struct row {
        int64_t gap;
        size_t pieces;
    };
    for (const row &r : {row{499, 1}, row{500, 1}, row{501, 4}}) {
        std::vector<wanted_range> ranges;
        for (int64_t i = 0; i < 4; i++)
            ranges.push_back({i * (8 + r.gap), 8});
        std::vector<planned_piece> pieces = plan(ranges, link, one);
        expect_covering(ranges, pieces);
        EXPECT_EQ(pieces.size(), r.pieces) << "a gap of " << r.gap;
    }
}

/* The estimate: each connection takes the next request when it is free; a
 * request costs the round trip and its bytes at the rate. */
TEST(FetchPlan, EstimatesWavesOfRoundTripsAndBytesPerConnection)
{
    std::vector<planned_piece> small(180, planned_piece{0, 8, -1});
    EXPECT_NEAR(plan_seconds(small, 8, kLink), 23 * 0.030, 1e-3);
    EXPECT_NEAR(plan_seconds(small, 32, kLink), 6 * 0.030, 1e-3);
    std::vector<planned_piece> bulk(8, planned_piece{0, 25000000, -1});
    EXPECT_NEAR(plan_seconds(bulk, 8, kLink), 0.030 + 0.25, 1e-6);
    EXPECT_NEAR(plan_seconds(bulk, 4, kLink), 2 * (0.030 + 0.25), 1e-6);
    EXPECT_EQ(plan_seconds({}, 8, kLink), 0);
    // Small: 32 connections of them ask no more of the link than 8 busy ones.
    plan_settings s = kSettings;
    s.small_connections = 32;
    EXPECT_EQ(plan_small_piece(kLink, s), 750000);
    EXPECT_EQ(plan_small_piece(kLink, kSettings), 3000000);
}

/* A pencil through 180 planes: over eight connections, merging it all (22 MB
 * per connection, 0.26 s) ends before 23 waves of round trips (0.69 s); with
 * 32 connections for small pieces, six waves (0.18 s) end first and move only
 * the wanted bytes. Forty pencils at once are too many round trips even so. */
TEST(FetchPlan, ManySmallPiecesMayUseMoreConnectionsWhenThatEndsFirst)
{
    plan_settings s = kSettings;
    s.small_connections = 32;
    std::vector<wanted_range> one = pencil(180);
    fetch_plan merged = plan_fetch(one.data(), one.size(), kLink, kSettings);
    EXPECT_EQ(merged.connections, 8);
    EXPECT_EQ(merged.pieces.size(), 8u);
    EXPECT_NEAR(merged.seconds, 0.26, 0.01);
    fetch_plan apart = plan_fetch(one.data(), one.size(), kLink, s);
    expect_covering(one, apart.pieces);
    EXPECT_EQ(apart.connections, 32);
    EXPECT_EQ(apart.pieces.size(), 180u);
    EXPECT_NEAR(apart.seconds, 0.18, 0.01);

    std::vector<wanted_range> forty;
    for (int plane = 0; plane < 180; plane++)
        for (int station = 0; station < 40; station++)
            forty.push_back({4096 + plane * MiB + station * 25000, 8});
    fetch_plan together = plan_fetch(forty.data(), forty.size(), kLink, s);
    expect_covering(forty, together.pieces);
    EXPECT_EQ(together.connections, 8);
    EXPECT_LE(together.pieces.size(), 16u);
    EXPECT_LT(together.seconds, 0.5);
}

TEST(FetchPlan, SplitsLargeSpansOverTheConnections)
{
    // The whole of a 184 MB array: eight pieces, one per connection, each
    // read straight into the caller's buffer.
    std::vector<wanted_range> whole = {{4096, 184320000}};
    std::vector<planned_piece> pieces = plan(whole);
    expect_covering(whole, pieces);
    ASSERT_EQ(pieces.size(), 8u);
    for (const planned_piece &p : pieces)
        EXPECT_EQ(p.range, 0);

    // Pieces stay within the limits whatever the connections.
    struct {
        int32_t connections;
        int64_t length;
        size_t pieces;
    } cases[] = {
        {1, 200 * MiB, 4},   // one connection: no piece longer than 64 MiB
        {64, 16 * MiB, 6},   // many connections: no piece shorter than the 3 MB gap
        {8, MiB / 2, 1},     // a short range stays whole
    };
    for (const auto &c : cases) {
        std::vector<wanted_range> one = {{0, c.length}};
        plan_settings s = kSettings;
        s.connections = c.connections;
        std::vector<planned_piece> got = plan(one, kLink, s);
        expect_covering(one, got);
        EXPECT_EQ(got.size(), c.pieces) << c.connections << " connections, " << c.length << " bytes";
    }
}

TEST(FetchPlan, PiecesOfAMergedSpanThatLieInOneRangeGoStraightThere)
{
    // Two long ranges with a small gap: one span, cut in pieces; the pieces
    // inside one range name it, the one across the gap is staged.
    std::vector<wanted_range> ranges = {{0, 45 * MiB}, {45 * MiB + 10, 35 * MiB}};
    std::vector<planned_piece> pieces = plan(ranges);
    expect_covering(ranges, pieces);
    int staged = 0;
    for (const planned_piece &p : pieces)
        staged += p.range < 0;
    EXPECT_EQ(staged, 1);
    EXPECT_TRUE(plan({}).empty());

    // A cut that falls in a gap asks for none of it: a pencil through 180
    // planes of 1 MiB is one span in eight pieces, each starting and ending
    // on wanted bytes.
    std::vector<wanted_range> through = pencil(180);
    std::vector<planned_piece> cuts = plan(through);
    expect_covering(through, cuts);
    EXPECT_EQ(cuts.size(), 8u);
    for (const planned_piece &p : cuts) {
        EXPECT_EQ((p.offset - 4096 - 808) % MiB, 0);
        EXPECT_EQ((p.offset + p.length - 4096 - 816) % MiB, 0);
    }
}

TEST(FetchPlan, LearnsEachHostFromItsAnswers)
{
    link_forget_all();
    EXPECT_EQ(link_host("http://127.0.0.1:8080/a/b.tarn"), "127.0.0.1:8080");
    EXPECT_EQ(link_host("https://bucket.s3.amazonaws.com?x=1"), "bucket.s3.amazonaws.com");
    EXPECT_EQ(link_host("no scheme"), "");
    EXPECT_EQ(link_host(nullptr), "");

    const std::string far = "far.example:80";
    link_estimate first = link_estimate_for(far);
    // Small requests, one wave of 8: time is the round trip.
    for (int i = 0; i < 8; i++)
        link_observe(far, 8, 8 * 4096, 8, 0.100);
    link_estimate learned = link_estimate_for(far);
    EXPECT_NEAR(learned.latency_s, 0.1, 0.01);
    // Large requests: 8 pieces of 20 MB in one wave took 0.3 s, of which
    // 0.1 s is the round trip, so a connection carries 100 MB/s.
    for (int i = 0; i < 8; i++)
        link_observe(far, 8, 8 * 20000000, 8, 0.300);
    learned = link_estimate_for(far);
    EXPECT_NEAR(learned.bytes_per_s, 100e6, 5e6);
    // Another host keeps the first guess; nonsense observations change nothing.
    EXPECT_EQ(link_estimate_for("near:1").latency_s, first.latency_s);
    link_observe(far, 0, 10, 8, 1.0);
    link_observe(far, 4, 10, 8, -1.0);
    EXPECT_EQ(link_estimate_for(far).bytes_per_s, learned.bytes_per_s);
    link_forget_all();
}

}  // namespace
