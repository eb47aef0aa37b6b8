/* Fetches that go on between reads, over a backend that can fetch in the
 * background (cloud_backend_batch's start_blocks, poll_blocks, finish_blocks).
 *
 * Read-ahead does not wait: the blocks the scheduler puts in flight
 * (stream/fetch_scheduler.h) are asked for at once, and every call of the
 * stream (cache hits included) moves them on and lands the finished ones in
 * the cache, so the next request starts as soon as one ends. A read waits
 * only for the blocks it needs. Blocks in flight are neither cached nor asked
 * for twice, count against the budgets and are never evicted; a stream whose
 * window or budget is full starts nothing more until the reader moves on.
 * Read-ahead the reader no longer wants (after a seek) is left to finish: at
 * most a share of the window per connection, it costs less than the new
 * connection that cancelling it would (a transfer cut short closes its
 * connection), and no read waits for it. Close cancels whatever is still in
 * flight.
 *
 * Ownership: an inflight_fetch owns its block buffers (pool buffers at the
 * block size) until it lands: whole blocks then go to the cache, the rest
 * back to the pool. Inside the library only (C++). Threads: R's thread. */
#ifndef NIMBRA_STREAM_BACKGROUND_FETCHES_H
#define NIMBRA_STREAM_BACKGROUND_FETCHES_H

#include <stdint.h>

#include "stream/stream_state.h"

/* The blocks a read still needs, [first, last] (keys), and where it must
 * stop: the first of them whose fetch failed, its text taken. */
struct read_need {
    int64_t first = -1;
    int64_t last = -2;
    int64_t *stop_at = nullptr;
};

/* Asks the backend which fetches are done (waiting for one when `wait`) and
 * lands them. A fetch whose first failed block is one the read needs stops
 * the read there, with its text; any other failed block is asked for again by
 * the read that needs it. Returns the count of fetches reported done. */
int32_t background_harvest(stream_state *stream, bool wait, const read_need &need = read_need());

/* Keeps the read-ahead window of a reader at `from` in flight: starts the
 * runs the scheduler plans, within the budgets, until one is held back. */
void background_run_ahead(stream_state *stream, int64_t from);

/* Starts the fetch of the blocks a read misses from `key` to `read_end`, over
 * the read's connections; adds their keys to *fetched (kept ascending) and
 * counts them as misses. False when there were none or it could not start. */
bool background_start_needed(stream_state *stream, int64_t key, int64_t read_end, key_list *fetched);

/* Waits until the block at `key` (in flight) has landed, landing every fetch
 * that ends meanwhile and starting the next read-ahead from `from` as each
 * one does (not once the read is to stop). */
void background_await_block(stream_state *stream, int64_t key, const read_need &need, int64_t from);

/* The blocks from `key` on that a fetch given up without an answer held: they
 * are no longer the read's to copy, nor its misses, so the read asks again. */
void background_forget_given_up(stream_state *stream, int64_t key, key_list *fetched);

/* Cancels every fetch still in flight (at close, or when the settings turned
 * serial). */
void background_cancel_all(stream_state *stream);

#endif
