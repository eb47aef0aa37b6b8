/* Pieces: the aligned 64 KiB parts of a block (stream/fetch_scheduler.h
 * kSchedPieceBytes) that a small read away from the previous one fetches
 * instead of the whole block. They are kept beside the blocks in the cache,
 * within the same budget, until a whole block replaces them; a read is served
 * from any mix of whole blocks and pieces.
 *
 * Inside the library only (C++). Threads: R's thread. */
#ifndef NIMBRA_STREAM_PIECE_READS_H
#define NIMBRA_STREAM_PIECE_READS_H

#include <stdint.h>

#include "stream/stream_state.h"

/* Serves the rest of a small read, [position, read_end), into `out` from the
 * blocks and pieces held, fetching the missing pieces in one batch (as the
 * scheduler groups them) and keeping them. Stops before the first piece that
 * failed or came short (its text taken). Returns the bytes copied; throws
 * std::bad_alloc. */
int64_t pieces_read(stream_state *stream, unsigned char *out, int64_t read_end);

#endif
