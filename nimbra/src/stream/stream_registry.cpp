/*
 * Keeps the process-wide list of live streams (non-owning pointers, in creation order), the
 * settings pointer every stream reads, and publication serial numbers. Streams are listed from
 * creation until close; cloud_stream_publish gives one a serial above 0, which marks it open. The
 * open list, lookup by serial and owner lookup consider only those streams, while the cached-byte
 * total sums every listed stream.
 */
#include "stream/stream_registry.h"

#include <algorithm>
#include <new>

#include "stream/stream_state.h"

namespace {

const transfer_settings built_in_settings;

/* The transport's settings once it handed them down; the defaults before. */
const transfer_settings *settings = &built_in_settings;

/* Every stream alive, in order of creation. Not owning. */
std::vector<stream_state *> streams;
// Only ever incremented, so the first publish gets 1 and no serial is reused.
int last_serial = 0;

} // namespace

const std::vector<stream_state *> &registry_streams()
{
    return streams;
}

bool registry_add(stream_state *stream)
{
    try {
        // push_back may throw bad_alloc; it is caught so callers get false with the list
        // unchanged.
        streams.push_back(stream);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void registry_remove(stream_state *stream)
{
    // Erase-remove drops every copy of the pointer; an unlisted pointer changes nothing.
    streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
}

const transfer_settings &cloud_stream_settings()
{
    return *settings;
}

void registry_use_settings(const transfer_settings *given)
{
    // A null pointer restores the built-in defaults instead of leaving the pointer dangling.
    settings = given != NULL ? given : &built_in_settings;
}

int64_t cloud_stream_cached_bytes(const cloud_stream *stream)
{
    // Each block counts at the full block size, even a short last block: 3 blocks of 1 MiB plus
    // 100 piece bytes give 3145828.
    return (int64_t)stream->cache.block_count * stream->cache.block_size + cache_piece_bytes(&stream->cache);
}

int64_t cloud_stream_total_cached_bytes()
{
    int64_t total = 0;
    for (const stream_state *stream : streams) {
        total += cloud_stream_cached_bytes(stream);
    }
    return total;
}

int64_t cloud_stream_readahead(const cloud_stream *stream)
{
    return state_of(stream)->readahead_bytes;
}

int cloud_stream_publish(cloud_stream *stream, void *owner)
{
    stream_state *state = state_of(stream);
    // Publishing again gives a fresh serial, moving the stream to the end of the open list.
    state->serial = ++last_serial;
    state->owner = owner;
    return state->serial;
}

std::vector<cloud_stream *> cloud_stream_open_list()
{
    std::vector<stream_state *> open;
    for (stream_state *stream : streams) {
        if (stream->serial > 0) {
            open.push_back(stream);
        }
    }
    std::sort(open.begin(), open.end(),
              [](const stream_state *a, const stream_state *b) { return a->serial < b->serial; });
    return std::vector<cloud_stream *>(open.begin(), open.end());
}

cloud_stream *cloud_stream_by_serial(int serial)
{
    if (serial <= 0) {
        return nullptr;
    }
    for (stream_state *stream : streams) {
        if (stream->serial == serial) {
            return stream;
        }
    }
    return nullptr;
}

void *cloud_stream_owner(const cloud_stream *stream)
{
    const stream_state *state = state_of(stream);
    // An unpublished stream reports no owner, even if one was once stored.
    return state->serial > 0 ? state->owner : nullptr;
}

cloud_planned_counts &cloud_stream_planned_counts(cloud_stream *stream)
{
    return state_of(stream)->planned;
}

const cloud_planned_counts &cloud_stream_planned_counts(const cloud_stream *stream)
{
    return state_of(stream)->planned;
}
