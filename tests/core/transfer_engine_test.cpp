// The transfer engine under a cloud stream, through real libcurl against the
// run's shared loopback servers (support/shared_servers.h; this suite's file
// is "engine/object.bin"): concurrent blocks, merged ranges, read-ahead, an
// interrupt with eight transfers in flight, one failing request among eight,
// the descriptors of 500 open files, the process-wide cache limit, and the
// response checks on requests that run side by side (an object that changes
// mid-read, merged ranges' Content-Range, encodings). Each test sets the
// transfer settings it needs and puts the earlier ones back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "credentials/http_fetch.h"
#include "providers/http_provider.h"
#include "providers/s3_provider.h"
#include "stream/cloud_stream.h"
#include "stream/fetch_plan.h"
#include "stream/fetch_scheduler.h"
#include "stream/range_reads.h"
#include "stream/stream_registry.h"
#include "support/transfer_settings_guard.h"
#include "support/fake_backend.h"
#include "support/recording_backend.h"
#include "support/shared_servers.h"
#include "transport/curl_backend.h"
#include "transport/transfer_engine.h"
#include "transport/transfer_policy.h"
#include "util/redact.h"
#include "support/sizes.h"

#include <openssl/evp.h>

namespace {

using bytes = std::vector<unsigned char>;

struct stream_deleter {
    void operator()(cloud_stream *s) const { cloud_stream_close(s); }
};
using stream_ptr = std::unique_ptr<cloud_stream, stream_deleter>;

stream_ptr open_stream(const std::string &url, int64_t block_size = MiB, int64_t cache_bytes = 64 * MiB)
{
    char error[256];
    http_config *config = http_provider_create(url.c_str(), nullptr, error, sizeof error);
    EXPECT_NE(config, nullptr) << error;
    curl_backend *backend = curl_backend_create(&http_provider, config);
    EXPECT_NE(backend, nullptr);
    return stream_ptr(cloud_stream_create_ex(url.c_str(), &curl_backend_vtable, &curl_backend_batch, backend, block_size, cache_bytes));
}

bytes read_at(cloud_stream *s, int64_t offset, int64_t length, int64_t *count)
{
    bytes out((size_t) length);
    cloud_stream_seek(s, offset, 0);
    *count = cloud_stream_read(s, out.data(), length);
    out.resize((size_t) std::max<int64_t>(*count, 0));
    return out;
}

bytes slice(const bytes &object, int64_t from, int64_t n)
{
    return bytes(object.begin() + from, object.begin() + from + n);
}

std::string range_of(int64_t first_block, int64_t blocks, int64_t size = INT64_MAX)
{
    int64_t end = std::min(first_block * MiB + blocks * MiB, size) - 1;
    return "bytes=" + std::to_string(first_block * MiB) + "-" + std::to_string(end);
}

std::multiset<std::string> ranges(const std::vector<testserver::request_record> &log, size_t from = 0)
{
    std::multiset<std::string> out;
    for (size_t i = from; i < log.size(); i++)
        out.insert(log[i].range);
    return out;
}

std::set<int64_t> cached_keys(const cloud_stream *s)
{
    std::set<int64_t> keys;
    for (const cache_block *b = s->cache.head; b != nullptr; b = b->next)
        keys.insert(b->key / s->cache.block_size);
    return keys;
}

std::string unique_key(const std::string &tag)
{
    static int counter = 0;
    return "key=" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

/* Sets the transfer settings for one test and puts those of the other suites
 * (the defaults), the retry limit and the hook back after it. */
class engine_settings {
public:
    engine_settings(int32_t connections, int64_t readahead, int64_t total_cache = 512 * MiB)
        : connections_(cloud_settings().max_connections), readahead_(cloud_settings().readahead_bytes),
          total_cache_(cloud_settings().total_cache_bytes), retries_(cloud_settings().max_retries), hook_(cloud_interrupt_hook)
    {
        test_settings::set_transfer(connections, readahead, total_cache);
    }
    ~engine_settings()
    {
        test_settings::set_transfer(connections_, readahead_, total_cache_);
        cloud_set_max_retries(retries_);
        cloud_interrupt_hook = hook_;
    }

private:
    int32_t connections_;
    int64_t readahead_;
    int64_t total_cache_;
    int32_t retries_;
    int (*hook_)(void);
};

template <const char *Kind>
class engine_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        server_ = &testserver::shared_server(Kind);
        object_ = fake::random_bytes(40 * MiB + 12345, 11);
        if (server_->ok())
            testserver::write_object(*server_, "engine/object.bin", object_);
    }
    static void TearDownTestSuite()
    {
        server_ = nullptr;
        cloud_transfer_engine_shutdown();
        curl_global_cleanup();
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    static testserver::server_process *server_;
    static bytes object_;
};
template <const char *Kind> testserver::server_process *engine_suite<Kind>::server_ = nullptr;
template <const char *Kind> bytes engine_suite<Kind>::object_;

constexpr char kFault[] = "fault";
constexpr char kNginx[] = "nginx";
class EngineFault : public engine_suite<kFault> {};
class EngineNginx : public engine_suite<kNginx> {};

// ---------------------------------------------------------------------------

TEST(EnginePlan, MergesAdjacentBlocksOnlyWhenThereAreMoreThanConnections)
{
    struct row {
        const char *name;
        std::vector<int64_t> blocks;  // block numbers, ascending
        int connections;
        std::vector<int32_t> plan;
    };
    const row rows[] = {
        {"one block", {3}, 8, {1}},
        {"as many blocks as connections: one request each", {0, 1, 2, 3, 4, 5, 6, 7}, 8,
         {1, 1, 1, 1, 1, 1, 1, 1}},
        {"twice as many: pairs", {0, 1, 2, 3, 4, 5, 6, 7}, 4, {2, 2, 2, 2}},
        {"one connection: one request", {0, 1, 2, 3}, 1, {4}},
        {"a gap splits a run", {0, 1, 3, 4, 5, 6}, 2, {2, 3, 1}},
        {"uneven count", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 4, {3, 3, 3}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<cloud_block_fetch> blocks;
        for (int64_t b : r.blocks)
            blocks.push_back(cloud_block_fetch {b * MiB, MiB, nullptr, -1});
        EXPECT_EQ(sched_group_blocks(blocks.data(), (int32_t) blocks.size(), r.connections), r.plan);
    }
}

TEST(EnginePlan, RequestsFollowTheGroupingGivenAndNeverReachPastTheBlocks)
{
    std::vector<unsigned char> room(4 * MiB);
    std::vector<cloud_block_fetch> blocks;
    for (int64_t b = 0; b < 4; b++)
        blocks.push_back(cloud_block_fetch {b * MiB, MiB, room.data() + b * MiB, -1});
    struct row {
        const char *name;
        std::vector<int32_t> groups;
        std::vector<int64_t> lengths;  // of the requests made
    };
    const row rows[] = {
        {"as grouped", {3, 1}, {3 * MiB, MiB}},
        {"groups that add up to more blocks than given: one request per block", {3, 3}, {MiB, MiB, MiB, MiB}},
        {"groups that leave blocks out: one request per block", {2}, {MiB, MiB, MiB, MiB}},
        {"an empty group: one request per block", {0, 4}, {MiB, MiB, MiB, MiB}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        transfer_engine::block_requests requests =
            transfer_engine::plan_block_requests(blocks.data(), (int32_t) blocks.size(), r.groups, false);
        std::vector<int64_t> lengths;
        for (const transfer_engine::range_transfer &t : requests.transfers)
            lengths.push_back(t.length);
        EXPECT_EQ(lengths, r.lengths);
    }
}

TEST_F(EngineFault, MissingBlocksOfOneReadAreFetchedConcurrently)
{
    engine_settings settings(8, 0);
    // Requests past the first block wait at the server until eight of them
    // are in flight: a client that sends them one by one shows 1 there.
    const std::string key = unique_key("concurrent");
    stream_ptr s = open_stream(server_->url("/engine/object.bin?barrier=8&range_from=1048576&" + key));
    ASSERT_EQ(cloud_stream_getsize(s.get()), (int64_t) object_.size()) << cloud_stream_get_last_error(s.get());
    int64_t n = 0;
    bytes got = read_at(s.get(), 0, 9 * MiB, &n);
    ASSERT_EQ(n, 9 * MiB) << cloud_stream_get_last_error(s.get());
    EXPECT_EQ(got, slice(object_, 0, 9 * MiB));

    auto log = server_->wait_for_requests(key, 9);
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0].range, range_of(0, 1)) << "the size comes with the first block";
    std::multiset<std::string> want;
    for (int b = 1; b <= 8; b++)
        want.insert(range_of(b, 1));
    EXPECT_EQ(ranges(log, 1), want);
    for (size_t i = 1; i < log.size(); i++)
        EXPECT_EQ(log[i].in_flight, 8) << log[i].range;
}

/* The documented open sequence (curl_backend_create, then cloud_stream_create
 * over curl_backend_vtable alone, no extension given) reads through the
 * engine as well: a long read's missing blocks are in flight together, not
 * asked for one after another. */
TEST_F(EngineFault, TheDocumentedOpenSequenceFetchesConcurrently)
{
    const transfer_settings defaults;
    engine_settings settings(defaults.max_connections, defaults.readahead_bytes, defaults.total_cache_bytes);
    // Requests past the first block wait at the server (a second at most)
    // until eight of them are in flight.
    const std::string key = unique_key("documented");
    const std::string u = server_->url("/engine/object.bin?barrier=8&barrier_ms=1000&range_from=1048576&" + key);
    char error[256];
    http_config *config = http_provider_create(u.c_str(), nullptr, error, sizeof error);
    ASSERT_NE(config, nullptr) << error;
    curl_backend *backend = curl_backend_create(&http_provider, config);
    ASSERT_NE(backend, nullptr);
    stream_ptr s(cloud_stream_create(u.c_str(), &curl_backend_vtable, backend, MiB, 0));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(cloud_stream_getsize(s.get()), (int64_t) object_.size()) << cloud_stream_get_last_error(s.get());
    int64_t n = 0;
    bytes got = read_at(s.get(), 0, 9 * MiB, &n);
    ASSERT_EQ(n, 9 * MiB) << cloud_stream_get_last_error(s.get());
    EXPECT_EQ(got, slice(object_, 0, 9 * MiB));

    auto log = server_->wait_for_requests(key, 9);
    int most = 0;
    for (const auto &r : log)
        most = std::max(most, r.in_flight);
    EXPECT_GE(most, 8) << "one request after another shows 1";
}

// A caller's provider whose sign asks a service over HTTP, from inside the
// engine (its prepare): that inner request is refused, never run on a handle
// of its own under the outer one, and the outer read goes on.
struct asking_sign {
    static std::string url;
    static std::vector<std::string> answers;  // "" when the inner request got an answer, else why not
    static int sign(const void *config, const char *range, int64_t now, curl_request *request, char *error,
                    size_t capacity)
    {
        http_exchange exchange;
        exchange.url = url;
        exchange.headers.push_back("Range: bytes=0-9");
        http_answer answer;
        std::string why;
        answers.push_back(http_fetch(exchange, answer, why) ? "" : why);
        return http_provider.sign(config, range, now, request, error, capacity);
    }
};
std::string asking_sign::url;
std::vector<std::string> asking_sign::answers;

TEST_F(EngineNginx, ARequestStartedFromInsideTheEngineIsRefused)
{
    const transfer_settings defaults;
    engine_settings settings(defaults.max_connections, defaults.readahead_bytes, defaults.total_cache_bytes);
    const std::string u = server_->url("/engine/object.bin");
    asking_sign::url = u;
    asking_sign::answers.clear();
    // Asked outside the engine, the service answers.
    http_exchange exchange;
    exchange.url = u;
    exchange.headers.push_back("Range: bytes=0-9");
    http_answer answer;
    std::string why;
    ASSERT_TRUE(http_fetch(exchange, answer, why)) << why;
    EXPECT_EQ(transfer_engine::depth(), 0);

    cloud_provider asking = http_provider;
    asking.sign = asking_sign::sign;
    char error[256];
    http_config *config = http_provider_create(u.c_str(), nullptr, error, sizeof error);
    ASSERT_NE(config, nullptr) << error;
    curl_backend *backend = curl_backend_create(&asking, config);
    ASSERT_NE(backend, nullptr);
    bytes got(1000);
    EXPECT_EQ(curl_backend_vtable.read_range(backend, nullptr, 5, 1000, got.data()), 1000)
        << curl_backend_vtable.last_error(backend);
    EXPECT_EQ(got, slice(object_, 5, 1000));
    EXPECT_EQ(asking_sign::answers,
              std::vector<std::string> {curl_easy_strerror(CURLE_RECURSIVE_API_CALL)});
    EXPECT_EQ(transfer_engine::depth(), 0);
    curl_backend_vtable.free(backend);
}

/* What a stream learns of its link is kept per endpoint, by the key its
 * backend gives: two buckets behind one endpoint are one link, although their
 * URL texts name the bucket where a host would stand, and no user
 * information enters a key. A caller's own backend, which names no
 * endpoint, keeps the host of its URL text. */
TEST(LinkKey, StreamsBehindOneEndpointShareOneEstimate)
{
    struct row {
        const char *name;
        const char *location;    // the stream's URL text
        const char *s3_endpoint; // null: an HTTP provider for `location`
        const char *want;
        int path_style = 1;      // S3: 0 writes the bucket into the host
    };
    const row rows[] = {
        {"S3 bucket a", "s3://bucket-a/data.tarn", "http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"S3 bucket b", "s3://bucket-b/other.tarn", "http://127.0.0.1:9", "http://127.0.0.1:9"},
        // A bucket in the host is still the endpoint's link, not one of its own.
        {"S3 virtual-hosted bucket c", "s3://bucket-c/c.tarn", "https://objects.example.org",
         "https://objects.example.org:443", 0},
        {"S3 virtual-hosted bucket d", "s3://bucket-d/d.tarn", "https://objects.example.org",
         "https://objects.example.org:443", 0},
        {"S3 on AWS, virtual-hosted", "s3://bucket-e/e.tarn", "", "https://s3.us-east-1.amazonaws.com:443", -1},
        {"HTTP, the port written out", "https://Example.ORG/a/b.tarn", nullptr, "https://example.org:443"},
        {"HTTP, no user information", "http://user:secret@example.org:8080/b.tarn", nullptr,
         "http://example.org:8080"},
        {"HTTP on IPv6", "http://[::1]/c.tarn", nullptr, "http://[::1]:80"},
    };
    std::vector<stream_ptr> streams;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        char error[256] = "";
        curl_backend *backend = nullptr;
        if (r.s3_endpoint != nullptr) {
            s3_config *config = s3_provider_create(r.location, "AKIDLINK", "link-secret", "us-east-1", nullptr,
                                                   r.s3_endpoint, r.path_style, error, sizeof error);
            ASSERT_NE(config, nullptr) << error;
            if (r.path_style == 0) {
                ASSERT_NE(std::string(s3_provider.url(config)).find("://bucket-"), std::string::npos);
            }
            backend = curl_backend_create(&s3_provider, config);
        } else {
            http_config *config = http_provider_create(r.location, nullptr, error, sizeof error);
            ASSERT_NE(config, nullptr) << error;
            backend = curl_backend_create(&http_provider, config);
        }
        ASSERT_NE(backend, nullptr);
        streams.emplace_back(cloud_stream_create(r.location, &curl_backend_vtable, backend, MiB, 0));
        ASSERT_NE(streams.back(), nullptr);
        EXPECT_EQ(cloud_stream_link_key(streams.back().get()), r.want);
    }

    // What one bucket's reads taught is what the other's are planned with.
    link_forget_all();
    const link_estimate first = link_estimate_for(cloud_stream_link_key(streams[1].get()));
    for (int i = 0; i < 8; i++)
        link_observe(cloud_stream_link_key(streams[0].get()), 8, 8 * 4096, 8, 0.100);
    EXPECT_NE(first.latency_s, link_estimate_for(cloud_stream_link_key(streams[1].get())).latency_s);
    EXPECT_NEAR(link_estimate_for(cloud_stream_link_key(streams[1].get())).latency_s, 0.1, 0.01);
    link_forget_all();

    fake::fake_object object(fake::random_bytes(40));
    stream_ptr own(cloud_stream_create("s3://bucket-c/own.tarn", &fake::fake_object::ops, &object, 16, 64));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(cloud_stream_link_key(own.get()), "bucket-c");
}

TEST_F(EngineNginx, AdjacentMissingBlocksAreMergedWhenThereAreMoreThanConnections)
{
    engine_settings settings(4, 0);
    const std::string key = unique_key("merge");
    stream_ptr s = open_stream(server_->url("/engine/object.bin?" + key));
    int64_t n = 0;
    // Block 0 comes with the size; block 9 is read on its own first (by a read
    // too long for pieces), so the read of blocks 1..16 misses two runs: 1..8
    // and 10..16.
    read_at(s.get(), 9 * MiB, MiB / 2, &n);
    ASSERT_EQ(n, MiB / 2) << cloud_stream_get_last_error(s.get());
    bytes got = read_at(s.get(), 0, 17 * MiB, &n);
    ASSERT_EQ(n, 17 * MiB) << cloud_stream_get_last_error(s.get());
    EXPECT_EQ(got, slice(object_, 0, 17 * MiB));

    auto log = server_->wait_for_requests(key, 6);
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].range, range_of(0, 1));
    EXPECT_EQ(log[1].range, range_of(9, 1));
    // 15 blocks over 4 connections: runs of at most 4 blocks.
    EXPECT_EQ(ranges(log, 2),
              (std::multiset<std::string> {range_of(1, 4), range_of(5, 4), range_of(10, 4), range_of(14, 3)}));
    EXPECT_EQ(s->cache.misses, 15 + 1 + 1)
        << "every block fetched counts as a miss, block 0 fetched with the size too";
}

// Small reads here and there, in the settings users get: each asks for the
// aligned 64 KiB piece it needs (two neighbours across a block edge in one
// request), never a whole block, and a read inside a piece already fetched
// asks for nothing.
TEST_F(EngineNginx, SmallReadsHereAndThereAskOnlyForTheirPieces)
{
    engine_settings settings(transfer_settings().max_connections, transfer_settings().readahead_bytes);
    const int64_t K = 65536;
    const std::string key = unique_key("pieces");
    stream_ptr s = open_stream(server_->url("/engine/object.bin?" + key));
    ASSERT_EQ(cloud_stream_getsize(s.get()), (int64_t) object_.size());
    const struct {
        int64_t offset;
        std::string wanted;  // "" for none
    } reads[] = {
        {5 * MiB + 100, "bytes=" + std::to_string(5 * MiB) + "-" + std::to_string(5 * MiB + K - 1)},
        {23 * MiB + 70000, "bytes=" + std::to_string(23 * MiB + K) + "-" + std::to_string(23 * MiB + 2 * K - 1)},
        {31 * MiB - 10, "bytes=" + std::to_string(31 * MiB - K) + "-" + std::to_string(31 * MiB + K - 1)},
        {5 * MiB + 3000, ""},
        {40 * MiB + 8000, "bytes=" + std::to_string(40 * MiB) + "-" + std::to_string(object_.size() - 1)},
    };
    std::vector<std::string> want = {range_of(0, 1)};
    for (const auto &r : reads) {
        int64_t n = 0;
        bytes got = read_at(s.get(), r.offset, 4096, &n);
        ASSERT_EQ(n, 4096) << cloud_stream_get_last_error(s.get());
        EXPECT_EQ(got, slice(object_, r.offset, 4096));
        if (!r.wanted.empty())
            want.push_back(r.wanted);
    }
    auto log = server_->wait_for_requests(key, want.size());
    std::vector<std::string> sent;
    for (const auto &entry : log)
        sent.push_back(entry.range);
    EXPECT_EQ(sent, want);
    EXPECT_EQ(s->cache.hits, 1);
}

/* Read-ahead runs on between reads: every sequential read of 1 MiB grows
 * the window (from one block, up to the limit) and leaves the window's
 * blocks on their way when it returns; reads served from the cache, asking
 * for nothing, move them on and land them. No block is asked for twice, and
 * a seek drops the window. */
TEST_F(EngineFault, ReadAheadRunsOnBetweenReadsAndLandsOnCacheHits)
{
    engine_settings settings(8, 8 * MiB);
    const std::string key = unique_key("ahead");
    // Blocks from 5 MiB on answer late, so that they are still on their way
    // when the last sequential read returns: a second covers a sanitized
    // build on a machine busy with other work (200 ms did not).
    stream_ptr s = open_stream(server_->url("/engine/object.bin?stall_ms=1000&stall_from=5242880&" + key));
    const int64_t size = (int64_t) object_.size();
    ASSERT_EQ(cloud_stream_getsize(s.get()), size);
    ASSERT_EQ(server_->wait_for_requests(key, 1).size(), 1u);  // block 0, with the size

    // The window doubles with each sequential read, and once more in a read
    // that meets a block not at hand (the reader caught up with it): block 1
    // is the first such.
    const int64_t windows[] = {MiB, 4 * MiB, 8 * MiB, 8 * MiB, 8 * MiB};
    for (int64_t i = 0; i < 5; i++) {
        SCOPED_TRACE("read at " + std::to_string(i) + " MiB");
        int64_t n = 0;
        bytes got = read_at(s.get(), i * MiB, MiB, &n);
        ASSERT_EQ(n, MiB) << cloud_stream_get_last_error(s.get());
        EXPECT_EQ(got, slice(object_, i * MiB, MiB));
        EXPECT_EQ(cloud_stream_readahead(s.get()), windows[i]);
    }
    // Blocks 5 to 12 were asked for by the reads; only reads of block 0,
    // served from the cache, follow, until every one of them has landed.
    const int64_t misses = s->cache.misses;
    auto landed = [&]() {
        for (int64_t b = 5; b <= 12; b++) {
            if (cache_find(&s->cache, b * MiB) == nullptr)
                return false;
        }
        return true;
    };
    int hits = 0;
    for (; hits < 5000 && !landed(); hits++) {
        int64_t n = 0;
        read_at(s.get(), 0, 100, &n);
        ASSERT_EQ(n, 100) << cloud_stream_get_last_error(s.get());
        usleep(2000);
    }
    EXPECT_TRUE(landed());
    EXPECT_GT(hits, 0);
    EXPECT_EQ(s->cache.misses, misses);
    // Each block once, one request each (a share of the window is a block
    // here); blocks that landed early may have moved the window on.
    auto asked_once = [&](int64_t first, int64_t last) {
        const std::multiset<std::string> sent = ranges(server_->wait_for_requests(key, (size_t) (last - first + 1)));
        for (const std::string &r : sent)
            EXPECT_EQ(sent.count(r), 1u) << r;
        for (int64_t b = first; b <= last; b++)
            EXPECT_EQ(sent.count(range_of(b, 1, size)), 1u) << "block " << b;
    };
    asked_once(0, 12);

    // A seek drops the window: the read asks for its own block only.
    int64_t n = 0;
    bytes got = read_at(s.get(), 30 * MiB, MiB, &n);
    ASSERT_EQ(n, MiB) << cloud_stream_get_last_error(s.get());
    EXPECT_EQ(got, slice(object_, 30 * MiB, MiB));
    EXPECT_EQ(cloud_stream_readahead(s.get()), 0);
    asked_once(30, 30);
}

/* While a file's first block is on its way, the connections of the reads to
 * come are opened (no request on them), and the next batch takes them; the
 * serial way opens nothing ahead. The server sees exactly the reads' requests. */
TEST_F(EngineFault, TheFirstBlockOpensTheConnectionsOfTheNextReadsAhead)
{
    struct row {
        int32_t connections;
        int64_t warm_opened;
    };
    for (const row &r : {row {8, 7}, row {4, 3}, row {1, 0}}) {
        SCOPED_TRACE("connections " + std::to_string(r.connections));
        engine_settings settings(r.connections, 0);
        cloud_transfer_engine_shutdown();  // no connection left from another test
        // Blocks 1 .. connections - 1 are read at once, one request each: the
        // server holds their bodies back, so that all are in flight together,
        // each on a connection of its own but the first block's.
        const int64_t blocks = std::max(1, r.connections - 1);
        const std::string key = unique_key("warm");
        stream_ptr s = open_stream(server_->url("/engine/object.bin?stall_ms=300&stall_from=1048576&" + key));
        const transfer_engine::warm_counts before = transfer_engine::warm_connections();
        int64_t n = 0;
        bytes got = read_at(s.get(), 0, 100, &n);
        ASSERT_EQ(n, 100) << cloud_stream_get_last_error(s.get());
        EXPECT_EQ(transfer_engine::warm_connections().opened - before.opened, r.warm_opened);

        got = read_at(s.get(), MiB, blocks * MiB, &n);
        ASSERT_EQ(n, blocks * MiB) << cloud_stream_get_last_error(s.get());
        EXPECT_EQ(got, slice(object_, MiB, blocks * MiB));
        EXPECT_EQ(transfer_engine::warm_connections().used - before.used, std::max<int64_t>(0, blocks - 1));
        std::multiset<std::string> wanted {range_of(0, 1)};
        if (r.connections == 1)
            wanted.insert("bytes=0-0");  // the serial way's size probe
        for (int64_t b = 1; b <= blocks; b++)
            wanted.insert(range_of(b, 1));
        EXPECT_EQ(ranges(server_->wait_for_requests(key, wanted.size())), wanted);
    }
}

TEST_F(EngineNginx, ReadAheadStaysWithinTheCacheBudgetAndKeepsTheBlocksOfTheRead)
{
    // A 4-block cache, a 32 MiB window: read-ahead takes only what is left
    // once the read's own blocks are counted.
    engine_settings settings(8, 32 * MiB);
    const std::string key = unique_key("budget");
    stream_ptr s = open_stream(server_->url("/engine/object.bin?" + key), MiB, 4 * MiB);
    int64_t n = 0;
    for (int64_t offset = 0; offset < 12 * MiB; offset += 3 * MiB) {
        bytes got = read_at(s.get(), offset, 3 * MiB, &n);
        ASSERT_EQ(n, 3 * MiB) << cloud_stream_get_last_error(s.get());
        EXPECT_EQ(got, slice(object_, offset, 3 * MiB));
        EXPECT_LE(s->cache.block_count, 4);
    }
}

/* Interrupts once the eight stalled requests of `interrupt_key` are all at the server. */
testserver::server_process *interrupt_server = nullptr;
std::string interrupt_key;
int interrupt_once_eight_are_in_flight()
{
    return interrupt_server->requests_for(interrupt_key).size() >= 9 ? 1 : 0;
}

TEST_F(EngineFault, AnInterruptEndsEveryTransferInFlight)
{
    engine_settings settings(8, 0);
    cloud_set_max_retries(0);
    // Past the first block every answer stalls for two minutes after its headers.
    interrupt_key = unique_key("interrupt");
    interrupt_server = server_;
    stream_ptr s = open_stream(server_->url("/engine/object.bin?stall_ms=120000&range_from=1048576&" + interrupt_key));
    ASSERT_GE(cloud_stream_getsize(s.get()), 0) << cloud_stream_get_last_error(s.get());
    cloud_interrupt_hook = interrupt_once_eight_are_in_flight;
    int64_t n = 0;
    read_at(s.get(), MiB, 8 * MiB, &n);
    EXPECT_EQ(n, -1);
    EXPECT_STREQ(cloud_stream_get_last_error(s.get()), "HTTP: transfer interrupted by the user");
    EXPECT_EQ(server_->requests_for(interrupt_key).size(), 9u);
    EXPECT_EQ(s->cache.block_count, 1) << "no block of the interrupted read is cached";

    // The stream goes on working once the user lets it.
    cloud_interrupt_hook = nullptr;
    stream_ptr again = open_stream(server_->url("/engine/object.bin?" + unique_key("after")));
    bytes got = read_at(again.get(), MiB, 2 * MiB, &n);
    ASSERT_EQ(n, 2 * MiB) << cloud_stream_get_last_error(again.get());
    EXPECT_EQ(got, slice(object_, MiB, 2 * MiB));
}

TEST_F(EngineFault, OneFailingRequestAmongEightFailsTheReadThereAndCachesNoPartOfIt)
{
    struct row {
        const char *name;
        int connections;
        const char *fault;        // applied to the request starting at 5 MiB
        int64_t read;             // what the read returns
        std::set<int64_t> cached; // blocks cached afterwards
        const char *message;
    };
    const row rows[] = {
        {"one request per block, a 404", 8, "status=404&body=gone", 4 * MiB, {0, 1, 2, 3, 4, 6, 7, 8},
         "HTTP: HTTP 404 accessing '{url}'. Server response: gone"},
        {"one request per block, a reset mid-body", 8, "reset_after=1000", 4 * MiB, {0, 1, 2, 3, 4, 6, 7, 8},
         "HTTP: curl error accessing '{url}': Failure when receiving data from the peer"},
        {"merged in pairs, a reset mid-body: both blocks of the pair go", 4, "reset_after=1000", 4 * MiB,
         {0, 1, 2, 3, 4, 7, 8}, "HTTP: curl error accessing '{url}': Failure when receiving data from the peer"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        engine_settings settings(r.connections, 0);
        cloud_set_max_retries(0);
        const std::string u =
            server_->url("/engine/object.bin?" + std::string(r.fault) + "&range_at=5242880&" + unique_key("fail"));
        stream_ptr s = open_stream(u);
        int64_t n = 0;
        // Blocks 1..8 in one read, after block 0 came with the size.
        ASSERT_GE(cloud_stream_getsize(s.get()), 0);
        // With four connections the blocks go in pairs 1-2, 3-4, 5-6, 7-8,
        // and the fault hits the pair 5-6.
        bytes got = read_at(s.get(), MiB, 8 * MiB, &n);
        ASSERT_EQ(n, r.read);
        EXPECT_EQ(got, slice(object_, MiB, r.read));
        std::string message = r.message;
        message.replace(message.find("{url}"), 5, redact_url(u));  // messages never show the query
        EXPECT_EQ(cloud_stream_get_last_error(s.get()), message);
        EXPECT_EQ(cached_keys(s.get()), r.cached);
        for (const cache_block *b = s->cache.head; b != nullptr; b = b->next)
            EXPECT_EQ(bytes(b->data, b->data + b->length), slice(object_, b->key, b->length)) << b->key;
        // The next read starts at the failed block and meets the failure again.
        read_at(s.get(), 5 * MiB, MiB, &n);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(cloud_stream_get_last_error(s.get()), message);
    }
}

/* The ETag the fault server gives a version: the first 16 hexadecimal digits
 * of the MD5 of its bytes, quoted. */
std::string tag_of(const bytes &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned int i = 0; i < 8; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out + "\"";
}

std::string replace_all(std::string text, const std::string &name, const std::string &value)
{
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

/* Every cached block of `s` holds the bytes of `object` at its place. */
void expect_cache_holds(const cloud_stream *s, const bytes &object)
{
    for (const cache_block *b = s->cache.head; b != nullptr; b = b->next)
        EXPECT_EQ(bytes(b->data, b->data + b->length), slice(object, b->key, b->length)) << "block " << b->key;
}

TEST_F(EngineFault, AnObjectThatChangesMidReadFailsTheReadAndNothingOfTheNewVersionIsCached)
{
    // Request 1 (block 0, with the size) and the next two see the first
    // version; every later one the new version, of the same size. The
    // read's requests run side by side, so which two of them come early is
    // the network's choice.
    struct row {
        const char *name;
        int connections;
        const char *faults;
        const char *why;  /* {old}, {new}: the two versions' ETags */
    };
    const row rows[] = {
        {"one request per block, If-Match fails: 412", 8, "", "ETag {old} became {new}"},
        {"one request per block, conditions ignored: another ETag", 8, "&ignore_conditions=1",
         "ETag {old} became {new}"},
        {"merged in pairs, If-Match fails: 412", 4, "", "ETag {old} became {new}"},
        {"merged in pairs, no ETag: If-Unmodified-Since fails", 4, "&no_etag=1",
         "Last-Modified \"Mon, 01 Jan 2024 00:00:00 GMT\" became \"Tue, 02 Jan 2024 00:00:00 GMT\""},
    };
    bytes inverted = object_;
    for (unsigned char &c : inverted)
        c = static_cast<unsigned char>(255 - c);
    testserver::write_object(*server_, "engine/inverted.bin", inverted);
    const std::string old_tag = tag_of(object_);
    const std::string new_tag = tag_of(inverted);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        engine_settings settings(r.connections, 0);
        cloud_set_max_retries(0);
        const std::string key = unique_key("change");
        const std::string u = server_->url("/engine/object.bin?change_after=3&change_to=engine/inverted.bin" +
                                           std::string(r.faults) + "&" + key);
        stream_ptr s = open_stream(u);
        ASSERT_EQ(cloud_stream_getsize(s.get()), (int64_t) object_.size()) << cloud_stream_get_last_error(s.get());

        // Read blocks 1..8 until the read fails; what it returned is the first version.
        int64_t done = 0;
        int64_t n = 0;
        for (int attempt = 0; attempt < 10 && done < 8 * MiB; attempt++) {
            bytes got = read_at(s.get(), MiB + done, 8 * MiB - done, &n);
            if (n <= 0)
                break;
            EXPECT_EQ(got, slice(object_, MiB + done, n));
            done += n;
        }
        EXPECT_EQ(n, -1);
        EXPECT_LT(done, 8 * MiB);
        const std::string why = replace_all(replace_all(r.why, "{old}", old_tag), "{new}", new_tag);
        EXPECT_EQ(cloud_stream_get_last_error(s.get()), "HTTP: '" + redact_url(u) +
                                                            "' changed on the server while it was open (" + why +
                                                            "); open it again to read the new version");
        expect_cache_holds(s.get(), object_);

        // Every request asked for the bytes as stored, and every one after the
        // first was conditional on the first version.
        const auto log = server_->requests_for(key);
        ASSERT_GE(log.size(), 4u);
        for (size_t i = 0; i < log.size(); i++) {
            SCOPED_TRACE(log[i].range);
            EXPECT_EQ(log[i].accept_encoding, "identity");
            if (i == 0)
                continue;
            if (strstr(r.faults, "no_etag") != nullptr)
                EXPECT_EQ(log[i].if_unmodified_since, "Mon, 01 Jan 2024 00:00:00 GMT");
            else
                EXPECT_EQ(log[i].if_match, old_tag);
        }
    }
}

TEST_F(EngineFault, AMergedRequestsContentRangeMustDescribeItsWholeRange)
{
    // Four connections for blocks 1..8: requests for the pairs 1-2, 3-4, 5-6
    // and 7-8; the faults hit the pair 5-6, bytes 5242880-7340031.
    const std::string size = std::to_string(object_.size());
    struct row {
        const char *name;
        std::string fault;
        std::string message;  /* {url}: the URL as shown; "" for a good answer */
        bool block_alone_ok;  /* whether block 5 asked for alone passes the same fault */
    };
    const row rows[] = {
        {"the whole merged range", "content_range=bytes%205242880-7340031%2F" + size, "", false},
        {"only the first block of the pair", "content_range=bytes%205242880-6291455%2F" + size,
         "HTTP: the server's Content-Range for bytes 5242880-7340031 of '{url}' ('bytes 5242880-6291455/" + size +
             "') describes 1048576 bytes, but its body held 2097152",
         true},
        {"no Content-Range", "no_content_range=1",
         "HTTP: the server answered bytes 5242880-7340031 of '{url}' with status 206 but no Content-Range "
         "header, so where its bytes belong is unknown",
         false},
        {"another total", "content_range=bytes%205242880-7340031%2F" + std::to_string(object_.size() + 1),
         "HTTP: '{url}' changed on the server while it was open (its size " + size + " became " +
             std::to_string(object_.size() + 1) + "); open it again to read the new version",
         false},
        {"an encoded body", "gzip=1",
         "HTTP: '{url}' came with Content-Encoding 'gzip' although its bytes were asked for as stored "
         "(Accept-Encoding: identity); a server or proxy encoded them, so they are not the file's bytes",
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        engine_settings settings(4, 0);
        cloud_set_max_retries(0);
        const std::string key = unique_key("merged-range");
        const std::string u = server_->url("/engine/object.bin?range_at=5242880&" + r.fault + "&" + key);
        stream_ptr s = open_stream(u);
        ASSERT_EQ(cloud_stream_getsize(s.get()), (int64_t) object_.size()) << cloud_stream_get_last_error(s.get());
        int64_t n = 0;
        bytes got = read_at(s.get(), MiB, 8 * MiB, &n);
        EXPECT_EQ(ranges(server_->requests_for(key), 1),
                  (std::multiset<std::string> {range_of(1, 2), range_of(3, 2), range_of(5, 2), range_of(7, 2)}));
        if (r.message.empty()) {
            ASSERT_EQ(n, 8 * MiB) << cloud_stream_get_last_error(s.get());
            EXPECT_EQ(got, slice(object_, MiB, 8 * MiB));
            continue;
        }
        ASSERT_EQ(n, 4 * MiB) << "the read ends where the failed request's blocks begin";
        EXPECT_EQ(got, slice(object_, MiB, 4 * MiB));
        EXPECT_EQ(cloud_stream_get_last_error(s.get()), replace_all(r.message, "{url}", redact_url(u)));
        EXPECT_EQ(cached_keys(s.get()), (std::set<int64_t> {0, 1, 2, 3, 4, 7, 8}));
        expect_cache_holds(s.get(), object_);
        // The next read starts at the failed block and asks for it alone: judged
        // against its own range.
        got = read_at(s.get(), 5 * MiB, MiB, &n);
        if (r.block_alone_ok) {
            ASSERT_EQ(n, MiB) << cloud_stream_get_last_error(s.get());
            EXPECT_EQ(got, slice(object_, 5 * MiB, MiB));
        } else {
            EXPECT_EQ(n, -1);
        }
    }
}

int always_interrupted()
{
    return 1;
}

TEST_F(EngineFault, AnInterruptNotYetHandedBackStartsNoRequest)
{
    // The R layer keeps an interrupt until it reaches R: every request of
    // the call after it fails at once, serial or side by side.
    const int32_t settings_rows[][2] = {{1, 0}, {8, 0}, {8, 8}};
    for (const auto &row : settings_rows) {
        SCOPED_TRACE("connections " + std::to_string(row[0]) + ", read-ahead " + std::to_string(row[1]) + " MiB");
        engine_settings settings(row[0], row[1] * MiB);
        const std::string key = unique_key("latched");
        stream_ptr s = open_stream(server_->url("/engine/object.bin?" + key));
        ASSERT_EQ(cloud_stream_getsize(s.get()), (int64_t) object_.size()) << cloud_stream_get_last_error(s.get());
        const size_t before = server_->requests_for(key).size();
        cloud_interrupt_hook = always_interrupted;
        int64_t n = 0;
        read_at(s.get(), 2 * MiB, 4 * MiB, &n);
        cloud_interrupt_hook = nullptr;
        EXPECT_EQ(n, -1);
        EXPECT_STREQ(cloud_stream_get_last_error(s.get()), "HTTP: transfer interrupted by the user");
        EXPECT_EQ(server_->requests_for(key).size(), before) << "a request went out";
        // Once R has taken the interrupt, reads go on.
        bytes got = read_at(s.get(), 2 * MiB, 4 * MiB, &n);
        ASSERT_EQ(n, 4 * MiB) << cloud_stream_get_last_error(s.get());
        EXPECT_EQ(got, slice(object_, 2 * MiB, 4 * MiB));
    }
}

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

TEST_F(EngineNginx, FiveHundredOpenFilesShareOnePoolOfConnections)
{
    engine_settings settings(8, 0);
    const int before = open_descriptors();
    std::vector<stream_ptr> streams;
    for (int i = 0; i < 500; i++) {
        streams.push_back(open_stream(server_->url("/engine/object.bin?" + unique_key("many")), 65536, 65536));
        ASSERT_EQ(cloud_stream_getsize(streams.back().get()), (int64_t) object_.size())
            << "file " << i << ": " << cloud_stream_get_last_error(streams.back().get());
    }
    for (int i = 0; i < 500; i += 7) {
        int64_t n = 0;
        bytes got = read_at(streams[(size_t) i].get(), (int64_t) i * 70000, 200000, &n);
        ASSERT_EQ(n, 200000) << cloud_stream_get_last_error(streams[(size_t) i].get());
        EXPECT_EQ(got, slice(object_, (int64_t) i * 70000, 200000));
    }
    // The pool's connections and the multi handle's own wake-up pair, nothing per file.
    EXPECT_LE(open_descriptors() - before, transfer_engine::kPoolConnections + 2);
}

TEST_F(EngineNginx, TheProcessWideLimitEvictsTheLeastRecentlyUsedBlocksOfAnyFile)
{
    engine_settings settings(8, 0, 4 * MiB);
    stream_ptr a = open_stream(server_->url("/engine/object.bin?" + unique_key("a")));
    stream_ptr b = open_stream(server_->url("/engine/object.bin?" + unique_key("b")));
    int64_t n = 0;
    ASSERT_EQ(read_at(a.get(), 0, 3 * MiB, &n).size(), (size_t) (3 * MiB));
    EXPECT_EQ(cloud_stream_total_cached_bytes(), 3 * MiB);
    bytes got = read_at(b.get(), 0, 3 * MiB, &n);
    ASSERT_EQ(n, 3 * MiB) << cloud_stream_get_last_error(b.get());
    EXPECT_EQ(got, slice(object_, 0, 3 * MiB));
    // Both files have a budget of 64 MiB; together they keep 4 MiB, and the
    // blocks of `a` used longest ago went first.
    EXPECT_EQ(cloud_stream_total_cached_bytes(), 4 * MiB);
    EXPECT_EQ(cached_keys(a.get()), (std::set<int64_t> {2}));
    EXPECT_EQ(cached_keys(b.get()), (std::set<int64_t> {0, 1, 2}));
    // A block of `a` used again is kept over the older ones of `b` (a read
    // too long for pieces takes block 5 whole).
    read_at(a.get(), 2 * MiB, 10, &n);
    ASSERT_EQ(read_at(b.get(), 5 * MiB, MiB / 2, &n).size(), (size_t) (MiB / 2));
    EXPECT_EQ(cached_keys(a.get()), (std::set<int64_t> {2}));
    EXPECT_EQ(cached_keys(b.get()), (std::set<int64_t> {1, 2, 5}));
}

/* However many pieces a planned read has, at most max_connections requests
 * are in flight at once, for small pieces too when max_small_connections is
 * no higher: eight ranges 4 MiB apart, each a request of its own that the
 * server holds 150 ms, never make a third request wait at the server. */
TEST_F(EngineFault, RequestsInFlightNeverExceedTheSetting)
{
    engine_settings settings(2, 0);
    test_settings::guard restored;
    transfer_settings wanted = cloud_settings();
    wanted.max_small_connections = 2;
    wanted.max_ranges_per_request = 1;
    cloud_apply_settings(wanted);
    link_forget_all();
    const std::string key = unique_key("two");
    stream_ptr s = open_stream(server_->url("/engine/object.bin?stall_ms=150&" + key));
    ASSERT_EQ(cloud_stream_getsize(s.get()), (int64_t) object_.size()) << cloud_stream_get_last_error(s.get());
    std::vector<bytes> buffers(8, bytes(64));
    std::vector<cloud_range> scattered;
    for (int64_t i = 0; i < 8; i++)
        scattered.push_back(cloud_range {(i + 1) * 4 * MiB + 100, 64, buffers[(size_t) i].data()});
    ASSERT_EQ(cloud_stream_read_ranges(s.get(), scattered.data(), 8), 0) << cloud_stream_get_last_error(s.get());
    for (const cloud_range &r : scattered)
        EXPECT_EQ(bytes(static_cast<unsigned char *>(r.buffer), static_cast<unsigned char *>(r.buffer) + 64),
                  slice(object_, r.offset, 64));
    const auto log = server_->wait_for_requests(key, 9);
    ASSERT_EQ(log.size(), 9u) << "the first block and one request per range";
    int most = 0;
    for (const auto &entry : log)
        most = std::max(most, entry.in_flight);
    EXPECT_EQ(most, 2);
    link_forget_all();
}

/* Whether a logged request asked for every byte of `block`. */
bool covers(const testserver::request_record &entry, const cloud_block_fetch &block)
{
    long long first = -1, last = -1;
    if (sscanf(entry.range.c_str(), "bytes=%lld-%lld", &first, &last) != 2)
        return false;
    return first <= block.offset && last >= block.offset + block.length - 1;
}

/* What a read leaves in flight goes out before it returns: while the reader
 * does nothing after a read, the server receives a request for every block the
 * stream has started in the background. The answers past block 2 are held,
 * so that read-ahead is still on its way when reads return. */
TEST_F(EngineFault, ReadAheadRequestsAreOnTheWireWhileTheReaderIsIdle)
{
    engine_settings settings(8, 8 * MiB);
    // No connection left from another test: the first block opens the
    // connections of the reads to come, so that every request has one ready
    // (a connection still to be made goes on only inside the next call).
    cloud_transfer_engine_shutdown();
    const std::string key = unique_key("idle");
    const std::string u = server_->url("/engine/object.bin?stall_ms=200&stall_from=2097152&" + key);
    char error[256];
    http_config *config = http_provider_create(u.c_str(), nullptr, error, sizeof error);
    ASSERT_NE(config, nullptr) << error;
    fake::recording_backend recorder(&curl_backend_vtable, &curl_backend_batch,
                                     curl_backend_create(&http_provider, config));
    stream_ptr s(cloud_stream_create_ex(u.c_str(), &fake::recording_backend::ops, &fake::recording_backend::batch,
                                        &recorder, MiB, 64 * MiB));
    for (int64_t i = 0; i < 10; i++) {
        SCOPED_TRACE("after the read at " + std::to_string(i) + " MiB");
        int64_t n = 0;
        bytes got = read_at(s.get(), i * MiB, MiB, &n);
        ASSERT_EQ(n, MiB) << cloud_stream_get_last_error(s.get());
        EXPECT_EQ(got, slice(object_, i * MiB, MiB));
        // Idle: only the server's log is looked at, for at most a second.
        std::vector<int64_t> unsent;
        for (int tries = 0; tries < 100; tries++) {
            const auto log = server_->requests_for(key);
            unsent.clear();
            for (const cloud_block_fetch &b : recorder.started) {
                bool sent = false;
                for (const auto &entry : log)
                    sent = sent || covers(entry, b);
                if (!sent)
                    unsent.push_back(b.offset / MiB);
            }
            if (unsent.empty())
                break;
            usleep(10000);
        }
        EXPECT_TRUE(unsent.empty()) << "block " << unsent.front() << " was started but not asked for";
    }
    EXPECT_FALSE(recorder.started.empty());
}

/* After an interrupted read, sequential reads are served by read-ahead again:
 * the blocks the interrupt cut off are no failed blocks, to be left out of
 * the window. Each answer past block 2 is held 100 ms, so that the window is
 * in flight when the interrupt comes; once the user goes on reading, only the
 * block the read needs first is a miss, and the window brings the others. */
int interrupt_once_the_window_is_out()
{
    return interrupt_server->requests_for(interrupt_key).size() >= 6 ? 1 : 0;
}

TEST_F(EngineFault, AfterAnInterruptedReadReadAheadServesTheReaderAgain)
{
    engine_settings settings(8, 8 * MiB);
    cloud_set_max_retries(0);
    interrupt_key = unique_key("resume");
    interrupt_server = server_;
    stream_ptr s = open_stream(server_->url("/engine/object.bin?stall_ms=100&stall_from=2097152&" + interrupt_key));
    int64_t n = 0;
    for (int64_t i = 0; i < 2; i++) {
        ASSERT_EQ(read_at(s.get(), i * MiB, MiB, &n).size(), (size_t) MiB) << cloud_stream_get_last_error(s.get());
    }
    cloud_interrupt_hook = interrupt_once_the_window_is_out;
    read_at(s.get(), 2 * MiB, MiB, &n);
    cloud_interrupt_hook = nullptr;
    ASSERT_EQ(n, -1);
    EXPECT_STREQ(cloud_stream_get_last_error(s.get()), "HTTP: transfer interrupted by the user");

    const int64_t misses = s->cache.misses;
    for (int64_t i = 2; i < 12; i++) {
        bytes got = read_at(s.get(), i * MiB, MiB, &n);
        ASSERT_EQ(n, MiB) << cloud_stream_get_last_error(s.get());
        EXPECT_EQ(got, slice(object_, i * MiB, MiB));
    }
    EXPECT_LE(s->cache.misses - misses, 1) << "the reads after the interrupt waited for blocks read ahead before";
}

}  // namespace
