#include "stream/fetch_plan.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <queue>

namespace {

/* Before a host has answered anything: a round trip to another zone and a
 * modest rate, whose product (500 kB) keeps the first plans from crossing
 * large gaps; the first batches of large pieces correct the rate. */
constexpr link_estimate kFirstGuess = {0.020, 25e6};

/* Below this many bytes per request the time is nearly all round trip. */
constexpr double kSmallRequest = 128 * 1024;
/* What a request costs beside its body: its line and headers and those of
 * the answer, about a kibibyte. Between plans that end at about the same
 * time, the one that sends the fewest bytes this way wins. */
constexpr int64_t kRequestBytes = 1024;
/* How much a new observation moves an estimate. */
constexpr double kWeight = 0.5;

std::map<std::string, link_estimate> &estimates()
{
    static std::map<std::string, link_estimate> known;
    return known;
}

double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

int64_t plan_merge_gap(const link_estimate &link)
{
    double gap = link.latency_s * link.bytes_per_s;
    if (!(gap > 0))
        return 0;
    return gap > 1e15 ? static_cast<int64_t>(1e15) : static_cast<int64_t>(gap);
}

int64_t plan_small_piece(const link_estimate &link, const plan_settings &settings)
{
    const int32_t conns = std::max<int32_t>(1, settings.connections);
    const int32_t small = std::max(conns, settings.small_connections);
    return plan_merge_gap(link) * conns / small;
}

namespace {

/* Requests started in order over `connections` connections, each taking the
 * next as soon as it is free: when the last one ends. */
class request_clock {
public:
    request_clock(int32_t connections, const link_estimate &link)
        : conns_(static_cast<size_t>(std::max<int32_t>(1, connections))),
          latency_(link.latency_s), rate_(link.bytes_per_s > 0 ? link.bytes_per_s : 1.0)
    {
    }
    void add(int64_t length)
    {
        double start = 0;
        if (free_at_.size() >= conns_) {
            start = free_at_.top();
            free_at_.pop();
        }
        double done = start + latency_ + static_cast<double>(length) / rate_;
        free_at_.push(done);
        end_ = std::max(end_, done);
    }
    double end() const { return end_; }

private:
    size_t conns_;
    double latency_;
    double rate_;
    /* The time each busy connection is free again, earliest first. */
    std::priority_queue<double, std::vector<double>, std::greater<double>> free_at_;
    double end_ = 0;
};

}  // namespace

double plan_seconds(const std::vector<planned_piece> &pieces, int32_t connections,
                    const link_estimate &link)
{
    request_clock clock(connections, link);
    for (const planned_piece &p : pieces)
        clock.add(p.length);
    return clock.end();
}

namespace {

/* Wanted ranges [first, last] that one request can carry, gaps included. */
struct span {
    int64_t offset;
    int64_t end;
    size_t first;
    size_t last;
};

/* Visits the spans of the ranges merged wherever the gap between neighbours
 * is at most `gap`, in order, without keeping them. */
template <typename Visit>
void for_each_span(const wanted_range *ranges, size_t count, int64_t gap, Visit visit)
{
    bool open = false;
    span current {0, 0, 0, 0};
    for (size_t i = 0; i < count; i++) {
        const wanted_range &r = ranges[i];
        if (r.length <= 0)
            continue;
        if (open && r.offset - current.end <= gap) {
            current.end = r.offset + r.length;
            current.last = i;
            continue;
        }
        if (open)
            visit(current);
        current = span{r.offset, r.offset + r.length, i, i};
        open = true;
    }
    if (open)
        visit(current);
}

std::vector<span> merge_spans(const wanted_range *ranges, size_t count, int64_t gap)
{
    std::vector<span> spans;
    for_each_span(ranges, count, gap, [&](const span &s) { spans.push_back(s); });
    return spans;
}

/* The length spans are cut to: a share of `total` per connection, neither
 * too long to balance nor so short that cutting costs more round trips than
 * the bytes take (`round_trip_gap`). */
int64_t cut_length(int64_t total, int32_t connections, int64_t round_trip_gap, const plan_settings &settings)
{
    const int32_t conns = std::max<int32_t>(1, connections);
    int64_t target = (total + conns - 1) / conns;
    target = std::max(target, std::max(settings.min_piece, round_trip_gap));
    target = std::min(target, std::max(settings.max_piece, settings.min_piece));
    return target < 1 ? 1 : target;
}

/* The spans cut into pieces: every connection gets a share of the bytes, in
 * pieces neither too long to balance nor so short that cutting them costs
 * more round trips than their bytes take (`round_trip_gap`). */
std::vector<planned_piece> cut_spans(const wanted_range *ranges, const std::vector<span> &spans,
                                     int32_t connections, int64_t round_trip_gap,
                                     const plan_settings &settings)
{
    int64_t total = 0;
    for (const span &s : spans)
        total += s.end - s.offset;
    const int64_t target = cut_length(total, connections, round_trip_gap, settings);

    std::vector<planned_piece> pieces;
    for (const span &s : spans) {
        int64_t len = s.end - s.offset;
        int64_t n = (len + target - 1) / target;
        int64_t step = (len + n - 1) / n;
        size_t r = s.first;
        for (int64_t at = s.offset; at < s.end; at += step) {
            int64_t end = std::min(at + step, s.end);
            /* Trimmed to the wanted bytes inside the cut: a cut through a
             * gap asks for no byte of it, and one that keeps a single range
             * goes straight to that range's buffer. */
            while (r < s.last && ranges[r].offset + ranges[r].length <= at)
                r++;
            size_t last = r;
            while (last < s.last && ranges[last + 1].offset < end)
                last++;
            int64_t lo = std::max(at, ranges[r].offset);
            int64_t hi = std::min(end, ranges[last].offset + ranges[last].length);
            if (hi <= lo)
                continue;
            int64_t holder = r == last ? static_cast<int64_t>(r) : -1;
            pieces.push_back(planned_piece{lo, hi - lo, holder});
        }
    }
    return pieces;
}

}  // namespace

fetch_plan plan_fetch(const wanted_range *ranges, size_t count, const link_estimate &link,
                      const plan_settings &settings)
{
    const int32_t conns = std::max<int32_t>(1, settings.connections);
    const int32_t small_conns = std::max(conns, settings.small_connections);
    const int64_t round_trip_gap = plan_merge_gap(link);
    const int64_t small_piece = plan_small_piece(link, settings);

    /* The candidates: merged across the round-trip gap, then across a quarter
     * of it, and so on down to no gap at all. Each is weighed as it would be
     * cut (before trimming the cuts to wanted bytes) without being kept, so
     * that a selection of a million runs costs a few passes over them. */
    struct candidate {
        int64_t gap;
        int32_t connections;
        double seconds;
        int64_t cost_bytes; /* bytes moved, requests' own included */
    };
    std::vector<candidate> candidates;
    int64_t last_spans = -1;
    for (int64_t gap = round_trip_gap;; gap /= 4) {
        int64_t spans = 0, total = 0, longest = 0;
        for_each_span(ranges, count, gap, [&](const span &s) {
            spans += 1;
            total += s.end - s.offset;
            longest = std::max(longest, s.end - s.offset);
        });
        if (spans != last_spans) { /* fewer spans for a wider gap: the same count is the same plan */
            last_spans = spans;
            candidate c {gap, longest <= small_piece ? small_conns : conns, 0, 0};
            const int64_t target = cut_length(total, c.connections, round_trip_gap, settings);
            request_clock clock(c.connections, link);
            int64_t requests = 0;
            for_each_span(ranges, count, gap, [&](const span &s) {
                const int64_t len = s.end - s.offset;
                const int64_t n = (len + target - 1) / target;
                const int64_t step = (len + n - 1) / n;
                for (int64_t at = 0; at < len; at += step)
                    clock.add(std::min(step, len - at));
                requests += n;
            });
            c.seconds = clock.end();
            c.cost_bytes = total + kRequestBytes * requests;
            candidates.push_back(c);
        }
        if (gap == 0)
            break;
    }

    /* The fastest; of those within a tenth of its time, the fewest bytes,
     * requests' own included. */
    double fastest = candidates[0].seconds;
    for (const candidate &c : candidates)
        fastest = std::min(fastest, c.seconds);
    size_t chosen = SIZE_MAX;
    for (size_t i = 0; i < candidates.size(); i++) {
        if (candidates[i].seconds <= fastest * 1.1 &&
            (chosen == SIZE_MAX || candidates[i].cost_bytes < candidates[chosen].cost_bytes))
            chosen = i;
    }

    fetch_plan plan;
    plan.connections = candidates[chosen].connections;
    plan.pieces = cut_spans(ranges, merge_spans(ranges, count, candidates[chosen].gap), plan.connections,
                            round_trip_gap, settings);
    plan.seconds = plan_seconds(plan.pieces, plan.connections, link);
    return plan;
}

std::string link_host(const char *url)
{
    if (url == nullptr)
        return std::string();
    const char *start = strstr(url, "://");
    if (start == nullptr)
        return std::string();
    start += 3;
    const char *end = start;
    while (*end != '\0' && *end != '/' && *end != '?' && *end != '#')
        end++;
    return std::string(start, static_cast<size_t>(end - start));
}

link_estimate link_estimate_for(const std::string &host)
{
    auto it = estimates().find(host);
    return it == estimates().end() ? kFirstGuess : it->second;
}

void link_observe(const std::string &host, int64_t pieces, int64_t bytes, int32_t connections,
                  double seconds)
{
    if (pieces <= 0 || bytes < 0 || !(seconds > 0) || !std::isfinite(seconds))
        return;
    link_estimate e = link_estimate_for(host);
    int64_t conns = connections < 1 ? 1 : connections;
    int64_t in_flight = std::min<int64_t>(pieces, conns);
    /* Requests go in waves of `in_flight`; each wave pays a round trip and
     * carries one piece per connection. */
    double waves = std::ceil(static_cast<double>(pieces) / static_cast<double>(in_flight));
    double per_wave = seconds / waves;
    double per_piece = static_cast<double>(bytes) / static_cast<double>(pieces);
    if (per_piece <= kSmallRequest) {
        double latency = per_wave - per_piece / e.bytes_per_s;
        if (latency > 0)
            e.latency_s = clamp(e.latency_s * (1 - kWeight) + latency * kWeight, 1e-5, 10.0);
    } else if (per_wave > e.latency_s * 1.1) {
        double rate = per_piece / (per_wave - e.latency_s);
        e.bytes_per_s = clamp(e.bytes_per_s * (1 - kWeight) + rate * kWeight, 1e4, 1e11);
    }
    estimates()[host] = e;
}

void link_forget_all(void) { estimates().clear(); }
