#include "stream/buffer_pool.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

/* Buffers whose capacity divides this (or is a multiple of it) are carved
 * from aligned chunks of this size that the system may back with huge pages:
 * one fault then maps a whole chunk instead of one small page of it. */
const int64_t kChunkBytes = 2LL * 1048576;
/* Smaller buffers gain nothing from a chunk of their own shelf. */
const int64_t kSmallestChunked = 64LL * 1024;

/* Idle buffers of one capacity. Blocks come in very few sizes (a stream's
 * block size, a few smaller extents), so a short list is searched whole. */
struct shelf {
    int64_t capacity;
    std::vector<unsigned char *> idle;
    size_t chunked_buffers = 0; /* buffers in this capacity's chunks, idle or not */
};

/* A chunk's buffers of its one capacity: how many it was cut into and how
 * many are idle now. It goes back to the system only when all are. */
struct chunk {
    int64_t bytes;
    int32_t buffers;
    int32_t idle;
};

/* The pool's bookkeeping is made once and never destroyed: idle buffers stay
 * reachable until the process ends, also after static destructors ran (a
 * block cache used without a stream gives its buffers here, and nothing
 * releases them at exit). */
struct pool_state {
    std::vector<shelf> shelves;
    std::unordered_map<uintptr_t, chunk> chunks; /* by base address */
};
pool_state &pool = *new pool_state();
std::vector<shelf> &shelves = pool.shelves;
std::unordered_map<uintptr_t, chunk> &chunks = pool.chunks;
int64_t idle_bytes = 0;

bool chunked(int64_t capacity)
{
    if (capacity < kSmallestChunked) {
        return false;
    }
    return capacity <= kChunkBytes ? kChunkBytes % capacity == 0 : capacity % kChunkBytes == 0;
}

/* The base of the chunk that holds a chunked buffer: chunks are aligned to
 * kChunkBytes, and a buffer larger than that is a chunk of its own. */
uintptr_t chunk_base(const unsigned char *data, int64_t capacity)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(data);
    return capacity >= kChunkBytes ? address : address & ~(uintptr_t)(kChunkBytes - 1);
}

shelf *shelf_of(int64_t capacity)
{
    for (shelf &s : shelves) {
        if (s.capacity == capacity) {
            return &s;
        }
    }
    try {
        shelves.push_back(shelf{capacity, {}});
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return &shelves.back();
}

/* Frees a chunk all of whose buffers are idle, taking them off `s`. */
void free_chunk(shelf &s, uintptr_t base)
{
    const int64_t bytes = chunks[base].bytes;
    auto inside = [&](unsigned char *data) {
        uintptr_t address = reinterpret_cast<uintptr_t>(data);
        return address >= base && address < base + (uintptr_t)bytes;
    };
    const size_t before = s.idle.size();
    s.idle.erase(std::remove_if(s.idle.begin(), s.idle.end(), inside), s.idle.end());
    idle_bytes -= (int64_t)(before - s.idle.size()) * s.capacity;
    s.chunked_buffers -= before - s.idle.size();
    chunks.erase(base);
    free(reinterpret_cast<void *>(base));
}

/* A new chunk for `capacity`, cut into buffers: one is returned, the others
 * wait idle on `s`. Null when memory runs out. */
unsigned char *new_chunk(shelf &s, int64_t capacity)
{
    const int64_t bytes = std::max(capacity, kChunkBytes);
    const int32_t count = (int32_t)(bytes / capacity);
    void *memory = nullptr;
    if (posix_memalign(&memory, (size_t)kChunkBytes, (size_t)bytes) != 0) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    /* Only advice: without huge pages the chunk works the same. */
    madvise(memory, (size_t)bytes, MADV_HUGEPAGE);
#endif
    unsigned char *base = static_cast<unsigned char *>(memory);
    try {
        /* Room for every buffer of the shelf's chunks, so that giving one
         * back never needs memory. */
        s.idle.reserve(s.chunked_buffers + (size_t)count);
        chunks[reinterpret_cast<uintptr_t>(base)] = chunk{bytes, count, count - 1};
    } catch (const std::bad_alloc &) {
        free(memory);
        return nullptr;
    }
    for (int32_t i = count - 1; i >= 1; i--) {
        s.idle.push_back(base + (int64_t)i * capacity);
    }
    idle_bytes += (int64_t)(count - 1) * capacity;
    s.chunked_buffers += (size_t)count;
    return base;
}

} // namespace

unsigned char *buffer_pool_take(int64_t capacity)
{
    if (capacity <= 0) {
        return nullptr;
    }
    shelf *s = shelf_of(capacity);
    if (s != nullptr && !s->idle.empty()) {
        unsigned char *data = s->idle.back();
        s->idle.pop_back();
        idle_bytes -= capacity;
        auto c = chunked(capacity) ? chunks.find(chunk_base(data, capacity)) : chunks.end();
        if (c != chunks.end()) {
            c->second.idle -= 1;
        }
        return data;
    }
    if (s != nullptr && chunked(capacity)) {
        return new_chunk(*s, capacity);
    }
    return static_cast<unsigned char *>(malloc((size_t)capacity));
}

void buffer_pool_give(unsigned char *data, int64_t capacity)
{
    if (data == nullptr) {
        return;
    }
    if (chunked(capacity)) {
        auto c = chunks.find(chunk_base(data, capacity));
        if (c == chunks.end()) {
            free(data); /* malloc'd by the caller: not one of the chunks' */
            return;
        }
        /* A chunk's buffer always goes back on its shelf (room was reserved
         * when the chunk was cut); the chunk is freed once all of it is idle
         * and the pool holds more than its bound. */
        shelf *s = shelf_of(capacity); /* found: the chunk was cut for it */
        s->idle.push_back(data);
        idle_bytes += capacity;
        c->second.idle += 1;
        if (c->second.idle == c->second.buffers && idle_bytes > kBufferPoolIdleBytes) {
            free_chunk(*s, c->first);
        }
        return;
    }
    shelf *s = capacity > 0 && idle_bytes + capacity <= kBufferPoolIdleBytes ? shelf_of(capacity) : nullptr;
    if (s == nullptr) {
        free(data);
        return;
    }
    try {
        s->idle.push_back(data);
    } catch (const std::bad_alloc &) {
        free(data); /* no room to remember it: it goes back to the system */
        return;
    }
    idle_bytes += capacity;
}

void buffer_pool_release_idle()
{
    for (shelf &s : shelves) {
        if (!chunked(s.capacity)) {
            for (unsigned char *data : s.idle) {
                free(data);
            }
            idle_bytes -= (int64_t)s.idle.size() * s.capacity;
            s.idle.clear();
            continue;
        }
        std::vector<uintptr_t> idle_chunks;
        for (const auto &entry : chunks) {
            if (entry.second.idle == entry.second.buffers &&
                entry.second.bytes / entry.second.buffers == s.capacity) {
                idle_chunks.push_back(entry.first);
            }
        }
        for (uintptr_t base : idle_chunks) {
            free_chunk(s, base);
        }
    }
}

int64_t buffer_pool_idle_bytes()
{
    return idle_bytes;
}
