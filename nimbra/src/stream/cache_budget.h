/* The budgets of the streams' caches: each stream's own (its cache's
 * max_blocks at the block size) and the process-wide limit over all streams
 * (transfer_settings::total_cache_bytes). What counts against them is what a
 * stream holds: its cached blocks (each at the block size), its pieces (at
 * their length) and its blocks in flight, whose buffers are as real as the
 * cached ones. Room is made by evicting the least recently used block or
 * piece, of the stream first and then of any stream, never a block a read in
 * progress has still to copy out (its pins) and never a block in flight.
 *
 * Inside the library only (C++). Threads: none; R's thread. */
#ifndef NIMBRA_STREAM_CACHE_BUDGET_H
#define NIMBRA_STREAM_CACHE_BUDGET_H

#include <stdint.h>

#include "stream/stream_state.h"

/* What the budgets count of `stream`: its cache and its blocks in flight. */
int64_t budget_held_bytes(const cloud_stream *stream);

/* The same over every stream alive. */
int64_t budget_total_held_bytes();

/* Evicts the least recently used blocks and pieces of all streams until they
 * hold at most `limit` bytes with `wanted` more, never a block of `stream`
 * keyed within [pin_first, pin_last] (null stream: no pins). */
void budget_keep_total_within(int64_t limit, int64_t wanted, cloud_stream *stream, int64_t pin_first,
                              int64_t pin_last);

/* Makes room for `incoming` more bytes of `stream`, within its own budget and
 * within the process-wide limit, never evicting a block of `stream` keyed
 * within [pin_first, pin_last]. Room may still be short when everything left
 * is pinned or in flight; callers that must stay within check again. */
void budget_make_room(cloud_stream *stream, int64_t incoming, int64_t pin_first, int64_t pin_last);

#endif
