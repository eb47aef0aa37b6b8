#include "stream/background_fetches.h"

#include <algorithm>
#include <memory>
#include <new>

#include "stream/buffer_pool.h"
#include "stream/cache_budget.h"
#include "stream/disk_tier.h"
#include "stream/fetch_scheduler.h"
#include "stream/stream_registry.h"

namespace {

/* Takes the backend's text into the stream's last error when it has one. */
void take_error(stream_state *stream)
{
    cloud_stream_take_backend_error(stream);
}

/* Lands `f` (which must be done or be given up): its whole blocks go into the
 * cache, the others' buffers back to the pool. Returns the backend's result
 * for it (0, -1 with its text in the backend's last error, 1 given up). */
int32_t land(stream_state *stream, inflight_fetch *f, int64_t *first_failed = nullptr)
{
    block_cache *cache = &stream->cache;
    const int64_t block_size = cache->block_size;
    std::unique_ptr<inflight_fetch> owned;
    for (auto it = stream->inflight.begin(); it != stream->inflight.end(); ++it) {
        if (it->get() == f) {
            owned = std::move(*it);
            stream->inflight.erase(it);
            break;
        }
    }
    const int32_t result = stream->finish_blocks(stream->ctx, stream, f->handle);
    stream->inflight_bytes -= (int64_t)f->blocks.size() * block_size;
    disk_tier_keep(stream, f->blocks.data(), f->blocks.size());
    for (cloud_block_fetch &b : f->blocks) {
        if (b.stored == b.length && cache_find(cache, b.offset) == NULL &&
            cache_put_owned(cache, b.offset, (unsigned char *)b.buffer, b.length) != NULL) {
            continue;
        }
        buffer_pool_give((unsigned char *)b.buffer, block_size);
        if (result < 0 && b.stored != b.length && first_failed != nullptr && *first_failed < 0) {
            *first_failed = b.offset;
        }
        if (result < 0 && b.stored != b.length && stream->failed_ahead.size() < 4096) {
            try {
                stream->failed_ahead.push_back(b.offset);
            } catch (const std::bad_alloc &) {
            }
        }
    }
    return result;
}

/* Puts the block at `key` in the cache from the disk; false when the disk
 * does not hold it whole (or memory ran out). */
bool cached_from_disk(stream_state *stream, int64_t key)
{
    if (stream->disk == nullptr) {
        return false;
    }
    const int64_t length = stream_block_length(stream, key);
    if (!stream->disk->holds(key, length)) {
        return false;
    }
    unsigned char *buffer = buffer_pool_take(stream->cache.block_size);
    if (buffer == NULL) {
        return false;
    }
    if (disk_tier_read(stream, key, length, buffer) && cache_find(&stream->cache, key) == NULL &&
        cache_put_owned(&stream->cache, key, buffer, length) != NULL) {
        return true;
    }
    buffer_pool_give(buffer, stream->cache.block_size);
    return false;
}

/* Starts one fetch of `keys` (ascending) over up to `connections` requests,
 * with buffers from the pool. False when memory ran out or the backend could
 * not start it. */
bool start_fetch(stream_state *stream, const key_list &all_keys, int32_t connections)
{
    /* What the disk holds goes straight into the cache; the rest goes out. */
    key_list keys;
    try {
        for (int64_t key : all_keys) {
            if (!cached_from_disk(stream, key)) {
                keys.push_back(key);
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (keys.empty()) {
        return true;
    }
    std::unique_ptr<inflight_fetch> f(new (std::nothrow) inflight_fetch());
    if (f == nullptr) {
        return false;
    }
    try {
        stream->inflight.reserve(stream->inflight.size() + 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!stream_take_blocks(stream, keys, &f->blocks)) {
        return false;
    }
    f->handle = stream->start_blocks(stream->ctx, stream, f->blocks.data(), (int32_t)keys.size(), connections);
    if (f->handle == nullptr) {
        stream_give_blocks(stream, f->blocks);
        return false;
    }
    stream->inflight_bytes += (int64_t)keys.size() * stream->cache.block_size;
    stream->inflight.push_back(std::move(f));
    return true;
}

} // namespace

int32_t background_harvest(stream_state *stream, bool wait, const read_need &need)
{
    void *done[64];
    const int32_t n = stream->poll_blocks(stream->ctx, stream, wait ? 1 : 0, done, 64);
    for (int32_t i = 0; i < n; i++) {
        for (const std::unique_ptr<inflight_fetch> &f : stream->inflight) {
            if (f->handle == done[i]) {
                f->done = true;
            }
        }
    }
    for (size_t i = 0; i < stream->inflight.size();) {
        inflight_fetch *f = stream->inflight[i].get();
        if (!f->done) {
            i++;
            continue;
        }
        int64_t first_failed = -1;
        land(stream, f, &first_failed);
        if (first_failed >= need.first && first_failed <= need.last && need.stop_at != nullptr &&
            first_failed < *need.stop_at) {
            *need.stop_at = first_failed;
            take_error(stream);
            stream->failed_ahead.erase(
                std::remove(stream->failed_ahead.begin(), stream->failed_ahead.end(), first_failed),
                stream->failed_ahead.end());
        }
    }
    return n;
}

void background_run_ahead(stream_state *stream, int64_t from)
{
    const ahead_plan plan = sched_plan_ahead(stream, from);
    const int64_t block_size = stream->cache.block_size;
    const int64_t budget = (int64_t)stream->cache.max_blocks * block_size;
    for (const key_list &run : plan.runs) {
        const int64_t incoming = (int64_t)run.size() * block_size;
        budget_make_room(stream, incoming, plan.pin_first, plan.pin_last);
        if (budget_held_bytes(stream) + incoming > budget ||
            budget_total_held_bytes() + incoming > cloud_stream_settings().total_cache_bytes) {
            break; /* held back: nothing more until blocks are read or dropped */
        }
        if (!start_fetch(stream, run, 1)) {
            break;
        }
    }
}

bool background_start_needed(stream_state *stream, int64_t key, int64_t read_end, key_list *fetched)
{
    const miss_plan plan = sched_plan_miss(stream, key, read_end, 0);
    const key_list &wanted = plan.keys;
    if (wanted.empty()) {
        return false;
    }
    budget_make_room(stream, (int64_t)wanted.size() * stream->cache.block_size, key, plan.pin_last);
    if (!start_fetch(stream, wanted, sched_read_connections())) {
        return false;
    }
    stream->cache.misses += (int64_t)wanted.size();
    if (!stream->failed_ahead.empty()) {
        auto asked = [&wanted](int64_t k) { return std::binary_search(wanted.begin(), wanted.end(), k); };
        stream->failed_ahead.erase(std::remove_if(stream->failed_ahead.begin(), stream->failed_ahead.end(), asked),
                                   stream->failed_ahead.end());
    }
    fetched->insert(fetched->end(), wanted.begin(), wanted.end());
    std::sort(fetched->begin(), fetched->end());
    return true;
}

void background_await_block(stream_state *stream, int64_t key, const read_need &need, int64_t from)
{
    for (;;) {
        inflight_fetch *f = background_fetch_holding(stream, key);
        if (f == nullptr) {
            return;
        }
        const bool wait = !f->done;
        if (background_harvest(stream, wait, need) == 0 && wait) {
            /* A wait that brought nothing: the fetch is given up, and the
             * block asked for again. */
            land(stream, f);
            return;
        }
        if (need.stop_at == nullptr || *need.stop_at == INT64_MAX) {
            background_run_ahead(stream, from); /* not once the read is to stop */
        }
    }
}

void background_forget_given_up(stream_state *stream, int64_t key, key_list *fetched)
{
    auto unfetched = [stream, key](int64_t k) {
        return k >= key && cache_find(&stream->cache, k) == NULL && background_fetch_holding(stream, k) == nullptr;
    };
    const key_list::iterator kept_end = std::remove_if(fetched->begin(), fetched->end(), unfetched);
    stream->cache.misses -= (int64_t)(fetched->end() - kept_end);
    fetched->erase(kept_end, fetched->end());
}

void background_cancel_all(stream_state *stream)
{
    while (!stream->inflight.empty()) {
        land(stream, stream->inflight.back().get());
    }
}
