/* The exception type of the R layer. Code that cannot go on throws ErrNimbra;
 * the boundary of the routine that R called (boundary.h) turns it into an R
 * error. A message built from a format keeps at most 1023 characters; one
 * given as a string is kept whole. */
#ifndef NIMBRA_R_LAYER_ERRORS_H
#define NIMBRA_R_LAYER_ERRORS_H

#include <cstdarg>
#include <string>

#include <tarnlib.h>

class ErrNimbra : public Tarnkit::ErrTarnkit {
public:
    /* printf-style; the result is cut to 1023 characters. */
    explicit ErrNimbra(const char *fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        Init(fmt, args);
        va_end(args);
    }
    /* Taken literally and whole: no format, no length limit. */
    explicit ErrNimbra(const std::string &message)
    {
        fMessage = message;
    }
    virtual ~ErrNimbra() noexcept {}
};

#endif
