// Throughput of the cloud stream's read path over an in-memory backend, as
// ratios against a plain memcpy of the same bytes measured in the same run.
// The network is out of the picture: this measures what the stream and its
// cache add on top of it. Also prints the peak resident memory, which the
// cache budget bounds.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stream/cloud_stream.h"
#include "support/fake_backend.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Reads the whole object front to back in `chunk`-byte reads.
double sequential(cloud_stream *s, int64_t size, int64_t chunk, std::vector<unsigned char> &out)
{
    cloud_stream_seek(s, 0, 0);
    auto start = clock_type::now();
    for (int64_t done = 0; done < size;) {
        int64_t n = cloud_stream_read(s, out.data() + done, chunk);
        if (n <= 0)
            break;
        done += n;
    }
    return seconds_since(start);
}

double reference_copy(const std::vector<unsigned char> &in, std::vector<unsigned char> &out,
                      int64_t chunk)
{
    auto start = clock_type::now();
    for (size_t done = 0; done < in.size(); done += (size_t) chunk)
        memcpy(out.data() + done, in.data() + done, std::min<size_t>(chunk, in.size() - done));
    return seconds_since(start);
}

}  // namespace

int main()
{
    const int64_t mib = 1048576;
    const int64_t size = 256 * mib;
    const int64_t chunk = 64 * 1024;
    fake::fake_object object(fake::random_bytes(size));
    std::vector<unsigned char> out((size_t) size);
    reference_copy(object.bytes, out, chunk);  // touch every page of both buffers first

    double ref = reference_copy(object.bytes, out, chunk);

    // A cache that holds the whole object: a cold pass (every block a miss),
    // then a warm one (every block a hit).
    cloud_stream *big = cloud_stream_create("bench://big", &fake::fake_object::ops, &object, mib,
                                            size);
    double cold = sequential(big, size, chunk, out);
    double warm = sequential(big, size, chunk, out);
    bool same = memcmp(out.data(), object.bytes.data(), (size_t) size) == 0;
    cloud_stream_close(big);

    // The default 64 MiB budget under random 4 KiB reads over 256 MiB.
    object.calls.clear();
    cloud_stream *small = cloud_stream_create("bench://small", &fake::fake_object::ops, &object,
                                              mib, 0);
    fake::xorshift rng(7);
    const int reads = 50000;
    auto start = clock_type::now();
    for (int i = 0; i < reads; i++) {
        cloud_stream_seek(small, rng.below(size - 4096), 0);
        cloud_stream_read(small, out.data(), 4096);
    }
    double random = seconds_since(start);
    double hit_ratio = (double) small->cache.hits / (double) (small->cache.hits + small->cache.misses);
    cloud_stream_close(small);

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);

    printf("object %lld MiB, reads of %lld KiB; reference memcpy %.3f s (%.0f MiB/s)\n",
           (long long) (size / mib), (long long) (chunk / 1024), ref, size / mib / ref);
    printf("cold sequential (all misses): %.3f s, %.2fx the reference\n", cold, cold / ref);
    printf("warm sequential (all hits):   %.3f s, %.2fx the reference\n", warm, warm / ref);
    printf("random 4 KiB reads, 64 MiB cache: %d reads in %.3f s (%.1f us each), hit ratio %.3f\n",
           reads, random, random / reads * 1e6, hit_ratio);
    printf("bytes identical: %s; peak resident memory %ld MiB (object and output buffers: %lld MiB)\n",
           same ? "yes" : "NO", usage.ru_maxrss / 1024, (long long) (2 * size / mib));
    return same ? 0 : 1;
}
