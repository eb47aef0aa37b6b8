// Reads one remote object through the cloud stream over the curl backend and
// prints one JSON line: what was read, how long it took, the cache's counters
// and the process's resident memory. bench/run_bench.py runs it against
// loopback servers it starts itself; the driver makes no request on its own
// beyond what the stream asks for.
//
//   remote_bench --http URL                  [mode] [options]
//   remote_bench --s3 s3://bucket/key --endpoint http://127.0.0.1:PORT
//                [--access-key K --secret-key S] [--region R]  [mode] [options]
//   remote_bench --azure az://container/blob --endpoint http://127.0.0.1:PORT/ACCOUNT
//                --account A [--account-key K]             [mode] [options]
//
// Modes:
//   --seq BYTES        read the whole object front to back in reads of BYTES
//   --random FILE      one offset per line; read --length bytes (default 4096) at each
//   --sign N           sign N range requests (no request is sent) and time them
// Options:
//   --cache-bytes N    the stream's cache budget (default: the library's, 64 MiB)
//   --max-connections N, --readahead-mb M   the transfer engine's settings
//                      (default: the library's, 8 and 64; 1 and 0 are the serial pattern)
//   --documented       open the stream as the documented sequence does:
//                      cloud_stream_create over curl_backend_vtable alone (the
//                      backend's extension is then found by the stream), not
//                      cloud_stream_create_ex with curl_backend_batch
//
// A checksum over the bytes read lets the caller compare tools: every byte at
// an object offset that is a multiple of 4096 enters h = h * 31 + byte
// (64-bit, wrapping), in the order read.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "providers/azure_provider.h"
#include "providers/http_provider.h"
#include "providers/s3_provider.h"
#include "stream/cloud_stream.h"
#include "transport/transfer_policy.h"
#include "transport/curl_backend.h"

namespace {

using clock_type = std::chrono::steady_clock;

const int64_t sample_stride = 4096;

struct options {
    std::string kind;  // http, s3, azure
    std::string location, endpoint, access_key, secret_key, region, account, account_key;
    std::string mode;  // seq, random, sign
    int64_t chunk = 1048576;
    std::string offsets_file;
    int64_t length = 4096;
    int64_t sign_count = 0;
    int64_t cache_bytes = 0;
    int32_t max_connections = 0;
    int64_t readahead_mb = -1;
    bool documented = false;
};

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "remote_bench: %s\n(see the comment at the top of bench/remote_bench.cpp)\n", why);
    exit(2);
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--http" || a == "--s3" || a == "--azure") {
            o.kind = a.substr(2);
            o.location = value();
        } else if (a == "--endpoint") o.endpoint = value();
        else if (a == "--access-key") o.access_key = value();
        else if (a == "--secret-key") o.secret_key = value();
        else if (a == "--region") o.region = value();
        else if (a == "--account") o.account = value();
        else if (a == "--account-key") o.account_key = value();
        else if (a == "--seq") { o.mode = "seq"; o.chunk = atoll(value().c_str()); }
        else if (a == "--random") { o.mode = "random"; o.offsets_file = value(); }
        else if (a == "--length") o.length = atoll(value().c_str());
        else if (a == "--sign") { o.mode = "sign"; o.sign_count = atoll(value().c_str()); }
        else if (a == "--cache-bytes") o.cache_bytes = atoll(value().c_str());
        else if (a == "--max-connections") o.max_connections = atoi(value().c_str());
        else if (a == "--readahead-mb") o.readahead_mb = atoll(value().c_str());
        else if (a == "--documented") o.documented = true;
        else usage(("unknown argument " + a).c_str());
    }
    if (o.kind.empty() || o.mode.empty())
        usage("a location and a mode are required");
    if (o.chunk <= 0 || o.length <= 0)
        usage("read sizes must be positive");
    return o;
}

// Creates the provider configuration for the options; exits with a message on failure.
void make_provider(const options &o, const cloud_provider **provider, void **config)
{
    char error[512] = "";
    auto text = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    if (o.kind == "http") {
        *provider = &http_provider;
        *config = http_provider_create(o.location.c_str(), nullptr, error, sizeof error);
    } else if (o.kind == "s3") {
        *provider = &s3_provider;
        *config = s3_provider_create(o.location.c_str(), text(o.access_key), text(o.secret_key),
                                     text(o.region), nullptr, text(o.endpoint), 1, error,
                                     sizeof error);
    } else {
        *provider = &azure_provider;
        *config = azure_provider_create(o.location.c_str(), text(o.account), text(o.account_key),
                                        nullptr, nullptr, nullptr, text(o.endpoint), error,
                                        sizeof error);
    }
    if (*config == nullptr) {
        fprintf(stderr, "remote_bench: %s\n", error[0] ? error : "out of memory");
        exit(1);
    }
}

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long status_kib(const char *field)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = atol(line + n + 1);
            break;
        }
    }
    fclose(f);
    return value;
}

// Resets the peak resident size to the current one, so that VmHWM afterwards
// is the peak of what follows (Linux: clear_refs "5").
void reset_peak()
{
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
        fputs("5", f);
        fclose(f);
    }
}

uint64_t add_samples(uint64_t h, const unsigned char *data, int64_t offset, int64_t n)
{
    int64_t first = (offset + sample_stride - 1) / sample_stride * sample_stride;
    for (int64_t at = first; at < offset + n; at += sample_stride)
        h = h * 31 + data[at - offset];
    return h;
}

std::vector<int64_t> read_offsets(const std::string &path)
{
    std::vector<int64_t> out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        fprintf(stderr, "remote_bench: cannot read %s\n", path.c_str());
        exit(1);
    }
    long long v;
    while (fscanf(f, "%lld", &v) == 1)
        out.push_back(v);
    fclose(f);
    return out;
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// User plus system CPU time of this process so far, in seconds.
double cpu_seconds()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double) (u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (double) (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Minor page faults of this process so far (pages the kernel had to map in).
long minor_faults()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

int sign_only(const options &o)
{
    const cloud_provider *provider;
    void *config;
    make_provider(o, &provider, &config);
    curl_request *request = new curl_request;
    char error[512];
    int64_t now = (int64_t) time(nullptr);
    int failures = 0;
    size_t header_bytes = 0;
    auto start = clock_type::now();
    for (int64_t i = 0; i < o.sign_count; i++) {
        request->url[0] = '\0';
        request->headers = nullptr;
        char range[64];
        snprintf(range, sizeof range, "bytes=%lld-%lld", (long long) (i * 1048576),
                 (long long) (i * 1048576 + 1048575));
        if (provider->sign(config, range, now, request, error, sizeof error) != 0)
            failures++;
        if (i == 0)
            for (curl_slist *l = request->headers; l != nullptr; l = l->next)
                header_bytes += strlen(l->data) + 2;
        curl_slist_free_all(request->headers);
    }
    double seconds = seconds_since(start);
    delete request;
    provider->free(config);
    printf("{\"provider\":\"%s\",\"signs\":%lld,\"seconds\":%.6f,\"us_per_sign\":%.3f,"
           "\"header_bytes\":%zu,\"failures\":%d}\n",
           provider->name, (long long) o.sign_count, seconds,
           o.sign_count > 0 ? seconds / (double) o.sign_count * 1e6 : 0.0, header_bytes, failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    curl_global_init(CURL_GLOBAL_ALL);
    transfer_settings wanted = cloud_settings();
    wanted.max_connections = o.max_connections;
    wanted.readahead_bytes = o.readahead_mb >= 0 ? o.readahead_mb * 1048576 : -1;
    cloud_apply_settings(wanted);
    if (o.mode == "sign")
        return sign_only(o);

    std::vector<int64_t> offsets;
    if (o.mode == "random")
        offsets = read_offsets(o.offsets_file);
    std::vector<unsigned char> buffer((size_t) (o.mode == "seq" ? o.chunk : o.length));
    memset(buffer.data(), 0, buffer.size());  // resident before the baseline

    const cloud_provider *provider;
    void *config;
    make_provider(o, &provider, &config);
    long rss_before_kib = status_kib("VmRSS");
    reset_peak();

    double cpu_start = cpu_seconds();
    long faults_start = minor_faults();
    auto start = clock_type::now();
    curl_backend *backend = curl_backend_create(provider, config);
    if (backend == nullptr) {
        fprintf(stderr, "remote_bench: cannot create the backend\n");
        return 1;
    }
    cloud_stream *stream =
        o.documented ? cloud_stream_create(o.location.c_str(), &curl_backend_vtable, backend, 0, o.cache_bytes)
                     : cloud_stream_create_ex(o.location.c_str(), &curl_backend_vtable, &curl_backend_batch, backend, 0,
                                              o.cache_bytes);
    if (stream == nullptr) {
        fprintf(stderr, "remote_bench: cannot create the stream\n");
        return 1;
    }
    int64_t size = cloud_stream_getsize(stream);
    int64_t total = 0, reads = 0;
    uint64_t h = 0;
    bool failed = size < 0;
    if (!failed && o.mode == "seq") {
        while (total < size) {
            int64_t n = cloud_stream_read(stream, buffer.data(), o.chunk);
            if (n <= 0) {
                failed = true;
                break;
            }
            h = add_samples(h, buffer.data(), total, n);
            total += n;
            reads++;
        }
    } else if (!failed) {
        for (int64_t offset : offsets) {
            cloud_stream_seek(stream, offset, 0);
            int64_t n = cloud_stream_read(stream, buffer.data(), o.length);
            if (n <= 0) {
                failed = true;
                break;
            }
            h = add_samples(h, buffer.data(), offset, n);
            total += n;
            reads++;
        }
    }
    double seconds = seconds_since(start);
    double cpu = cpu_seconds() - cpu_start;
    long faults = minor_faults() - faults_start;
    long hwm_kib = status_kib("VmHWM");
    if (failed)
        fprintf(stderr, "remote_bench: read failed: %s\n", cloud_stream_get_last_error(stream));

    printf("{\"tool\":\"nimbra\",\"provider\":\"%s\",\"mode\":\"%s\",\"size\":%lld,\"bytes_read\":%lld,"
           "\"reads\":%lld,\"seconds\":%.6f,\"cpu_seconds\":%.6f,\"minor_faults\":%ld,\"checksum\":\"%016llx\",\"cache_hits\":%lld,"
           "\"cache_misses\":%lld,\"cache_budget\":%lld,\"rss_before_kib\":%ld,\"hwm_kib\":%ld,"
           "\"libcurl\":\"%s\",\"ok\":%s}\n",
           provider->name, o.mode.c_str(), (long long) size, (long long) total, (long long) reads,
           seconds, cpu, faults, (unsigned long long) h, (long long) stream->cache.hits,
           (long long) stream->cache.misses,
           (long long) stream->cache.max_blocks * (long long) stream->cache.block_size,
           rss_before_kib, hwm_kib, curl_version_info(CURLVERSION_NOW)->version,
           failed ? "false" : "true");
    cloud_stream_close(stream);
    curl_global_cleanup();
    return failed ? 1 : 0;
}
