/* Backend extensions: the one way a backend's operation table is given what
 * it offers beyond its four slots.
 *
 * An extension is a sized record (cloud_backend_batch, stream/cloud_stream.h)
 * beside a four-slot table. A stream finds it in one of two ways only, and
 * both end in the same record: the caller hands it to cloud_stream_create_ex,
 * or, when the caller gives none (cloud_stream_create, or create_ex with a
 * null record), the stream looks the table up here. A backend of the library
 * registers its table's record when the library loads, so the documented
 * open sequence (cloud_stream_create over that table) gets everything the
 * backend can do.
 *
 * A table is known by the values of its four slots, not by its address: a
 * caller may copy the library's table into a record of its own and still
 * means that backend, while a table that puts a slot of its own in any place
 * (a wrapper around read_range, another get_size, its own free) is the
 * caller's own backend, and a caller's own backend gets exactly the
 * documented request pattern: whole aligned blocks, one read_range per
 * missed block in ascending order, the size from get_size, no pieces and no
 * read-ahead.
 *
 * The registry holds a few records (kMaxRegisteredExtensions); registering
 * the same table again replaces its record. Records are not copied: they
 * must live as long as the process (the library's are static constants).
 *
 * Inside the library only (C++, not exported). Threads: registration happens
 * while the library loads, before any stream exists; lookups on R's thread. */
#ifndef NIMBRA_STREAM_BACKEND_EXTENSIONS_H
#define NIMBRA_STREAM_BACKEND_EXTENSIONS_H

#include "stream/cloud_stream.h"

constexpr int kMaxRegisteredExtensions = 8;

/* Registers `batch` (not copied; static) as the extension of every table whose
 * four slots equal those of `*ops`. Returns false, registering nothing, when
 * either is null or the registry is full. */
bool cloud_stream_register_batch(const cloud_backend_ops *ops, const cloud_backend_batch *batch);

/* The extension registered for a table with the same four slots as `*ops`, or
 * null (a caller's own backend, or a null table). */
const cloud_backend_batch *cloud_stream_registered_batch(const cloud_backend_ops *ops);

#endif
