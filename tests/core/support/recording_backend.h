/* A backend that passes every call on to another (the curl backend, say) and
 * records the blocks of each background fetch it started (start_blocks), so
 * that a test can hold what the stream started against what a server
 * received.
 *
 * `ops` and `batch` are for cloud_stream_create_ex with the recorder as the
 * context. The recorder belongs to the test; its `free` slot frees the inner
 * backend (through the inner `free`) and leaves the recorder alone. */
#ifndef NIMBRA_TESTS_SUPPORT_RECORDING_BACKEND_H
#define NIMBRA_TESTS_SUPPORT_RECORDING_BACKEND_H

#include <stdint.h>

#include <vector>

#include "stream/cloud_stream.h"

namespace fake {

struct recording_backend {
    const cloud_backend_ops *inner_ops;
    const cloud_backend_batch *inner_batch; /* every slot of it must be set */
    void *inner;
    std::vector<cloud_block_fetch> started; /* every block of every fetch started, in order */

    recording_backend(const cloud_backend_ops *ops, const cloud_backend_batch *batch, void *ctx)
        : inner_ops(ops), inner_batch(batch), inner(ctx)
    {
    }

    static recording_backend *self(void *ctx) { return static_cast<recording_backend *>(ctx); }

    static int64_t read_range(void *ctx, cloud_stream *s, int64_t offset, int64_t length, void *buffer)
    {
        return self(ctx)->inner_ops->read_range(self(ctx)->inner, s, offset, length, buffer);
    }
    static int64_t get_size(void *ctx, cloud_stream *s)
    {
        return self(ctx)->inner_ops->get_size(self(ctx)->inner, s);
    }
    static void free_ctx(void *ctx)
    {
        if (self(ctx)->inner_ops->free != nullptr)
            self(ctx)->inner_ops->free(self(ctx)->inner);
        self(ctx)->inner = nullptr;
    }
    static const char *last_error(void *ctx)
    {
        const cloud_backend_ops *ops = self(ctx)->inner_ops;
        return ops->last_error != nullptr ? ops->last_error(self(ctx)->inner) : nullptr;
    }
    static int32_t read_blocks(void *ctx, cloud_stream *s, cloud_block_fetch *blocks, int32_t count,
                               int64_t *object_size)
    {
        return self(ctx)->inner_batch->read_blocks(self(ctx)->inner, s, blocks, count, object_size);
    }
    static int32_t read_planned(void *ctx, cloud_stream *s, cloud_block_fetch *blocks, int32_t count,
                                int32_t connections)
    {
        return self(ctx)->inner_batch->read_planned(self(ctx)->inner, s, blocks, count, connections);
    }
    static void *start_blocks(void *ctx, cloud_stream *s, cloud_block_fetch *blocks, int32_t count,
                              int32_t connections)
    {
        void *fetch = self(ctx)->inner_batch->start_blocks(self(ctx)->inner, s, blocks, count, connections);
        if (fetch != nullptr)
            self(ctx)->started.insert(self(ctx)->started.end(), blocks, blocks + count);
        return fetch;
    }
    static int32_t poll_blocks(void *ctx, cloud_stream *s, int32_t wait, void **done, int32_t capacity)
    {
        return self(ctx)->inner_batch->poll_blocks(self(ctx)->inner, s, wait, done, capacity);
    }
    static int32_t finish_blocks(void *ctx, cloud_stream *s, void *fetch)
    {
        return self(ctx)->inner_batch->finish_blocks(self(ctx)->inner, s, fetch);
    }

    static constexpr cloud_backend_ops ops = {read_range, get_size, free_ctx, last_error};
    static constexpr cloud_backend_batch batch = {sizeof(cloud_backend_batch), read_blocks, read_planned,
                                                  start_blocks, poll_blocks, finish_blocks, nullptr, nullptr, nullptr};
};

} // namespace fake

#endif
