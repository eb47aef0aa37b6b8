// Any object read as plain bytes (see object_reader.h).
#include "r_layer/object_reader.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "providers/provider_table.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/open_file.h"
#include "r_layer/open_routines.h"
#include "r_layer/progress.h"
#include "r_layer/r_args.h"
#include "stream/stream_registry.h"
#include "transport/curl_backend.h"
#include "transport/response_checks.h"
#include "util/redact.h"

namespace {

// The tag marks an external pointer as this file's handle; is_handle compares its symbol name, so
// other packages' pointers are told apart.
const char kHandleTag[] = "nimbra_object";

curl_backend *reader_backend(const object_reader &reader)
{
    // The stream's context is the curl backend that open_reader handed to cloud_stream_create_ex,
    // so the backend's checks and outcomes are reached through the stream.
    return static_cast<curl_backend *>(reader.stream->ctx);
}

// Garbage collection of a handle nobody closed: the reader goes with it.
void finalize_handle(SEXP handle)
{
    // Clearing the address after the delete means a later object_reader_of on this handle returns
    // null instead of the freed reader; delete of a null address (a handle already closed or
    // taken) does nothing.
    delete static_cast<object_reader *>(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

bool is_handle(SEXP handle)
{
    return TYPEOF(handle) == EXTPTRSXP && TYPEOF(R_ExternalPtrTag(handle)) == SYMSXP &&
           strcmp(R_CHAR(PRINTNAME(R_ExternalPtrTag(handle))), kHandleTag) == 0;
}

// A failure that is no transfer's (a refusal made here), remembered for R.
ErrNimbra reader_refusal(const object_reader &reader, const std::string &message)
{
    // The refusal has kind "transfer" and no provider or status, and is remembered before the
    // throw so the R condition can find it.
    nimbra_failure failure;
    failure.kind = "transfer";
    failure.url = reader.shown_url;
    failure.message = message;
    remember_failure(failure);
    return ErrNimbra(message);
}

std::unique_ptr<object_reader> open_reader(const char *url, const cloud_provider *provider, void *config,
                                           double cache_size_mb)
{
    auto reader = std::make_unique<object_reader>();
    // The redacted URL is made first, so every message below, even those for a failed libcurl
    // setup, quotes it without user information or query.
    reader->shown_url = redact_url(url);
    curl_backend *backend = curl_backend_create(provider, config);
    if (backend == nullptr)
        throw ErrNimbra("Failed to initialize libcurl for '%s'", reader->shown_url.c_str());
    reader->stream = cloud_stream_create_ex(reader->shown_url.c_str(), &curl_backend_vtable, &curl_backend_batch,
                                            backend, kStreamBlockSize, cache_budget_bytes(cache_size_mb));
    if (reader->stream == nullptr) {
        // No stream was made around the backend, so it is freed here or nothing would.
        curl_backend_vtable.free(backend);
        throw ErrNimbra("Failed to create cloud stream for '%s'", reader->shown_url.c_str());
    }
    // A missing object or a denied access fails here, in the backend's words.
    object_reader_begin_call(*reader);
    // A negative size is the stream's sign that the first request failed; the message then comes
    // from the backend's outcome, or the fallback when it recorded none.
    reader->size = cloud_stream_getsize(reader->stream);
    if (reader->size < 0) {
        const std::string fallback = "Failed to access '" + reader->shown_url + "'";
        throw ErrNimbra(object_reader_failure(*reader, fallback.c_str()));
    }
    // A server that ignores Range sends the whole object for each request:
    // only an object of one block can be read from it by ranges.
    if (response_checks_range_ignored(reader_backend(*reader)->checks) && reader->size > kStreamBlockSize)
        throw reader_refusal(*reader, "The server of '" + reader->shown_url + "' ignores HTTP Range requests: "
                                      "it sent the whole object (" + std::to_string(reader->size) +
                                      " bytes) for its first block, and nimbra reads objects by ranges.\n"
                                      "Hint: download it with download.file().");
    // The ETag and Last-Modified of the first answer are kept on the reader and become the
    // handle's attributes; either stays "" when the server sent none.
    response_checks_validators(reader_backend(*reader)->checks, &reader->etag, &reader->last_modified);
    return reader;
}

SEXP utf8(const std::string &text)
{
    // The length is passed explicitly and the text is marked UTF-8, so R neither scans for a
    // terminator nor re-encodes.
    return Rf_ScalarString(Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8));
}

// A whole number of bytes from R, or -1.
int64_t byte_count(SEXP value)
{
    const double x = Rf_asReal(value);
    // Non-finite, negative, fractional or very large values all give -1, e.g. 1.5, -3 and NA each
    // give -1 while 100 gives 100; callers treat -1 as invalid.
    if (!R_finite(x) || x < 0 || x > 9007199254740992.0 || x != static_cast<double>(static_cast<int64_t>(x)))
        return -1;
    return static_cast<int64_t>(x);
}

}  // namespace

object_reader::~object_reader()
{
    cloud_stream_close(stream);  // null is ignored
}

std::string object_reader_failure(object_reader &reader, const char *fallback)
{
    // Because object_reader_begin_call forgets earlier outcomes before each stream call, a failed
    // outcome here belongs to the call just made.
    const transfer_outcome &outcome = curl_backend_last_outcome(reader_backend(reader));
    nimbra_failure failure;
    if (outcome.failed()) {
        failure = describe_outcome(outcome);
    } else {
        failure.kind = "transfer";
        failure.url = reader.shown_url;
        failure.message = fallback;
    }
    remember_failure(failure);
    return failure.message;
}

void object_reader_begin_call(object_reader &reader)
{
    curl_backend_forget_outcome(reader_backend(reader));
}

object_reader *object_reader_of(SEXP handle)
{
    return is_handle(handle) ? static_cast<object_reader *>(R_ExternalPtrAddr(handle)) : nullptr;
}

std::unique_ptr<object_reader> object_reader_take(SEXP handle)
{
    object_reader *reader = object_reader_of(handle);
    if (reader != nullptr)
        R_ClearExternalPtr(handle);
    return std::unique_ptr<object_reader>(reader);
}

extern "C" SEXP nimbra_object_open(SEXP url_arg, SEXP config, SEXP source_arg, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        // The entry is looked up only to refuse unknown schemes early; location_config then
        // configures the location and sets store, whose descriptor builds the backend.
        const provider_entry *entry = provider_for(r_string_arg(url_arg));
        if (entry == nullptr)
            throw refused_location("", "Unsupported location");
        provider_configuration c;
        c.text = [config](const char *name) { return r_named_string_arg(config, name); };
        const provider_entry *store = nullptr;
        // Only an external pointer is passed on as the credential source; any other value means
        // none.
        void *store_config = location_config(entry->prefixes[0], url_arg,
                                             TYPEOF(source_arg) == EXTPTRSXP ? source_arg : nullptr,
                                             std::move(c), &store);
        std::unique_ptr<object_reader> reader =
            open_reader(r_string_arg(url_arg), store->descriptor, store_config, Rf_asReal(cache_size_mb));

        // The handle starts with a null address, so if it were collected before the reader is
        // attached the finalizer would delete nothing.
        SEXP handle = Rf_protect(R_MakeExternalPtr(nullptr, Rf_install(kHandleTag), R_NilValue));
        R_RegisterCFinalizerEx(handle, finalize_handle, TRUE);
        Rf_setAttrib(handle, Rf_install("url"), utf8(reader->shown_url));
        Rf_setAttrib(handle, Rf_install("size"), Rf_ScalarReal(static_cast<double>(reader->size)));
        Rf_setAttrib(handle, Rf_install("etag"), utf8(reader->etag));
        Rf_setAttrib(handle, Rf_install("last_modified"), utf8(reader->last_modified));
        // Last: from here the handle owns the reader, and nothing below can fail.
        R_SetExternalPtrAddr(handle, reader.release());
        Rf_unprotect(1);
        return handle;
    });
}

extern "C" SEXP nimbra_object_fetch(SEXP handle, SEXP offset_arg, SEXP length_arg, SEXP pieces_arg,
                                    SEXP total_arg)
{
    // The vector is R's, made before any C++ object lives here, so that a
    // failed allocation (an R error) unwinds nothing of ours.
    const int64_t length = byte_count(length_arg);
    // An invalid length still allocates an empty vector here; the range check inside r_boundary
    // then refuses it.
    const SEXP bytes = Rf_protect(Rf_allocVector(RAWSXP, length > 0 ? static_cast<R_xlen_t>(length) : 0));
    SEXP result = r_boundary([&]() -> SEXP {
        object_reader *reader = object_reader_of(handle);
        if (reader == nullptr)
            throw ErrNimbra("the object's reader is closed");
        const int64_t offset = byte_count(offset_arg);
        const int64_t pieces = byte_count(pieces_arg);
        // The end is checked as length > size - offset rather than offset + length > size, so a
        // huge offset cannot overflow the sum.
        if (offset < 0 || length < 0 || length > reader->size - offset || pieces < 1)
            throw ErrNimbra("the range asked for lies outside the object of %lld bytes",
                            static_cast<long long>(reader->size));
        if (length == 0)
            return bytes;
        const double total = Rf_asReal(total_arg);
        // A non-finite or non-positive total is passed as -1, meaning no whole-download size is
        // known.
        ProgressRead progress(length, R_finite(total) && total > 0 ? static_cast<int64_t>(total) : -1);
        unsigned char *out = RAW(bytes);
        // The piece size rounds up so the pieces cover the length: length 10 with pieces 3 gives
        // pieces of 4 at 0, 4 and 8, the last 2 bytes long; length 2 with pieces 5 gives two
        // pieces of 1.
        const int64_t piece = (length + pieces - 1) / pieces;
        std::vector<cloud_block_fetch> fetches;
        for (int64_t at = 0; at < length; at += piece) {
            const int64_t n = std::min(piece, length - at);
            // What the open (or an earlier read) already holds needs no request.
            if (!cloud_stream_copy_cached(reader->stream, offset + at, n, out + at))
                fetches.push_back(cloud_block_fetch{offset + at, n, out + at, -1});
        }
        // Every piece came from the cache, so no request and no progress through the backend is
        // needed.
        if (fetches.empty())
            return bytes;
        // No more connections are asked for than there are fetches, e.g. 3 fetches with a
        // max_connections of 8 use 3.
        const int32_t connections =
            static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(fetches.size()),
                                                   cloud_stream_settings().max_connections));
        // The backend's record is forgotten only now, just before the one call whose failure the
        // loop below may report.
        object_reader_begin_call(*reader);
        cloud_stream_fetch_blocks(reader->stream, fetches.data(), static_cast<int32_t>(fetches.size()),
                                  connections);
        // An interrupt noted during the transfers ends the call as an interrupt before any piece
        // is checked, so it is not reported as a failed read.
        if (r_interrupt_take() != 0)
            throw Tarnkit::Interrupt();
        for (const cloud_block_fetch &f : fetches) {
            // stored starts at -1 in each fetch, so a piece that was never filled also counts as
            // short; the first short piece fails the whole call and no partial vector is returned.
            if (f.stored != f.length) {
                cloud_stream_take_backend_error(reader->stream);
                throw ErrNimbra(object_reader_failure(*reader, ("Reading '" + reader->shown_url + "' failed").c_str()));
            }
        }
        return bytes;
    });
    Rf_unprotect(1);
    return result;
}

extern "C" SEXP nimbra_object_close(SEXP handle)
{
    // A handle that is closed or not a reader yields an empty pointer, and reset then does
    // nothing.
    object_reader_take(handle).reset();
    return R_NilValue;
}
