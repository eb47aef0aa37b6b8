#include "io/callback_source.h"

#include "core/error.h"

namespace tarn {

namespace {

/* Wraps the exception in flight (we are inside a catch block) so that it keeps
 * its identity for the open call and its text for everyone else. */
[[noreturn]] void rethrow_as_failure(const char *callback)
{
    std::exception_ptr original = std::current_exception();
    std::string text;
    try {
        std::rethrow_exception(original);
    } catch (const Tarnkit::Interrupt &) {
        throw;  // the user's interrupt goes on as itself, to the R boundary
    } catch (const std::exception &e) {
        text = e.what();
    } catch (...) {
        text = strformat("the %s callback failed with an exception that carries no message",
                         callback);
    }
    throw CallbackFailure(original, text);
}

} // namespace

CallbackSource::CallbackSource(const Callbacks &callbacks)
    : ByteSource(kStreamName), fCb(callbacks)
{
    /* The position of a fresh stream is unknown: force the first read to seek. */
    fPosition = -1;
}

void CallbackSource::require_open() const
{
    if (fClosed) throw Error(ErrorKind::Closed, "the stream of this file is already closed");
}

int64_t CallbackSource::read(void *buffer, int64_t count)
{
    require_open();
    int64_t n;
    try {
        n = fCb.read(fCb.user, buffer, count);
    } catch (...) {
        fPosition = -1;
        rethrow_as_failure("read");
    }
    if (n < 0) {
        fPosition = -1;
        throw Error(ErrorKind::Io, "the stream's read callback reported a failure");
    }
    fPosition += n;
    return n;
}

int64_t CallbackSource::seek(int64_t offset, int origin)
{
    require_open();
    int64_t pos;
    try {
        pos = fCb.seek(fCb.user, offset, origin);
    } catch (...) {
        fPosition = -1;
        rethrow_as_failure("seek");
    }
    fPosition = pos;
    return pos;
}

int64_t CallbackSource::size()
{
    require_open();
    int64_t n;
    try {
        n = fCb.size(fCb.user);
    } catch (...) {
        rethrow_as_failure("size");
    }
    if (n < 0) throw Error(ErrorKind::Io, "the stream's size callback reported a failure");
    return n;
}

void CallbackSource::read_runs(const std::vector<ByteRun> &runs, int64_t selection_bytes,
                               int64_t selection_done, const char *what)
{
    if (!fReadRuns) {
        ByteSource::read_runs(runs, selection_bytes, selection_done, what);
        return;
    }
    require_open();
    if (runs.empty()) return;
    /* The record tarnlib hands over mirrors ByteRun field for field; build
     * it rather than rely on the two layouts agreeing. */
    std::vector<TarnByteRun> wire(runs.size());
    int64_t bytes = 0;
    for (size_t i = 0; i < runs.size(); i++) {
        wire[i] = TarnByteRun{runs[i].offset, runs[i].length, runs[i].buffer};
        bytes += runs[i].length;
    }
    TarnReadRuns request{static_cast<int64_t>(sizeof(TarnReadRuns)), wire.data(),
                         static_cast<int64_t>(wire.size()), bytes, selection_bytes,
                         selection_done};
    /* The callback may move the stream; the next plain read seeks first. */
    fPosition = -1;
    int status;
    try {
        status = fReadRuns(fCb.user, &request);
    } catch (...) {
        rethrow_as_failure("read-runs");
    }
    if (status != 0) {
        throw Error(ErrorKind::Io, strformat("the stream's read-runs callback reported a failure reading %s",
                              what));
    }
}

void CallbackSource::close()
{
    if (fClosed) return;
    fClosed = true;
    /* The owner asked for exactly one close; a throwing close still counts. */
    try {
        fCb.close(fCb.user);
    } catch (...) {
        rethrow_as_failure("close");
    }
}

bool CallbackSource::can_write() const
{
    return fCb.write != nullptr && fCb.set_size != nullptr;
}

void CallbackSource::replace_content(const std::vector<uint8_t> &bytes)
{
    require_open();
    if (!can_write()) ByteSource::replace_content(bytes);
    if (seek(0, 0) != 0) throw Error(ErrorKind::Io, "the stream cannot move to its start to be rewritten");
    int64_t done = 0;
    int64_t total = static_cast<int64_t>(bytes.size());
    while (done < total) {
        int64_t n;
        try {
            n = fCb.write(fCb.user, bytes.data() + done, total - done);
        } catch (...) {
            fPosition = -1;
            rethrow_as_failure("write");
        }
        if (n <= 0 || n > total - done) {
            fPosition = -1;
            throw Error(ErrorKind::Io, strformat("the stream's write callback stopped after %lld of %lld bytes",
                                  static_cast<long long>(done), static_cast<long long>(total)));
        }
        done += n;
        fPosition += n;
    }
    int status;
    try {
        status = fCb.set_size(fCb.user, total);
    } catch (...) {
        rethrow_as_failure("set-size");
    }
    if (status != 0) throw Error(ErrorKind::Io, "the stream's set-size callback reported a failure");
}

} // namespace tarn
