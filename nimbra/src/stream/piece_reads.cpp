#include "stream/piece_reads.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "stream/buffer_pool.h"
#include "stream/cache_budget.h"
#include "stream/fetch_scheduler.h"
#include "stream/stream_registry.h"

namespace {

/* The stretches that hold [from, to): whole blocks where they are cached,
 * otherwise the aligned pieces of the block (the last piece of a block or of
 * the object shorter). Looks up without counting. */
std::vector<held_part> held_parts(cloud_stream *stream, int64_t from, int64_t to)
{
    block_cache *cache = &stream->cache;
    const int64_t block_size = cache->block_size;
    std::vector<held_part> parts;
    int64_t at = from;
    while (at < to) {
        const int64_t block_key = (at / block_size) * block_size;
        cache_block *block = cache_find(cache, block_key);
        if (block != NULL) {
            parts.push_back(held_part{block_key, block->length, block, false});
            at = block_key + block_size;
            continue;
        }
        const int64_t key = block_key + ((at - block_key) / kSchedPieceBytes) * kSchedPieceBytes;
        int64_t length = std::min(kSchedPieceBytes, block_key + block_size - key);
        length = std::min(length, stream->file_size - key);
        parts.push_back(held_part{key, length, cache_find_piece(cache, key), true});
        at = key + length;
    }
    return parts;
}

/* Copies the bytes of `part` (held at `data`) that fall within [from, to) to
 * out + (byte - from). */
void copy_part(const held_part &part, const unsigned char *data, int64_t from, int64_t to, unsigned char *out)
{
    const int64_t lo = std::max(from, part.key);
    const int64_t hi = std::min(to, part.key + part.length);
    if (hi > lo) {
        memcpy(out + (lo - from), data + (lo - part.key), (size_t)(hi - lo));
    }
}

/* Counts a hit for a held block or piece and marks it used. */
void touch_held(block_cache *cache, const held_part &part)
{
    if (part.piece) {
        cache->hits += 1;
        cache_touch_piece(cache, part.entry);
    } else {
        cache_get(cache, part.key);
    }
}

} // namespace

bool cloud_stream_copy_cached(cloud_stream *stream, int64_t offset, int64_t length, void *out)
{
    const std::vector<held_part> parts = held_parts(stream, offset, offset + length);
    for (const held_part &part : parts) {
        if (part.entry == NULL) {
            return false;
        }
    }
    for (const held_part &part : parts) {
        touch_held(&stream->cache, part);
        copy_part(part, part.entry->data, offset, offset + length, (unsigned char *)out);
    }
    return true;
}

int64_t pieces_read(stream_state *stream, unsigned char *out, int64_t read_end)
{
    block_cache *cache = &stream->cache;
    const int64_t from = stream->position;
    const std::vector<held_part> parts = held_parts(stream, from, read_end);

    std::vector<size_t> fetch_of;
    std::vector<cloud_block_fetch> fetches = sched_plan_pieces(parts, &fetch_of);
    std::vector<std::vector<unsigned char>> buffers(fetches.size());
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts[i].entry == NULL) {
            cache->misses += 1;
        }
    }
    for (size_t f = 0; f < fetches.size(); f++) {
        buffers[f].resize((size_t)fetches[f].length);
        fetches[f].buffer = buffers[f].data();
    }
    if (!fetches.empty()) {
        stream_run_batch(stream, fetches.data(), (int32_t)fetches.size(), NULL);
    }

    /* Out first, in order, up to the first piece that did not come; then the
     * pieces that came are kept (making room may evict what was copied from). */
    int64_t copied = 0;
    bool failed = false;
    for (size_t i = 0; i < parts.size() && !failed; i++) {
        const held_part &part = parts[i];
        const unsigned char *data;
        if (part.entry != NULL) {
            touch_held(cache, part);
            data = part.entry->data;
        } else {
            const cloud_block_fetch &f = fetches[fetch_of[i]];
            if (f.stored != f.length) {
                failed = true;
                break;
            }
            data = (const unsigned char *)f.buffer + (part.key - f.offset);
        }
        copy_part(part, data, from, read_end, out);
        copied = std::min(read_end, part.key + part.length) - from;
    }
    if (failed) {
        cloud_stream_take_backend_error(stream);
    }

    int64_t incoming = 0;
    for (const cloud_block_fetch &f : fetches) {
        incoming += f.stored == f.length ? f.length : 0;
    }
    if (incoming > 0) {
        budget_make_room(stream, incoming, 0, -1);
    }
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts[i].entry != NULL || fetches[fetch_of[i]].stored != fetches[fetch_of[i]].length) {
            continue;
        }
        const cloud_block_fetch &f = fetches[fetch_of[i]];
        unsigned char *data = buffer_pool_take(parts[i].length);
        if (data == NULL) {
            continue; /* not kept: the next read asks again */
        }
        memcpy(data, (const unsigned char *)f.buffer + (parts[i].key - f.offset), (size_t)parts[i].length);
        if (cache_put_piece(cache, parts[i].key, data, parts[i].length) == NULL) {
            buffer_pool_give(data, parts[i].length);
        }
    }
    return copied;
}
