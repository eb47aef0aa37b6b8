// The open path shared by every open routine, and the callbacks through which
// tarnlib reads a remote file.
#include "r_layer/open_file.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tarnlib.h>

#include "disk_cache/disk_cache.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/progress.h"
#include "r_layer/r_args.h"
#include "stream/range_reads.h"
#include "stream/stream_registry.h"
#include "tarn_api/tarn_api.h"
#include "transport/curl_backend.h"
#include "transport/response_checks.h"
#include "util/redact.h"

namespace {

// A user interrupt seen during the stream's transfers ends the whole R call:
// a read that got some blocks before it must not return them as a short
// count, or tarnlib would simply ask for the rest and start a new transfer.
void stop_if_interrupted()
{
    if (r_interrupt_take() != 0)
        throw Tarnkit::Interrupt();
}

// The backend of a stream that open_cloud_file made.
curl_backend *backend_of(cloud_stream *stream)
{
    return static_cast<curl_backend *>(stream->ctx);
}

bool validator_required = false;

void warn_now(void *text)
{
    Rf_warningcall(R_NilValue, "%s", static_cast<const char *>(text));
}

// What the response checks noted about the object (a validator that went
// missing from its answers), as an R warning. Under R_ToplevelExec: a handler
// that jumps must not leave through tarnlib's callback, so handlers of the
// caller do not see it; R shows it at the end of the call, or at once with
// options(warn = 1). Where warnings are errors (options(warn = 2)) it ends
// the call as an error, the way a callback's failures do.
void say_notices(cloud_stream *stream)
{
    std::string notice = response_checks_take_notice(backend_of(stream)->checks);
    if (notice.empty())
        notice = disk_cache_take_warning();
    if (notice.empty())
        return;
    if (Rf_asInteger(Rf_GetOption1(Rf_install("warn"))) >= 2) {
        nimbra_failure failure;
        failure.kind = "transfer";
        failure.message = "(converted from warning) " + notice;
        throw Tarnkit::CallbackError(failure.message, remember_failure(failure));
    }
    R_ToplevelExec(warn_now, const_cast<char *>(notice.c_str()));
}

// Each call on a stream owns its outcome: the record of an earlier failure
// must not stand for this one.
void begin_stream_call(cloud_stream *stream)
{
    cloud_stream_forget_outcome(stream);
}

// The failure of the stream call that just failed, worded for R and
// remembered for the R code's conditions: the record the stream keeps beside
// its text, or `fallback` when it keeps none (the stream itself failed). It
// goes to tarnlib with the record's number, which comes back on the R error
// so that the condition hook claims this record and no other.
Tarnkit::CallbackError stream_failure(cloud_stream *stream, const char *fallback)
{
    const transfer_outcome &outcome = cloud_stream_last_outcome(stream);
    nimbra_failure failure;
    if (outcome.failed()) {
        failure = describe_outcome(outcome);
    } else {
        failure.kind = "transfer";
        failure.message = fallback;
    }
    int64_t id = remember_failure(failure);
    return Tarnkit::CallbackError(failure.message, id);
}

int64_t stream_read_cb(void *user, void *buffer, int64_t count)
{
    cloud_stream *stream = static_cast<cloud_stream *>(user);
    ProgressRead progress(count);  // clears its line however this call ends
    begin_stream_call(stream);
    int64_t n = cloud_stream_read(stream, buffer, count);
    stop_if_interrupted();
    say_notices(stream);
    if (n >= 0)
        return n;
    // The backend's message says what failed and where; a second prefix
    // ("read error: ") would only push the hint toward R's length limit.
    throw stream_failure(stream, "Reading the remote file failed");
}

// Every byte run of a selection at once: the stream plans one fetch for them
// (cloud_stream_read_ranges) instead of answering one small read after another.
int stream_read_runs_cb(void *user, const TarnReadRuns *request)
{
    cloud_stream *stream = static_cast<cloud_stream *>(user);
    // A record from a tarnlib built against an older header stops earlier:
    // the fields used here are among the first ones of every version.
    if (request == nullptr || request->size < static_cast<int64_t>(sizeof(int64_t) * 4) ||
        request->count < 0)
        throw ErrNimbra("Reading the remote file failed: tarnlib handed over no runs");
    std::vector<cloud_range> ranges(static_cast<size_t>(request->count));
    for (size_t i = 0; i < ranges.size(); i++) {
        const TarnByteRun &run = request->runs[i];
        ranges[i] = cloud_range{run.offset, run.length, run.buffer};
    }
    // The selection's size came with tarnlib's later records.
    const bool has_selection = request->size >= static_cast<int64_t>(sizeof(int64_t) * 5);
    const bool has_done = request->size >= static_cast<int64_t>(sizeof(int64_t) * 6);
    ProgressRead progress(request->bytes, has_selection ? request->selection_bytes : -1,
                          has_done ? request->selection_done : -1);  // clears its line however this call ends
    begin_stream_call(stream);
    int32_t status = cloud_stream_read_ranges(stream, ranges.data(), request->count);
    stop_if_interrupted();
    say_notices(stream);
    if (status == 0)
        return 0;
    throw stream_failure(stream, "Reading the remote file failed");
}

int64_t stream_seek_cb(void *user, int64_t offset, int origin)
{
    return cloud_stream_seek(static_cast<cloud_stream *>(user), offset, origin);
}

int64_t stream_size_cb(void *user)
{
    cloud_stream *stream = static_cast<cloud_stream *>(user);
    begin_stream_call(stream);
    int64_t size = cloud_stream_getsize(stream);
    stop_if_interrupted();
    say_notices(stream);
    if (size >= 0)
        return size;
    throw stream_failure(stream, "The size of the remote file is not known");
}

// tarnlib calls this exactly once, when it closes the file; the stream's life
// ends here.
void stream_close_cb(void *user)
{
    cloud_stream_close(static_cast<cloud_stream *>(user));
}

// tarnlib refused the bytes: its reason ("is truncated: its header describes
// ...", "is not a TARN file ..."), said of the URL. The transfer worked, so
// there is no doubt about access or existence to hedge over. tarnlib names a
// stream "(stream)".
std::string open_failure_message(const char *url, const char *reason)
{
    std::string why = reason != nullptr ? reason : "";
    static const char kStreamPrefix[] = "'(stream)' ";
    if (why.compare(0, sizeof kStreamPrefix - 1, kStreamPrefix) == 0)
        return std::string("'") + url + "' " + why.substr(sizeof kStreamPrefix - 1);
    return std::string("Cannot open '") + url + "' as a TARN file" + (why.empty() ? "" : ": " + why);
}

// What to do about a server that ignores Range, for a file of `size` bytes.
std::string ignored_range_message(const std::string &url, int64_t size)
{
    return "The server of '" + url + "' ignores HTTP Range requests: it sent the whole file (" +
           std::to_string(size) + " bytes) for its first block, and nimbra reads remote files by "
           "ranges, so only files of one block (1 MiB) open from it.\nHint: use a server that honours "
           "Range (nginx, Apache, an object store), or download the file with download.file() and "
           "open the copy with tarnlib::tarn_open().";
}

// What to do about an object that no answer can vouch for.
std::string unvalidated_message(const std::string &url, const std::string &origin)
{
    return "Refused to open '" + url + "': its server (" + origin + ") sends neither an ETag nor a "
           "Last-Modified header, so a change of the object while it is open could not be detected, and "
           "nimbraOptions(require_validator = TRUE) refuses such objects.\nHint: nimbraOptions(require_validator "
           "= FALSE) opens it anyway; a replacement of the same size would then be read as a mix of both versions.";
}

}  // namespace

void set_require_validator(bool required)
{
    validator_required = required;
}

bool require_validator()
{
    return validator_required;
}

int64_t cache_budget_bytes(double cache_size_mb)
{
    double bytes = cache_size_mb * 1024.0 * 1024.0;
    // 2^63 is the first double past the signed 64-bit range; NaN fails both tests.
    if (!(bytes > -9223372036854775808.0 && bytes < 9223372036854775808.0))
        return -1;
    return static_cast<int64_t>(bytes);
}

SEXP open_cloud_file(const char *url, const cloud_provider *provider, void *config,
                     double cache_size_mb)
{
    // The stream, tarnlib's file object and every message show the URL
    // without the credentials it may carry; only the provider sends it whole.
    const std::string shown = redact_url(url);
    curl_backend *backend = curl_backend_create(provider, config);
    if (backend == nullptr)
        throw ErrNimbra("Failed to initialize libcurl for '%s'", shown.c_str());

    cloud_stream *stream = cloud_stream_create_ex(shown.c_str(), &curl_backend_vtable, &curl_backend_batch,
                                                  backend, kStreamBlockSize, cache_budget_bytes(cache_size_mb));
    if (stream == nullptr) {
        curl_backend_vtable.free(backend);
        throw ErrNimbra("Failed to create cloud stream for '%s'", shown.c_str());
    }

    // A missing object or a denied access fails here, with the backend's own
    // words (an HTTP status with its hint, say) when it has any.
    const int64_t size = cloud_stream_getsize(stream);
    if (size < 0) {
        const std::string fallback = "Failed to access '" + shown + "'";
        std::string message = stream_failure(stream, fallback.c_str()).what();
        cloud_stream_close(stream);
        stop_if_interrupted();
        throw ErrNimbra(message);
    }
    // A server that ignores Range sends the whole object for the first
    // request: the first block reads, no later one could. Decide now, once.
    if (response_checks_range_ignored(backend->checks) && stream->file_size > kStreamBlockSize) {
        const std::string message = ignored_range_message(shown, stream->file_size);
        cloud_stream_close(stream);
        nimbra_failure failure;
        failure.kind = "transfer";
        failure.provider = provider->name;
        failure.url = shown;
        failure.message = message;
        remember_failure(failure);
        throw ErrNimbra(message);
    }

    // Without a validator nothing could tell a replacement of the same size
    // from the object: refused where the user asked for that.
    if (validator_required && response_checks_validator(backend->checks)[0] == '\0') {
        nimbra_failure failure;
        failure.kind = "unvalidated";
        failure.provider = provider->name;
        failure.url = shown;
        failure.message = unvalidated_message(shown, response_checks_origin(backend->checks));
        cloud_stream_close(stream);  // the backend and its checks go with it
        remember_failure(failure);
        throw ErrNimbra(failure.message);
    }

    // Servers say "empty" in different ways (200 with no body, 416 with a
    // total of 0); whichever it was, that is what the user learns.
    if (size == 0) {
        cloud_stream_close(stream);
        nimbra_failure failure;
        failure.kind = "transfer";
        failure.url = shown;
        failure.message = "Failed to open TARN file from '" + shown + "': the object is empty (0 bytes)";
        remember_failure(failure);
        throw ErrNimbra(failure.message);
    }

    TarnFile *file = nullptr;
    try {
        file = TARN_File_Open_Callback(stream, stream_read_cb, nullptr, stream_seek_cb,
                                       stream_size_cb, nullptr, stream_close_cb, 1, 0);
    } catch (...) {
        // A callback failed while tarnlib read the file's header: tarnlib has
        // let go of the stream, so it is ours to close before the error goes on.
        cloud_stream_close(stream);
        throw;
    }
    if (file != nullptr && tarn_set_read_runs != nullptr)
        tarn_set_read_runs(file, stream_read_runs_cb);  // cannot fail for an open file
    if (file == nullptr) {
        cloud_stream_close(stream);
        nimbra_failure failure;
        failure.kind = "format";
        failure.url = shown;
        failure.message = open_failure_message(failure.url.c_str(), TARN_GetError());
        remember_failure(failure);
        throw ErrNimbra(failure.message);
    }
    const int serial = cloud_stream_publish(stream, file);

    // tarnlib shows the file's name in print() and in its messages: give it
    // the URL without its credentials.
    SEXP object = Rf_protect(TARN_R_MakeFileObj(file, shown.c_str(), 1));
    SEXP names = Rf_getAttrib(object, R_NamesSymbol);
    if (TYPEOF(names) == STRSXP) {
        for (R_xlen_t i = 0; i < XLENGTH(names) && i < Rf_xlength(object); i++) {
            if (strcmp(R_CHAR(STRING_ELT(names, i)), "filename") == 0) {
                SEXP filename = VECTOR_ELT(object, i);
                Rf_setAttrib(filename, Rf_install("pkgname"), Rf_mkString("nimbra"));
                // How to open the file again once closed, for tarnlib's message.
                Rf_setAttrib(filename, Rf_install("reopen"), Rf_mkString("nimbraOpen()"));
                break;
            }
        }
    }
    Rf_setAttrib(object, Rf_install("nimbra_stream"), Rf_ScalarInteger(serial));
    Rf_unprotect(1);
    return object;
}

void close_open_files()
{
    // Each close calls stream_close_cb, which leaves the registry: work on a copy.
    for (cloud_stream *stream : cloud_stream_open_list())
        TARN_File_Close(static_cast<TarnFile *>(cloud_stream_owner(stream)));
}
