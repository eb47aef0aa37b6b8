#include "stream/range_reads.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "stream/fetch_scheduler.h"
#include "stream/stream_registry.h"

namespace {

/* Bytes every plan of the process set out to move (cloud_stream_planned_wire_total). */
int64_t planned_wire_bytes = 0;

/* Neighbouring ranges (each beginning where the one before ends) meet the
 * cache and the plain reads as one stretch of at most this many bytes,
 * through a staging buffer: a selection's runs are often many small
 * neighbours (the elements of many pencils, plane by plane), and a lookup or
 * a read per few bytes would cost more than the bytes. */
constexpr int64_t kStretchBytes = 1LL << 20;

/* The plain way: each range as cloud_stream_read reads it, or with
 * `whole_blocks` as whole blocks however small. */
int32_t read_ranges_plainly(cloud_stream *stream, const cloud_range *ranges, int64_t count,
                            bool whole_blocks = false)
{
    for (int64_t i = 0; i < count; i++) {
        const cloud_range &r = ranges[i];
        if (cloud_stream_seek(stream, r.offset, 0) != r.offset)
            return -1;
        char *out = static_cast<char *>(r.buffer);
        int64_t done = 0;
        while (done < r.length) {
            int64_t n = whole_blocks ? cloud_stream_read_whole_blocks(stream, out + done, r.length - done)
                                     : cloud_stream_read(stream, out + done, r.length - done);
            if (n <= 0)
                return -1;
            done += n;
        }
    }
    return 0;
}

/* Calls visit(first, last, offset, length) for each stretch of neighbouring
 * ranges list[first..last) (a longer range is a stretch of its own). */
template <typename Visit>
void for_each_stretch(const std::vector<const cloud_range *> &list, Visit visit)
{
    size_t first = 0;
    while (first < list.size()) {
        const int64_t offset = list[first]->offset;
        int64_t end = offset + list[first]->length;
        size_t last = first + 1;
        while (last < list.size() && list[last]->offset == end &&
               end + list[last]->length - offset <= kStretchBytes) {
            end += list[last]->length;
            last++;
        }
        visit(first, last, offset, end - offset);
        first = last;
    }
}

/* The bytes of a stretch, staged at `stage`, to each of its ranges. */
void scatter(const std::vector<const cloud_range *> &list, size_t first, size_t last, int64_t offset,
             const unsigned char *stage)
{
    for (size_t k = first; k < last; k++) {
        if (list[k]->length > 0)
            memcpy(list[k]->buffer, stage + (list[k]->offset - offset), static_cast<size_t>(list[k]->length));
    }
}

/* Fetches the wanted ranges (`want`: the same as offsets and lengths) in the
 * pieces the scheduler plans, batch after batch. */
int32_t fetch_planned(cloud_stream *stream, const std::vector<const cloud_range *> &wanted,
                      const std::vector<wanted_range> &want)
{
    const joint_plan plan = sched_plan_ranges(stream, want);
    const std::vector<scheduled_piece> &pieces = plan.pieces;
    cloud_planned_counts &counts = cloud_stream_planned_counts(stream);
    counts.reads += 1;
    for (const wanted_range &w : want)
        counts.wanted_bytes += w.length;
    for (const scheduled_piece &p : pieces)
        planned_wire_bytes += p.piece.length;

    std::vector<cloud_block_fetch> blocks;
    /* Exactly as large as the largest batch needs: a vector grown batch by
     * batch would double its room and hold the old block while copying it,
     * three times the staging limit at worst. */
    std::unique_ptr<unsigned char[]> stage;
    int64_t stage_room = 0;
    for (size_t first = 0; first < pieces.size();) {
        /* One batch: every piece up to the staging and record limits (at
         * least one). */
        size_t last = first;
        int64_t staged = 0;
        while (last < pieces.size() && last - first < kSchedBatchPieces) {
            const planned_piece &p = pieces[last].piece;
            int64_t more = p.range < 0 ? p.length : 0;
            if (last > first && staged + more > kSchedStageBytes)
                break;
            staged += more;
            last++;
        }
        if (staged > stage_room) {
            stage.reset();
            stage.reset(new unsigned char[static_cast<size_t>(staged)]);
            stage_room = staged;
        }
        blocks.clear();
        int64_t at = 0;
        int64_t bytes = 0;
        for (size_t k = first; k < last; k++) {
            const planned_piece &p = pieces[k].piece;
            void *buffer;
            if (p.range >= 0) {
                const cloud_range *r = wanted[static_cast<size_t>(p.range)];
                buffer = static_cast<char *>(r->buffer) + (p.offset - r->offset);
            } else {
                buffer = stage.get() + at;
                at += p.length;
            }
            blocks.push_back(cloud_block_fetch{p.offset, p.length, buffer, -1});
            bytes += p.length;
        }
        auto started = std::chrono::steady_clock::now();
        cloud_stream_fetch_blocks(stream, blocks.data(), static_cast<int32_t>(blocks.size()), plan.connections);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        for (const cloud_block_fetch &b : blocks) {
            if (b.stored != b.length) {
                cloud_stream_take_backend_error(stream);
                return -1;
            }
        }
        sched_observe(stream, static_cast<int64_t>(blocks.size()), bytes, plan.connections, took.count());
        counts.moved_bytes += bytes;

        /* The staged pieces' wanted bytes go to their ranges. */
        at = 0;
        for (size_t k = first; k < last; k++) {
            const planned_piece &p = pieces[k].piece;
            if (p.range >= 0)
                continue;
            const unsigned char *base = stage.get() + at;
            at += p.length;
            const int64_t end = p.offset + p.length;
            auto it = std::upper_bound(want.begin(), want.end(), p.offset,
                                       [](int64_t v, const wanted_range &w) {
                                           return v < w.offset + w.length;
                                       });
            for (; it != want.end() && it->offset < end; ++it) {
                const cloud_range *r = wanted[static_cast<size_t>(it - want.begin())];
                int64_t from = std::max(p.offset, r->offset);
                int64_t to = std::min(end, r->offset + r->length);
                if (to > from) {
                    memcpy(static_cast<char *>(r->buffer) + (from - r->offset),
                           base + (from - p.offset), static_cast<size_t>(to - from));
                }
            }
        }
        first = last;
    }
    return 0;
}

}  // namespace

int64_t cloud_stream_planned_wire_total()
{
    return planned_wire_bytes;
}

extern "C" int32_t cloud_stream_read_ranges(cloud_stream *stream, const cloud_range *ranges,
                                            int64_t count)
{
    if (stream == nullptr || count < 0 || (count > 0 && ranges == nullptr))
        return -1;
    if (count == 0)
        return 0;
    int64_t size = cloud_stream_getsize(stream);
    if (size < 0)
        return -1;
    for (int64_t i = 0; i < count; i++) {
        const cloud_range &r = ranges[i];
        if (r.offset < 0 || r.length < 0 || r.length > size - r.offset ||
            (r.length > 0 && r.buffer == nullptr))
            return -1;
        if (i > 0 && r.offset < ranges[i - 1].offset + ranges[i - 1].length)
            return -1;
    }
    if (!sched_plans_ranges(stream))
        return read_ranges_plainly(stream, ranges, count);

    try {
        std::vector<const cloud_range *> wanted;
        for (int64_t i = 0; i < count; i++) {
            if (ranges[i].length > 0)
                wanted.push_back(&ranges[i]);
        }
        std::vector<const cloud_range *> missing;
        std::vector<unsigned char> stage;
        for_each_stretch(wanted, [&](size_t first, size_t last, int64_t offset, int64_t length) {
            bool held;
            if (last - first == 1) {
                held = cloud_stream_copy_cached(stream, offset, length, wanted[first]->buffer);
            } else {
                stage.resize(static_cast<size_t>(length));
                held = cloud_stream_copy_cached(stream, offset, length, stage.data());
                if (held)
                    scatter(wanted, first, last, offset, stage.data());
            }
            if (!held)
                missing.insert(missing.end(), wanted.begin() + (std::ptrdiff_t)first,
                               wanted.begin() + (std::ptrdiff_t)last);
        });
        if (!missing.empty()) {
            std::vector<wanted_range> want(missing.size());
            for (size_t i = 0; i < missing.size(); i++)
                want[i] = wanted_range{missing[i]->offset, missing[i]->length};
            if (sched_ranges_way(stream, want) == ranges_way::whole_blocks) {
                int32_t status = 0;
                for_each_stretch(missing, [&](size_t first, size_t last, int64_t offset, int64_t length) {
                    if (status != 0)
                        return;
                    if (last - first == 1) {
                        status = read_ranges_plainly(stream, missing[first], 1, true);
                        return;
                    }
                    stage.resize(static_cast<size_t>(length));
                    const cloud_range whole = {offset, length, stage.data()};
                    status = read_ranges_plainly(stream, &whole, 1, true);
                    if (status == 0)
                        scatter(missing, first, last, offset, stage.data());
                });
                if (status != 0)
                    return -1;
            } else if (fetch_planned(stream, missing, want) != 0) {
                return -1;
            }
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const cloud_range &last = ranges[count - 1];
    cloud_stream_seek(stream, last.offset + last.length, 0);
    return 0;
}
