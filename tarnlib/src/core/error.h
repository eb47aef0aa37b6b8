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

class Error : public Tarnkit::ErrTarnkit {
public:
    explicit Error(const std::string &message) : Tarnkit::ErrTarnkit(message) {}
};

class CallbackFailure : public Error {
public:
    CallbackFailure(std::exception_ptr original, const std::string &text)
        : Error(text), fOriginal(original) {}
    std::exception_ptr original() const { return fOriginal; }

private:
    std::exception_ptr fOriginal;
};

/* printf-style formatting into a std::string of any length. */
std::string strformat(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

} // namespace tarn

#endif
