// An object read through an R connection (see connection.h).
#include "r_layer/connection.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <cstdarg>
#include <cstddef>
#include <new>

#include <R_ext/Boolean.h>

#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/object_reader.h"
#include "r_layer/progress.h"
#include "r_layer/r_args.h"

// R's connection record names two of its fields with words that C++ keeps
// for itself; they are renamed for this one header, whose layout does not
// change. Every standard header this file needs is included above.
#define class class_name
#define private private_data
#include <R_ext/Connections.h>
#undef class
#undef private

#if !defined(R_CONNECTIONS_VERSION) || R_CONNECTIONS_VERSION != 1
#error "nimbra's connections were written for version 1 of R's connection interface"
#endif

namespace {

// Bytes taken from the stream at a time for R's character reads (readLines,
// scan, read.csv): one stream read per this many characters, not per byte.
const size_t kCharBuffer = 65536;

// What a connection's fgetc returns at the end (R's own value, which its
// public header does not name).
const int kEndOfInput = -1;

struct object_connection {
    std::unique_ptr<object_reader> reader;
    std::vector<unsigned char> chars; // bytes read ahead for fgetc
    size_t chars_at = 0;              // next of them to hand out
};

// What ended the last call of a connection function: said after its C++
// scope is gone. Static, so that no frame holds it when R's error unwinds.
std::string pending_message;
bool pending_interrupt = false;

object_connection *state_of(Rconnection con)
{
    return static_cast<object_connection *>(con->private_data);
}

// Reads up to `n` bytes at the stream's position into `out`: fewer only at
// the object's end. Throws ErrNimbra on a failure, after the whole read.
size_t read_stream(object_connection &state, unsigned char *out, size_t n)
{
    object_reader &reader = *state.reader;
    size_t done = 0;
    ProgressRead progress(static_cast<int64_t>(n));  // clears its line however this call ends
    object_reader_begin_call(reader);
    while (done < n) {
        const int64_t got = cloud_stream_read(reader.stream, out + done, static_cast<int64_t>(n - done));
        if (r_interrupt_take() != 0)
            throw Tarnkit::Interrupt();
        if (got == 0)
            break;
        if (got < 0)
            throw ErrNimbra(object_reader_failure(reader, ("Reading '" + reader.shown_url + "' failed").c_str()));
        done += static_cast<size_t>(got);
        // A short count before the end: a later block failed; the next read
        // asks for it again and says why when it fails for good.
    }
    return done;
}

// Runs `work` and keeps what ended it for raise_pending(); true when it
// ended normally.
template <class Work>
bool guarded(Work &&work)
{
    pending_message.clear();
    pending_interrupt = false;
    forget_failure();  // the record R reads after a failure must be this call's
    try {
        work();
        return true;
    } catch (const Tarnkit::Interrupt &) {
        pending_interrupt = true;
    } catch (const std::exception &e) {
        pending_message = e.what();
    } catch (...) {
        pending_message = "unknown error!";
    }
    if (pending_message.empty() && !pending_interrupt)
        pending_message = "unknown error!";
    return false;
}

// Raises what guarded() kept: R's interrupt, or nimbra's condition for the
// failure the reader remembered. Does not return. No C++ object of ours is
// alive in the frames it leaves.
void raise_pending()
{
    if (pending_interrupt || r_interrupt_take() != 0)
        Rf_onintr();
    SEXP ns = Rf_protect(R_FindNamespace(Rf_mkString("nimbra")));
    SEXP message = Rf_protect(Rf_mkString(pending_message.c_str()));
    SEXP call = Rf_protect(Rf_lang2(Rf_install("connection_failure"), message));
    Rf_eval(call, ns);
    Rf_unprotect(3);
    Rf_error("%s", pending_message.c_str());  // connection_failure always raises; kept as a floor
}

Rboolean connection_open(Rconnection con)
{
    object_connection *state = state_of(con);
    if (state == nullptr || !state->reader)
        return FALSE;
    // Read-only: R says "cannot open the connection"; the mode said why.
    if (strpbrk(con->mode, "wa+") != nullptr) {
        Rf_warning("nimbra connections are read-only: open them with \"r\", \"rt\" or \"rb\", not \"%s\"",
                   con->mode);
        return FALSE;
    }
    // Every open reads from the first byte, whatever an earlier one read.
    cloud_stream_seek(state->reader->stream, 0, 0);
    state->chars.clear();
    state->chars_at = 0;
    con->isopen = TRUE;
    con->canread = TRUE;
    con->canwrite = FALSE;
    con->canseek = FALSE;
    con->text = strchr(con->mode, 'b') != nullptr ? FALSE : TRUE;
    con->save = -1000;
    return TRUE;
}

void connection_close(Rconnection con)
{
    con->isopen = FALSE;
    object_connection *state = state_of(con);
    if (state != nullptr) {
        state->chars.clear();
        state->chars.shrink_to_fit();
        state->chars_at = 0;
    }
}

void connection_destroy(Rconnection con)
{
    delete state_of(con);
    con->private_data = nullptr;
}

size_t connection_read(void *buffer, size_t size, size_t count, Rconnection con)
{
    object_connection *state = state_of(con);
    if (state == nullptr || !state->reader || size == 0 || count == 0)
        return 0;
    size_t done = 0;
    const bool ok = guarded([&] {
        const size_t wanted = size * count;
        unsigned char *out = static_cast<unsigned char *>(buffer);
        // Bytes fgetc took ahead come first.
        const size_t held = std::min(wanted, state->chars.size() - state->chars_at);
        if (held > 0) {
            memcpy(out, state->chars.data() + state->chars_at, held);
            state->chars_at += held;
            done = held;
        }
        if (done < wanted)
            done += read_stream(*state, out + done, wanted - done);
    });
    if (!ok)
        raise_pending();
    return done / size;
}

int connection_fgetc(Rconnection con)
{
    object_connection *state = state_of(con);
    if (state == nullptr || !state->reader)
        return kEndOfInput;
    if (state->chars_at < state->chars.size())
        return state->chars[state->chars_at++];
    size_t got = 0;
    const bool ok = guarded([&] {
        state->chars.resize(kCharBuffer);
        state->chars_at = 0;
        got = read_stream(*state, state->chars.data(), kCharBuffer);
        state->chars.resize(got);
    });
    if (!ok)
        raise_pending();
    if (got == 0)
        return kEndOfInput;
    return state->chars[state->chars_at++];
}

double connection_seek(Rconnection, double, int, int)
{
    Rf_error("nimbra connections cannot seek: read them from the start, or fetch the bytes with "
             "readBin(con, \"raw\", n) and work on the raw vector");
    return -1;  // not reached
}

}  // namespace

extern "C" SEXP nimbra_object_connection(SEXP handle, SEXP description)
{
    if (object_reader_of(handle) == nullptr)
        Rf_error("the object's reader is closed");
    if (TYPEOF(description) != STRSXP || XLENGTH(description) != 1 || STRING_ELT(description, 0) == NA_STRING)
        Rf_error("the description must be one string");
    Rconnection con = nullptr;
    SEXP connection = Rf_protect(R_new_custom_connection(Rf_translateChar(STRING_ELT(description, 0)), "r",
                                                         "nimbra_connection", &con));
    // From here nothing raises an R error: the reader moves into the
    // connection, which releases it when R destroys the connection.
    object_connection *state = new (std::nothrow) object_connection();
    if (state == nullptr) {
        Rf_unprotect(1);
        Rf_error("out of memory");
    }
    state->reader = object_reader_take(handle);
    con->private_data = state;
    con->canread = TRUE;
    con->canwrite = FALSE;
    con->canseek = FALSE;
    con->blocking = TRUE;
    con->text = TRUE;
    con->open = connection_open;
    con->close = connection_close;
    con->destroy = connection_destroy;
    con->read = connection_read;
    con->fgetc_internal = connection_fgetc;
    con->seek = connection_seek;
    Rf_unprotect(1);
    return connection;
}
