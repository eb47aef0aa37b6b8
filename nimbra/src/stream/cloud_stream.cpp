#include "stream/cloud_stream.h"

#include <stdlib.h>
#include <string.h>

/* The budget of streams created without one; a process-wide setting that R
 * changes between transfers, on its own thread. */
static int64_t default_cache_bytes = 64LL * 1024 * 1024;

void nimbra_set_max_cache_size(int64_t bytes)
{
    if (bytes > 0) {
        default_cache_bytes = bytes;
    }
}

int64_t nimbra_get_max_cache_size(void)
{
    return default_cache_bytes;
}

/* Copies at most capacity - 1 bytes of `text` into `out` and terminates it. */
static void copy_text(char *out, size_t capacity, const char *text)
{
    size_t n = strnlen(text, capacity - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

/* Keeps the backend's message when it has one; otherwise the previous text
 * stays, so a failure without a message never hides an earlier one. */
static void take_backend_error(cloud_stream *stream)
{
    if (stream->ops.last_error == NULL) {
        return;
    }
    const char *text = stream->ops.last_error(stream->ctx);
    if (text == NULL || text[0] == '\0') {
        return;
    }
    copy_text(stream->last_error, sizeof stream->last_error, text);
}

/* Stores whatever the backend answers; a negative answer keeps the size
 * unknown, so the next operation that needs it asks again. */
static void learn_size(cloud_stream *stream)
{
    stream->file_size = stream->ops.get_size(stream->ctx, stream);
}

/* a + b for a >= 0, held at INT64_MAX instead of overflowing. */
static int64_t add_clamped(int64_t a, int64_t b)
{
    if (b > 0 && a > INT64_MAX - b) {
        return INT64_MAX;
    }
    return a + b;
}

/* Fetches the block at `key` from the backend and caches it. Returns the
 * cached block, or null when the fetch failed (backend text taken) or memory
 * ran out. */
static const cache_block *fetch_block(cloud_stream *stream, int64_t key)
{
    int64_t want = stream->cache.block_size;
    if (stream->file_size - key < want) {
        want = stream->file_size - key; /* the last block ends at the object's end */
    }
    void *scratch = malloc((size_t)want);
    if (scratch == NULL) {
        return NULL;
    }
    const cache_block *block = NULL;
    int64_t got = stream->ops.read_range(stream->ctx, stream, key, want, scratch);
    if (got <= 0) {
        take_backend_error(stream);
    } else {
        /* Never trust more than was asked for: the block holds `want` at most. */
        if (got > want) {
            got = want;
        }
        block = cache_put(&stream->cache, key, scratch, got);
    }
    free(scratch);
    return block;
}

extern "C" cloud_stream *cloud_stream_create(const char *url, const cloud_backend_ops *ops, void *context,
                                             int64_t block_size, int64_t cache_bytes)
{
    if (ops == NULL || ops->read_range == NULL || ops->get_size == NULL) {
        return NULL;
    }
    cloud_stream *stream = (cloud_stream *)calloc(1, sizeof(cloud_stream));
    if (stream == NULL) {
        return NULL;
    }
    copy_text(stream->url, sizeof stream->url, url != NULL ? url : "");
    stream->file_size = -1;
    stream->position = 0;
    stream->ops = *ops;
    stream->ctx = context;
    if (cache_bytes <= 0) {
        cache_bytes = nimbra_get_max_cache_size();
    }
    cache_init(&stream->cache, block_size, cache_bytes);
    return stream;
}

extern "C" int64_t cloud_stream_read(cloud_stream *stream, void *buffer, int64_t length)
{
    if (stream == NULL || length <= 0) {
        return 0;
    }
    if (stream->file_size < 0) {
        learn_size(stream);
        if (stream->file_size < 0) {
            take_backend_error(stream);
            return -1;
        }
    }
    if (stream->position >= stream->file_size) {
        return 0;
    }

    unsigned char *out = (unsigned char *)buffer;
    int64_t remaining = length;
    if (stream->file_size - stream->position < remaining) {
        remaining = stream->file_size - stream->position;
    }
    int64_t copied = 0;
    const int64_t block_size = stream->cache.block_size;

    while (remaining > 0) {
        int64_t key = (stream->position / block_size) * block_size;
        int64_t offset_in_block = stream->position - key;

        const cache_block *block = cache_get(&stream->cache, key);
        if (block == NULL) {
            block = fetch_block(stream, key);
            if (block == NULL) {
                break;
            }
        }

        /* A block the backend answered short ends early; its missing tail is
         * not fetched again while the block stays cached. */
        int64_t available = block->length - offset_in_block;
        if (available <= 0) {
            return copied;
        }
        int64_t n = available < remaining ? available : remaining;
        memcpy(out, block->data + offset_in_block, (size_t)n);
        out += n;
        stream->position += n;
        copied += n;
        remaining -= n;
    }
    /* Here either everything was copied or a fetch stopped the loop early:
     * whatever was copied is the result, and nothing at all is a failure. */
    if (copied > 0) {
        return copied;
    }
    return -1;
}

extern "C" int64_t cloud_stream_seek(cloud_stream *stream, int64_t offset, int whence)
{
    if (stream == NULL) {
        return -1;
    }
    int64_t target = 0;
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        target = add_clamped(stream->position, offset);
        break;
    case 2:
        if (stream->file_size < 0) {
            learn_size(stream);
            if (stream->file_size < 0) {
                take_backend_error(stream);
                return -1;
            }
        }
        target = add_clamped(stream->file_size, offset);
        break;
    default:
        return -1;
    }
    if (target < 0) {
        target = 0;
    }
    stream->position = target;
    return target;
}

extern "C" int64_t cloud_stream_getsize(cloud_stream *stream)
{
    if (stream == NULL) {
        return -1;
    }
    if (stream->file_size >= 0) {
        return stream->file_size;
    }
    learn_size(stream);
    if (stream->file_size < 0) {
        take_backend_error(stream);
    }
    return stream->file_size;
}

extern "C" const char *cloud_stream_get_last_error(const cloud_stream *stream)
{
    if (stream == NULL) {
        return "";
    }
    return stream->last_error;
}

extern "C" void cloud_stream_close(cloud_stream *stream)
{
    if (stream == NULL) {
        return;
    }
    cache_free(&stream->cache);
    if (stream->ops.free != NULL) {
        stream->ops.free(stream->ctx);
    }
    free(stream);
}
