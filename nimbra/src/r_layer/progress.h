/* The progress line of slow reads: a read of an open remote file that has
 * been going on for more than two seconds shows, on one line of the R
 * console, how much has come, at what rate and, when the total is known, how
 * long the rest will take; the line is cleared when the read ends, however it
 * ends.
 *
 * A read is a run of calls of a stream's read callback that follow one
 * another without a pause (tarnlib asks for a large array a mebibyte at a
 * time). Its bytes are those the transfers received meanwhile
 * (cloud_received_total, transport/transfer_policy.h), and its total is
 * counted the same way, as bytes on the wire: a call whose selection went
 * out in planned pieces counts the pieces' bytes (gaps merged between runs
 * included, cloud_stream_planned_wire_total), any other call the bytes it
 * asks for. The total is known when tarnlib hands over a selection's size
 * (the part not yet handed over counts at its own size until its plan is
 * made), or while the read is a single call.
 *
 * The line is written with R's console printing for messages, and only while
 * a read callback runs, so it never mixes with other output. Everything runs
 * on R's main thread; nothing here raises an R error or throws. */
#ifndef NIMBRA_R_LAYER_PROGRESS_H
#define NIMBRA_R_LAYER_PROGRESS_H

#include <stdint.h>

#include <Rinternals.h>

/* Off until the R code turns it on (at load, and by nimbraOptions(progress =)),
 * which it does only in an interactive session. */
void progress_set_enabled(bool enabled);

/* One call of a read callback that asks for `count` bytes, from construction
 * to destruction; the destructor clears the line, also when an exception
 * (a failure, the user's interrupt) leaves the callback. `selection` is the
 * size of the whole selection the call belongs to, when tarnlib tells it
 * (its runs may come in several calls), else -1: with it the line shows the
 * total, the share done and the time left. `selection_done` is what earlier
 * calls of that selection delivered (-1 when not told); a call with 0 begins
 * a new read. Does nothing at all while progress is off. */
class ProgressRead {
public:
    explicit ProgressRead(int64_t count, int64_t selection = -1, int64_t selection_done = -1);
    ~ProgressRead();
    ProgressRead(const ProgressRead &) = delete;
    ProgressRead &operator=(const ProgressRead &) = delete;
};

/* Called by the transfer code's polling hook (cloud_interrupt_hook), many
 * times a second while a transfer waits or receives. Without a read under way
 * for two seconds it only compares a clock. The text is renewed at most four
 * times a second; in a read of many calls the line is also taken back at the
 * end of each call and put back when the next call's transfer starts: two
 * short writes per call, next to a mebibyte or so of transfer. */
void progress_poll(void);

/* Takes the line back at once, before R writes of an interrupt it is about
 * to take: the blanks also cover the "^C" a terminal echoes after the text. */
void progress_take_back(void);

#ifdef __cplusplus
extern "C" {
#endif

/* .Call routine: turns the line on (TRUE) or off (FALSE, NA). Returns NULL. */
SEXP nimbra_set_progress(SEXP enabled);

#ifdef __cplusplus
}
#endif

#endif
