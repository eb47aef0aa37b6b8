/* C API: opening, creating, syncing and closing files. */
#include <memory>

#include "c_api/guard.h"
#include "c_api/handles.h"
#include "io/callback_source.h"
#include "r_api/objects.h"

using namespace tarn;

namespace {

// Rejects NULL and empty paths with a message for the error slot.
std::string path_of(const char *path)
{
    if (!path || !*path) throw Error("no path given");
    return path;
}

} // namespace

extern "C" TarnFile *TARN_File_Create(const char *path)
{
    // Any failure gives nullptr with the message in the error slot; release() hands the File to
    // the caller's handle, freed by TARN_File_Close.
    return guarded(static_cast<TarnFile *>(nullptr),
                   [&]() { return to_handle(File::create(path_of(path)).release()); });
}

extern "C" TarnFile *TARN_File_Open(const char *path, TarnBool read_only, TarnBool allow_dup,
                                    TarnBool allow_error)
{
    return guarded(static_cast<TarnFile *>(nullptr), [&]() {
        return to_handle(
            File::open_path(path_of(path), read_only != 0, allow_dup != 0, allow_error != 0)
                .release());
    });
}

// Not wrapped in guarded: a failure from the caller's own callbacks rethrows the caller's original
// exception, an interrupt propagates, and other failures set the error slot and give nullptr.
extern "C" TarnFile *TARN_File_Open_Callback(void *user, TarnReadFun read, TarnWriteFun write,
                                             TarnSeekFun seek, TarnSizeFun size,
                                             TarnSetSizeFun set_size, TarnCloseFun close,
                                             TarnBool read_only, TarnBool allow_dup)
{
    (void)allow_dup; /* a stream has no path, so no second open of it can be recognised */
    std::exception_ptr escaping;
    try {
        // Only these four are checked; write and set_size are passed on as given.
        if (!read || !seek || !size || !close) {
            throw Error("TARN_File_Open_Callback needs the read, seek, size and close callbacks");
        }
        std::unique_ptr<ByteSource> source(
            new CallbackSource(Callbacks{user, read, write, seek, size, set_size, close}));
        /* On any failure below, `source` is dropped without its close
         * callback: the caller still owns `user`. */
        return to_handle(File::open_stream(std::move(source), read_only != 0).release());
    } catch (const CallbackFailure &e) {
        /* The caller's own exception leaves unchanged. */
        escaping = e.original();
    } catch (const Tarnkit::Interrupt &) {
        escaping = std::current_exception();
    } catch (const std::exception &e) {
        TARN_SetError(e.what());
        return nullptr;
    } catch (...) {
        TARN_SetError("tarnlib: unexpected failure of an unknown kind while opening a stream");
        return nullptr;
    }
    // Rethrown after the catch blocks have ended, so the source and other locals are gone first.
    std::rethrow_exception(escaping);
}

extern "C" int TARN_File_SetReadRuns(TarnFile *file, TarnReadRunsFun fun)
{
    return guarded(-1, [&]() {
        file_of(file).set_read_runs(fun);
        return 0;
    });
}

extern "C" int TARN_File_Close(TarnFile *file)
{
    return guarded(-1, [&]() {
        // Frees the File; the handle must not be used afterwards.
        close_and_free(&file_of(file));
        return 0;
    });
}

extern "C" int TARN_File_Sync(TarnFile *file)
{
    return guarded(-1, [&]() {
        file_of(file).sync();
        return 0;
    });
}

extern "C" int TARN_File_Reopen(TarnFile *file)
{
    return guarded(-1, [&]() {
        file_of(file).reopen();
        return 0;
    });
}

extern "C" TarnNode *TARN_File_Root(TarnFile *file)
{
    return guarded(static_cast<TarnNode *>(nullptr),
                   [&]() { return to_handle(file_of(file).root()); });
}
