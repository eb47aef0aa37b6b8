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

void raise_numbered_error(int64_t id)
{
    /* list(message, call = NULL, failure_id), as simpleError() builds it, and
     * raised with stop(): a condition object is the only way an R error can
     * carry a field. Allocation failures here are R's own errors, as for
     * Rf_error. */
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(cond, 0, Rf_mkString(TARN_GetError()));
    SET_VECTOR_ELT(cond, 1, R_NilValue);
    SET_VECTOR_ELT(cond, 2, Rf_ScalarReal(static_cast<double>(id)));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("failure_id"));
    Rf_setAttrib(cond, R_NamesSymbol, names);
    SEXP klass = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(klass, 0, Rf_mkChar("simpleError"));
    SET_STRING_ELT(klass, 1, Rf_mkChar("error"));
    SET_STRING_ELT(klass, 2, Rf_mkChar("condition"));
    Rf_setAttrib(cond, R_ClassSymbol, klass);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    /* stop() does not return; should it, the error still goes out. */
    UNPROTECT(4);
    Rf_error("%s", TARN_GetError());
}

} // namespace tarn
