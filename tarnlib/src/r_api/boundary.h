/* boundary.h — the outer edge of every .Call routine of tarnlib.
 *
 * r_boundary(body) runs body and returns its SEXP. An exception becomes an R
 * error carrying its what() text (through the error slot, raised with the
 * format "%s" so that '%' in a message stays literal). A pending R error is
 * resumed. A user interrupt reported by a stream callback (Tarnkit::Interrupt)
 * becomes R's own interrupt. Every other failure is an R error of class
 * "tarn_error", with the class of its kind before it (error_class): a
 * callback failure that its owner numbered (Tarnkit::CallbackError) carries
 * the number as its field "failure_id" (raise_numbered_error), a result
 * refused as too large (tarn::TooLarge) is a "tarn_too_large_error" with the
 * fields "bytes" and "room" (raise_too_large_error). The error names the call
 * of the R function whose .Call failed, as Rf_error would. In every case the
 * R jump happens only after the catch block has ended, so no C++ object is
 * alive when R unwinds the stack.
 */
#ifndef TARNLIB_R_API_BOUNDARY_H
#define TARNLIB_R_API_BOUNDARY_H

#include <exception>

#include <R.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "core/error.h"
#include "r_api/r_safely.h"
#include "tarnlib.h"

namespace tarn {

/* The number a callback gave its failure (Tarnkit::CallbackError), or 0. */
int64_t callback_failure_id(const CallbackFailure &failure);

/* The R class of a failure of `kind`, which comes before "tarn_error". */
const char *error_class(ErrorKind kind);

/* Raises an R error of class c(error_class(kind), "tarn_error", "error",
 * "condition") with the message in the error slot ("tarn_error" alone for
 * ErrorKind::Other). Does not return. */
[[noreturn]] void raise_classed_error(ErrorKind kind);

/* Raises the error of a failed stream callback ("tarn_io_error") with the
 * message in the error slot and the field failure_id = `id`. Does not return. */
[[noreturn]] void raise_numbered_error(int64_t id);

/* Raises an R error of class c("tarn_too_large_error", "tarn_error", "error",
 * "condition") with the message in the error slot and the fields bytes and
 * room (see tarn::TooLarge). Does not return. */
[[noreturn]] void raise_too_large_error(double bytes, double room);

template <class Fn> SEXP r_boundary(Fn body)
{
    /* 1: message in the error slot, 2: R jump pending, 3: user interrupt,
     * 4: message in the error slot, numbered by the callback that failed,
     * 5: message in the error slot, a result refused as too large */
    int failure = 0;
    ErrorKind kind = ErrorKind::Other;
    int64_t failure_id = 0;
    double too_large[2] = {0, 0};
    SEXP result = R_NilValue;
    try {
        result = body();
    } catch (const RUnwind &) {
        failure = 2;
    } catch (const Tarnkit::Interrupt &) {
        failure = 3;
    } catch (const CallbackFailure &e) {
        TARN_SetError(e.what());
        failure_id = callback_failure_id(e);
        kind = e.kind();
        failure = failure_id != 0 ? 4 : 1;
    } catch (const TooLarge &e) {
        TARN_SetError(e.what());
        too_large[0] = e.bytes();
        too_large[1] = e.room();
        failure = 5;
    } catch (const Error &e) {
        TARN_SetError(e.what());
        kind = e.kind();
        failure = 1;
    } catch (const std::exception &e) {
        TARN_SetError(e.what());
        failure = 1;
    } catch (...) {
        TARN_SetError("tarnlib: unexpected failure of an unknown kind");
        failure = 1;
    }
    if (failure == 2) resume_r_unwind();
    if (failure == 3) Rf_onintr(); /* R's interrupt, as Ctrl-C raises it; does not return */
    if (failure == 4) raise_numbered_error(failure_id);
    if (failure == 5) raise_too_large_error(too_large[0], too_large[1]);
    if (failure == 1) raise_classed_error(kind);
    return result;
}

} // namespace tarn

#endif
