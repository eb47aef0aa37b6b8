/* The stream's calls to its backend, in one room below the read loop, the
 * scheduler, the pieces and the background fetches, which all reach the
 * backend through them: a batch of blocks (through the disk cache when the
 * stream has one, else the backend's batched operation, else one read_range
 * per block), the planned ranges, the backend's text and record of its last
 * failure, and the key of the link its requests travel. The declarations are
 * in stream/stream_state.h and stream/stream_registry.h. */
#include <stddef.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "stream/buffer_pool.h"
#include "stream/disk_tier.h"
#include "stream/fetch_plan.h"
#include "stream/stream_registry.h"
#include "stream/stream_state.h"

namespace {

/* Copies at most capacity - 1 bytes of `text` into `out` and terminates it. */
void copy_backend_text(char *out, size_t capacity, const char *text)
{
    size_t n = strnlen(text, capacity - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

/* Keeps the backend's message when it has one; otherwise the previous text
 * stays, so a failure without a message never hides an earlier one. */
void take_backend_error(cloud_stream *stream)
{
    if (stream->ops.last_error == NULL) {
        return;
    }
    const char *text = stream->ops.last_error(stream->ctx);
    if (text == NULL || text[0] == '\0') {
        return;
    }
    copy_backend_text(stream->last_error, sizeof stream->last_error, text);
    /* The record goes with its text; one that cannot be copied leaves none
     * rather than an older failure's. */
    stream_state *state = static_cast<stream_state *>(stream);
    const transfer_outcome *record = state->last_outcome != NULL ? state->last_outcome(stream->ctx) : NULL;
    try {
        state->outcome = record != NULL ? *record : transfer_outcome();
    } catch (const std::bad_alloc &) {
        state->outcome = transfer_outcome();
    }
}

} // namespace

void stream_note_out_of_memory(cloud_stream *stream)
{
    copy_backend_text(stream->last_error, sizeof stream->last_error, "out of memory: no room for the blocks of the read");
    static_cast<stream_state *>(stream)->outcome = transfer_outcome();
}

int64_t stream_add_clamped(int64_t a, int64_t b)
{
    if (b > 0 && a > INT64_MAX - b) {
        return INT64_MAX;
    }
    return a + b;
}

int64_t stream_block_length(const cloud_stream *stream, int64_t key)
{
    int64_t want = stream->cache.block_size;
    if (stream->file_size - key < want) {
        want = stream->file_size - key;
    }
    return want;
}

namespace {

void run_batch_on_backend(stream_state *stream, cloud_block_fetch *blocks, int32_t count, int64_t *object_size)
{
    if (stream->read_blocks != NULL) {
        stream->read_blocks(stream->ctx, stream, blocks, count, object_size);
        return;
    }
    /* The adapter: ascending, stopping at the first block that fails or
     * comes short, so that the backend's last text is that block's. */
    for (int32_t i = 0; i < count; i++) {
        blocks[i].stored = -1;
    }
    for (int32_t i = 0; i < count; i++) {
        int64_t got = stream->ops.read_range(stream->ctx, stream, blocks[i].offset, blocks[i].length,
                                             blocks[i].buffer);
        blocks[i].stored = got > 0 ? got : -1;
        if (got < blocks[i].length) {
            break;
        }
    }
}

} // namespace

void stream_run_batch(stream_state *stream, cloud_block_fetch *blocks, int32_t count, int64_t *object_size)
{
    if (object_size != NULL) { /* the answer that tells the object's size and identity: the network's */
        run_batch_on_backend(stream, blocks, count, object_size);
        return;
    }
    disk_tier_fetch(stream, blocks, count, [stream](cloud_block_fetch *rest, int32_t n) {
        run_batch_on_backend(stream, rest, n, NULL);
    });
}

void stream_give_blocks(const stream_state *stream, std::vector<cloud_block_fetch> &blocks)
{
    for (cloud_block_fetch &b : blocks) {
        buffer_pool_give((unsigned char *)b.buffer, stream->cache.block_size);
    }
}

bool stream_take_blocks(const stream_state *stream, const key_list &keys, std::vector<cloud_block_fetch> *blocks)
{
    try {
        blocks->resize(keys.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    bool ok = true;
    for (size_t i = 0; i < keys.size(); i++) {
        (*blocks)[i] = cloud_block_fetch{keys[i], stream_block_length(stream, keys[i]),
                                         buffer_pool_take(stream->cache.block_size), -1};
        ok = ok && (*blocks)[i].buffer != NULL;
    }
    if (!ok) {
        stream_give_blocks(stream, *blocks);
    }
    return ok;
}

const std::string &cloud_stream_link_key(cloud_stream *public_stream)
{
    stream_state *stream = state_of(public_stream);
    if (!stream->link_key_known) {
        char key[512];
        if (stream->endpoint_key != nullptr && stream->endpoint_key(stream->ctx, key, (int32_t)sizeof key) > 0) {
            key[sizeof key - 1] = '\0';
            stream->link_key = key;
        } else {
            stream->link_key = link_host(stream->url);
        }
        stream->link_key_known = true;
    }
    return stream->link_key;
}

bool cloud_stream_has_batch(const cloud_stream *stream)
{
    return state_of(stream)->read_blocks != NULL;
}

void cloud_stream_fetch_blocks(cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                               int32_t connections)
{
    stream_state *state = state_of(stream);
    disk_tier_fetch(state, blocks, count, [state, connections](cloud_block_fetch *rest, int32_t n) {
        if (state->read_planned != NULL && connections > 0) {
            state->read_planned(state->ctx, state, rest, n, connections);
        } else {
            run_batch_on_backend(state, rest, n, NULL);
        }
    });
}

void cloud_stream_take_backend_error(cloud_stream *stream)
{
    take_backend_error(stream);
}

