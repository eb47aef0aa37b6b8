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

double plan_seconds(const std::vector<planned_piece> &pieces, int32_t connections,
                    const link_estimate &link)
{
    const size_t conns = static_cast<size_t>(std::max<int32_t>(1, connections));
    const double rate = link.bytes_per_s > 0 ? link.bytes_per_s : 1.0;
    /* The time each connection is free again, earliest first. */
    std::priority_queue<double, std::vector<double>, std::greater<double>> free_at;
    double end = 0;
    for (const planned_piece &p : pieces) {
        double start = 0;
        if (free_at.size() >= conns) {
            start = free_at.top();
            free_at.pop();
        }
        double done = start + link.latency_s + static_cast<double>(p.length) / rate;
        free_at.push(done);
        end = std::max(end, done);
    }
    return end;
}

namespace {

/* Wanted ranges [first, last] that one request can carry, gaps included. */
struct span {
    int64_t offset;
    int64_t end;
    size_t first;
    size_t last;
};

/* The ranges merged wherever the gap between neighbours is at most `gap`. */
std::vector<span> merge_spans(const wanted_range *ranges, size_t count, int64_t gap)
{
    std::vector<span> spans;
    for (size_t i = 0; i < count; i++) {
        const wanted_range &r = ranges[i];
        if (r.length <= 0)
            continue;
        if (!spans.empty() && r.offset - spans.back().end <= gap) {
            spans.back().end = r.offset + r.length;
            spans.back().last = i;
        } else {
            spans.push_back(span{r.offset, r.offset + r.length, i, i});
        }
    }
    return spans;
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
    const int32_t conns = std::max<int32_t>(1, connections);
    int64_t target = (total + conns - 1) / conns;
    target = std::max(target, std::max(settings.min_piece, round_trip_gap));
    target = std::min(target, std::max(settings.max_piece, settings.min_piece));
    if (target < 1)
        target = 1;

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

int64_t bytes_of(const std::vector<planned_piece> &pieces)
{
    int64_t bytes = 0;
    for (const planned_piece &p : pieces)
        bytes += p.length;
    return bytes;
}

}  // namespace

fetch_plan plan_fetch(const wanted_range *ranges, size_t count, const link_estimate &link,
                      const plan_settings &settings)
{
    const int32_t conns = std::max<int32_t>(1, settings.connections);
    const int32_t small_conns = std::max(conns, settings.small_connections);
    const int64_t round_trip_gap = plan_merge_gap(link);
    const int64_t small_piece = plan_small_piece(link, settings);

    /* The candidates: merged across the round-trip gap, then across a
     * quarter of it, and so on down to no gap at all. */
    std::vector<fetch_plan> candidates;
    std::vector<int64_t> bytes;
    size_t last_spans = SIZE_MAX;
    for (int64_t gap = round_trip_gap;; gap /= 4) {
        std::vector<span> spans = merge_spans(ranges, count, gap);
        if (spans.size() != last_spans) {  /* fewer spans for a wider gap: the same count is the same plan */
            last_spans = spans.size();
            bool all_small = true;
            for (const span &s : spans)
                all_small = all_small && s.end - s.offset <= small_piece;
            fetch_plan plan;
            plan.connections = all_small ? small_conns : conns;
            plan.pieces = cut_spans(ranges, spans, plan.connections, round_trip_gap, settings);
            plan.seconds = plan_seconds(plan.pieces, plan.connections, link);
            bytes.push_back(bytes_of(plan.pieces) + kRequestBytes * static_cast<int64_t>(plan.pieces.size()));
            candidates.push_back(std::move(plan));
        }
        if (gap == 0)
            break;
    }

    /* The fastest; of those within a tenth of its time, the fewest bytes,
     * requests' own included. */
    double fastest = candidates[0].seconds;
    for (const fetch_plan &p : candidates)
        fastest = std::min(fastest, p.seconds);
    size_t chosen = SIZE_MAX;
    for (size_t i = 0; i < candidates.size(); i++) {
        if (candidates[i].seconds <= fastest * 1.1 && (chosen == SIZE_MAX || bytes[i] < bytes[chosen]))
            chosen = i;
    }
    return std::move(candidates[chosen]);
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
