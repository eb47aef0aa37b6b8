// The progress line of slow reads (see progress.h for what it shows and when).
#include "r_layer/progress.h"

#include <stdio.h>

#include <chrono>
#include <exception>
#include <string>

#include <R_ext/Print.h>

#include "stream/stream_registry.h"
#include "transport/transfer_policy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shown only for reads slow enough that the user wonders, and redrawn no more
// often than the eye can follow.
const Clock::duration kShowAfter = std::chrono::seconds(2);
const Clock::duration kRedrawEvery = std::chrono::milliseconds(250);
// tarnlib converts one mebibyte before it asks for the next: a pause this long
// between two calls of the read callback means a new read.
const Clock::duration kSameReadGap = std::chrono::milliseconds(500);

bool progress_on = false;

struct read_state {
    int calls = 0;          // calls of the read callback in this read; 0: no read yet
    bool in_call = false;   // a call is running
    bool visible = false;   // the line is on the console now
    bool shown = false;     // the line has been on the console during this read
    Clock::time_point start, last_call_end, last_text;
    int64_t received_at_start = 0;
    int64_t asked = 0;      // bytes asked by the read's calls so far
    int64_t selection = -1; // the selection's size, when tarnlib told it
    int64_t selection_left = 0; // its bytes after the running call's
    // What is set against the bytes received is what goes on the wire, which
    // for a planned fetch is the plan's pieces (the selected runs and the gaps
    // merged between them), not the selected bytes: a plan may move many
    // times what was selected.
    int64_t wire_before = 0;     // bytes the read's finished calls sent for
    int64_t call_asked = 0;      // bytes the running call asks for
    int64_t planned_at_call = 0; // cloud_stream_planned_wire_total() as the call began
    std::string text;       // the line last written, without "\r"
};

read_state current;

void write_to_console(void *text)
{
    REprintf("%s", static_cast<const char *>(text));
}

// Under R_ToplevelExec: a console that fails (a broken sink of messages) must
// not jump out through libcurl's callback or a C++ destructor.
void console(const std::string &text)
{
    R_ToplevelExec(write_to_console, const_cast<char *>(text.c_str()));
}

std::string amount(double bytes)
{
    char out[32];
    if (bytes < 1024.0)
        snprintf(out, sizeof out, "%.0f B", bytes);
    else if (bytes < 1048576.0)
        snprintf(out, sizeof out, "%.1f KiB", bytes / 1024.0);
    else if (bytes < 1073741824.0)
        snprintf(out, sizeof out, "%.1f MiB", bytes / 1048576.0);
    else
        snprintf(out, sizeof out, "%.2f GiB", bytes / 1073741824.0);
    return out;
}

std::string duration(double seconds)
{
    char out[32];
    long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
    if (s < 60)
        snprintf(out, sizeof out, "%ld s", s);
    else if (s < 3600)
        snprintf(out, sizeof out, "%ld min %02ld s", s / 60, s % 60);
    else if (s < 100L * 3600)
        snprintf(out, sizeof out, "%ld h %02ld min", s / 3600, s % 3600 / 60);
    else
        snprintf(out, sizeof out, "over 100 h");
    return out;
}

// "nimbra: 12.3 MiB of 40.0 MiB (31%), 3.1 MiB/s, 9 s left" while the total is
// known, "nimbra: 12.3 MiB in 5 s, 2.5 MiB/s" otherwise; short enough for the
// narrowest console, as a line that wraps cannot be taken back with "\r".
std::string line_text(double elapsed_s, int64_t received, int64_t total)
{
    const double rate = elapsed_s > 0 ? static_cast<double>(received) / elapsed_s : 0;
    std::string text = "nimbra: ";
    if (total >= 0) {
        const int64_t done = received < total ? received : total;
        text += amount(static_cast<double>(done)) + " of " + amount(static_cast<double>(total));
        char percent[16];
        snprintf(percent, sizeof percent, " (%d%%)",
                 total > 0 ? static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total))
                           : 100);
        text += percent;
        if (rate > 0)
            text += ", " + amount(rate) + "/s, " +
                    duration(static_cast<double>(total - done) / rate) + " left";
        else
            text += ", waiting for data";
    } else {
        text += amount(static_cast<double>(received)) + " in " + duration(elapsed_s);
        text += rate > 0 ? ", " + amount(rate) + "/s" : ", waiting for data";
    }
    return text;
}

// Writes `text` over the line, blanking what a longer earlier text left.
void draw(const std::string &text)
{
    std::string out = "\r" + text;
    if (current.visible && current.text.size() > text.size())
        out.append(current.text.size() - text.size(), ' ');
    console(out);
    current.text = text;
    current.visible = true;
    current.shown = true;
}

void clear_line()
{
    if (!current.visible)
        return;
    console("\r" + std::string(current.text.size(), ' ') + "\r");
    current.visible = false;
}

// The bytes the running call sends for: its plans' when it made any, else
// (reads through the cache) the bytes it asks for.
int64_t call_wire()
{
    const int64_t planned = cloud_stream_planned_wire_total() - current.planned_at_call;
    return planned > 0 ? planned : current.call_asked;
}

// The bytes the whole read is expected to move, or -1 when unknown: what its
// calls sent for so far and, while tarnlib has not handed over the whole
// selection, the rest of it at its own size. A guess of how much more the
// plans to come will merge is left out: one plan's gaps say little of the
// next, and a total that shrinks would be worse than one that grows.
int64_t expected_wire()
{
    const int64_t wire = current.wire_before + call_wire();
    if (current.selection > 0)
        return wire + current.selection_left;
    return current.calls == 1 ? wire : -1;
}

}  // namespace

void progress_set_enabled(bool enabled)
{
    if (!enabled)
        clear_line();
    progress_on = enabled;
    current = read_state();
}

ProgressRead::ProgressRead(int64_t count, int64_t selection, int64_t selection_done)
{
    if (!progress_on)
        return;
    const Clock::time_point now = Clock::now();
    // The first call of a selection starts a read of its own: the small reads
    // that found it (a node's header, its index) are not part of its total.
    const bool selection_starts = selection > 0 && selection_done == 0;
    if (current.calls == 0 || now - current.last_call_end > kSameReadGap || selection_starts) {
        current = read_state();
        current.start = now;
        current.received_at_start = cloud_received_total();
    }
    current.calls += 1;
    current.asked += count > 0 ? count : 0;
    current.call_asked = count > 0 ? count : 0;
    current.planned_at_call = cloud_stream_planned_wire_total();
    if (selection > 0) {
        current.selection = selection;
        // What tarnlib has yet to hand over after this call.
        const int64_t done = selection_done >= 0 ? selection_done : current.asked - current.call_asked;
        const int64_t left = selection - done - current.call_asked;
        current.selection_left = left > 0 ? left : 0;
    }
    current.in_call = true;
}

ProgressRead::~ProgressRead()
{
    if (!progress_on || !current.in_call)
        return;
    current.in_call = false;
    current.wire_before += call_wire();
    clear_line();
    current.last_call_end = Clock::now();
    // A read that failed or was interrupted ends the R call: whatever comes
    // next is a new read.
    if (std::uncaught_exceptions() > 0)
        current.calls = 0;
}

void progress_take_back(void)
{
    if (!current.visible)
        return;
    console("\r" + std::string(current.text.size() + 2, ' ') + "\r");
    current.visible = false;
}

void progress_poll(void)
{
    if (!progress_on || !current.in_call)
        return;
    const Clock::time_point now = Clock::now();
    if (now - current.start < kShowAfter)
        return;
    if (now - current.last_text < kRedrawEvery) {
        // The line a previous call of this read showed comes back at once,
        // so that a read of many calls does not flicker.
        if (!current.visible && current.shown)
            draw(current.text);
        return;
    }
    const double elapsed_s = std::chrono::duration<double>(now - current.start).count();
    const int64_t received = cloud_received_total() - current.received_at_start;
    draw(line_text(elapsed_s, received, expected_wire()));
    current.last_text = now;
}

extern "C" SEXP nimbra_set_progress(SEXP enabled)
{
    progress_set_enabled(Rf_asLogical(enabled) == TRUE);
    return R_NilValue;
}
