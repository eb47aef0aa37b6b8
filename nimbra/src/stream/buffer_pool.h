/* Buffer pool: the memory of cached blocks, kept for the next block instead
 * of going back to the system.
 *
 * A sequential reader fetches a block for every one the cache evicts. Taking
 * a fresh buffer from malloc for each costs far more than the bytes it holds:
 * the system hands out megabyte buffers as new pages, and touching every page
 * again (a fault each) cost more than receiving the data. So an evicted or
 * failed block's buffer waits here, and the next block of the same capacity
 * takes it as it is.
 *
 * Buffers of 64 KiB or more whose size divides 2 MiB (or is a multiple of
 * it) are cut from 2 MiB-aligned chunks that the system may back with huge
 * pages, one fault mapping a whole chunk; they must go back through
 * buffer_pool_give, never free(). Other sizes are malloc'd. A malloc'd buffer
 * may be given to the pool too: it is kept when its size is not cut from
 * chunks, freed otherwise. Idle buffers are bounded: at most
 * kBufferPoolIdleBytes wait here (a chunk goes back to the system only whole,
 * so up to one chunk more); when the last stream closes,
 * buffer_pool_release_idle frees them all, so that a process without open
 * files holds no block memory.
 *
 * Inside the library only (C++, not exported). Threads: none; R's thread,
 * like the streams and caches that use it. Sizes are bytes. */
#ifndef NIMBRA_STREAM_BUFFER_POOL_H
#define NIMBRA_STREAM_BUFFER_POOL_H

#include <stdint.h>

/* At most this many bytes of buffers wait idle in the pool. */
const int64_t kBufferPoolIdleBytes = 64LL * 1048576;

/* A buffer of `capacity` bytes (> 0): an idle one of that capacity, or a new
 * one from malloc. Its bytes are not cleared. Null when memory runs out. */
unsigned char *buffer_pool_take(int64_t capacity);

/* Takes back a buffer of `capacity` bytes (as given to buffer_pool_take, or
 * a malloc'd one of that size) for reuse, or frees it when the idle bound is
 * reached. Null is ignored. */
void buffer_pool_give(unsigned char *data, int64_t capacity);

/* Frees every idle buffer. */
void buffer_pool_release_idle();

/* Bytes of idle buffers now in the pool, for tests. */
int64_t buffer_pool_idle_bytes();

#endif
