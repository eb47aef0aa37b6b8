// Every source of stream/ as one translation unit, for the R package (Makevars) and the
// core's unity build (cmake/batches.cmake):
// they share most of their headers, so one compile replaces several. File-local
// names must be unique across them (scripts/check-layering checks it).

#include "stream/backend_calls.cpp"
#include "stream/backend_extensions.cpp"
#include "stream/background_fetches.cpp"
#include "stream/block_cache.cpp"
#include "stream/buffer_pool.cpp"
#include "stream/cache_budget.cpp"
#include "stream/cloud_stream.cpp"
#include "stream/disk_tier.cpp"
#include "stream/fetch_plan.cpp"
#include "stream/fetch_scheduler.cpp"
#include "stream/piece_reads.cpp"
#include "stream/range_reads.cpp"
#include "stream/stream_registry.cpp"
