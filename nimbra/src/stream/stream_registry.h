/* The library's own view of its streams, beyond the C interface of
 * stream/cloud_stream.h: the one registry of every stream alive, which of
 * them a TARN file has open (with its serial number and its owner), and the
 * settings all streams read.
 *
 * Every stream is listed from cloud_stream_create on until cloud_stream_close,
 * in order of creation; the process-wide cache limit counts all of them. The
 * R layer marks a stream open once tarnlib holds it (cloud_stream_publish):
 * only open streams are shown, counted or cleared by the administration
 * routines. The registry owns no stream.
 *
 * The record of the stream's last failure comes from here too
 * (cloud_stream_last_outcome), so that the R layer need not know which
 * backend a stream has.
 *
 * Settings: the stream reads the transport's one value through the pointer
 * given here; until one is given it reads the defaults of transfer_settings,
 * which are the values the transport starts with.
 *
 * Inside the library only (C++, not exported). Threads: none; R's thread. */
#ifndef NIMBRA_STREAM_STREAM_REGISTRY_H
#define NIMBRA_STREAM_STREAM_REGISTRY_H

#include <stdint.h>

#include <string>
#include <vector>

#include "stream/cloud_stream.h"
#include "util/transfer_outcome.h"
#include "util/transfer_settings.h"

/* Makes every stream read `settings` (not owned; it must outlive them; null
 * for the defaults) from now on, and at once evicts least recently used
 * blocks of any stream until all together are within its total cache limit. */
void cloud_stream_use_settings(const transfer_settings *settings);

/* The settings in force for streams. */
const transfer_settings &cloud_stream_settings();

/* Bytes held by the stream's cache: whole blocks (each counted at the block
 * size) and pieces (at their length). */
int64_t cloud_stream_cached_bytes(const cloud_stream *stream);

/* Bytes held by the caches of all streams alive, counted the same way. */
int64_t cloud_stream_total_cached_bytes();

/* The stream's current read-ahead window in bytes (0 after a seek), for
 * tests and diagnostics. */
int64_t cloud_stream_readahead(const cloud_stream *stream);

/* The backend's record of the failure behind the stream's last error (see
 * cloud_backend_batch::last_outcome): kind none when its backend hands over
 * none, when the stream's own failure (no memory) is the last, or since
 * cloud_stream_forget_outcome. A caller that wants the record of one call
 * forgets it first, so that an earlier failure never stands for a later one.
 * Valid until the stream's next operation or close. */
const transfer_outcome &cloud_stream_last_outcome(const cloud_stream *stream);
void cloud_stream_forget_outcome(cloud_stream *stream);

/* What a stream's planned reads (stream/range_reads.h) did since it was
 * created or its cache was last cleared: selections whose missing ranges
 * went out in planned pieces, the bytes those ranges wanted, the bytes the
 * pieces asked for and received whole (wanted bytes plus the gaps a plan
 * merged across). Such pieces bypass the cache, so its hits and misses do
 * not see them. Zeroed by assigning a default record. */
struct cloud_planned_counts {
    int64_t reads = 0;
    int64_t wanted_bytes = 0;
    int64_t moved_bytes = 0;
};
cloud_planned_counts &cloud_stream_planned_counts(cloud_stream *stream);
const cloud_planned_counts &cloud_stream_planned_counts(const cloud_stream *stream);

/* Bytes every planned fetch of the process has planned to move, counted
 * when its plan is made (before the bytes come): a progress display sets the
 * bytes on the wire against it. Only grows. */
int64_t cloud_stream_planned_wire_total();

/* For the stream's other rooms (the scheduler, range reads, pieces). */

/* The key of what the stream learns of its link (stream/fetch_plan.h): the
 * backend's endpoint key when it gives one, else the host of the URL text.
 * Asked of the backend once; the reference lives as long as the stream. */
const std::string &cloud_stream_link_key(cloud_stream *stream);

/* Whether the backend has its own batched operation (not the adapter). */
bool cloud_stream_has_batch(const cloud_stream *stream);

/* One fetch of `count` blocks (ranges): through the backend's operation for
 * planned ranges with at most `connections` in flight when it has one and
 * `connections` > 0, else its batched operation, else the adapter (read_range
 * per block, ascending, stopping at the first that fails or comes short);
 * each block's `stored` set as cloud_backend_batch says. */
void cloud_stream_fetch_blocks(cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                               int32_t connections);

/* Takes the backend's text into the stream's last error when it has one. */
void cloud_stream_take_backend_error(cloud_stream *stream);

/* When every byte of [offset, offset + length) is held in the cache (blocks
 * or pieces), copies them to `out`, counting a hit for each block or piece,
 * and returns true; otherwise copies and counts nothing. */
bool cloud_stream_copy_cached(cloud_stream *stream, int64_t offset, int64_t length, void *out);

/* As cloud_stream_read, but a miss fetches whole blocks however small the
 * read (for selections dense enough to be kept whole). */
int64_t cloud_stream_read_whole_blocks(cloud_stream *stream, void *buffer, int64_t length);

/* Marks `stream` open, owned by `owner` (the caller's handle for it, such as
 * tarnlib's file), and returns its serial number: 1 for the first stream
 * published in the process, then counting up, never reused. */
int cloud_stream_publish(cloud_stream *stream, void *owner);

/* The open streams, in the order they were published. */
std::vector<cloud_stream *> cloud_stream_open_list();

/* The open stream with serial number `serial`, or null (never published, or
 * closed since). */
cloud_stream *cloud_stream_by_serial(int serial);

/* The owner given to cloud_stream_publish; null for a stream not open. */
void *cloud_stream_owner(const cloud_stream *stream);

#endif
