#include "stream/cloud_stream.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "stream/background_fetches.h"
#include "stream/backend_extensions.h"
#include "stream/buffer_pool.h"
#include "stream/cache_budget.h"
#include "stream/disk_tier.h"
#include "stream/fetch_scheduler.h"
#include "stream/piece_reads.h"
#include "stream/stream_registry.h"
#include "stream/stream_state.h"

/* This file keeps the stream's interface, its size, its cache and the one
 * read loop; which blocks or pieces a read fetches, read-ahead and the
 * grouping of requests are the scheduler's (stream/fetch_scheduler.h), the
 * calls that reach the backend backend_calls.cpp's, the fetches in the
 * background background_fetches.cpp's, the budgets cache_budget.cpp's and
 * the list of streams stream_registry.cpp's. */

namespace {

/* Copies at most capacity - 1 bytes of `text` into `out` and terminates it. */
void copy_text(char *out, size_t capacity, const char *text)
{
    size_t n = strnlen(text, capacity - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

} // namespace

namespace {

/* The size, with the first block: block 0 is fetched and, when whole, cached;
 * its answer tells the size. Returns 0, or -1 with the backend's text taken. */
int learn_size_with_first_block(stream_state *stream)
{
    const int64_t block_size = stream->cache.block_size;
    if (cache_find(&stream->cache, 0) != NULL) {
        cache_clear_all(&stream->cache); /* blocks of an unknown size cannot be trusted */
    }
    budget_make_room(stream, block_size, 0, 0);
    unsigned char *buffer = buffer_pool_take(block_size);
    if (buffer == NULL) {
        stream_note_out_of_memory(stream);
        return -1;
    }
    cloud_block_fetch first = {0, block_size, buffer, -1};
    int64_t size = -1;
    /* A block fetched because it was not cached, as any read's: opening a
     * file is a miss, and the header's read of it later a hit. */
    stream->cache.misses += 1;
    stream_run_batch(stream, &first, 1, &size);
    if (size < 0) {
        buffer_pool_give(buffer, block_size);
        cloud_stream_take_backend_error(stream);
        return -1;
    }
    stream->file_size = size;
    disk_tier_attach(stream, cloud_stream_link_key(stream));
    /* Only a whole block is kept; one answered short is asked for again. */
    const int64_t whole = size < block_size ? size : block_size;
    if (whole > 0 && first.stored == whole) {
        first.length = whole;
        disk_tier_keep(stream, &first, 1);
    }
    if (whole <= 0 || first.stored != whole || cache_put_owned(&stream->cache, 0, buffer, whole) == NULL) {
        buffer_pool_give(buffer, block_size);
    }
    return 0;
}

/* Stores whatever the backend answers; a negative answer keeps the size
 * unknown, so the next operation that needs it asks again. */
void learn_size(stream_state *stream)
{
    if (sched_size_with_first_block(stream)) {
        if (learn_size_with_first_block(stream) != 0) {
            stream->file_size = -1;
        }
        return;
    }
    stream->file_size = stream->ops.get_size(stream->ctx, stream);
    if (stream->file_size >= 0) {
        disk_tier_attach(stream, cloud_stream_link_key(stream));
    }
}

/* One fetch the read waits for, after it missed the block at `key`: the
 * blocks the scheduler names (the read's own, then read-ahead), never
 * evicting those the read still has to copy. Blocks that fail or come short
 * are not cached; the first such block the read needs lowers *stop_at to its
 * key. Returns false when memory ran out. */
bool fetch_and_wait(stream_state *stream, int64_t key, int64_t read_end, key_list *fetched, int64_t *stop_at)
{
    block_cache *cache = &stream->cache;
    const int64_t block_size = cache->block_size;
    const miss_plan plan = sched_plan_miss(stream, key, read_end, stream->readahead_bytes);
    const size_t needed = plan.needed;

    budget_make_room(stream, (int64_t)plan.keys.size() * block_size, key, plan.pin_last);
    std::vector<cloud_block_fetch> blocks;
    if (!stream_take_blocks(stream, plan.keys, &blocks)) {
        return false;
    }
    cache->misses += (int64_t)needed;
    stream_run_batch(stream, blocks.data(), (int32_t)blocks.size(), NULL);

    /* Read-ahead first, then the needed blocks, which become the most recently
     * used as they are copied out. */
    bool failed = false;
    auto keep = [&](size_t i) {
        cloud_block_fetch &b = blocks[i];
        if (b.stored == b.length && cache_put_owned(cache, b.offset, (unsigned char *)b.buffer, b.length) != NULL) {
            if (i < needed) {
                fetched->push_back(b.offset);
            }
            return;
        }
        buffer_pool_give((unsigned char *)b.buffer, block_size);
        if (i < needed && b.offset < *stop_at) {
            *stop_at = b.offset;
            failed = true;
        }
    };
    for (size_t i = needed; i < blocks.size(); i++) {
        keep(i);
    }
    for (size_t i = 0; i < needed; i++) {
        keep(i);
    }
    std::sort(fetched->begin(), fetched->end());
    if (failed) {
        cloud_stream_take_backend_error(stream);
    }
    return true;
}

/* What became of a block the read asked the background for. */
enum class awaited { ready, gone, given_up, stopped };

/* Serves the block at `key` (not cached) through the background fetches:
 * starts the read's blocks and the read-ahead when it is not in flight yet,
 * then waits for it. */
awaited await_from_background(stream_state *stream, int64_t key, int64_t read_end, key_list *fetched,
                              int64_t *stop_at, bool *outran, int *given_up)
{
    const int64_t block_size = stream->cache.block_size;
    stream->streaming = stream->readahead_bytes > 0;
    if (stream->streaming && !*outran) {
        *outran = true;
        sched_reader_caught_up(stream);
    }
    if (background_fetch_holding(stream, key) == NULL && background_start_needed(stream, key, read_end, fetched)) {
        background_run_ahead(stream, read_end);
    }
    if (background_fetch_holding(stream, key) != NULL) {
        read_need need;
        need.first = key;
        need.last = ((read_end - 1) / block_size) * block_size;
        need.stop_at = stop_at;
        background_await_block(stream, key, need, read_end);
        if (key >= *stop_at) {
            return awaited::stopped; /* its text is taken */
        }
        if (cache_find(&stream->cache, key) == NULL) {
            /* Given up without an answer (cancelled, or ended by an
             * interrupt): not fetched after all. Asked for once more in the
             * background, then in the foreground, which waits for its answer
             * and reports what keeps it from coming. */
            *given_up += 1;
            background_forget_given_up(stream, key, fetched);
            return awaited::given_up;
        }
    }
    return cache_find(&stream->cache, key) != NULL ? awaited::ready : awaited::gone;
}

/* cloud_stream_read, and with `pieces_allowed` false one that fetches whole
 * blocks whatever its size. The scheduler decides the way of the read and of
 * each block it misses; this loop copies out. */
int64_t read_at_position(stream_state *stream, void *buffer, int64_t length, bool pieces_allowed)
{
    if (stream->file_size < 0) {
        learn_size(stream);
        if (stream->file_size < 0) {
            cloud_stream_take_backend_error(stream);
            return -1;
        }
    }
    if (stream->position >= stream->file_size) {
        return 0;
    }
    int64_t remaining = std::min(length, stream->file_size - stream->position);
    const int64_t block_size = stream->cache.block_size;
    const read_plan plan = sched_begin_read(stream, remaining, pieces_allowed);

    unsigned char *out = (unsigned char *)buffer;
    const int64_t read_end = stream->position + remaining;
    key_list fetched; /* the blocks this read fetched: copying them out is neither a hit nor a second miss */
    int64_t stop_at = INT64_MAX;
    int64_t copied = 0;
    if (plan.background) {
        /* Every read moves the fetches under way on, and lands those done. */
        background_harvest(stream, false);
    } else if (!stream->inflight.empty()) {
        /* The settings turned serial since: what is in flight is dropped, and
         * read as that way reads. */
        background_cancel_all(stream);
    }
    int given_up = 0;    /* fetches of the read given up without an answer */
    bool outran = false; /* the read met a block not at hand */

    while (remaining > 0) {
        const int64_t key = (stream->position / block_size) * block_size;
        if (key >= stop_at) {
            break;
        }
        cache_block *block = cache_find(&stream->cache, key);
        const bool own = std::binary_search(fetched.begin(), fetched.end(), key);
        if (block != NULL) {
            if (own) {
                cache_touch(&stream->cache, block);
            } else {
                block = cache_get(&stream->cache, key); /* a hit, read ahead or not */
            }
        } else {
            block_way way = sched_block_way(stream, key, plan, given_up);
            if (way == block_way::background) {
                const awaited got =
                    await_from_background(stream, key, read_end, &fetched, &stop_at, &outran, &given_up);
                if (got == awaited::stopped) {
                    break;
                }
                if (got == awaited::given_up) {
                    continue;
                }
                block = cache_find(&stream->cache, key);
                if (block != NULL) {
                    if (std::binary_search(fetched.begin(), fetched.end(), key)) {
                        cache_touch(&stream->cache, block);
                    } else {
                        cache_get(&stream->cache, key); /* read ahead: a hit */
                    }
                }
                /* Nothing could be started in the background: the read asks
                 * as a read without it would. */
                way = plan.pieces ? block_way::pieces : block_way::foreground;
            }
            if (block != NULL) {
            } else if (std::binary_search(fetched.begin(), fetched.end(), key)) {
                /* Fetched by this read and gone since: nothing to copy. */
            } else if (way == block_way::pieces) {
                int64_t n = 0;
                try {
                    n = pieces_read(stream, out, read_end);
                } catch (const std::bad_alloc &) {
                    n = 0;
                    stream_note_out_of_memory(stream);
                }
                stream->position += n;
                copied += n;
                break;
            } else if (fetch_and_wait(stream, key, read_end, &fetched, &stop_at)) {
                block = cache_find(&stream->cache, key);
            } else {
                stream_note_out_of_memory(stream);
            }
        }
        if (block == NULL) {
            break;
        }
        /* Every cached block is whole (the object's end ends the last one). */
        int64_t n = std::min(block->length - (stream->position - key), remaining);
        memcpy(out, block->data + (stream->position - key), (size_t)n);
        out += n;
        stream->position += n;
        copied += n;
        remaining -= n;
    }
    stream->next_sequential = stream->position;
    if (plan.background && stop_at == INT64_MAX) {
        background_run_ahead(stream, stream->position);
    }
    /* Here either everything was copied or a fetch stopped the loop early:
     * whatever was copied is the result, and nothing at all is a failure. */
    return copied > 0 ? copied : -1;
}

} // namespace

extern "C" cloud_stream *cloud_stream_create_ex(const char *url, const cloud_backend_ops *ops,
                                                const cloud_backend_batch *batch, void *context,
                                                int64_t block_size, int64_t cache_bytes)
{
    if (ops == NULL || ops->read_range == NULL || ops->get_size == NULL) {
        return NULL;
    }
    stream_state *stream = new (std::nothrow) stream_state();
    if (stream == NULL) {
        return NULL;
    }
    if (!registry_add(stream)) {
        delete stream;
        return NULL;
    }
    copy_text(stream->url, sizeof stream->url, url != NULL ? url : "");
    stream->file_size = -1;
    stream->position = 0;
    stream->ops = *ops;
    stream->ctx = context;
    /* Given no extension, the table's own one when its backend registered
     * it; none at all is a caller's own backend. */
    if (batch == NULL) {
        batch = cloud_stream_registered_batch(ops);
        stream->documented_only = batch == NULL;
    }
    /* A slot counts only when the caller's record reaches past it. */
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, read_blocks) + sizeof batch->read_blocks) {
        stream->read_blocks = batch->read_blocks;
    }
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, read_planned) + sizeof batch->read_planned) {
        stream->read_planned = batch->read_planned;
    }
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, finish_blocks) + sizeof batch->finish_blocks &&
        batch->start_blocks != NULL && batch->poll_blocks != NULL && batch->finish_blocks != NULL) {
        stream->start_blocks = batch->start_blocks;
        stream->poll_blocks = batch->poll_blocks;
        stream->finish_blocks = batch->finish_blocks;
    }
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, endpoint_key) + sizeof batch->endpoint_key) {
        stream->endpoint_key = batch->endpoint_key;
    }
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, last_outcome) + sizeof batch->last_outcome) {
        stream->last_outcome = batch->last_outcome;
    }
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, object_identity) + sizeof batch->object_identity) {
        stream->object_identity = batch->object_identity;
    }
    if (cache_bytes <= 0) {
        cache_bytes = cloud_stream_settings().default_cache_bytes;
    }
    cache_init(&stream->cache, block_size, cache_bytes);
    return stream;
}

extern "C" cloud_stream *cloud_stream_create(const char *url, const cloud_backend_ops *ops, void *context,
                                             int64_t block_size, int64_t cache_bytes)
{
    return cloud_stream_create_ex(url, ops, NULL, context, block_size, cache_bytes);
}

extern "C" int64_t cloud_stream_read(cloud_stream *stream, void *buffer, int64_t length)
{
    if (stream == NULL || length <= 0) {
        return 0;
    }
    return read_at_position(state_of(stream), buffer, length, true);
}

int64_t cloud_stream_read_whole_blocks(cloud_stream *stream, void *buffer, int64_t length)
{
    if (stream == NULL || length <= 0) {
        return 0;
    }
    return read_at_position(state_of(stream), buffer, length, false);
}

extern "C" int64_t cloud_stream_seek(cloud_stream *public_stream, int64_t offset, int whence)
{
    if (public_stream == NULL) {
        return -1;
    }
    stream_state *stream = state_of(public_stream);
    int64_t target = 0;
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        target = stream_add_clamped(stream->position, offset);
        break;
    case 2:
        if (stream->file_size < 0) {
            learn_size(stream);
            if (stream->file_size < 0) {
                cloud_stream_take_backend_error(stream);
                return -1;
            }
        }
        target = stream_add_clamped(stream->file_size, offset);
        break;
    default:
        return -1;
    }
    if (target < 0) {
        target = 0;
    }
    stream->position = target;
    return target;
}

extern "C" int64_t cloud_stream_getsize(cloud_stream *public_stream)
{
    if (public_stream == NULL) {
        return -1;
    }
    stream_state *stream = state_of(public_stream);
    if (stream->file_size >= 0) {
        return stream->file_size;
    }
    learn_size(stream);
    if (stream->file_size < 0) {
        cloud_stream_take_backend_error(stream);
    }
    return stream->file_size;
}

extern "C" const char *cloud_stream_get_last_error(const cloud_stream *stream)
{
    if (stream == NULL) {
        return "";
    }
    return stream->last_error;
}

const transfer_outcome &cloud_stream_last_outcome(const cloud_stream *stream)
{
    return static_cast<const stream_state *>(stream)->outcome;
}

void cloud_stream_forget_outcome(cloud_stream *stream)
{
    state_of(stream)->outcome = transfer_outcome();
}

extern "C" void cloud_stream_close(cloud_stream *public_stream)
{
    if (public_stream == NULL) {
        return;
    }
    stream_state *stream = state_of(public_stream);
    registry_remove(stream);
    background_cancel_all(stream);
    cache_free(&stream->cache);
    if (stream->ops.free != NULL) {
        stream->ops.free(stream->ctx);
    }
    delete stream;
    /* Block memory waits in the pool only while a stream may want it. */
    if (registry_streams().empty()) {
        buffer_pool_release_idle();
    }
}
