// Process-wide transfer settings, interrupt polling, retry decisions and the
// texts of failed transfers. Everything runs on R's main thread, so the
// globals need no locks.
#include "transport/transfer_policy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <unordered_map>
#include <utility>

#include "stream/stream_registry.h"
#include "transport/outcome.h"

extern "C" {

int (*cloud_interrupt_hook)(void) = nullptr;

}  // extern "C"

namespace {

// The one value of the process's settings; changed by cloud_apply_settings only.
transfer_settings process_settings;

int64_t total_retries = 0;

// Atomic although transfers run on R's main thread today: a transfer engine
// may take bodies on a thread of its own.
std::atomic<int64_t> received_bytes{0};

// The process that first used each easy handle (see cloud_check_reinit_curl).
std::unordered_map<CURL *, pid_t> handle_owners;

// A back-off is slept in slices this long, so that an interrupt is noticed
// within about this time even during the longest wait.
const int kSliceMs = 100;
const int kBaseDelayMs = 500;
const int kMaxShift = 4;  // 500 ms << 4 = 8 s, the longest wait
// The largest rate a setting takes, in bytes per second: libcurl holds its
// least rate in a long, and no link comes near it.
const int64_t kLongestRate = 2147483647;

void real_sleep_ms(int ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long) (ms % 1000) * 1000000L;
    // A signal may cut the sleep short; finish the slice so the delay holds.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

void (*cloud_backoff_sleep)(int milliseconds) = real_sleep_ms;

namespace {

bool interrupt_requested()
{
    return cloud_interrupt_hook != nullptr && cloud_interrupt_hook() != 0;
}

bool retryable_status(long status)
{
    switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504:
        return true;
    default:
        return false;
    }
}

bool retryable_curl_code(int code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

void cloud_set_timeouts(int connect_seconds, int stall_seconds)
{
    transfer_settings wanted = process_settings;
    wanted.connect_timeout_s = connect_seconds;
    wanted.stall_time_s = stall_seconds;
    cloud_apply_settings(wanted);
}

void cloud_set_max_retries(int count)
{
    transfer_settings wanted = process_settings;
    wanted.max_retries = count;
    cloud_apply_settings(wanted);
}

int cloud_set_ca_bundle(const char *path)
{
    try {
        transfer_settings wanted = process_settings;
        wanted.ca_bundle = path != nullptr ? path : "";
        cloud_apply_settings(wanted);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

void nimbra_set_max_cache_size(int64_t bytes)
{
    transfer_settings wanted = process_settings;
    wanted.default_cache_bytes = bytes;
    cloud_apply_settings(wanted);
}

int64_t nimbra_get_max_cache_size(void)
{
    return process_settings.default_cache_bytes;
}

int64_t cloud_total_retries(void)
{
    return total_retries;
}

void cloud_note_received(size_t bytes)
{
    received_bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

int64_t cloud_received_total(void)
{
    return received_bytes.load(std::memory_order_relaxed);
}

CURLcode cloud_curl_setup(CURL *handle, int *interrupted)
{
    *interrupted = 0;
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, (long) process_settings.connect_timeout_s);
    // A transfer slower than the least rate for the stall time is cut: a
    // server that trickles a few bytes a second would otherwise hold it for
    // hours. The deadline, which grows with what a request carries, is set
    // per request (cloud_request_deadline_ms).
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, (long) process_settings.min_rate_bytes_per_s);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, (long) process_settings.stall_time_s);
    if (!process_settings.ca_bundle.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, process_settings.ca_bundle.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, cloud_curl_callback);
    return curl_easy_setopt(handle, CURLOPT_XFERINFODATA, interrupted);
}

int cloud_curl_callback(void *interrupted, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    if (interrupt_requested()) {
        *static_cast<int *>(interrupted) = 1;
        return 1;  // libcurl aborts the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

long cloud_request_deadline_ms(int64_t bytes)
{
    const transfer_settings &s = process_settings;
    if (s.deadline_rate_bytes_per_s <= 0)
        return 0;
    // In double: a size near the 64-bit limit must not wrap. A deadline past
    // kLongestDeadlineMs is none that a reader would wait for anyway.
    const double kLongestDeadlineMs = 2147483647.0;  // about 24 days
    double ms = 1000.0 * ((double) s.connect_timeout_s + (double) s.stall_time_s) +
                1000.0 * (double) (bytes > 0 ? bytes : 0) / (double) s.deadline_rate_bytes_per_s;
    return ms < kLongestDeadlineMs ? (long) ms : (long) kLongestDeadlineMs;
}

int cloud_retry_delay_ms(int result, CURL *handle, int attempt)
{
    if (attempt >= process_settings.max_retries)
        return -1;
    if (result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (!retryable_status(status))
            return -1;
    } else if (!retryable_curl_code(result)) {
        return -1;
    }
    int shift = attempt < kMaxShift ? attempt : kMaxShift;
    if (shift < 0)
        shift = 0;
    return kBaseDelayMs << shift;
}

void cloud_count_retry(void)
{
    total_retries += 1;
}

int cloud_interrupt_requested(void)
{
    return interrupt_requested() ? 1 : 0;
}

int cloud_should_retry(int *interrupted, int result, CURL *handle, int attempt)
{
    if (*interrupted)
        return 0;
    int delay_ms = cloud_retry_delay_ms(result, handle, attempt);
    if (delay_ms < 0)
        return 0;
    for (int slept_ms = 0; slept_ms < delay_ms; slept_ms += kSliceMs) {
        int slice_ms = delay_ms - slept_ms < kSliceMs ? delay_ms - slept_ms : kSliceMs;
        cloud_backoff_sleep(slice_ms);
        if (interrupt_requested()) {
            *interrupted = 1;
            return 0;
        }
    }
    total_retries += 1;
    return 1;
}

int cloud_transfer_interrupted(const int *interrupted, int, const char *name, char *out,
                               size_t out_capacity)
{
    if (*interrupted == 0)
        return 0;
    if (out != nullptr && out_capacity > 0)
        snprintf(out, out_capacity, "%s: transfer interrupted by the user", name);
    return 1;
}

void cloud_format_error(char *out, size_t out_capacity, const char *name, const char *url,
                        int result, int status, const char *body, int64_t body_length)
{
    if (out == nullptr || out_capacity == 0)
        return;
    out[0] = '\0';
    // The one wording of a failed request (transport/outcome.h), for the C
    // interface's callers: the same record the library's own failures make.
    // A null text reads as printf would show it.
    if (name == nullptr)
        name = "(null)";
    if (url == nullptr)
        url = "(null)";
    try {
        transfer_outcome o;
        if (result != 0) {
            o = curl_outcome(name, url, result);
        } else {
            o.kind = outcome_kind::http;
            o.provider = name;
            o.url = url;
            o.http_status = status;
            if (body != nullptr && body_length > 0)
                set_quoted_body(o, body, (size_t) body_length, false);
        }
        snprintf(out, out_capacity, "%s", outcome_message(o).c_str());
    } catch (const std::bad_alloc &) {
        snprintf(out, out_capacity, "%s: out of memory", name);
    }
}

void cloud_init_fork_tracking(void)
{
    handle_owners.clear();
}

int cloud_check_reinit_curl(CURL **handle_slot)
{
    if (handle_slot == nullptr || *handle_slot == nullptr)
        return 0;
    const pid_t me = getpid();
    auto found = handle_owners.find(*handle_slot);
    if (found == handle_owners.end()) {
        handle_owners.emplace(*handle_slot, me);
        return 0;
    }
    if (found->second == me)
        return 0;
    // Inherited across fork(): its connections belong to the parent.
    handle_owners.erase(found);
    *handle_slot = curl_easy_init();
    if (*handle_slot != nullptr)
        handle_owners.emplace(*handle_slot, me);
    return 1;
}

void cloud_release_curl(CURL *handle)
{
    if (handle == nullptr)
        return;
    auto found = handle_owners.find(handle);
    const bool inherited = found != handle_owners.end() && found->second != getpid();
    if (found != handle_owners.end())
        handle_owners.erase(found);
    if (!inherited)
        curl_easy_cleanup(handle);
}

}  // extern "C"

const transfer_settings &cloud_settings()
{
    return process_settings;
}

void cloud_apply_settings(const transfer_settings &wanted)
{
    // Copied whole first, so that running out of memory for the path changes nothing.
    transfer_settings next = process_settings;
    next.ca_bundle = wanted.ca_bundle;
    // A control character would end the header line and start another.
    bool printable = true;
    for (unsigned char c : wanted.user_agent)
        printable = printable && c >= 0x20 && c != 0x7f;
    if (printable)
        next.user_agent = wanted.user_agent;
    if (wanted.connect_timeout_s > 0)
        next.connect_timeout_s = wanted.connect_timeout_s;
    if (wanted.stall_time_s > 0)
        next.stall_time_s = wanted.stall_time_s;
    if (wanted.min_rate_bytes_per_s >= 1 && wanted.min_rate_bytes_per_s <= kLongestRate)
        next.min_rate_bytes_per_s = wanted.min_rate_bytes_per_s;
    if (wanted.deadline_rate_bytes_per_s >= 0 && wanted.deadline_rate_bytes_per_s <= kLongestRate)
        next.deadline_rate_bytes_per_s = wanted.deadline_rate_bytes_per_s;
    if (wanted.max_retries >= 0)
        next.max_retries = wanted.max_retries;
    if (wanted.default_cache_bytes > 0)
        next.default_cache_bytes = wanted.default_cache_bytes;
    if (wanted.max_connections > 0)
        next.max_connections = wanted.max_connections;
    if (wanted.max_small_connections > 0)
        next.max_small_connections = wanted.max_small_connections;
    if (wanted.readahead_bytes >= 0)
        next.readahead_bytes = wanted.readahead_bytes;
    if (wanted.total_cache_bytes > 0)
        next.total_cache_bytes = wanted.total_cache_bytes;
    if (wanted.max_ranges_per_request > 0)
        next.max_ranges_per_request = wanted.max_ranges_per_request;
    process_settings = std::move(next);
    // The streams read this value; a lower total limit frees memory at once.
    cloud_stream_use_settings(&process_settings);
}

namespace {

// Changes the fields `edit` writes, through the one routine that changes the settings.
template <typename Edit>
void change_settings(Edit edit)
{
    transfer_settings wanted = process_settings;
    edit(wanted);
    cloud_apply_settings(wanted);
}

const double kBytesPerMiB = 1048576.0;

// A whole-number setting that is one field of the transfer settings, shown
// in `unit`s of it (MiB for a field in bytes). The setter receives a whole
// number within [min, max] (accepts()), which every such field's type holds.
template <typename Field>
setting_entry field_setting(const char *name, double min, double max, const char *range,
                            Field transfer_settings::*field, double unit = 1)
{
    return whole_number_setting(
        name, "transport", min, max, range, [field, unit] { return (double) (process_settings.*field) / unit; },
        [field, unit](double x) { change_settings([&](transfer_settings &w) { w.*field = (Field) (x * unit); }); });
}

}  // namespace

void transfer_policy_register_settings(settings_registry &registry)
{
    const char *owner = "transport";
    const char *seconds = "a whole number of seconds from 1 to 86400";
    const char *mib = "a whole number of MiB from 1 to 1048576";
    const char *connections = "a whole number from 1 to 256";
    registry.add(field_setting("connect_timeout", 1, 86400, seconds, &transfer_settings::connect_timeout_s));
    registry.add(field_setting("stall_timeout", 1, 86400, seconds, &transfer_settings::stall_time_s));
    registry.add(field_setting("min_rate", 1, 1e9, "a whole number of bytes per second from 1 to 1e9",
                               &transfer_settings::min_rate_bytes_per_s));
    registry.add(field_setting("deadline_rate", 0, 1e9, "a whole number of bytes per second from 0 to 1e9",
                               &transfer_settings::deadline_rate_bytes_per_s));
    registry.add(field_setting("max_retries", 0, 100, "a whole number from 0 to 100", &transfer_settings::max_retries));
    registry.add(field_setting("cache_size_mb", 1, 1048576, mib, &transfer_settings::default_cache_bytes,
                               kBytesPerMiB));
    registry.add(field_setting("total_cache_mb", 1, 1048576, mib, &transfer_settings::total_cache_bytes,
                               kBytesPerMiB));
    registry.add(field_setting("max_connections", 1, 256, connections, &transfer_settings::max_connections));
    registry.add(field_setting("max_small_connections", 1, 256, connections,
                               &transfer_settings::max_small_connections));
    registry.add(field_setting("readahead_mb", 0, 1024, "a whole number of MiB from 0 to 1024",
                               &transfer_settings::readahead_bytes, kBytesPerMiB));
    registry.add(field_setting("max_ranges_per_request", 1, 256, connections,
                               &transfer_settings::max_ranges_per_request));
    setting_entry bundle;
    bundle.name = "ca_bundle";
    bundle.owner = owner;
    bundle.kind = setting_kind::path;
    bundle.range = "the path of a PEM file of certificate authorities, or \"\" for the system's";
    bundle.get = [] {
        setting_value value;
        value.text = process_settings.ca_bundle;
        return value;
    };
    bundle.set = [](const setting_value &value) {
        change_settings([&value](transfer_settings &w) { w.ca_bundle = value.text; });
    };
    registry.add(std::move(bundle));
    setting_entry agent;
    agent.name = "user_agent";
    agent.owner = owner;
    agent.kind = setting_kind::text;
    agent.range = "one line of text, or \"\" for nimbra's own (its version and libcurl's)";
    agent.get = [] {
        setting_value value;
        value.text = process_settings.user_agent;
        return value;
    };
    agent.set = [](const setting_value &value) {
        change_settings([&value](transfer_settings &w) { w.user_agent = value.text; });
    };
    registry.add(std::move(agent));
}
