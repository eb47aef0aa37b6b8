#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "stream/fetch_plan.h"

namespace {

constexpr int64_t MiB = 1 << 20;

/* A link of 30 ms and 100 MB/s: crossing a gap of 3 MB costs a round trip. */
constexpr link_estimate kLink = {0.030, 100e6};
constexpr plan_settings kSettings = {8, MiB, 64 * MiB};

std::vector<planned_piece> plan(const std::vector<wanted_range> &ranges,
                                const link_estimate &link = kLink,
                                const plan_settings &settings = kSettings)
{
    return plan_fetch(ranges.data(), ranges.size(), link, settings);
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

TEST(FetchPlan, MergesGapsCheaperThanARoundTripOnly)
{
    EXPECT_EQ(plan_merge_gap(kLink), 3000000);
    // A pencil: 8 bytes in each of 4 planes of 1 MiB, then one far away.
    std::vector<wanted_range> ranges;
    for (int i = 0; i < 4; i++)
        ranges.push_back({i * MiB + 100, 8});
    ranges.push_back({100 * MiB, 8});
    std::vector<planned_piece> pieces = plan(ranges);
    expect_covering(ranges, pieces);
    // The first four in two pieces (no piece is cut shorter than the gap
    // worth a round trip), each crossing a gap and so staged; the far one
    // alone, straight into its range's buffer.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].offset, 100);
    EXPECT_EQ(pieces[0].range, -1);
    EXPECT_EQ(pieces[1].offset + pieces[1].length, 3 * MiB + 108);
    EXPECT_EQ(pieces[1].range, -1);
    EXPECT_EQ(pieces[2].offset, 100 * MiB);
    EXPECT_EQ(pieces[2].length, 8);
    EXPECT_EQ(pieces[2].range, 4);

    // On a link where a round trip carries little, nothing is merged, and each
    // scattered small run is a small request of its own, not a whole block.
    std::vector<planned_piece> fast = plan(ranges, link_estimate{0.0001, 100e6});
    expect_covering(ranges, fast);
    ASSERT_EQ(fast.size(), 5u);
    for (size_t i = 0; i < fast.size(); i++) {
        EXPECT_EQ(fast[i].length, 8);
        EXPECT_EQ(fast[i].range, static_cast<int64_t>(i));
    }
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
    std::vector<wanted_range> pencil;
    for (int i = 0; i < 180; i++)
        pencil.push_back({4096 + i * MiB + 808, 8});
    std::vector<planned_piece> cuts = plan(pencil);
    expect_covering(pencil, cuts);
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
