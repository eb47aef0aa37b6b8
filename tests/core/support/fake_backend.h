/* Fake backends that stand in for the network under a cloud_stream.
 *
 * fake_object: an in-memory object that serves ranges, blocks in batches and
 * its size, and logs every call. fault_backend: a thin wrapper around any
 * backend that fails the Nth block fetched (by read_range or within a batch),
 * once or from then on, and can answer short (a short block in a batch is
 * reported as a success, as a backend that miscounts would).
 *
 * Each has `ops`, the four operations, and `batch`, the batched one, for
 * cloud_stream_create_ex. `ops` alone (cloud_stream_create) is a caller's own
 * backend, which sees only the documented pattern; with `adapter_only`, an
 * extension that offers no operation, the stream plans as it does for any
 * backend it may (pieces, read-ahead) and fetches through read_range.
 *
 * Both belong to the test: their `free` slot only counts the call, so a test
 * can examine them after cloud_stream_close. */
#ifndef NIMBRA_TESTS_SUPPORT_FAKE_BACKEND_H
#define NIMBRA_TESTS_SUPPORT_FAKE_BACKEND_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stream/cloud_stream.h"

namespace fake {

/* An extension record of its own size with every slot null: the stream's own
 * planning over read_range. */
constexpr cloud_backend_batch adapter_only = {sizeof(cloud_backend_batch), nullptr, nullptr, nullptr, nullptr,
                                              nullptr,                     nullptr, nullptr, nullptr};

/* Deterministic pseudo-random numbers (xorshift64). */
struct xorshift {
    uint64_t state;
    explicit xorshift(uint64_t seed) : state(seed != 0 ? seed : 0x9e3779b97f4a7c15ull) {}
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    /* Uniform enough in [0, bound) for tests; bound > 0. */
    int64_t below(int64_t bound) { return (int64_t)(next() % (uint64_t)bound); }
};

/* Bytes that differ between neighbouring positions and between blocks, so a
 * byte served from the wrong offset is caught. */
inline std::vector<unsigned char> random_bytes(int64_t size, uint64_t seed = 42)
{
    std::vector<unsigned char> bytes((size_t)size);
    xorshift rng(seed);
    for (auto &b : bytes) {
        b = (unsigned char)(rng.next() >> 24);
    }
    return bytes;
}

struct call {
    enum kind_t { read_range, get_size, batch_block } kind;
    int64_t offset; /* the fetches only */
    int64_t length; /* the fetches only */
    bool operator==(const call &o) const
    {
        return kind == o.kind && offset == o.offset && length == o.length;
    }
};

inline call read_call(int64_t offset, int64_t length) { return call{call::read_range, offset, length}; }
inline call block_call(int64_t offset, int64_t length) { return call{call::batch_block, offset, length}; }

/* Serves `blocks` with `read` (a read_range), block by block: the batched
 * operation as a backend without concurrency would do it. With object_size,
 * the one block starts at 0 and `size` is asked first. */
template <typename Read, typename Size>
int32_t serve_batch(cloud_block_fetch *blocks, int32_t count, int64_t *object_size, Read read, Size size)
{
    int32_t result = 0;
    int64_t limit = INT64_MAX;
    if (object_size != nullptr) {
        *object_size = size();
        if (*object_size < 0) {
            blocks[0].stored = -1;
            return -1;
        }
        limit = *object_size;
    }
    for (int32_t i = 0; i < count; i++) {
        cloud_block_fetch &b = blocks[i];
        int64_t length = b.offset + b.length > limit ? limit - b.offset : b.length;
        if (length <= 0) {
            b.stored = 0; /* an empty object: nothing to fetch */
            continue;
        }
        b.stored = read(b.offset, length, b.buffer);
        if (b.stored <= 0) {
            b.stored = -1;
            result = result == 0 ? -1 : result;
        }
    }
    return result;
}

struct fake_object {
    std::vector<unsigned char> bytes;
    std::vector<call> calls;
    int64_t size_failure = 0; /* when negative, get_size answers it */
    std::string error;        /* what last_error reports */
    int frees = 0;
    int batches = 0;          /* read_blocks and read_planned calls */
    std::vector<int32_t> planned_connections; /* what each read_planned call was allowed */
    /* The blocks of each read_planned call as the stream gave them (offset,
     * length, buffer): where their bytes were to go. */
    std::vector<std::vector<cloud_block_fetch>> planned_batches;
    std::vector<int32_t> planned_counts;      /* the pieces of each read_planned call */

    explicit fake_object(std::vector<unsigned char> content = {}) : bytes(std::move(content)) {}

    std::vector<call> reads() const
    {
        std::vector<call> out;
        for (const call &c : calls) {
            if (c.kind != call::get_size) {
                out.push_back(c);
            }
        }
        return out;
    }
    int size_queries() const { return (int)(calls.size() - reads().size()); }

    /* Writes bytes [offset, offset + length) into buffer; -1 past the end. */
    int64_t serve(int64_t offset, int64_t length, void *buffer)
    {
        int64_t size = (int64_t)bytes.size();
        if (offset < 0 || length < 1 || offset >= size) {
            error = "fake: range out of bounds";
            return -1;
        }
        int64_t n = size - offset < length ? size - offset : length;
        memcpy(buffer, bytes.data() + offset, (size_t)n);
        return n;
    }

    static int64_t read_range(void *ctx, cloud_stream *, int64_t offset, int64_t length, void *buffer)
    {
        auto *self = static_cast<fake_object *>(ctx);
        self->calls.push_back(read_call(offset, length));
        return self->serve(offset, length, buffer);
    }
    static int64_t get_size(void *ctx, cloud_stream *)
    {
        auto *self = static_cast<fake_object *>(ctx);
        self->calls.push_back(call{call::get_size, 0, 0});
        if (self->size_failure < 0) {
            self->error = "fake: size unknown";
            return self->size_failure;
        }
        return (int64_t)self->bytes.size();
    }
    static void free_ctx(void *ctx) { static_cast<fake_object *>(ctx)->frees += 1; }
    static const char *last_error(void *ctx) { return static_cast<fake_object *>(ctx)->error.c_str(); }
    /* The size with the first block comes from the object itself: no get_size call is logged. */
    static int32_t read_blocks(void *ctx, cloud_stream *, cloud_block_fetch *blocks, int32_t count,
                               int64_t *object_size)
    {
        auto *self = static_cast<fake_object *>(ctx);
        self->batches += 1;
        return serve_batch(
            blocks, count, object_size,
            [self](int64_t offset, int64_t length, void *buffer) {
                self->calls.push_back(block_call(offset, length));
                return self->serve(offset, length, buffer);
            },
            [self]() { return self->size_failure < 0 ? self->size_failure : (int64_t)self->bytes.size(); });
    }

    /* Planned ranges: logged as blocks, with the connections they were allowed. */
    static int32_t read_planned(void *ctx, cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                                int32_t connections)
    {
        static_cast<fake_object *>(ctx)->planned_connections.push_back(connections);
        static_cast<fake_object *>(ctx)->planned_batches.emplace_back(blocks, blocks + count);
        static_cast<fake_object *>(ctx)->planned_counts.push_back(count);
        return read_blocks(ctx, stream, blocks, count, nullptr);
    }

    static constexpr cloud_backend_ops ops = {read_range, get_size, free_ctx, last_error};
    static constexpr cloud_backend_batch batch = {sizeof(cloud_backend_batch), read_blocks, read_planned,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

struct fault_backend {
    const cloud_backend_ops *inner_ops;
    void *inner;
    int fail_at = 0;           /* 1-based read_range call that fails; 0: none */
    bool persistent = false;   /* also fail every later call */
    int64_t fail_result = -1;  /* what a failing call returns (0 or negative) */
    std::string message;       /* reported by last_error after an injected failure or short answer */
    int64_t short_answer = 0;  /* when > 0, serve at most this many bytes per call */
    int64_t short_by_one_from = -1; /* when >= 0, a block from this offset on comes one byte short */
    int read_calls = 0;        /* blocks fetched, by read_range or in a batch */
    int batches = 0;           /* read_blocks calls */
    int frees = 0;
    bool failed_last = false;

    fault_backend(const cloud_backend_ops *ops, void *ctx) : inner_ops(ops), inner(ctx) {}

    static int64_t read_range(void *ctx, cloud_stream *s, int64_t offset, int64_t length, void *buffer)
    {
        return static_cast<fault_backend *>(ctx)->fetch(s, offset, length, buffer);
    }
    /* One block fetched, by read_range or within a batch: the faults apply to it. */
    int64_t fetch(cloud_stream *s, int64_t offset, int64_t length, void *buffer)
    {
        read_calls += 1;
        bool fail = fail_at > 0 && (read_calls == fail_at || (persistent && read_calls > fail_at));
        failed_last = fail;
        if (fail) {
            return fail_result;
        }
        if (short_answer > 0 && length > short_answer) {
            length = short_answer;
            failed_last = true; /* last_error gives `message` for the short answer */
        }
        if (short_by_one_from >= 0 && offset >= short_by_one_from && length > 1) {
            length -= 1;
            failed_last = true;
        }
        return inner_ops->read_range(inner, s, offset, length, buffer);
    }
    /* Block by block through fetch, in order: a batch without concurrency. */
    static int32_t read_blocks(void *ctx, cloud_stream *s, cloud_block_fetch *blocks, int32_t count,
                               int64_t *object_size)
    {
        auto *self = static_cast<fault_backend *>(ctx);
        self->batches += 1;
        return serve_batch(
            blocks, count, object_size,
            [self, s](int64_t offset, int64_t length, void *buffer) { return self->fetch(s, offset, length, buffer); },
            [self, s]() { return self->inner_ops->get_size(self->inner, s); });
    }
    static int64_t get_size(void *ctx, cloud_stream *s)
    {
        auto *self = static_cast<fault_backend *>(ctx);
        return self->inner_ops->get_size(self->inner, s);
    }
    static void free_ctx(void *ctx) { static_cast<fault_backend *>(ctx)->frees += 1; }
    static const char *last_error(void *ctx)
    {
        auto *self = static_cast<fault_backend *>(ctx);
        if (self->failed_last) {
            return self->message.c_str();
        }
        return self->inner_ops->last_error != nullptr ? self->inner_ops->last_error(self->inner) : nullptr;
    }

    static constexpr cloud_backend_ops ops = {read_range, get_size, free_ctx, last_error};
    static constexpr cloud_backend_batch batch = {sizeof(cloud_backend_batch), read_blocks, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    /* The optional slots left out. */
    static constexpr cloud_backend_ops bare_ops = {read_range, get_size, nullptr, nullptr};
};

/* A backend whose fetches go on in the background (start_blocks,
 * poll_blocks, finish_blocks) over a fake_object, under the test's control:
 * a started fetch moves nothing until the test makes it arrive (arrive_all:
 * its blocks are served, as though the network brought them between two
 * calls) or the stream waits for one (poll_blocks with `wait` serves the
 * oldest fetch not yet arrived). Blocks whose offset is in `failing` fail
 * with `message`. Every block a fetch asks for is logged in `started`, in
 * order; read_blocks, the size and read_range go to the object as they are. */
struct async_object {
    struct fetch {
        cloud_block_fetch *blocks;
        int32_t count;
        bool arrived = false;
        bool reported = false;
    };
    fake_object *object;
    std::vector<fetch *> fetches;  /* started, not finished */
    std::vector<int64_t> started;  /* offsets of every block asked for in the background */
    std::vector<int64_t> failing;  /* offsets that fail when they arrive */
    std::string message = "fake: the block failed";
    bool failed_last = false;
    bool refuse = false;           /* start_blocks gives no handle */
    bool stuck = false;            /* nothing ever arrives: a wait reports no fetch done */
    bool waits_bring_nothing = false; /* a wait returns with no fetch done, as an interrupt's does */
    int finished = 0, cancelled = 0, waits = 0;

    explicit async_object(fake_object *o) : object(o) {}
    ~async_object()
    {
        for (fetch *f : fetches) {
            delete f;
        }
    }

    size_t in_flight() const { return fetches.size(); }
    int64_t blocks_in_flight() const
    {
        int64_t n = 0;
        for (const fetch *f : fetches) {
            n += f->count;
        }
        return n;
    }

    void arrive(fetch *f)
    {
        if (f->arrived) {
            return;
        }
        f->arrived = true;
        for (int32_t i = 0; i < f->count; i++) {
            cloud_block_fetch &b = f->blocks[i];
            bool fail = std::find(failing.begin(), failing.end(), b.offset) != failing.end();
            b.stored = fail ? -1 : object->serve(b.offset, b.length, b.buffer);
        }
    }
    void arrive_all()
    {
        for (fetch *f : fetches) {
            arrive(f);
        }
    }

    static void *start_blocks(void *ctx, cloud_stream *, cloud_block_fetch *blocks, int32_t count, int32_t)
    {
        auto *self = static_cast<async_object *>(ctx);
        if (self->refuse) {
            return nullptr;
        }
        for (int32_t i = 0; i < count; i++) {
            blocks[i].stored = -1;
            self->started.push_back(blocks[i].offset);
        }
        self->fetches.push_back(new fetch{blocks, count});
        return self->fetches.back();
    }
    static int32_t poll_blocks(void *ctx, cloud_stream *, int32_t wait, void **done, int32_t capacity)
    {
        auto *self = static_cast<async_object *>(ctx);
        bool any = false;
        for (fetch *f : self->fetches) {
            any = any || (f->arrived && !f->reported);
        }
        if (wait != 0 && !any && self->waits_bring_nothing) {
            self->waits += 1;
            return 0;
        }
        if (wait != 0 && !any) {
            self->waits += 1;
            for (fetch *f : self->fetches) {
                if (!self->stuck && !f->arrived) {
                    self->arrive(f);
                    break;
                }
            }
        }
        int32_t n = 0;
        for (fetch *f : self->fetches) {
            if (n < capacity && f->arrived && !f->reported) {
                f->reported = true;
                done[n++] = f;
            }
        }
        return n;
    }
    static int32_t finish_blocks(void *ctx, cloud_stream *, void *handle)
    {
        auto *self = static_cast<async_object *>(ctx);
        auto *f = static_cast<fetch *>(handle);
        self->fetches.erase(std::find(self->fetches.begin(), self->fetches.end(), f));
        self->finished += 1;
        int32_t result = 0;
        if (!f->arrived) {
            self->cancelled += 1;
            for (int32_t i = 0; i < f->count; i++) {
                f->blocks[i].stored = -1;
            }
            result = 1;
        } else {
            for (int32_t i = 0; i < f->count; i++) {
                if (f->blocks[i].stored != f->blocks[i].length) {
                    result = -1;
                }
            }
            self->failed_last = result < 0;
        }
        delete f;
        return result;
    }
    static int64_t read_range(void *ctx, cloud_stream *s, int64_t offset, int64_t length, void *buffer)
    {
        static_cast<async_object *>(ctx)->failed_last = false;
        return fake_object::read_range(static_cast<async_object *>(ctx)->object, s, offset, length, buffer);
    }
    static int64_t get_size(void *ctx, cloud_stream *s)
    {
        return fake_object::get_size(static_cast<async_object *>(ctx)->object, s);
    }
    static void free_ctx(void *ctx) { static_cast<async_object *>(ctx)->object->frees += 1; }
    static const char *last_error(void *ctx)
    {
        auto *self = static_cast<async_object *>(ctx);
        return self->failed_last ? self->message.c_str() : self->object->error.c_str();
    }
    static int32_t read_blocks(void *ctx, cloud_stream *s, cloud_block_fetch *blocks, int32_t count,
                               int64_t *object_size)
    {
        static_cast<async_object *>(ctx)->failed_last = false;
        return fake_object::read_blocks(static_cast<async_object *>(ctx)->object, s, blocks, count, object_size);
    }

    static constexpr cloud_backend_ops ops = {read_range, get_size, free_ctx, last_error};
    static constexpr cloud_backend_batch batch = {sizeof(cloud_backend_batch), read_blocks, nullptr,
                                                  start_blocks, poll_blocks, finish_blocks, nullptr, nullptr, nullptr};
};

} // namespace fake

#endif
