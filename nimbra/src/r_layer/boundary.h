/* The boundary between a .Call routine and the C++ below it.
 *
 * r_boundary runs `body` (a callable returning SEXP). An exception that leaves
 * it becomes one R error whose message travels through tarnlib's error slot:
 * the text of a std::exception (ErrNimbra included), the text of a thrown
 * character pointer, or "unknown error!". The catch block is left before
 * Rf_error is called, so the exception object is destroyed and no C++ frame
 * is unwound by R's longjmp. Rf_error gets the format "%s", so a '%' in a
 * message is never read as a conversion. */
#ifndef NIMBRA_R_LAYER_BOUNDARY_H
#define NIMBRA_R_LAYER_BOUNDARY_H

#include <exception>

#include <Rinternals.h>
#include <tarnlib.h>

template <class Body>
SEXP r_boundary(Body &&body)
{
    bool failed = false;
    SEXP result = R_NilValue;
    try {
        result = body();
    } catch (const std::exception &e) {
        TARN_SetError(e.what());
        failed = true;
    } catch (const char *text) {
        TARN_SetError(text);
        failed = true;
    } catch (...) {
        TARN_SetError("unknown error!");
        failed = true;
    }
    if (failed)
        Rf_error("%s", TARN_GetError());
    return result;
}

#endif
