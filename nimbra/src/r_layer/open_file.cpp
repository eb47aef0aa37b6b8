// The open path shared by every open routine, and the callbacks through which
// tarnlib reads a remote file.
#include "r_layer/open_file.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <string>

#include <tarnlib.h>

#include "r_layer/errors.h"
#include "r_layer/r_args.h"
#include "transport/curl_backend.h"
#include "util/redact.h"

std::vector<cloud_stream *> open_streams;

namespace {

// The tarnlib file of each open stream, for closing them all at unload.
std::map<cloud_stream *, TarnFile *> open_files;

// A user interrupt seen during the stream's transfers ends the whole R call:
// a read that got some blocks before it must not return them as a short
// count, or tarnlib would simply ask for the rest and start a new transfer.
void stop_if_interrupted()
{
    if (r_interrupt_take() != 0)
        throw Tarnkit::Interrupt();
}

int64_t stream_read_cb(void *user, void *buffer, int64_t count)
{
    cloud_stream *stream = static_cast<cloud_stream *>(user);
    int64_t n = cloud_stream_read(stream, buffer, count);
    stop_if_interrupted();
    if (n >= 0)
        return n;
    const char *why = cloud_stream_get_last_error(stream);
    if (why[0] != '\0')
        throw ErrNimbra("Cloud stream read error: %s", why);
    throw ErrNimbra("Cloud stream read error");
}

int64_t stream_seek_cb(void *user, int64_t offset, int origin)
{
    return cloud_stream_seek(static_cast<cloud_stream *>(user), offset, origin);
}

int64_t stream_size_cb(void *user)
{
    cloud_stream *stream = static_cast<cloud_stream *>(user);
    int64_t size = cloud_stream_getsize(stream);
    stop_if_interrupted();
    if (size >= 0)
        return size;
    const char *why = cloud_stream_get_last_error(stream);
    if (why[0] != '\0')
        throw ErrNimbra("Cloud stream get size error: %s", why);
    throw ErrNimbra("Cloud stream get size error");
}

// tarnlib calls this exactly once, when it closes the file; the stream's life
// ends here.
void stream_close_cb(void *user)
{
    cloud_stream *stream = static_cast<cloud_stream *>(user);
    open_streams.erase(std::remove(open_streams.begin(), open_streams.end(), stream),
                       open_streams.end());
    open_files.erase(stream);
    cloud_stream_close(stream);
}

}  // namespace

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

    cloud_stream *stream = cloud_stream_create(shown.c_str(), &curl_backend_vtable, backend,
                                               kStreamBlockSize, cache_budget_bytes(cache_size_mb));
    if (stream == nullptr) {
        curl_backend_vtable.free(backend);
        throw ErrNimbra("Failed to create cloud stream for '%s'", shown.c_str());
    }

    // A missing object or a denied access fails here, with the backend's own
    // words (an HTTP status with its hint, say) when it has any.
    if (cloud_stream_getsize(stream) < 0) {
        std::string message = cloud_stream_get_last_error(stream);
        if (message.empty())
            message = "Failed to access '" + shown + "'";
        cloud_stream_close(stream);
        stop_if_interrupted();
        throw ErrNimbra(message);
    }

    // Room for the entry first, so that registering cannot fail once tarnlib
    // owns the stream.
    open_streams.reserve(open_streams.size() + 1);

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
    if (file == nullptr) {
        cloud_stream_close(stream);
        throw ErrNimbra("Failed to open TARN file from '%s': the file may not exist, access may "
                        "be denied, or it is not a valid TARN file",
                        shown.c_str());
    }
    open_streams.push_back(stream);
    try {
        open_files[stream] = file;
    } catch (...) {
        TARN_File_Close(file);  // calls the close callback, which unregisters the stream
        throw;
    }

    SEXP object = Rf_protect(TARN_R_MakeFileObj(file, shown.c_str(), 1));
    SEXP names = Rf_getAttrib(object, R_NamesSymbol);
    if (TYPEOF(names) == STRSXP) {
        for (R_xlen_t i = 0; i < XLENGTH(names) && i < Rf_xlength(object); i++) {
            if (strcmp(R_CHAR(STRING_ELT(names, i)), "filename") == 0) {
                Rf_setAttrib(VECTOR_ELT(object, i), Rf_install("pkgname"), Rf_mkString("nimbra"));
                break;
            }
        }
    }
    Rf_unprotect(1);
    return object;
}

void close_open_files()
{
    // Each close calls stream_close_cb, which edits the registries: work on a copy.
    std::vector<TarnFile *> files;
    for (const auto &entry : open_files)
        files.push_back(entry.second);
    for (TarnFile *file : files)
        TARN_File_Close(file);
    open_files.clear();
    open_streams.clear();
}
