/*
 * Keeps the memory of stream caches within a per-stream budget and a process-wide total by
 * evicting the least recently used block or piece. Entries are compared by the shared use clock,
 * so one stream's stale data goes before another's fresh data. In-flight bytes count as held, and
 * blocks in a pinned key range are never chosen.
 */
#include "stream/cache_budget.h"

#include "stream/stream_registry.h"
#include "stream/stream_state.h"

namespace {

/* A block or a piece of a stream's cache. */
struct cache_entry {
    cache_block *entry; /* null: none */
    bool piece;
};

/* The least recently used block or piece of `stream`, never a block keyed
 * within [pin_first, pin_last]; its entry is null when there is none. */
cache_entry oldest_unpinned(cloud_stream *stream, int64_t pin_first, int64_t pin_last)
{
    cache_block *block = NULL;
    // Walking from the tail, the first unpinned block found is the oldest. An empty range such as
    // [0, -1] pins nothing.
    for (cache_block *b = stream->cache.tail; b != NULL; b = b->prev) {
        if (b->key < pin_first || b->key > pin_last) {
            block = b;
            break;
        }
    }
    cache_block *piece = cache_oldest_piece(&stream->cache);
    // Pieces are never pinned. The older entry by use clock wins, and a piece is chosen when no
    // unpinned block exists.
    if (piece != NULL && (block == NULL || piece->last_use < block->last_use)) {
        return cache_entry{piece, true};
    }
    return cache_entry{block, false};
}

void evict_entry(cloud_stream *stream, cache_entry victim)
{
    if (victim.piece) {
        cache_evict_piece(&stream->cache, victim.entry);
    } else {
        cache_evict(&stream->cache, victim.entry);
    }
}

} // namespace

int64_t budget_held_bytes(const cloud_stream *stream)
{
    return cloud_stream_cached_bytes(stream) + state_of(stream)->inflight_bytes;
}

int64_t budget_total_held_bytes()
{
    int64_t total = 0;
    for (const stream_state *stream : registry_streams()) {
        total += budget_held_bytes(stream);
    }
    return total;
}

void budget_keep_total_within(int64_t limit, int64_t wanted, cloud_stream *stream, int64_t pin_first,
                              int64_t pin_last)
{
    // Each pass evicts the oldest entry across all streams and recounts. The loop stops when
    // nothing is evictable, so the total may stay above the limit.
    while (budget_total_held_bytes() + wanted > limit) {
        cloud_stream *owner = NULL;
        cache_entry victim = {NULL, false};
        for (stream_state *other : registry_streams()) {
            // Pins guard only the calling stream's blocks.
            cache_entry candidate = other == stream ? oldest_unpinned(other, pin_first, pin_last)
                                                    : oldest_unpinned(other, 0, -1);
            if (candidate.entry != NULL &&
                (victim.entry == NULL || candidate.entry->last_use < victim.entry->last_use)) {
                victim = candidate;
                owner = other;
            }
        }
        if (victim.entry == NULL) {
            break;
        }
        evict_entry(owner, victim);
    }
}

void budget_make_room(cloud_stream *stream, int64_t incoming, int64_t pin_first, int64_t pin_last)
{
    // With 4 blocks of 1 MiB, 3.5 MiB held and 1 MiB incoming, entries go until at most 3 MiB
    // remain.
    const int64_t budget = (int64_t)stream->cache.max_blocks * stream->cache.block_size;
    while (budget_held_bytes(stream) + incoming > budget) {
        cache_entry victim = oldest_unpinned(stream, pin_first, pin_last);
        if (victim.entry == NULL) {
            break;
        }
        evict_entry(stream, victim);
    }
    budget_keep_total_within(cloud_stream_settings().total_cache_bytes, incoming, stream, pin_first, pin_last);
}

void cloud_stream_use_settings(const transfer_settings *given)
{
    registry_use_settings(given);
    // With no stream and nothing incoming, the total is only trimmed to the new limit.
    budget_keep_total_within(cloud_stream_settings().total_cache_bytes, 0, NULL, 0, -1);
}
