/* Transfer engine: every HTTP request of the process goes through one libcurl
 * multi handle, driven on the calling thread (R's): the range reads of open
 * files, the metadata and listing requests (transport/http_request.h) and the
 * requests of the token services (credentials/http_fetch.h), so that
 * - several requests run at once, over up to max_connections connections;
 * - connections, and TLS sessions, are pooled for the whole process and
 *   shared by every kind of request: the number of sockets is bounded by the
 *   pool (the largest of kPoolConnections, max_connections and
 *   max_small_connections), however many files are open, plus at most
 *   max_connections - 1 connections opened ahead for a file's first reads
 *   (see run), which become the pool's own when taken and are closed after
 *   some seconds when not;
 * - every request gets the same options from one place (set_request_options):
 *   the transfer policy's time-outs, least rate and CA bundle, a deadline
 *   that grows with what the request carries (cloud_request_deadline_ms: the
 *   range asked for; for a request with a body sink, the body it sends and
 *   the most it may take, body_limit; a request's own timeout_s when that is
 *   shorter), one User-Agent, the URL sent as it is (one with a user name or
 *   password is refused: its client sends them as a header line), the
 *   redirect rule of its request; a time-out is told apart by the limit that
 *   ended it (range_transfer::cut);
 * - the wait for the network is curl_multi_poll in slices of at most 100 ms,
 *   between which the user-interrupt hook is polled: an interrupt ends every
 *   transfer in flight, and one the hook still reports when a run begins
 *   (the R layer keeps it until it reaches R) lets no request of that run go
 *   out.
 * Every request keeps the semantics of a single one: the transfer policy's
 * settings, retries with back-off (a back-off waits without holding up the
 * other transfers; with nothing else in flight it is slept through the
 * policy's cloud_backoff_sleep), its redirect rule, and the checks of its
 * client.
 *
 * Redirects: a request that carries credentials (a signature, a token or key
 * in its header lines or its query, an Authorization line) has the rule
 * same_host: a redirect to another scheme, host or port is not followed (the
 * header callback stops the transfer at its Location line and the request
 * records the target in refused_redirect). A request with the rule none
 * follows no redirect at all; one with follow goes wherever it is sent.
 *
 * The engine is never entered from inside itself: a client's functions
 * (prepare, header, check, release) start no request. Credentials that need
 * a token service are brought up to date before requests enter the engine
 * (the provider's refresh), and signing inside it only takes them. A run
 * started from inside anyway (run or start called while another call of
 * run, start, poll or wait_any is under way) is refused: each of its
 * requests fails with CURLE_RECURSIVE_API_CALL and goes out never. depth()
 * tells whether the engine is under way.
 *
 * Forked processes: the multi handle, share and pooled handles belong to the
 * process that made them. A child that inherited them leaves them alone
 * (neither used nor cleaned up, so the parent's connections stay intact) and
 * makes its own at its first request.
 *
 * The engine knows nothing of providers or messages. A client supplies, for
 * every request, one function that prepares it (signs it: the URL, header
 * lines and redirect rule), one that sees each header line of the answer,
 * and one that checks the answer and records any failure, and may ask for a
 * failed request to be sent once more as a new one. The engine owns the
 * body: it writes a 200/206 body straight into the request's segments (cache
 * blocks), or, for a request with a body sink, any body into the sink, or,
 * for a request for several ranges, a 206 body into a buffer bounded by what
 * those ranges hold (the client places its parts), and keeps the start of any
 * other body for the message.
 *
 * Ownership: segments, sinks, the URL and header lines and a caller's easy
 * handle belong to the caller; the engine owns the multi handle, the share
 * handle and a pool of easy handles, released by
 * cloud_transfer_engine_shutdown. Errors: per request, in
 * range_transfer::error and ::outcome. Threads: none; on R's thread. Sizes
 * and offsets are bytes. */
#ifndef NIMBRA_TRANSPORT_TRANSFER_ENGINE_H
#define NIMBRA_TRANSPORT_TRANSFER_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <curl/curl.h>

#include "providers/cloud_provider.h"
#include "stream/cloud_stream.h"
#include "transport/byte_ranges.h"
#include "transport/outcome.h"

namespace transfer_engine {

/* Idle connections the pool keeps, at least (more when max_connections is larger). */
const int kPoolConnections = 8;

/* Where part of a body goes: `capacity` bytes at `data`. */
struct segment {
    unsigned char *data;
    int64_t capacity;
};

/* Where a request may be redirected. */
enum class redirect_rule {
    follow,     // anywhere (a request that carries no credential)
    same_host,  // only to the same scheme, host and port (a request that carries credentials)
    none,       // nowhere: a redirect is the answer
};

/* One request and what became of it: a range read (segments), or any other
 * request whose body goes whole into a sink. */
struct range_transfer {
    // Set by the caller.
    int64_t offset = 0;             // range reads: first byte asked for
    int64_t length = 0;             // range reads: bytes asked for, >= 1
    std::vector<segment> segments;  // consecutive parts of the range; capacities add up to `length`
    int64_t error_capacity = 4096;  // bytes of a non-200/206 body kept for the message
    bool learn_size = false;        // the answer must tell the object's size
    bool size_only = false;         // only the size is wanted, not the bytes (a probe)
    std::string *body_sink = nullptr;  // not null: every body goes here whole, whatever the status
    size_t body_limit = 0;          // with a sink: a longer body stops the transfer (too_large)
    long timeout_s = 0;             // > 0: the whole exchange's limit (token services)
    long connect_timeout_s = 0;     // > 0: instead of the policy's connect_timeout
    bool retry_unreachable = true;  // false: a host that cannot be reached is not tried again
                                    // (a metadata service that is not there)
    CURL *easy = nullptr;           // the caller's handle, or null for one of the pool's
    void *context = nullptr;        // the client's state for this request
    // Several ranges in one request (`segments` then empty, `offset` the first
    // range's, `length` their sum): a 206 body goes whole into ranges_body, at
    // most ranges_body_limit bytes (a longer one stops the transfer, too_large),
    // and the client copies it into the ranges, setting their `stored`.
    std::vector<wanted_bytes> ranges;
    size_t ranges_body_limit = 0;

    // Set by the client's prepare (the signed request), living until its release.
    std::string method = "GET";     // "GET", "HEAD", "POST" or "PUT"
    const char *url = nullptr;      // sent as it is (no dot segments removed); no user information
    const curl_slist *header_lines = nullptr;
    const std::string *upload = nullptr;  // POST and PUT: the body sent
    redirect_rule redirects = redirect_rule::follow;

    // The last attempt, filled by the engine (headers by the client's header callback).
    response_headers headers {};
    int64_t stored = 0;             // body bytes written into the segments
    bool overflow = false;          // the body went on past `length`: stopped there, not an error
    std::string error_body;         // start of a body whose status is neither 200 nor 206
    int interrupted = 0;            // set by the progress callback, or by the engine for all
    CURLcode code = CURLE_OK;       // libcurl's result (CURLE_OK when stopped for overflow)
    long redirect_count = 0;
    std::string effective_url;
    std::string refused_redirect;   // the target of a redirect the rule refused; "" for none
    bool too_large = false;         // the body went past body_limit
    long deadline_ms = 0;           // the attempt's deadline (see set_request_options); 0 for none
    int64_t request_bytes = 0;      // what it was made for: bytes asked for, sent, and at most received
    timeout_cause cut = timeout_cause::none;  // with code CURLE_OPERATION_TIMEDOUT: which limit ended it
    int attempts = 0;               // how many times the request was sent, retries and a resend included
    std::string ranges_body;        // several ranges: the 206 body as it came

    // The verdict, from the client's check.
    bool ok = false;
    std::string error;              // the failure's message; on success, set when the answer was short
    transfer_outcome outcome;       // the failure as a record (kind none on success)
    int64_t object_size = -1;       // learned size, when learn_size
    bool split = false;             // several ranges: those not stored may come one request each
                                    // (the server sent the whole object, or left them out)

    // The engine's bookkeeping.
    size_t segment_index = 0;
    int64_t segment_used = 0;
    int status_seen = 0;            // the status line of the answer now arriving
};

/* The per-request functions of whoever sends the requests. */
class client {
public:
    virtual ~client() = default;
    /* Once per request, before its first attempt (signing, say). False, with
     * `error` set, fails the request without sending it. */
    virtual bool prepare(range_transfer &t) = 0;
    /* Before every attempt, after the engine set the request's options on a
     * handle just reset: forgets what an earlier attempt's answer left. */
    virtual void begin_attempt(range_transfer &t) = 0;
    /* Each header line of the answer (status lines included, with its line
     * end), after the engine's redirect rule let it pass. False stops the
     * transfer (the client records why in t.headers.abort_reason). */
    virtual bool header_line(range_transfer &t, const char *line, size_t length) = 0;
    /* After the last attempt of a request that was sent (not for an
     * interrupt): true when the client can mend the failure by sending the
     * request once more as a new one. The engine then releases it, prepares it
     * again (signed anew) and sends it from its first attempt; at most once
     * per request. */
    virtual bool resend(range_transfer &) { return false; }
    /* After the last attempt: the checks of the answer. Sets ok, error and,
     * for learn_size, object_size. `easy` is still the request's handle. */
    virtual void check(CURL *easy, range_transfer &t) = 0;
    /* Last of all, for every request (also one whose prepare failed), and
     * before a resent request is prepared again. */
    virtual void release(range_transfer &t) = 0;
};

/* The record of a request whose libcurl result `t.code` is a failure: kind
 * curl, with the limit that ended a time-out and the deadline it had. */
transfer_outcome curl_failure(const range_transfer &t, const std::string &provider, const std::string &url);

/* Makes the process-wide multi handle if needed. False when libcurl cannot. */
bool ready();

/* Runs `transfers`, at most `max_parallel` at a time, started in the order
 * given, and returns when every one has its verdict. With `warm` above 0,
 * the first new connection the run opens is followed by `warm` more TCP
 * connects to the same address, begun at once and not waited for: later
 * connections to that address (of this run or the next) take them instead
 * of connecting, so that they skip the handshake. Such a connection carries
 * no request until libcurl takes it; unused, it is closed after some seconds. */
void run(client &c, std::vector<range_transfer> &transfers, int max_parallel, int warm = 0);

/* How many calls of run, start, poll and wait_any are under way: 0 outside
 * the engine, where a token service may be asked. */
int depth();

/* Connections opened ahead since load, and how many of them libcurl took. */
struct warm_counts {
    int64_t opened = 0;
    int64_t used = 0;
};
warm_counts warm_connections();

/* Requests that go on in the background: started here, they return at once,
 * and from then on every loop that drives the process's transfers moves them
 * on (poll, wait_any, and every run of any request), on R's thread, until
 * each has its verdict, as a run's would be (retries, back-off, the client's
 * checks). An interrupt seen while anything is waited for ends them too. The
 * client and the transfers must stay where they are until finish(). A start
 * from inside the engine is refused, as a run's (its requests are done, each
 * failed). */
struct background;

/* Prepares and sends `transfers`, at most `max_parallel` at a time. */
background *start(client &c, std::vector<range_transfer> &transfers, int max_parallel);

/* Whether every request of `b` has its verdict (or none will come: see abandoned). */
bool done(const background *b);

/* Whether `b` ended without answers: the engine shut down under it, or it
 * belongs to the parent of a forked process (whose transfers this process
 * never touches). */
bool abandoned(const background *b);

/* One pass over every transfer of the process, waiting for nothing. */
void poll();

/* Drives every transfer of the process until one of `runs` is done (at once
 * when one is, or when `runs` is empty). */
void wait_any(const std::vector<background *> &runs);

/* Takes every request of `b` not done off the network (a transfer under way
 * is dropped with its connection), releases every request to the client,
 * and frees `b`. */
void finish(background *b);

/* One fetch of blocks as requests: `plan` holds the count of consecutive
 * blocks of each request, as the caller grouped them (the stream's scheduler
 * decides the grouping: sched_group_blocks in stream/fetch_scheduler.h; a
 * grouping whose counts do not add up to the blocks given goes out one
 * request per block), `transfers` one request each,
 * writing into the blocks' buffers. */
struct block_requests {
    std::vector<int32_t> plan;
    std::vector<range_transfer> transfers;
};
/* With `as_ranges` (one flag per group), a flagged group's blocks go as the
 * ranges of one request (range_transfer::ranges) instead of one stretch; a
 * group of one block never does. */
block_requests plan_block_requests(const cloud_block_fetch *blocks, int32_t count, const std::vector<int32_t> &groups,
                                   bool learn_size, const std::vector<bool> *as_ranges = nullptr);

/* Sets each block's `stored` from the verdicts of its requests (as
 * fetch_blocks says; a block of a request for several ranges from its range) and returns the index of the first failed block, with
 * its record in `failure`, or -1; with object_size, stores the size the
 * first request learned. */
int32_t settle_blocks(const block_requests &requests, cloud_block_fetch *blocks, int64_t *object_size,
                      transfer_outcome &failure);

/* Fetches blocks (ascending, not overlapping) over up to `max_connections`
 * connections, one request per group of consecutive blocks as `groups` says
 * (see block_requests). Sets each block's `stored` (-1 when it
 * did not come whole: its request failed, or a short answer ended before or
 * within it; with object_size, whole is what of it lies within the object,
 * 0 bytes for an empty one). Returns the index
 * of the first failed block, with its record in `failure`, or -1. With
 * object_size not null, the one block's answer must tell the size, stored there;
 * that first block of a file also opens the connections of the reads to come
 * (run's `warm`: up to max_connections - 1, none with one connection). */
int32_t fetch_blocks(client &c, cloud_block_fetch *blocks, int32_t count, const std::vector<int32_t> &groups,
                     int max_connections, int64_t *object_size, transfer_outcome &failure);

/* The User-Agent of every request when the user_agent setting is "":
 * "nimbra/<package version> libcurl/<version of the libcurl in use>". The
 * version is the package's (NIMBRA_VERSION, which both builds take from
 * nimbra/DESCRIPTION). */
const std::string &default_user_agent();

}  // namespace transfer_engine

extern "C" {
/* Releases the pool, the multi and the share handle; the next request makes
 * them again. Call with no transfer running, before curl_global_cleanup. */
void cloud_transfer_engine_shutdown(void);
}

#endif
