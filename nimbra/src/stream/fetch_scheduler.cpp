#include "stream/fetch_scheduler.h"

#include <algorithm>

#include "stream/background_fetches.h"
#include "stream/stream_registry.h"

namespace {

/* A piece is not cut shorter than a block (its round trip would dominate),
 * nor left longer than this, so that a few connections never carry it all. */
constexpr int64_t kMaxPiece = 64LL << 20;

const transfer_settings &current_settings()
{
    return cloud_stream_settings();
}

/* The read-ahead limit for `stream`: none for a caller's own backend. */
int64_t readahead_limit_of(const stream_state *stream)
{
    return stream->documented_only ? 0 : current_settings().readahead_bytes;
}

/* The most blocks one read's fetch may hold: the stream's budget, within the
 * process's (one block at least). */
int64_t read_cap(const stream_state *stream)
{
    const int64_t cap = stream->cache.max_blocks;
    const int64_t process_cap = current_settings().total_cache_bytes / stream->cache.block_size;
    if (process_cap < cap) {
        return process_cap > 0 ? process_cap : 1;
    }
    return cap;
}

/* The link estimate's plan settings for ranges of `stream`. */
plan_settings range_plan_settings(const cloud_stream *stream)
{
    const int32_t connections = current_settings().max_connections;
    /* Staged pieces share the staging limit: cut so that one batch still
     * has a piece for every connection. */
    const int64_t max_piece = std::min(kMaxPiece, std::max(stream->cache.block_size,
                                                           kSchedStageBytes / std::max<int32_t>(1, connections)));
    return plan_settings{connections, stream->cache.block_size, max_piece, current_settings().max_small_connections};
}

} // namespace

bool sched_reads_serially(const stream_state *stream)
{
    return stream->documented_only || current_settings().serial();
}

bool sched_size_with_first_block(const stream_state *stream)
{
    return stream->read_blocks != NULL && !sched_reads_serially(stream);
}

bool sched_fetches_in_background(const stream_state *stream)
{
    return stream->start_blocks != nullptr && !sched_reads_serially(stream);
}

read_plan sched_begin_read(stream_state *stream, int64_t length, bool pieces_allowed)
{
    const int64_t readahead_limit = readahead_limit_of(stream);
    const bool sequential = stream->position == stream->next_sequential;
    read_plan plan;
    /* A small read elsewhere than where the last one ended takes pieces of the
     * blocks it misses; the serial way keeps whole blocks. */
    plan.pieces = pieces_allowed && !sequential && !sched_reads_serially(stream) && sched_small_read(stream, length);
    plan.background = sched_fetches_in_background(stream);
    if (readahead_limit > 0 && sequential) {
        int64_t grown = stream->readahead_bytes > 0 ? stream->readahead_bytes * 2 : stream->cache.block_size;
        stream->readahead_bytes = grown < readahead_limit ? grown : readahead_limit;
    } else {
        stream->readahead_bytes = 0;
        stream->streaming = false;
    }
    return plan;
}

void sched_reader_caught_up(stream_state *stream)
{
    stream->readahead_bytes = std::min(readahead_limit_of(stream), 2 * stream->readahead_bytes);
}

block_way sched_block_way(const stream_state *stream, int64_t key, const read_plan &plan, int given_up)
{
    stream_state *s = const_cast<stream_state *>(stream);
    if (plan.background && (background_fetch_holding(s, key) != NULL || (!plan.pieces && given_up < 2))) {
        return block_way::background;
    }
    return plan.pieces ? block_way::pieces : block_way::foreground;
}

miss_plan sched_plan_miss(stream_state *stream, int64_t key, int64_t read_end, int64_t window)
{
    const int64_t block_size = stream->cache.block_size;
    const int64_t cap = sched_reads_serially(stream) ? 1 : read_cap(stream);
    const int64_t last_read_key = ((read_end - 1) / block_size) * block_size;

    /* The read's blocks, looked at in order as long as those to fetch and
     * those at hand (cached or in flight, which it pins) stay within the cap. */
    miss_plan plan;
    plan.pin_last = key;
    int64_t pinned = 0;
    int64_t k = key;
    for (; k <= last_read_key && (int64_t)plan.keys.size() + pinned < cap; k += block_size) {
        if (background_block_missing(stream, k)) {
            plan.keys.push_back(k);
        } else {
            pinned += 1;
        }
        plan.pin_last = k;
    }
    plan.needed = plan.keys.size();
    if (k > last_read_key && window > 0) {
        /* The window counts from the first block fetched, so that a refill is
         * a whole window: as many bytes as possible behind each round trip. */
        int64_t ahead_end = key + window > read_end ? key + window : read_end;
        if (ahead_end > stream->file_size) {
            ahead_end = stream->file_size;
        }
        for (int64_t a = last_read_key + block_size;
             a < ahead_end && (int64_t)plan.keys.size() + pinned < cap; a += block_size) {
            if (background_block_missing(stream, a)) {
                plan.keys.push_back(a);
            }
        }
    }
    return plan;
}

ahead_plan sched_plan_ahead(stream_state *stream, int64_t from)
{
    ahead_plan plan;
    plan.pin_first = 0;
    plan.pin_last = -1;
    if (!sched_fetches_in_background(stream) || !stream->streaming || stream->readahead_bytes <= 0 ||
        stream->file_size < 0) {
        return plan;
    }
    const int64_t block_size = stream->cache.block_size;
    const int32_t connections = sched_read_connections();
    const int64_t first = (from / block_size) * block_size;
    /* The window is the bytes not yet at hand: blocks that have landed ahead
     * of the reader move its end on, so that a request that ends early (the
     * connections share the link, and the oldest need not be first) frees
     * its connection for the next share instead of leaving it idle until the
     * reader catches up. The budgets bound how far. */
    int64_t end = std::min(stream->file_size, stream_add_clamped(from, stream->readahead_bytes));
    /* Never evicted for it: the window, and what the read in progress has
     * still to copy out. */
    plan.pin_first = (std::min(from, stream->position) / block_size) * block_size;
    const int64_t share = std::max<int64_t>(1, stream->readahead_bytes / block_size / connections);
    int64_t k = first;
    while ((int64_t)(stream->inflight.size() + plan.runs.size()) < connections && k < end) {
        while (k < end && (!background_block_missing(stream, k) || background_failed_ahead(stream, k))) {
            if (cache_find(&stream->cache, k) != NULL) {
                end = std::min(stream->file_size, end + block_size);
            }
            k += block_size;
        }
        key_list run;
        while (k < end && (int64_t)run.size() < share && background_block_missing(stream, k) &&
               !background_failed_ahead(stream, k)) {
            run.push_back(k);
            k += block_size;
        }
        if (run.empty()) {
            break;
        }
        if ((int64_t)run.size() < share && k >= end && k < stream->file_size) {
            break; /* the rest of this share once the window has moved */
        }
        plan.runs.push_back(std::move(run));
    }
    plan.pin_last = end - 1;
    return plan;
}

int32_t sched_read_connections()
{
    return std::max<int32_t>(1, current_settings().max_connections);
}

std::vector<int32_t> sched_group_blocks(const cloud_block_fetch *blocks, int32_t count, int connections)
{
    std::vector<int32_t> groups;
    if (count <= 0) {
        return groups;
    }
    connections = std::max(1, connections);
    if (count <= connections) {
        /* As many requests as blocks all run at once: merging would only
         * put more bytes behind one connection's rate. */
        groups.assign((size_t)count, 1);
        return groups;
    }
    /* More blocks than connections: about one request per connection, each
     * a run of adjacent blocks, so that no connection needs a second round
     * trip. */
    const int32_t per_request = (count + connections - 1) / connections;
    int32_t run_length = 0;
    for (int32_t i = 0; i < count; i++) {
        const bool adjacent = i > 0 && blocks[i - 1].offset + blocks[i - 1].length == blocks[i].offset;
        if (run_length > 0 && (!adjacent || run_length == per_request)) {
            groups.push_back(run_length);
            run_length = 0;
        }
        run_length++;
    }
    groups.push_back(run_length);
    return groups;
}

bool sched_small_read(const cloud_stream *stream, int64_t length)
{
    /* A reader hopping about the object (an index, a header here and a value
     * there) pays for a round trip either way, but moves and keeps 64 KiB per
     * read instead of a block. Pieces are used only where a block holds at
     * least two of them, and for reads of at most a quarter of a block:
     * longer ones fetch whole blocks. */
    const int64_t block_size = stream->cache.block_size;
    return block_size >= 2 * kSchedPieceBytes && length <= block_size / 4;
}

std::vector<cloud_block_fetch> sched_plan_pieces(const std::vector<held_part> &parts, std::vector<size_t> *fetch_of)
{
    std::vector<cloud_block_fetch> fetches;
    fetch_of->assign(parts.size(), SIZE_MAX);
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts[i].entry != NULL) {
            continue;
        }
        if (i == 0 || (*fetch_of)[i - 1] == SIZE_MAX) {
            fetches.push_back(cloud_block_fetch{parts[i].key, 0, NULL, -1});
        }
        fetches.back().length += parts[i].length;
        (*fetch_of)[i] = fetches.size() - 1;
    }
    return fetches;
}

bool sched_plans_ranges(const cloud_stream *stream)
{
    return cloud_stream_has_batch(stream) && !sched_reads_serially(state_of(stream));
}

ranges_way sched_ranges_way(const cloud_stream *stream, const std::vector<wanted_range> &missing)
{
    const int64_t bs = stream->cache.block_size;
    const int64_t budget = (int64_t)stream->cache.max_blocks * bs;
    int64_t wanted = 0;
    int64_t blocks = 0;
    int64_t last_key = -1;
    for (const wanted_range &r : missing) {
        wanted += r.length;
        int64_t first = r.offset / bs;
        const int64_t last = (r.offset + r.length - 1) / bs;
        if (first <= last_key) {
            first = last_key + 1;
        }
        if (last >= first) {
            blocks += last - first + 1;
        }
        if (last > last_key) {
            last_key = last;
        }
        if (blocks > budget / bs) {
            return ranges_way::planned;
        }
    }
    return wanted * 2 >= blocks * bs ? ranges_way::whole_blocks : ranges_way::planned;
}

joint_plan sched_plan_streams(const stream_runs *runs, size_t count)
{
    joint_plan joint;
    joint.connections = 1;
    joint.seconds = 0;
    joint.max_piece = 0;
    /* Each stream's runs planned over its own link; the pieces then share
     * the connections, taken in turn from each stream so that every stream
     * has requests in the first wave. */
    std::vector<std::vector<planned_piece>> per_stream(count);
    std::string shared_key;
    bool one_link = true;
    for (size_t s = 0; s < count; s++) {
        const std::string &key = cloud_stream_link_key(runs[s].stream);
        if (s == 0) {
            shared_key = key;
        } else if (key != shared_key) {
            one_link = false;
        }
        const plan_settings ps = range_plan_settings(runs[s].stream);
        fetch_plan plan = plan_fetch(runs[s].ranges, runs[s].count, link_estimate_for(key), ps);
        joint.connections = std::max(joint.connections, plan.connections);
        joint.seconds = std::max(joint.seconds, plan.seconds);
        joint.max_piece = std::max(joint.max_piece, ps.max_piece);
        per_stream[s] = std::move(plan.pieces);
    }
    std::vector<size_t> next(count, 0);
    for (bool more = true; more;) {
        more = false;
        for (size_t s = 0; s < count; s++) {
            if (next[s] < per_stream[s].size()) {
                joint.pieces.push_back(scheduled_piece{s, per_stream[s][next[s]++]});
                more = true;
            }
        }
    }
    if (count > 1 && one_link) {
        /* One link: the pieces of all streams queue for the same connections. */
        std::vector<planned_piece> all;
        all.reserve(joint.pieces.size());
        for (const scheduled_piece &p : joint.pieces) {
            all.push_back(p.piece);
        }
        joint.seconds = plan_seconds(all, joint.connections, link_estimate_for(shared_key));
    }
    return joint;
}

joint_plan sched_plan_ranges(cloud_stream *stream, const std::vector<wanted_range> &ranges)
{
    const stream_runs runs = {stream, ranges.data(), ranges.size()};
    return sched_plan_streams(&runs, 1);
}

void sched_observe(cloud_stream *stream, int64_t pieces, int64_t bytes, int32_t connections, double seconds)
{
    link_observe(cloud_stream_link_key(stream), pieces, bytes, connections, seconds);
}
