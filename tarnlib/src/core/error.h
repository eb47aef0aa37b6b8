/* error.h — the exceptions tarnlib throws internally and a message formatter.
 *
 * Every failure tarnlib detects itself is a tarn::Error. A failure inside a
 * caller-supplied callback is a tarn::CallbackFailure, which keeps the
 * original exception so that opening a file can let it leave unchanged, while
 * every other caller only needs its text. Both derive from Tarnkit::ErrTarnkit,
 * so one handler for std::exception sees all of them. None of these cross the
 * C API except as documented in tarnlib.h.
 */
#ifndef TARNLIB_CORE_ERROR_H
#define TARNLIB_CORE_ERROR_H

#include <exception>
#include <string>

#include "tarnlib.h"

namespace tarn {

/* What kind of failure an Error is, for those who handle failures by kind:
 * the R routines raise each kind as a condition class of its own
 * (r_api/boundary.h). Other is every failure no kind below fits. */
enum class ErrorKind {
    Other,
    Argument,  /* an argument of the wrong type or form, or a call the node does not allow */
    Path,      /* a path that names no node */
    Selection, /* a selection outside an array's extent or not of its dimensions */
    Closed,    /* a file that is closed, or was opened in another process */
    Format,    /* a file that is no TARN file, is truncated or damaged, or too new */
    Io         /* the storage under a file failed: the system, or a stream's callback */
};

class Error : public Tarnkit::ErrTarnkit {
public:
    explicit Error(const std::string &message) : Tarnkit::ErrTarnkit(message) {}
    Error(ErrorKind kind, const std::string &message) : Tarnkit::ErrTarnkit(message), fKind(kind) {}
    ErrorKind kind() const { return fKind; }

private:
    ErrorKind fKind = ErrorKind::Other;
};

class CallbackFailure : public Error {
public:
    CallbackFailure(std::exception_ptr original, const std::string &text)
        : Error(ErrorKind::Io, text), fOriginal(original) {}
    std::exception_ptr original() const { return fOriginal; }

private:
    std::exception_ptr fOriginal;
};

/* A result refused before any of it was allocated, because R or the memory
 * of the process could not hold it: its estimated size and the room there
 * was, in bytes (the room is R's longest vector, in elements, when that was
 * the limit). The R routines raise it with a class of its own. */
class TooLarge : public Error {
public:
    TooLarge(const std::string &message, double bytes, double room)
        : Error(message), fBytes(bytes), fRoom(room) {}
    double bytes() const { return fBytes; }
    double room() const { return fRoom; }

private:
    double fBytes;
    double fRoom;
};

/* printf-style formatting into a std::string of any length. */
std::string strformat(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

} // namespace tarn

#endif
