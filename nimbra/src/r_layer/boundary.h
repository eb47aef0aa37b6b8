/* The boundary between a .Call routine and the C++ below it.
 *
 * A user interrupt seen during the routine (r_interrupt_take, or a
 * Tarnkit::Interrupt thrown below) ends it with R's own interrupt condition,
 * also raised after the catch block, instead of an error.
 *
 * r_boundary first forgets the failure record (r_layer/failure.h, through
 * r_boundary_forget, which the record installs when the library loads): the
 * R code reads the record right after a routine fails, so a record left by an
 * earlier call must never be taken for this one's, whatever failed first (a
 * URL refused before any request is recorded, or raised without a record).
 * The routines themselves never need to remember to forget it.
 *
 * r_boundary then runs `body` (a callable returning SEXP). An exception that leaves
 * it becomes one R error whose message travels through tarnlib's error slot:
 * the text of a std::exception (ErrNimbra included), the text of a thrown
 * character pointer, or "unknown error!". The catch block is left before
 * Rf_error is called, so the exception object is destroyed and no C++ frame
 * is unwound by R's longjmp. Rf_error gets the format "%s", so a '%' in a
 * message is never read as a conversion. */
#ifndef NIMBRA_R_LAYER_BOUNDARY_H
#define NIMBRA_R_LAYER_BOUNDARY_H

#include <exception>

#include <Rinterface.h>
#include <Rinternals.h>
#include <tarnlib.h>

#include "r_layer/r_args.h"

/* Empties the failure record; installed by failure.cpp. Null in a program
 * built from this header without the record (the tests' probe of the
 * boundary), where there is nothing to forget. */
inline void (*r_boundary_forget)() = nullptr;

template <class Body>
SEXP r_boundary(Body &&body)
{
    bool failed = false;
    bool interrupted = false;
    SEXP result = R_NilValue;
    if (r_boundary_forget != nullptr)
        r_boundary_forget();
    try {
        result = body();
    } catch (const Tarnkit::Interrupt &) {
        interrupted = true;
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
    if (r_interrupt_take() != 0)
        interrupted = true;
    if (interrupted)
        Rf_onintr();  // does not return
    if (failed)
        Rf_error("%s", TARN_GetError());
    return result;
}

#endif
