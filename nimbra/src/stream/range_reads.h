/* Reading a list of byte ranges of a stream at once.
 *
 * tarnlib hands over the byte runs of a selection many at a time; the stream
 * then has one fetch planned for all of them (stream/fetch_scheduler.h) instead of
 * meeting one small read after another. Ranges already in the cache (in
 * blocks or pieces) are copied from it; neighbouring ranges (each beginning
 * where the one before ends) are looked up, and read through the cache, as
 * one stretch of up to 1 MiB. When the others fill at least half of
 * the blocks they touch and those blocks fit the cache budget, they are read
 * as whole blocks, cached. Otherwise they are fetched in the planned pieces,
 * over the connections the plan chose (more of them for many small pieces),
 * through the backend's batched operation, straight into the
 * caller's buffers where a piece lies inside one range and through a bounded
 * staging buffer where it crosses a gap; such bytes stream through and are
 * not cached, so scattered runs cost only their bytes and a selection larger
 * than the cache budget needs no room in it. A batch carries at most 8192
 * pieces and stages at most 64 MiB, so the memory of a fetch is bounded
 * however many ranges it has.
 *
 * The serial setting (one connection, no read-ahead) and a backend without
 * the batched operation keep the plain way: each range is read as
 * cloud_stream_read would read it, so the requests are the blocks each range
 * touches, one each, in ascending order.
 *
 * Ranges: `length` bytes from `offset` into `buffer` (room for `length`),
 * in ascending order of offset, none overlapping, each inside the object.
 * The stream's position is left where the last range ends. Same thread rules
 * as every stream operation. */
#ifndef NIMBRA_STREAM_RANGE_READS_H
#define NIMBRA_STREAM_RANGE_READS_H

#include <stdint.h>

#include "stream/cloud_stream.h"
#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cloud_range {
    int64_t offset;
    int64_t length;
    void *buffer;
} cloud_range;

/* Fills every range. Returns 0 when all were filled; -1 when a range lies
 * outside the object, the ranges are out of order or overlap, a fetch failed
 * (its text in last_error) or memory ran out; then the buffers hold nothing
 * to rely on. A null stream or count below 0 is -1; a count of 0 is 0. */
NIMBRA_EXPORT int32_t cloud_stream_read_ranges(cloud_stream *stream, const cloud_range *ranges,
                                               int64_t count);

#ifdef __cplusplus
}
#endif

#endif
