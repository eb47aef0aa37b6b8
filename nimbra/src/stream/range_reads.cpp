#include "stream/range_reads.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "stream/fetch_plan.h"
#include "stream/stream_registry.h"

namespace {

/* A piece is not cut shorter than a block (its round trip would dominate),
 * nor left longer than this, so that a few connections never carry it all. */
constexpr int64_t kMaxPiece = 64LL << 20;
/* Pieces that cross gaps land in a staging buffer first; one batch stages at
 * most this many bytes, whatever the selection, so that memory stays bounded
 * while the bytes stream through to the caller. */
constexpr int64_t kStageBytes = 64LL << 20;
/* Each piece of a batch is a request record while the batch runs (its
 * signed URL, header lines and answer: about a kibibyte), so a batch holds at
 * most this many pieces: 8 MiB of records, bounded as the staging is. A
 * hundred waves over the connections a batch of small pieces may use, so
 * the wait for a batch's last pieces costs little. */
constexpr size_t kBatchPieces = 8192;

/* Neighbouring ranges (each beginning where the one before ends) meet the
 * cache and the plain reads as one stretch of at most this many bytes,
 * through a staging buffer: a selection's runs are often many small
 * neighbours (the elements of many pencils, plane by plane), and a lookup or
 * a read per few bytes would cost more than the bytes. */
constexpr int64_t kStretchBytes = 1LL << 20;

/* Bytes every plan of the process set out to move (cloud_stream_planned_wire_total). */
int64_t planned_wire_bytes = 0;

/* -- what the planned path needs of the stream itself -------------------- */

bool stream_can_batch(const cloud_stream *stream)
{
    return cloud_stream_has_batch(stream) && !cloud_stream_settings().serial();
}

int32_t stream_connections() { return cloud_stream_settings().max_connections; }

int32_t stream_small_connections() { return cloud_stream_settings().max_small_connections; }

void stream_run_batch(cloud_stream *stream, cloud_block_fetch *blocks, int32_t count, int32_t connections)
{
    cloud_stream_fetch_blocks(stream, blocks, count, connections);
}

void stream_take_error(cloud_stream *stream)
{
    cloud_stream_take_backend_error(stream);
}

/* -------------------------------------------------------------------------- */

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

/* Whether the missing ranges are better read as whole blocks through the
 * cache, as plain reads are: when the blocks they touch fit the cache budget
 * and the ranges fill at least half of them. A later read of the same data
 * then needs no request; sparser or larger selections are planned instead,
 * so that scattered runs cost only their bytes and a selection beyond the
 * budget streams through. */
bool dense_enough_to_cache(const cloud_stream *stream, const std::vector<const cloud_range *> &missing)
{
    const int64_t bs = stream->cache.block_size;
    const int64_t budget = (int64_t)stream->cache.max_blocks * bs;
    int64_t wanted = 0;
    int64_t blocks = 0;
    int64_t last_key = -1;
    for (const cloud_range *r : missing) {
        wanted += r->length;
        int64_t first = r->offset / bs;
        int64_t last = (r->offset + r->length - 1) / bs;
        if (first <= last_key)
            first = last_key + 1;
        if (last >= first)
            blocks += last - first + 1;
        if (last > last_key)
            last_key = last;
        if (blocks > budget / bs)
            return false;
    }
    return wanted * 2 >= blocks * bs;
}

/* Fetches the wanted ranges in the planned pieces, batch after batch. */
int32_t fetch_planned(cloud_stream *stream, const std::vector<const cloud_range *> &wanted)
{
    std::vector<wanted_range> want(wanted.size());
    for (size_t i = 0; i < wanted.size(); i++)
        want[i] = wanted_range{wanted[i]->offset, wanted[i]->length};
    const std::string host = cloud_stream_link_key(stream);
    const int32_t connections = stream_connections();
    /* Staged pieces share the staging limit: cut so that one batch still
     * has a piece for every connection. */
    const int64_t max_piece =
        std::min(kMaxPiece, std::max(stream->cache.block_size, kStageBytes / connections));
    const plan_settings settings = {connections, stream->cache.block_size, max_piece,
                                    stream_small_connections()};
    const fetch_plan plan = plan_fetch(want.data(), want.size(), link_estimate_for(host), settings);
    const std::vector<planned_piece> &pieces = plan.pieces;
    cloud_planned_counts &counts = cloud_stream_planned_counts(stream);
    counts.reads += 1;
    for (const wanted_range &w : want)
        counts.wanted_bytes += w.length;
    for (const planned_piece &p : pieces)
        planned_wire_bytes += p.length;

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
        while (last < pieces.size() && last - first < kBatchPieces) {
            const planned_piece &p = pieces[last];
            int64_t more = p.range < 0 ? p.length : 0;
            if (last > first && staged + more > kStageBytes)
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
            const planned_piece &p = pieces[k];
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
        stream_run_batch(stream, blocks.data(), static_cast<int32_t>(blocks.size()), plan.connections);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        for (const cloud_block_fetch &b : blocks) {
            if (b.stored != b.length) {
                stream_take_error(stream);
                return -1;
            }
        }
        link_observe(host, static_cast<int64_t>(blocks.size()), bytes, plan.connections, took.count());
        counts.moved_bytes += bytes;

        /* The staged pieces' wanted bytes go to their ranges. */
        at = 0;
        for (size_t k = first; k < last; k++) {
            const planned_piece &p = pieces[k];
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
    if (!stream_can_batch(stream))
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
            if (dense_enough_to_cache(stream, missing)) {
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
            } else if (fetch_planned(stream, missing) != 0) {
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
