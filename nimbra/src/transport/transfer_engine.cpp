// The process-wide transfer engine: one libcurl multi handle driven on R's
// thread, a pool of easy handles, and the planning of block fetches.
#include "transport/transfer_engine.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "transport/header_text.h"
#include "transport/redirects.h"
#include "transport/transfer_policy.h"

// The package's version, which every build passes from nimbra/DESCRIPTION.
#ifndef NIMBRA_VERSION
#error "NIMBRA_VERSION must be defined as the version in nimbra/DESCRIPTION, quoted"
#endif

namespace transfer_engine {

namespace {

using clock_type = std::chrono::steady_clock;

// libcurl's receive buffer, four times its default: fewer, larger writes.
// No larger: libcurl allocates this buffer for every transfer and frees it at
// the end, and past the allocator's mmap threshold (128 KiB) each one is fresh
// memory that faults in and is zeroed page by page as recv fills it. At
// 512 KiB that cost a third of a sequential read's time on loopback.
const long kReceiveBufferBytes = 64L * 1024;
// The longest wait for the network before the interrupt hook is polled again.
const int kPollSliceMs = 100;
// The hook is polled at most this often while data is flowing.
const int kHookIntervalMs = 20;
// Easy handles the pool keeps between runs.
const size_t kIdleHandles = 16;
// libcurl 7.88 follows redirects without end; a loop would hold R until interrupted.
const long kMaxRedirects = 30;

// A connection opened ahead of need: a TCP connect begun while the first
// block of a file is on its way, handed to libcurl when it opens its next
// connection to the same address, so that a batch's connections need no
// handshake of their own.
struct warm_socket {
    int family, socktype, protocol;
    std::string address;  // the sockaddr's bytes
    curl_socket_t fd;
    clock_type::time_point opened;
};
// A warm connection unused this long is closed: servers drop connections
// that send no request.
const auto kWarmLifetime = std::chrono::seconds(10);

class runner;

struct engine_state {
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    std::vector<CURL *> idle;  // reset handles, ready for a request
    int pool_size = 0;         // the connection limits last given to the multi
    pid_t owner = 0;           // the process that made them
    int runs = 0;              // runs in progress
    int driving = 0;           // loops now driving `multi`
    int depth = 0;             // calls into the engine under way (see entered)
    std::vector<runner *> live;           // runs with requests on `multi`, until they end
    std::vector<warm_socket> warm;        // connected or connecting, not yet libcurl's
    std::vector<curl_socket_t> handed;    // warm sockets libcurl took, until its sockopt callback
    warm_counts counts;
};

engine_state state;

// After fork() the child holds copies of the parent's multi handle, share and
// pooled handles, and with them the parent's connections and TLS sessions:
// using them would mix the two processes' transfers, and cleaning them up
// would close sockets the parent still reads. The child forgets them (their
// memory is its small price) and makes its own.
void close_warm()
{
    for (const warm_socket &w : state.warm)
        close(w.fd);
    state.warm.clear();
    state.handed.clear();
}

void forget_inherited()
{
    if (state.multi == nullptr || state.owner == getpid())
        return;
    close_warm();  // the child's copies only: the parent's stay open
    state.multi = nullptr;
    state.share = nullptr;
    state.idle.clear();
    state.live.clear();  // the parent's runs: their owners find them inherited
    state.driving = 0;
    state.depth = 0;
    state.pool_size = 0;
}

void set_pool_size(int max_parallel)
{
    // Large enough for the most a run may have in flight under the settings,
    // so that a fetch of small pieces over many connections finds them still
    // open from the last one rather than connecting again.
    const transfer_settings &settings = cloud_settings();
    int size = std::max({kPoolConnections, max_parallel, settings.max_connections,
                         settings.max_small_connections});
    if (size == state.pool_size)
        return;
    // Idle connections kept and connections open at all: the descriptor bound.
    curl_multi_setopt(state.multi, CURLMOPT_MAXCONNECTS, (long) size);
    curl_multi_setopt(state.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, (long) size);
    state.pool_size = size;
}

CURL *take_handle()
{
    if (!state.idle.empty()) {
        CURL *easy = state.idle.back();
        state.idle.pop_back();
        return easy;
    }
    return curl_easy_init();
}

void return_handle(CURL *easy)
{
    if (state.idle.size() < kIdleHandles) {
        try {
            state.idle.push_back(easy);
            return;
        } catch (...) {
        }
    }
    curl_easy_cleanup(easy);
}

// A warm socket to this address that is connected and untouched, taken from
// the list; CURL_SOCKET_BAD when there is none. One the peer closed, that
// failed, or that waited too long is closed on the way; one still
// connecting stays for a later connection.
curl_socket_t take_warm(const curl_sockaddr &a, const std::string &address)
{
    const auto now = clock_type::now();
    curl_socket_t found = CURL_SOCKET_BAD;
    for (size_t i = 0; i < state.warm.size();) {
        warm_socket &w = state.warm[i];
        bool same = w.family == a.family && w.socktype == a.socktype && w.protocol == a.protocol &&
                    w.address == address;
        bool expired = now - w.opened > kWarmLifetime;
        if (!expired && (!same || found != CURL_SOCKET_BAD)) {
            i++;
            continue;
        }
        pollfd p {w.fd, POLLOUT | POLLIN, 0};
        int polled = expired ? -1 : poll(&p, 1, 0);
        if (polled == 0) {
            i++;  // still connecting: maybe for the next connection
            continue;
        }
        // Writable and nothing to read: connected, and the peer has neither
        // closed it nor sent anything.
        int error = 0;
        socklen_t length = sizeof error;
        if (polled == 1 && p.revents == POLLOUT && getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            error == 0)
            found = w.fd;
        else
            close(w.fd);
        state.warm.erase(state.warm.begin() + (long) i);
    }
    return found;
}

// Begins `count` connects to the address libcurl just opened a connection
// to, without waiting for them.
void warm_up(const curl_sockaddr &a, const std::string &address, int count)
{
    for (int i = 0; i < count; i++) {
        curl_socket_t fd = socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
        if (fd == CURL_SOCKET_BAD)
            return;
        if (connect(fd, &a.addr, a.addrlen) != 0 && errno != EINPROGRESS) {
            close(fd);
            return;
        }
        state.warm.push_back(warm_socket {a.family, a.socktype, a.protocol, address, fd, clock_type::now()});
        state.counts.opened++;
    }
}

// CURLOPT_WRITEFUNCTION: a 200/206 body goes into the segments in order; once
// they are full the transfer is stopped (returning less than given), which is
// all that was asked for. Any other body is an error page: its start is kept
// and the rest let pass, so that the transfer completes and a transient status
// can still be retried.
size_t write_body(char *data, size_t size, size_t count, void *user)
{
    range_transfer *t = static_cast<range_transfer *>(user);
    size_t length = size * count;
    if (t->body_sink != nullptr) {
        if (t->body_sink->size() + length > t->body_limit) {
            t->too_large = true;
            return 0;  // refused whole, never cut
        }
        try {
            t->body_sink->append(data, length);
        } catch (...) {
            return 0;
        }
        return length;
    }
    if (!t->ranges.empty() && t->headers.status == 206) {
        if (t->ranges_body.size() + length > t->ranges_body_limit) {
            t->too_large = true;
            return 0;
        }
        try {
            t->ranges_body.append(data, length);
        } catch (...) {
            return 0;
        }
        cloud_note_received(length);
        return length;
    }
    cloud_note_received(length);  // for the progress of the read
    if (t->headers.status != 200 && t->headers.status != 206) {
        size_t room = t->error_body.size() < (size_t) t->error_capacity
                          ? (size_t) t->error_capacity - t->error_body.size()
                          : 0;
        try {
            t->error_body.append(data, std::min(room, length));
        } catch (...) {
            return 0;
        }
        return length;
    }
    size_t done = 0;
    while (done < length) {
        if (t->segment_index >= t->segments.size()) {
            t->overflow = true;
            return done;
        }
        const segment &s = t->segments[t->segment_index];
        int64_t room = s.capacity - t->segment_used;
        size_t n = std::min<size_t>(length - done, (size_t) std::max<int64_t>(room, 0));
        if (n > 0)
            memcpy(s.data + t->segment_used, data + done, n);
        done += n;
        t->segment_used += (int64_t) n;
        t->stored += (int64_t) n;
        if (t->segment_used >= s.capacity) {
            t->segment_index++;
            t->segment_used = 0;
        }
    }
    return length;
}

// CURLOPT_HEADERFUNCTION of every request: the redirect rule, then the
// client's parse. A Location line that the rule refuses stops the transfer
// there, before anything is sent to the other host.
size_t header_callback(char *line, size_t size, size_t count, void *user);

// CURLOPT_OPENSOCKETFUNCTION of every request: a new connection takes a warm
// socket to its address when there is one; otherwise it opens its own, as
// libcurl would, and a run that wants connections opened ahead begins them
// to the same address.
curl_socket_t open_socket(void *user, curlsocktype purpose, curl_sockaddr *a);

// CURLOPT_SOCKOPTFUNCTION: tells libcurl that a warm socket needs no connect.
int socket_options(void *user, curl_socket_t fd, curlsocktype purpose);

enum class phase { queued, active, waiting, done };

struct slot {
    range_transfer *t;
    runner *group = nullptr;
    int *warm = nullptr;  // connections the run still wants opened ahead (its runner's count)
    CURL *easy = nullptr;
    bool pooled = false;
    bool resent = false;
    int attempt = 0;
    clock_type::time_point due {};
    clock_type::time_point started {};  // of the attempt under way
    phase at = phase::queued;
};

// The requests of one run: a caller's that waits for all of them (run), or
// one that goes on in the background (start) while its owner does other
// things. Every loop that drives the process's multi handle moves every
// runner on it, so a background run advances whenever any request of the
// process is waited for, and a run's completions are taken by whichever loop
// sees them.
class runner {
public:
    runner(client &c, std::vector<range_transfer> &transfers, int max_parallel, int warm)
        : client_(c), max_parallel_(std::max(1, max_parallel)), warm_(std::max(0, warm)), owner_(getpid())
    {
        slots_.reserve(transfers.size());
        for (range_transfer &t : transfers) {
            t.attempts = 0;
            slots_.push_back(slot {&t, this, &warm_});
        }
    }

    // Takes every request not done off the network (no verdict), then
    // releases every request to its client.
    ~runner()
    {
        abandon();
        unlist();
        if (launched_)
            state.runs--;
        release_all();
    }

    runner(const runner &) = delete;
    runner &operator=(const runner &) = delete;

    // Prepares every request and puts the runner where it will be driven.
    // A run started from inside the engine (a client's function) is refused:
    // clients never start one, since credentials are fetched before requests
    // enter the engine and signing only takes them, and a run there could
    // take the driven runs' transfers off the shared handle. Its requests
    // fail with libcurl's code for a call from within a callback. An
    // interrupt not yet handed to R ends the run at once: nothing goes out.
    void launch()
    {
        launched_ = true;
        state.runs++;
        if (state.depth > 1) {
            for (slot &s : slots_) {
                s.t->ok = false;
                s.t->code = CURLE_RECURSIVE_API_CALL;
                s.at = phase::done;
                client_.check(nullptr, *s.t);
            }
            next_ = slots_.size();
            return;
        }
        multi_ = state.multi;
        // Runs already under way keep the limits they started with.
        if (state.live.empty())
            set_pool_size(max_parallel_);
        for (slot &s : slots_)
            s.t->ok = false;
        if (cloud_interrupt_requested() != 0) {
            stop_all();
            return;
        }
        for (slot &s : slots_) {
            if (!client_.prepare(*s.t))
                s.at = phase::done;  // never sent; prepare gave its message
        }
        state.live.push_back(this);
        listed_ = true;
    }

    CURLM *multi() const { return multi_; }
    bool finished() const { return next_ >= slots_.size() && busy() == 0; }
    bool abandoned() const { return abandoned_; }
    bool any_active() const { return active_ > 0; }
    // A run inherited from the parent process: none of its handles are ours.
    bool inherited() const { return owner_ != getpid(); }

    // Starts the retries that are due, then queued requests up to the run's limit.
    void feed(clock_type::time_point now)
    {
        for (slot &s : slots_) {
            if (s.at == phase::waiting && s.due <= now) {
                cloud_count_retry();
                begin(s);
            }
        }
        while (busy() < max_parallel_ && next_ < slots_.size()) {
            slot &s = slots_[next_++];
            if (s.at == phase::queued)
                begin(s);
        }
    }

    // The longest wait, at most `limit`, before a back-off of this run is due.
    int wait_ms(clock_type::time_point now, int limit) const
    {
        for (const slot &s : slots_) {
            if (s.at == phase::waiting) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(s.due - now).count();
                limit = (int) std::max<int64_t>(0, std::min<int64_t>(limit, wait));
            }
        }
        return limit;
    }

    // A back-off slice slept short counts as waited in full (tests replace
    // the sleep so that retries do not wait).
    void owe(clock_type::duration owed)
    {
        for (slot &s : slots_) {
            if (s.at == phase::waiting)
                s.due -= owed;
        }
    }

    // Returns whether the transfer ended for the user's interrupt.
    bool completed(slot &s, CURLcode result)
    {
        range_transfer &t = *s.t;
        leave_multi(s);
        t.code = t.overflow ? CURLE_OK : result;
        t.cut = t.code == CURLE_OPERATION_TIMEDOUT ? timeout_cause_of(s) : timeout_cause::none;
        if (t.interrupted) {
            finish(s);
            return true;
        }
        bool stopped_by_callback = t.overflow || t.too_large || t.headers.abort_reason != 0 ||
                                   !t.refused_redirect.empty();
        bool unreachable = t.code == CURLE_COULDNT_CONNECT || t.code == CURLE_COULDNT_RESOLVE_HOST ||
                           t.code == CURLE_OPERATION_TIMEDOUT;
        if (!stopped_by_callback && (t.retry_unreachable || !unreachable)) {
            int delay_ms = cloud_retry_delay_ms(t.code, s.easy, s.attempt);
            if (delay_ms >= 0) {
                s.attempt++;
                s.due = clock_type::now() + std::chrono::milliseconds(delay_ms);
                s.at = phase::waiting;
                return false;
            }
        }
        if (!s.resent && client_.resend(t)) {
            // Once more as a new request, on the same handle.
            s.resent = true;
            s.attempt = 0;
            client_.release(t);
            t.error.clear();
            if (!client_.prepare(t)) {
                give_back(s);
                s.at = phase::done;  // never sent again; prepare gave its message
                return false;
            }
            begin(s);
            return false;
        }
        finish(s);
        return false;
    }

    // An interrupt ends everything not yet done: the transfers in flight are
    // taken off the multi handle, those waiting or queued never go out again.
    void stop_all()
    {
        for (slot &s : slots_) {
            if (s.at == phase::done)
                continue;
            if (s.at == phase::active)
                leave_multi(s);
            s.t->interrupted = 1;
            s.t->code = CURLE_ABORTED_BY_CALLBACK;
            finish(s);
        }
        next_ = slots_.size();
    }

    // Ends every request not done without a verdict (the run is no longer
    // wanted, or the engine shuts down, or the run is the parent process's):
    // a transfer under way is dropped with its connection.
    void abandon()
    {
        const bool ours = !inherited();
        for (slot &s : slots_) {
            if (s.at == phase::done)
                continue;
            abandoned_ = true;
            if (ours) {
                if (s.at == phase::active)
                    leave_multi(s);
                give_back(s);
            }
            s.easy = nullptr;
            s.t->ok = false;
            s.t->code = CURLE_ABORTED_BY_CALLBACK;
            s.at = phase::done;
        }
        next_ = slots_.size();
        if (!ours)
            multi_ = nullptr;
    }

    // Which limit ended an attempt that timed out. libcurl says only that
    // one did: past its deadline it was that (libcurl checks the deadline
    // before anything else, and this clock started before libcurl's); else
    // an attempt that never got to send its request (no pre-transfer time:
    // libcurl gives a reused connection no connect time, but one) was still
    // connecting, TLS included, and any other fell below the least rate.
    static timeout_cause timeout_cause_of(const slot &s)
    {
        const range_transfer &t = *s.t;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - s.started);
        if (t.deadline_ms > 0 && elapsed.count() >= t.deadline_ms)
            return timeout_cause::deadline;
        curl_off_t pretransfer_us = 0;
        curl_easy_getinfo(s.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        if (pretransfer_us == 0 && t.status_seen == 0 && t.stored == 0)
            return timeout_cause::connect;
        return timeout_cause::min_rate;
    }

    // Off the list of runs on the shared multi handle.
    void unlist()
    {
        if (!listed_)
            return;
        state.live.erase(std::remove(state.live.begin(), state.live.end(), this), state.live.end());
        listed_ = false;
    }

    client &owner() { return client_; }

private:
    int busy() const
    {
        int n = 0;
        for (const slot &s : slots_)
            n += (s.at == phase::active || s.at == phase::waiting) ? 1 : 0;
        return n;
    }

    void release_all()
    {
        if (released_)
            return;
        released_ = true;
        for (slot &s : slots_)
            client_.release(*s.t);
    }

    void begin(slot &s)
    {
        range_transfer &t = *s.t;
        if (s.easy == nullptr) {
            s.pooled = t.easy == nullptr;
            s.easy = s.pooled ? take_handle() : t.easy;
        }
        if (s.easy == nullptr) {
            t.code = CURLE_FAILED_INIT;
            finish(s);
            return;
        }
        curl_easy_reset(s.easy);
        t.stored = 0;
        t.overflow = false;
        t.too_large = false;
        t.error_body.clear();
        t.ranges_body.clear();
        if (t.body_sink != nullptr)
            t.body_sink->clear();
        t.refused_redirect.clear();
        t.status_seen = 0;
        t.segment_index = 0;
        t.segment_used = 0;
        t.interrupted = 0;
        t.cut = timeout_cause::none;
        t.attempts++;
        set_request_options(s);
        client_.begin_attempt(t);
        s.started = clock_type::now();
        CURLMcode added = curl_multi_add_handle(multi_, s.easy);
        if (added != CURLM_OK) {
            t.code = CURLE_OUT_OF_MEMORY;
            finish(s);
            return;
        }
        s.at = phase::active;
        active_++;
    }

    // The one place where a request's options are set, on a handle just
    // reset, so that no option of an earlier request survives.
    void set_request_options(slot &s)
    {
        range_transfer &t = *s.t;
        CURL *easy = s.easy;
        // Time-outs, the least rate, CA bundle, the interrupt's progress callback.
        cloud_curl_setup(easy, &t.interrupted);
        if (t.connect_timeout_s > 0)
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, t.connect_timeout_s);
        // The deadline grows with what the request carries: a range read
        // its range; one whose body goes to a sink what it sends and the
        // most it may take (nothing for a HEAD).
        t.request_bytes = t.body_sink != nullptr ? (t.method == "HEAD" ? 0 : (int64_t) t.body_limit) : t.length;
        if (t.upload != nullptr)
            t.request_bytes += (int64_t) t.upload->size();
        t.deadline_ms = cloud_request_deadline_ms(t.request_bytes);
        if (t.timeout_s > 0 && (t.deadline_ms == 0 || t.timeout_s * 1000 < t.deadline_ms))
            t.deadline_ms = t.timeout_s * 1000;
        if (t.deadline_ms > 0)
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, t.deadline_ms);
        // The one User-Agent of every request (libcurl keeps its own copy).
        const std::string &agent = cloud_settings().user_agent;
        curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.empty() ? default_user_agent().c_str() : agent.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // The whole URL, sent as it is: libcurl would otherwise remove "." and
        // ".." segments, so "a/../x" would fetch "x" and no longer match what was signed.
        curl_easy_setopt(easy, CURLOPT_URL, t.url != nullptr ? t.url : "");
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        // A user name or password in a URL is the clients' to send, as a
        // header whose value they redact (util/redact.h): libcurl's own
        // Authorization would be a secret no message knows of, so a URL that
        // still carries one is refused instead.
        curl_easy_setopt(easy, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_lines);
        if (t.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (t.method == "POST" || t.method == "PUT") {
            static const std::string kNoBody;
            const std::string &body = t.upload != nullptr ? *t.upload : kNoBody;
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) body.size());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            if (t.method == "PUT")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
        }
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, t.redirects == redirect_rule::none ? 0L : 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
        // A proxy's "200 Connection established" would read as a server ignoring Range.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_callback);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &s);
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, socket_options);
        if (state.share != nullptr)
            curl_easy_setopt(easy, CURLOPT_SHARE, state.share);
    }

    void leave_multi(slot &s)
    {
        curl_multi_remove_handle(multi_, s.easy);
        active_--;
    }

    // The request's handle goes back to the pool (a caller's stays with the caller).
    void give_back(slot &s)
    {
        if (s.easy != nullptr) {
            curl_easy_setopt(s.easy, CURLOPT_SHARE, nullptr);
            if (s.pooled)
                return_handle(s.easy);
        }
        s.easy = nullptr;
        s.pooled = false;
    }

    // The verdict of one request; its handle goes back (a caller's stays with
    // the caller).
    void finish(slot &s)
    {
        range_transfer &t = *s.t;
        s.at = phase::done;
        t.redirect_count = 0;
        t.effective_url.clear();
        if (s.easy != nullptr) {
            curl_easy_getinfo(s.easy, CURLINFO_REDIRECT_COUNT, &t.redirect_count);
            const char *url = nullptr;
            curl_easy_getinfo(s.easy, CURLINFO_EFFECTIVE_URL, &url);
            if (url != nullptr)
                t.effective_url = url;
        }
        client_.check(s.easy, t);
        give_back(s);
        if (t.outcome.failed() && t.outcome.attempts == 0)
            t.outcome.attempts = t.attempts;
        if (!t.ok && !t.outcome.failed()) {
            t.outcome.kind = outcome_kind::other;
            t.outcome.detail = "transfer failed";
        }
        if (!t.ok && t.error.empty())
            t.error = "transfer failed";
    }

    client &client_;
    int max_parallel_;
    int warm_;
    pid_t owner_;
    std::vector<slot> slots_;
    size_t next_ = 0;
    int active_ = 0;
    bool abandoned_ = false;
    bool launched_ = false;
    bool listed_ = false;
    bool released_ = false;
    CURLM *multi_ = nullptr;  // the shared handle; null for a refused run
};

// One call into the engine (run, start, poll, wait_any) under way: a second
// on the stack is a client's function calling back in, which launch refuses.
struct entered {
    entered() { state.depth++; }
    ~entered() { state.depth--; }
    entered(const entered &) = delete;
    entered &operator=(const entered &) = delete;
};


// Moves the requests of `groups`, all on `multi`, on until `until()` holds:
// begins what is due, lets libcurl work, hands each finished transfer to its
// run. With `block` false, one pass that waits for nothing (as a read served
// from the cache does, so that the transfers under way keep moving);
// otherwise the wait for the network is curl_multi_poll in slices of at
// most 100 ms, between which the user-interrupt hook is polled: an
// interrupt ends every request of the groups.
template <typename Until>
void drive(CURLM *multi, std::vector<runner *> groups, Until until, bool block)
{
    const bool shared = multi == state.multi;
    if (shared)
        state.driving++;
    auto last_hook = clock_type::now();
    bool interrupt = false;
    auto stop_all = [&]() {
        for (runner *g : groups)
            g->stop_all();
    };
    for (;;) {
        auto now = clock_type::now();
        for (runner *g : groups)
            g->feed(now);
        if (until())
            break;
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            slot *s = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &s);
            if (s != nullptr && s->group->completed(*s, message->data.result))
                interrupt = true;
        }
        if (interrupt) {
            // One interrupt ends every transfer the loop drives, also one
            // that waits for nothing: the R call is ending.
            stop_all();
            break;
        }
        if (!block) {
            now = clock_type::now();
            for (runner *g : groups)
                g->feed(now);
            break;
        }
        now = clock_type::now();
        bool unfinished = false;
        for (runner *g : groups)
            unfinished = unfinished || !g->finished();
        if (now - last_hook >= std::chrono::milliseconds(kHookIntervalMs)) {
            last_hook = now;
            interrupt = cloud_interrupt_requested() != 0;
        }
        if (interrupt) {
            stop_all();
            break;
        }
        if (until() || !unfinished)
            break;
        int timeout_ms = kPollSliceMs;
        bool active = false;
        for (runner *g : groups) {
            timeout_ms = g->wait_ms(now, timeout_ms);
            active = active || g->any_active();
        }
        if (active) {
            curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr);
        } else if (timeout_ms > 0) {
            // Only back-offs are left to wait for: one slice through the
            // policy's sleep, between whose slices the hook is polled, as the
            // serial policy does.
            auto before = clock_type::now();
            cloud_backoff_sleep(timeout_ms);
            auto owed = std::chrono::milliseconds(timeout_ms) - (clock_type::now() - before);
            if (owed > clock_type::duration::zero()) {
                for (runner *g : groups)
                    g->owe(std::chrono::duration_cast<clock_type::duration>(owed));
            }
            last_hook = clock_type::now();
            if (cloud_interrupt_requested() != 0) {
                stop_all();
                break;
            }
        }
    }
    if (shared)
        state.driving--;
}

// Connections opened ahead that no run took in time go, so that an idle
// process does not hold them.
void close_stale_warm()
{
    const auto now = clock_type::now();
    for (size_t i = 0; i < state.warm.size();) {
        if (now - state.warm[i].opened > kWarmLifetime) {
            close(state.warm[i].fd);
            state.warm.erase(state.warm.begin() + (long) i);
        } else {
            i++;
        }
    }
}

size_t header_callback(char *line, size_t size, size_t count, void *user)
{
    slot &s = *static_cast<slot *>(user);
    range_transfer &t = *s.t;
    const size_t length = size * count;
    try {
        int status = 0;
        if (header_text::status_line(line, length, &status)) {
            t.status_seen = status;
        } else if (t.redirects == redirect_rule::same_host && is_redirect_status(t.status_seen) &&
                   header_text::is_header_line(line, length, "location:")) {
            const std::string url = t.url != nullptr ? t.url : "";
            const std::string target = header_text::header_value(line, length, 9);
            std::string here, there;
            // A URL that cannot be parsed makes no redirect safe.
            if (!url_origin(url, url, &here) || !url_origin(url, target, &there) || here != there) {
                t.refused_redirect = resolved_url(url, target);
                t.headers.abort_reason = 3;
                return 0;
            }
        }
    } catch (...) {
        return 0;  // no exception may cross libcurl
    }
    return s.group->owner().header_line(t, line, length) ? length : 0;
}

curl_socket_t open_socket(void *user, curlsocktype purpose, curl_sockaddr *a)
{
    slot &s = *static_cast<slot *>(user);
    // libcurl calls the socket-options callback right after this one, before
    // it opens another socket: an entry still listed belongs to a socket it
    // gave up, whose number may come back for an unconnected one.
    state.handed.clear();
    try {
        if (purpose == CURLSOCKTYPE_IPCXN) {
            const std::string address(reinterpret_cast<const char *>(&a->addr), a->addrlen);
            curl_socket_t fd = take_warm(*a, address);
            if (fd != CURL_SOCKET_BAD) {
                state.handed.push_back(fd);
                state.counts.used++;
                return fd;
            }
            fd = socket(a->family, a->socktype, a->protocol);
            if (fd != CURL_SOCKET_BAD && *s.warm > 0) {
                warm_up(*a, address, *s.warm);
                *s.warm = 0;
            }
            return fd;
        }
    } catch (...) {
        // no exception may cross libcurl: the connection opens as libcurl's own would
    }
    return socket(a->family, a->socktype, a->protocol);
}

int socket_options(void *, curl_socket_t fd, curlsocktype)
{
    auto handed = std::find(state.handed.begin(), state.handed.end(), fd);
    if (handed == state.handed.end())
        return CURL_SOCKOPT_OK;
    state.handed.erase(handed);
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}

}  // namespace

warm_counts warm_connections()
{
    return state.counts;
}

transfer_outcome curl_failure(const range_transfer &t, const std::string &provider, const std::string &url)
{
    transfer_outcome o = curl_outcome(provider, url, t.code);
    o.cut = t.cut;
    o.deadline_ms = t.deadline_ms;
    o.request_bytes = t.request_bytes;
    o.attempts = t.attempts;
    return o;
}

int depth()
{
    return state.depth;
}

bool ready()
{
    forget_inherited();
    if (state.multi != nullptr)
        return true;
    state.multi = curl_multi_init();
    if (state.multi == nullptr)
        return false;
    state.owner = getpid();
    // Separate connections, not HTTP/2 streams over one: each connection has
    // its own window, which is what lets parallel ranges use the link.
    curl_multi_setopt(state.multi, CURLMOPT_PIPELINING, (long) CURLPIPE_NOTHING);
    state.pool_size = 0;
    set_pool_size(kPoolConnections);
    state.share = curl_share_init();
    if (state.share != nullptr)
        curl_share_setopt(state.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return true;
}

void run(client &c, std::vector<range_transfer> &transfers, int max_parallel, int warm)
{
    entered guard;
    close_stale_warm();
    runner r(c, transfers, max_parallel, warm);
    r.launch();
    if (r.multi() != nullptr)
        drive(state.multi, state.live, [&r]() { return r.finished(); }, true);
}

struct background {
    std::unique_ptr<runner> r;
};

background *start(client &c, std::vector<range_transfer> &transfers, int max_parallel)
{
    entered guard;
    std::unique_ptr<background> b(new background);
    b->r.reset(new runner(c, transfers, max_parallel, 0));
    b->r->launch();
    if (b->r->multi() != nullptr) {
        // Its first requests go out at once.
        drive(state.multi, state.live, []() { return false; }, false);
    }
    return b.release();
}

bool done(const background *b)
{
    return b->r->finished() || b->r->inherited();
}

bool abandoned(const background *b)
{
    return b->r->abandoned() || b->r->inherited();
}

void poll()
{
    entered guard;
    forget_inherited();
    if (state.multi == nullptr || state.driving > 0 || state.live.empty())
        return;
    drive(state.multi, state.live, []() { return false; }, false);
}

void wait_any(const std::vector<background *> &runs)
{
    entered guard;
    forget_inherited();
    auto any_done = [&runs]() {
        for (const background *b : runs) {
            if (done(b))
                return true;
        }
        return runs.empty();
    };
    if (any_done() || state.multi == nullptr)
        return;
    drive(state.multi, state.live, any_done, true);
}

void finish(background *b)
{
    delete b;
}

block_requests plan_block_requests(const cloud_block_fetch *blocks, int32_t count, const std::vector<int32_t> &groups,
                                   bool learn_size, const std::vector<bool> *as_ranges)
{
    block_requests out;
    out.plan = groups;
    int64_t grouped = 0;
    for (int32_t g : groups)
        grouped += g > 0 ? g : count + 1;
    if (grouped != count)
        out.plan.assign((size_t) std::max(count, 0), 1);  // a grouping that does not fit: one request per block
    out.transfers.resize(out.plan.size());
    int32_t first = 0;
    for (size_t r = 0; r < out.plan.size(); r++) {
        range_transfer &t = out.transfers[r];
        t.offset = blocks[first].offset;
        const bool several = out.plan[r] > 1 && as_ranges != nullptr && out.plan == groups &&
                             r < as_ranges->size() && (*as_ranges)[r];
        if (several) {
            for (int32_t i = first; i < first + out.plan[r]; i++) {
                t.ranges.push_back(wanted_bytes {blocks[i].offset, blocks[i].length,
                                                 static_cast<unsigned char *>(blocks[i].buffer), -1});
                t.length += blocks[i].length;
            }
            // The bytes asked for, each part's lines and the delimiters: a
            // server that sends much more than that is not answering these ranges.
            t.ranges_body_limit = (size_t) t.length + 512 * t.ranges.size() + 4096;
            first += out.plan[r];
            continue;
        }
        for (int32_t i = first; i < first + out.plan[r]; i++) {
            t.segments.push_back(segment {static_cast<unsigned char *>(blocks[i].buffer), blocks[i].length});
            t.length += blocks[i].length;
        }
        t.learn_size = learn_size;
        first += out.plan[r];
    }
    return out;
}

int32_t settle_blocks(const block_requests &requests, cloud_block_fetch *blocks, int64_t *object_size,
                      transfer_outcome &failure)
{
    int32_t failed = -1;
    int32_t first = 0;
    for (size_t r = 0; r < requests.plan.size(); r++) {
        const range_transfer &t = requests.transfers[r];
        if (!t.ranges.empty()) {
            // Each block is its own range of the answer, which the client
            // (and a request of its own, when the answer left it out) filled.
            for (int32_t i = first; i < first + requests.plan[r]; i++) {
                const wanted_bytes &w = t.ranges[(size_t) (i - first)];
                blocks[i].stored = w.stored == blocks[i].length ? w.stored : -1;
                if (blocks[i].stored < 0 && failed < 0) {
                    failed = i;
                    failure = t.outcome;
                    if (!failure.failed()) {
                        failure.kind = outcome_kind::other;
                        failure.detail = "transfer failed";
                    }
                }
            }
            first += requests.plan[r];
            continue;
        }
        int64_t left = t.ok ? t.stored : 0;
        for (int32_t i = first; i < first + requests.plan[r]; i++) {
            // What the block should hold: all of it, or, when the answer told
            // the size, what of it lies within the object (nothing for an
            // empty one).
            int64_t expected = blocks[i].length;
            if (t.ok && t.learn_size && t.object_size >= 0)
                expected = std::max<int64_t>(0, std::min(expected, t.object_size - blocks[i].offset));
            int64_t got = std::min(left, blocks[i].length);
            left -= got;
            // A block that did not come whole failed: the whole request did,
            // or a short answer ended before or within it.
            blocks[i].stored = got == expected ? got : -1;
            if (got != expected && failed < 0) {
                failed = i;
                failure = t.outcome;
            }
        }
        first += requests.plan[r];
    }
    if (object_size != nullptr)
        *object_size = requests.transfers.empty() ? -1 : requests.transfers[0].object_size;
    return failed;
}

int32_t fetch_blocks(client &c, cloud_block_fetch *blocks, int32_t count, const std::vector<int32_t> &groups,
                     int max_connections, int64_t *object_size, transfer_outcome &failure)
{
    block_requests requests = plan_block_requests(blocks, count, groups, object_size != nullptr);
    // The first block of a file: the connections of the reads to come are
    // opened while it is on its way (the serial way has but one).
    int warm = 0;
    if (object_size != nullptr && max_connections > 1)
        warm = max_connections - 1 - (int) state.warm.size();
    run(c, requests.transfers, max_connections, warm);
    return settle_blocks(requests, blocks, object_size, failure);
}

const std::string &default_user_agent()
{
    static const std::string agent = [] {
        const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
        return std::string("nimbra/") + NIMBRA_VERSION + " libcurl/" +
               (curl != nullptr && curl->version != nullptr ? curl->version : LIBCURL_VERSION);
    }();
    return agent;
}

}  // namespace transfer_engine

extern "C" void cloud_transfer_engine_shutdown(void)
{
    using transfer_engine::state;
    transfer_engine::forget_inherited();  // a child never closes the parent's connections
    // Runs still going on in the background end here, without an answer;
    // their owners find them abandoned.
    for (transfer_engine::runner *r : state.live)
        r->abandon();
    state.live.clear();
    transfer_engine::close_warm();
    for (CURL *easy : state.idle)
        curl_easy_cleanup(easy);
    state.idle.clear();
    if (state.multi != nullptr)
        curl_multi_cleanup(state.multi);
    state.multi = nullptr;
    if (state.share != nullptr)
        curl_share_cleanup(state.share);
    state.share = nullptr;
    state.pool_size = 0;
}
