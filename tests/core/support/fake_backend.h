/* Fake backends that stand in for the network under a cloud_stream.
 *
 * fake_object: an in-memory object that serves ranges and its size, and logs
 * every call. fault_backend: a thin wrapper around any backend that fails the
 * Nth read_range, once or from then on, and can answer short.
 *
 * Both belong to the test: their `free` slot only counts the call, so a test
 * can examine them after cloud_stream_close. */
#ifndef NIMBRA_TESTS_SUPPORT_FAKE_BACKEND_H
#define NIMBRA_TESTS_SUPPORT_FAKE_BACKEND_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "stream/cloud_stream.h"

namespace fake {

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
    enum kind_t { read_range, get_size } kind;
    int64_t offset; /* read_range only */
    int64_t length; /* read_range only */
    bool operator==(const call &o) const
    {
        return kind == o.kind && offset == o.offset && length == o.length;
    }
};

inline call read_call(int64_t offset, int64_t length) { return call{call::read_range, offset, length}; }

struct fake_object {
    std::vector<unsigned char> bytes;
    std::vector<call> calls;
    int64_t size_failure = 0; /* when negative, get_size answers it */
    std::string error;        /* what last_error reports */
    int frees = 0;

    explicit fake_object(std::vector<unsigned char> content = {}) : bytes(std::move(content)) {}

    std::vector<call> reads() const
    {
        std::vector<call> out;
        for (const call &c : calls) {
            if (c.kind == call::read_range) {
                out.push_back(c);
            }
        }
        return out;
    }
    int size_queries() const { return (int)(calls.size() - reads().size()); }

    static int64_t read_range(void *ctx, cloud_stream *, int64_t offset, int64_t length, void *buffer)
    {
        auto *self = static_cast<fake_object *>(ctx);
        self->calls.push_back(read_call(offset, length));
        int64_t size = (int64_t)self->bytes.size();
        if (offset < 0 || length < 1 || offset >= size) {
            self->error = "fake: range out of bounds";
            return -1;
        }
        int64_t n = size - offset < length ? size - offset : length;
        memcpy(buffer, self->bytes.data() + offset, (size_t)n);
        return n;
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

    static constexpr cloud_backend_ops ops = {read_range, get_size, free_ctx, last_error, nullptr};
};

struct fault_backend {
    const cloud_backend_ops *inner_ops;
    void *inner;
    int fail_at = 0;           /* 1-based read_range call that fails; 0: none */
    bool persistent = false;   /* also fail every later call */
    int64_t fail_result = -1;  /* what a failing call returns (0 or negative) */
    std::string message;       /* reported by last_error after an injected failure */
    int64_t short_answer = 0;  /* when > 0, serve at most this many bytes per call */
    int read_calls = 0;
    int frees = 0;
    bool failed_last = false;

    fault_backend(const cloud_backend_ops *ops, void *ctx) : inner_ops(ops), inner(ctx) {}

    static int64_t read_range(void *ctx, cloud_stream *s, int64_t offset, int64_t length, void *buffer)
    {
        auto *self = static_cast<fault_backend *>(ctx);
        self->read_calls += 1;
        bool fail = self->fail_at > 0 &&
                    (self->read_calls == self->fail_at || (self->persistent && self->read_calls > self->fail_at));
        self->failed_last = fail;
        if (fail) {
            return self->fail_result;
        }
        if (self->short_answer > 0 && length > self->short_answer) {
            length = self->short_answer;
        }
        return self->inner_ops->read_range(self->inner, s, offset, length, buffer);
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

    static constexpr cloud_backend_ops ops = {read_range, get_size, free_ctx, last_error, nullptr};
    /* The optional slots left out. */
    static constexpr cloud_backend_ops bare_ops = {read_range, get_size, nullptr, nullptr, nullptr};
};

} // namespace fake

#endif
