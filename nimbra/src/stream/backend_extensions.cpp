/*
 * Pairs a backend's operation table, matched by the values of its four slots, with its registered
 * extension record in a fixed array; registering a matching table again swaps the record in place.
 */
#include "stream/backend_extensions.h"

namespace {

struct registered_extension {
    cloud_backend_ops ops;
    const cloud_backend_batch *batch;
};

/* Plain data, zero before any code runs: a backend may register from a static
 * initialiser of its own, whatever order the loader runs those in. */
registered_extension registered[kMaxRegisteredExtensions];
int registered_count;

// Slot values, not addresses: a copied table still matches, while one with any slot of its own
// does not.
bool same_table(const cloud_backend_ops &a, const cloud_backend_ops &b)
{
    return a.read_range == b.read_range && a.get_size == b.get_size && a.free == b.free &&
           a.last_error == b.last_error;
}

} // namespace

bool cloud_stream_register_batch(const cloud_backend_ops *ops, const cloud_backend_batch *batch)
{
    if (ops == nullptr || batch == nullptr) {
        return false;
    }
    for (int i = 0; i < registered_count; i++) {
        // Replacing here keeps the count unchanged, so a full registry still accepts a table it
        // already holds.
        if (same_table(registered[i].ops, *ops)) {
            registered[i].batch = batch;
            return true;
        }
    }
    if (registered_count >= kMaxRegisteredExtensions) {
        return false;
    }
    registered[registered_count].ops = *ops;
    registered[registered_count].batch = batch;
    registered_count += 1;
    return true;
}

const cloud_backend_batch *cloud_stream_registered_batch(const cloud_backend_ops *ops)
{
    if (ops == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < registered_count; i++) {
        if (same_table(registered[i].ops, *ops)) {
            return registered[i].batch;
        }
    }
    return nullptr;
}
