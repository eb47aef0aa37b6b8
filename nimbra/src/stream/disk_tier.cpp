/*
 * Ties a stream to the disk cache. disk_tier_attach opens a disk object keyed by the endpoint, the
 * location and the backend's identity. disk_tier_fetch then serves each block from that object
 * when it holds the whole block, passes the rest to the caller's fetch and stores those that came
 * back complete. The only state is the stream's `disk`, which attach must set before fetch can use
 * the disk.
 */
#include "stream/disk_tier.h"

#include <new>
#include <string>
#include <vector>


void disk_tier_attach(stream_state *stream, const std::string &link_key)
{
    // Cleared first, so every early return leaves the stream with no disk object.
    stream->disk.reset();
    if (!disk_cache_enabled() || stream->object_identity == nullptr || stream->file_size < 0)
        return;
    char text[2048];
    const int32_t length = stream->object_identity(stream->ctx, text, (int32_t)sizeof text);
    if (length < 0)
        return;
    text[sizeof text - 1] = '\0';
    try {
        std::string identity(text, (size_t)length);
        /* Without a validator the size is all that tells versions apart,
         * which is enough only for objects that never change. */
        if (identity.empty() && disk_cache_takes_unvalidated())
            identity = "unvalidated size:" + std::to_string(stream->file_size);
        /* The same path on two endpoints is two objects. */
        const std::string location = link_key + " " + disk_cache_location_key(stream->url);
        stream->disk = disk_object_open(location, identity);
    } catch (const std::bad_alloc &) {
        stream->disk.reset();
    }
}

bool disk_tier_read(stream_state *stream, int64_t offset, int64_t length, void *buffer)
{
    // Reads only when the disk holds the whole range; a partial hit counts as a miss.
    return stream->disk != nullptr && stream->disk->holds(offset, length) &&
           stream->disk->read(offset, length, static_cast<unsigned char *>(buffer));
}

void disk_tier_keep(stream_state *stream, const cloud_block_fetch *blocks, size_t count)
{
    if (stream->disk == nullptr)
        return;
    for (size_t i = 0; i < count; i++)
        if (blocks[i].stored == blocks[i].length && blocks[i].length > 0)
            stream->disk->store(blocks[i].offset, static_cast<const unsigned char *>(blocks[i].buffer),
                                blocks[i].length);
}

void disk_tier_fetch(stream_state *stream, cloud_block_fetch *blocks, int32_t count,
                     const std::function<void(cloud_block_fetch *, int32_t)> &fetch)
{
    if (stream->disk == nullptr) {
        fetch(blocks, count);
        return;
    }
    std::vector<cloud_block_fetch> rest;
    std::vector<int32_t> where;
    try {
        for (int32_t i = 0; i < count; i++) {
            if (disk_tier_read(stream, blocks[i].offset, blocks[i].length, blocks[i].buffer)) {
                blocks[i].stored = blocks[i].length;
            } else {
                rest.push_back(blocks[i]);
                where.push_back(i);
            }
        }
    } catch (const std::bad_alloc &) {
        // Blocks already filled from disk are fetched again along with the rest.
        fetch(blocks, count); /* the network can still answer them all */
        return;
    }
    if (rest.empty())
        return;
    // `rest` holds copies, so their `stored` is copied back to the caller's blocks through
    // `where`.
    fetch(rest.data(), (int32_t)rest.size());
    for (size_t k = 0; k < rest.size(); k++)
        blocks[where[k]].stored = rest[k].stored;
    // Only network results are stored; disk hits are not written back.
    disk_tier_keep(stream, rest.data(), rest.size());
}
