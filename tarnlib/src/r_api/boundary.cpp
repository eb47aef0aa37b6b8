#include "r_api/boundary.h"

namespace tarn {

int64_t callback_failure_id(const CallbackFailure &failure)
{
    if (!failure.original()) return 0;
    try {
        std::rethrow_exception(failure.original());
    } catch (const Tarnkit::CallbackError &e) {
        return e.id();
    } catch (...) {
    }
    return 0;
}

namespace {

/* Raises list(message = the error slot's text, call = NULL, <fields>) of
 * class c(first_class, "error", "condition") with stop(): a condition object
 * is the only way an R error can carry fields. Allocation failures here are
 * R's own errors, as for Rf_error. */
[[noreturn]] void raise_condition(const char *first_class, int nfields, const char *const *names,
                                  const double *values)
{
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2 + nfields));
    SET_VECTOR_ELT(cond, 0, Rf_mkString(TARN_GetError()));
    SET_VECTOR_ELT(cond, 1, R_NilValue);
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, 2 + nfields));
    SET_STRING_ELT(labels, 0, Rf_mkChar("message"));
    SET_STRING_ELT(labels, 1, Rf_mkChar("call"));
    for (int i = 0; i < nfields; i++) {
        SET_VECTOR_ELT(cond, 2 + i, Rf_ScalarReal(values[i]));
        SET_STRING_ELT(labels, 2 + i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(cond, R_NamesSymbol, labels);
    SEXP klass = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(klass, 0, Rf_mkChar(first_class));
    SET_STRING_ELT(klass, 1, Rf_mkChar("error"));
    SET_STRING_ELT(klass, 2, Rf_mkChar("condition"));
    Rf_setAttrib(cond, R_ClassSymbol, klass);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    /* stop() does not return; should it, the error still goes out. */
    UNPROTECT(4);
    Rf_error("%s", TARN_GetError());
}

} // namespace

void raise_numbered_error(int64_t id)
{
    const char *names[] = {"failure_id"};
    const double values[] = {static_cast<double>(id)};
    raise_condition("simpleError", 1, names, values);
}

void raise_too_large_error(double bytes, double room)
{
    const char *names[] = {"bytes", "room"};
    const double values[] = {bytes, room};
    raise_condition("tarn_too_large_error", 2, names, values);
}

} // namespace tarn
