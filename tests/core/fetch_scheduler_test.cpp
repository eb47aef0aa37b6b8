#include <gtest/gtest.h>

#include <stdint.h>

#include <set>
#include <vector>

#include "stream/cloud_stream.h"
#include "stream/fetch_scheduler.h"
#include "support/fake_backend.h"
#include "support/sizes.h"
#include "support/transfer_settings_guard.h"
#include "transport/transfer_policy.h"

namespace {

/* Two files on one endpoint, as a call that reads many files at once has
 * them: each stream over its own in-memory object. */
struct two_streams {
    test_settings::guard saved;
    fake::fake_object a{fake::random_bytes(8 * MiB, 1)};
    fake::fake_object b{fake::random_bytes(8 * MiB, 2)};
    cloud_stream *first;
    cloud_stream *second;

    two_streams()
    {
        cloud_apply_settings(transfer_settings());
        link_forget_all();
        first = cloud_stream_create_ex("https://example.test/a.tarn", &fake::fake_object::ops,
                                       &fake::fake_object::batch, &a, MiB, 4 * MiB);
        second = cloud_stream_create_ex("https://example.test/b.tarn", &fake::fake_object::ops,
                                        &fake::fake_object::batch, &b, MiB, 4 * MiB);
    }
    ~two_streams()
    {
        cloud_stream_close(first);
        cloud_stream_close(second);
        link_forget_all();
    }
};

/* Whether the pieces of stream `s` ascend without overlap and cover every
 * wanted byte of `ranges`. */
void expect_covers(const joint_plan &plan, size_t s, const std::vector<wanted_range> &ranges)
{
    std::vector<planned_piece> mine;
    for (const scheduled_piece &p : plan.pieces) {
        if (p.stream == s)
            mine.push_back(p.piece);
    }
    for (size_t i = 1; i < mine.size(); i++)
        EXPECT_GE(mine[i].offset, mine[i - 1].offset + mine[i - 1].length);
    for (const wanted_range &r : ranges) {
        bool held = false;
        for (const planned_piece &p : mine)
            held = held || (p.offset <= r.offset && r.offset + r.length <= p.offset + p.length);
        EXPECT_TRUE(held) << "stream " << s << " range at " << r.offset;
    }
}

TEST(FetchScheduler, RunsOfTwoStreamsArePlannedAsOneFetch)
{
    two_streams files;
    ASSERT_NE(files.first, nullptr);
    ASSERT_NE(files.second, nullptr);
    /* Neighbouring offsets in two files: one stream's plan would merge the
     * first file's [0, 8) with the second's [8, 16), but two objects never
     * share a request, so each file's own pieces must hold its bytes. */
    const std::vector<wanted_range> of_first = {{0, 8}, {3 * MiB, 8}, {6 * MiB, 8}};
    const std::vector<wanted_range> of_second = {{8, 8}, {3 * MiB + 8, 8}};
    const stream_runs runs[] = {{files.first, of_first.data(), of_first.size()},
                                {files.second, of_second.data(), of_second.size()}};
    const joint_plan plan = sched_plan_streams(runs, 2);

    ASSERT_FALSE(plan.pieces.empty());
    expect_covers(plan, 0, of_first);
    expect_covers(plan, 1, of_second);
    /* Both files have a request in the first wave, over one set of connections. */
    ASSERT_GE(plan.pieces.size(), 2u);
    EXPECT_NE(plan.pieces[0].stream, plan.pieces[1].stream);
    EXPECT_GE(plan.connections, 1);
    EXPECT_GT(plan.seconds, 0.0);
    std::set<size_t> streams;
    for (const scheduled_piece &p : plan.pieces)
        streams.insert(p.stream);
    EXPECT_EQ(streams, (std::set<size_t> {0, 1}));
}

}  // namespace
