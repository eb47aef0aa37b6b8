/* callback_source.h — a ByteSource whose bytes come from the callbacks given
 * to TARN_File_Open_Callback.
 *
 * Every exception a callback throws is caught at the call and rethrown as a
 * tarn::CallbackFailure that carries the original (for the open call, which
 * lets the original leave) and its what() text (for everyone else). A negative
 * result of read is a failure too; seek returning anything but the requested
 * position is reported by read_exact. The optional runs callback fails the
 * same ways (a result other than 0).
 *
 * close() calls the close callback exactly once; any call after it throws
 * without reaching a callback. The destructor never calls close: after a
 * failed open the caller still owns `user`.
 */
#ifndef TARNLIB_IO_CALLBACK_SOURCE_H
#define TARNLIB_IO_CALLBACK_SOURCE_H

#include "io/byte_source.h"
#include "tarnlib.h"

namespace tarn {

/* How messages name a stream until its owner gives it a name. */
constexpr const char *kStreamName = "(stream)";

struct Callbacks {
    void *user;
    TarnReadFun read;
    TarnWriteFun write;       /* may be null */
    TarnSeekFun seek;
    TarnSizeFun size;
    TarnSetSizeFun set_size;  /* may be null */
    TarnCloseFun close;
};

class CallbackSource : public ByteSource {
public:
    explicit CallbackSource(const Callbacks &callbacks);

    int64_t read(void *buffer, int64_t count) override;
    int64_t seek(int64_t offset, int origin) override;
    int64_t size() override;
    void close() override;
    /* Through the runs callback when one is registered, else one run at a time. */
    void read_runs(const std::vector<ByteRun> &runs, int64_t selection_bytes,
                   int64_t selection_done, const char *what) override;
    void set_read_runs(TarnReadRunsFun fun) { fReadRuns = fun; }

    bool can_write() const override;
    void replace_content(const std::vector<uint8_t> &bytes) override;

private:
    void require_open() const;
    Callbacks fCb;
    TarnReadRunsFun fReadRuns = nullptr;
    bool fClosed = false;
};

} // namespace tarn

#endif
