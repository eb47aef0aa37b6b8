#include "stream/cloud_stream.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

/* The budget of streams created without one; a process-wide setting that R
 * changes between transfers, on its own thread. */
static int64_t default_cache_bytes = 64LL * 1024 * 1024;

/* The transfer settings; like the budget, written by R between transfers. */
static int32_t max_connections = 8;
static int64_t readahead_limit = 32LL * 1024 * 1024;
static int64_t total_cache_limit = 1024LL * 1024 * 1024;

/* Every stream alive, for the process-wide cache limit. Not owning. */
static std::vector<cloud_stream *> live_streams;

extern "C" void nimbra_set_transfer_settings(int32_t connections, int64_t readahead_bytes,
                                             int64_t total_cache_bytes)
{
    if (connections > 0) {
        max_connections = connections;
    }
    if (readahead_bytes >= 0) {
        readahead_limit = readahead_bytes;
    }
    if (total_cache_bytes > 0) {
        total_cache_limit = total_cache_bytes;
    }
}

extern "C" int32_t nimbra_get_max_connections(void)
{
    return max_connections;
}

extern "C" int64_t nimbra_get_readahead_limit(void)
{
    return readahead_limit;
}

extern "C" int64_t nimbra_get_total_cache_limit(void)
{
    return total_cache_limit;
}

extern "C" int64_t nimbra_total_cached_bytes(void)
{
    int64_t total = 0;
    for (const cloud_stream *stream : live_streams) {
        total += (int64_t)stream->cache.block_count * stream->cache.block_size;
    }
    return total;
}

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

static int learn_size_with_first_block(cloud_stream *stream);
static bool batched(const cloud_stream *stream);

/* Stores whatever the backend answers; a negative answer keeps the size
 * unknown, so the next operation that needs it asks again. */
static void learn_size(cloud_stream *stream)
{
    if (batched(stream)) {
        if (learn_size_with_first_block(stream) != 0) {
            stream->file_size = -1;
        }
        return;
    }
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

/* The least recently used block of `stream` whose key lies outside
 * [pin_first, pin_last], or null. */
static cache_block *oldest_unpinned(cloud_stream *stream, int64_t pin_first, int64_t pin_last)
{
    for (cache_block *block = stream->cache.tail; block != NULL; block = block->prev) {
        if (block->key < pin_first || block->key > pin_last) {
            return block;
        }
    }
    return NULL;
}

/* Makes room for `incoming` new blocks of `stream`, within its own capacity
 * and within the process-wide limit, evicting least recently used blocks
 * first but never a block of `stream` keyed within [pin_first, pin_last]
 * (those the read in progress still has to copy out). */
static void make_room(cloud_stream *stream, int64_t incoming, int64_t pin_first, int64_t pin_last)
{
    block_cache *own = &stream->cache;
    while (own->block_count + incoming > own->max_blocks) {
        cache_block *victim = oldest_unpinned(stream, pin_first, pin_last);
        if (victim == NULL) {
            break;
        }
        cache_evict(own, victim);
    }
    const int64_t wanted = incoming * own->block_size;
    while (nimbra_total_cached_bytes() + wanted > total_cache_limit) {
        cloud_stream *owner = NULL;
        cache_block *victim = NULL;
        for (cloud_stream *other : live_streams) {
            cache_block *candidate = other == stream ? oldest_unpinned(other, pin_first, pin_last)
                                                     : other->cache.tail;
            if (candidate != NULL && (victim == NULL || candidate->last_use < victim->last_use)) {
                victim = candidate;
                owner = other;
            }
        }
        if (victim == NULL) {
            break;
        }
        cache_evict(&owner->cache, victim);
    }
}

/* The bytes of the block at `key`: a full block, or what is left of the object. */
static int64_t block_length(const cloud_stream *stream, int64_t key)
{
    int64_t want = stream->cache.block_size;
    if (stream->file_size - key < want) {
        want = stream->file_size - key;
    }
    return want;
}

/* Fetches the block at `key` from the backend, straight into the buffer the
 * cache keeps. Returns the cached block, or null when the fetch failed
 * (backend text taken) or memory ran out. */
static const cache_block *fetch_block(cloud_stream *stream, int64_t key)
{
    int64_t want = block_length(stream, key);
    make_room(stream, 1, key, key);
    unsigned char *buffer = (unsigned char *)malloc((size_t)stream->cache.block_size);
    if (buffer == NULL) {
        return NULL;
    }
    const cache_block *block = NULL;
    int64_t got = stream->ops.read_range(stream->ctx, stream, key, want, buffer);
    if (got <= 0) {
        take_backend_error(stream);
    } else {
        /* Never trust more than was asked for: the block holds `want` at most. */
        if (got > want) {
            got = want;
        }
        block = cache_put_owned(&stream->cache, key, buffer, got);
    }
    if (block == NULL) {
        free(buffer);
    }
    return block;
}

/* Whether reads go to read_blocks: the backend has it and the settings are
 * not the serial ones. */
static bool batched(const cloud_stream *stream)
{
    return stream->ops.read_blocks != NULL && !(max_connections == 1 && readahead_limit == 0);
}

/* The size, in the batched way: block 0 is fetched and cached, and its
 * answer tells the size. Returns 0, or -1 with the backend's text taken. */
static int learn_size_with_first_block(cloud_stream *stream)
{
    const int64_t block_size = stream->cache.block_size;
    if (cache_find(&stream->cache, 0) != NULL) {
        cache_clear_all(&stream->cache); /* blocks of an unknown size cannot be trusted */
    }
    make_room(stream, 1, 0, 0);
    unsigned char *buffer = (unsigned char *)malloc((size_t)block_size);
    if (buffer == NULL) {
        return -1;
    }
    cloud_block_fetch first = {0, block_size, buffer, -1};
    int64_t size = -1;
    /* A block fetched because it was not cached, as any read's: opening a
     * file is a miss, and the header's read of it later a hit. */
    stream->cache.misses += 1;
    int32_t result = stream->ops.read_blocks(stream->ctx, stream, &first, 1, &size);
    if (result != 0 || size < 0) {
        free(buffer);
        take_backend_error(stream);
        return -1;
    }
    stream->file_size = size;
    int64_t got = first.stored < size ? first.stored : size;
    if (got > block_size) {
        got = block_size;
    }
    if (got <= 0 || cache_put_owned(&stream->cache, 0, buffer, got) == NULL) {
        free(buffer);
    }
    return 0;
}

/* The keys fetched by the read in progress, ascending: copying them out is
 * neither a hit nor a second miss. */
typedef std::vector<int64_t> key_list;

/* One batched fetch for a read that missed the block at `key`: the missing
 * blocks from `key` to the read's end (as many as the budgets allow, never
 * evicting those still to copy), then, when that reaches the read's end, the
 * missing blocks of the read-ahead window past it. Blocks that fail are not
 * cached; the first failed block the read needs lowers *stop_at to its key.
 * Returns false when memory ran out. */
static bool fetch_batch(cloud_stream *stream, int64_t key, int64_t read_end, int64_t window,
                        key_list *fetched, int64_t *stop_at)
{
    block_cache *cache = &stream->cache;
    const int64_t block_size = cache->block_size;
    int64_t cap = cache->max_blocks;
    int64_t process_cap = total_cache_limit / block_size;
    if (process_cap < cap) {
        cap = process_cap > 0 ? process_cap : 1;
    }
    const int64_t last_read_key = ((read_end - 1) / block_size) * block_size;

    key_list wanted;
    int64_t pinned = 0;
    int64_t batch_last = key;
    int64_t k = key;
    for (; k <= last_read_key && (int64_t)wanted.size() + pinned < cap; k += block_size) {
        if (cache_find(cache, k) != NULL) {
            pinned += 1;
        } else {
            wanted.push_back(k);
        }
        batch_last = k;
    }
    const size_t needed = wanted.size();
    if (k > last_read_key && window > 0) {
        /* The window counts from the first block fetched, so that a refill is
         * a whole window: as many bytes as possible behind each round trip. */
        int64_t ahead_end = key + window > read_end ? key + window : read_end;
        if (ahead_end > stream->file_size) {
            ahead_end = stream->file_size;
        }
        for (k = last_read_key + block_size; k < ahead_end && (int64_t)wanted.size() + pinned < cap;
             k += block_size) {
            if (cache_find(cache, k) == NULL) {
                wanted.push_back(k);
            }
        }
    }

    make_room(stream, (int64_t)wanted.size(), key, batch_last);
    std::vector<cloud_block_fetch> blocks(wanted.size());
    bool out_of_memory = false;
    for (size_t i = 0; i < wanted.size(); i++) {
        blocks[i].offset = wanted[i];
        blocks[i].length = block_length(stream, wanted[i]);
        blocks[i].buffer = malloc((size_t)block_size);
        blocks[i].stored = -1;
        out_of_memory = out_of_memory || blocks[i].buffer == NULL;
    }
    if (out_of_memory) {
        for (cloud_block_fetch &b : blocks) {
            free(b.buffer);
        }
        return false;
    }
    cache->misses += (int64_t)needed;
    stream->ops.read_blocks(stream->ctx, stream, blocks.data(), (int32_t)blocks.size(), NULL);

    /* Read-ahead first, then the needed blocks, which become the most recently
     * used as they are copied out. */
    bool failed = false;
    auto keep = [&](size_t i) {
        cloud_block_fetch &b = blocks[i];
        int64_t got = b.stored > b.length ? b.length : b.stored;
        if (got > 0 && cache_put_owned(cache, b.offset, (unsigned char *)b.buffer, got) != NULL) {
            if (i < needed) {
                fetched->push_back(b.offset);
            }
            return;
        }
        free(b.buffer);
        if (i < needed && b.offset < *stop_at) {
            *stop_at = b.offset;
            failed = true;
        }
    };
    for (size_t i = needed; i < blocks.size(); i++) {
        keep(i);
    }
    for (size_t i = 0; i < needed; i++) {
        keep(i);
    }
    std::sort(fetched->begin(), fetched->end());
    if (failed) {
        take_backend_error(stream);
    }
    return true;
}

/* The batched read: see cloud_stream_read. `remaining` is within the object. */
static int64_t read_batched(cloud_stream *stream, unsigned char *out, int64_t remaining)
{
    const int64_t block_size = stream->cache.block_size;
    if (readahead_limit > 0 && stream->position == stream->next_sequential) {
        int64_t grown = stream->readahead_bytes > 0 ? stream->readahead_bytes * 2 : block_size;
        stream->readahead_bytes = grown < readahead_limit ? grown : readahead_limit;
    } else {
        stream->readahead_bytes = 0;
    }
    const int64_t read_end = stream->position + remaining;
    key_list fetched;
    int64_t stop_at = INT64_MAX;
    int64_t copied = 0;

    bool failed = false;
    while (remaining > 0) {
        int64_t key = (stream->position / block_size) * block_size;
        if (key >= stop_at) {
            failed = true;
            break;
        }
        int64_t offset_in_block = stream->position - key;
        cache_block *block = NULL;
        if (std::binary_search(fetched.begin(), fetched.end(), key)) {
            block = cache_find(&stream->cache, key);
            cache_touch(&stream->cache, block);
        } else if (cache_find(&stream->cache, key) != NULL) {
            block = cache_get(&stream->cache, key);
        } else if (fetch_batch(stream, key, read_end, stream->readahead_bytes, &fetched, &stop_at)) {
            block = cache_find(&stream->cache, key);
        }
        if (block == NULL) {
            failed = true;
            break;
        }
        /* A block the backend answered short ends early, as in the serial way. */
        int64_t available = block->length - offset_in_block;
        if (available <= 0) {
            break;
        }
        int64_t n = available < remaining ? available : remaining;
        memcpy(out, block->data + offset_in_block, (size_t)n);
        out += n;
        stream->position += n;
        copied += n;
        remaining -= n;
    }
    stream->next_sequential = stream->position;
    if (copied > 0) {
        return copied;
    }
    return failed ? -1 : 0;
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
    try {
        live_streams.push_back(stream);
    } catch (const std::bad_alloc &) {
        free(stream);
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
    if (batched(stream)) {
        return read_batched(stream, (unsigned char *)buffer, remaining);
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
    live_streams.erase(std::remove(live_streams.begin(), live_streams.end(), stream), live_streams.end());
    cache_free(&stream->cache);
    if (stream->ops.free != NULL) {
        stream->ops.free(stream->ctx);
    }
    free(stream);
}
