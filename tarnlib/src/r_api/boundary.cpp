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

/* The call of the R function whose .Call is failing, as Rf_error names it:
 * the innermost function call on R's stack. .Call runs in a context that
 * points at the base environment, not at its caller's frame, so the stack is
 * asked from a function of our own, whose call is the last of sys.calls()
 * and its caller's the one before (none at top level: NULL). */
SEXP failing_call()
{
    SEXP body = PROTECT(Rf_lang1(Rf_install("sys.calls")));
    SEXP fun = PROTECT(Rf_lang3(Rf_install("function"), R_NilValue, body));
    SEXP ask = PROTECT(Rf_lang1(fun));
    SEXP calls = PROTECT(Rf_eval(ask, R_BaseEnv));
    SEXP call = R_NilValue;
    const R_xlen_t n = Rf_xlength(calls);
    if (n >= 2 && TYPEOF(calls) == LISTSXP) {
        call = CAR(Rf_nthcdr(calls, static_cast<int>(n - 2)));
    } else if (n >= 2 && TYPEOF(calls) == VECSXP) {
        call = VECTOR_ELT(calls, n - 2);
    }
    UNPROTECT(4);
    return call;
}

/* Raises list(message = the error slot's text, call = the failing call,
 * <fields>) of class c(first_class, "tarn_error", "error", "condition") with
 * stop(): a condition object is the only way an R error can carry a class
 * and fields. `first_class` null leaves "tarn_error" first. Allocation
 * failures here are R's own errors, as for Rf_error. */
[[noreturn]] void raise_condition(const char *first_class, int nfields, const char *const *names,
                                  const double *values)
{
    SEXP where = PROTECT(failing_call());
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2 + nfields));
    SET_VECTOR_ELT(cond, 0, Rf_mkString(TARN_GetError()));
    SET_VECTOR_ELT(cond, 1, where);
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, 2 + nfields));
    SET_STRING_ELT(labels, 0, Rf_mkChar("message"));
    SET_STRING_ELT(labels, 1, Rf_mkChar("call"));
    for (int i = 0; i < nfields; i++) {
        SET_VECTOR_ELT(cond, 2 + i, Rf_ScalarReal(values[i]));
        SET_STRING_ELT(labels, 2 + i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(cond, R_NamesSymbol, labels);
    const int first = first_class ? 1 : 0;
    SEXP klass = PROTECT(Rf_allocVector(STRSXP, 3 + first));
    if (first_class) SET_STRING_ELT(klass, 0, Rf_mkChar(first_class));
    SET_STRING_ELT(klass, first, Rf_mkChar("tarn_error"));
    SET_STRING_ELT(klass, first + 1, Rf_mkChar("error"));
    SET_STRING_ELT(klass, first + 2, Rf_mkChar("condition"));
    Rf_setAttrib(cond, R_ClassSymbol, klass);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    /* stop() does not return; should it, the error still goes out. */
    UNPROTECT(5);
    Rf_error("%s", TARN_GetError());
}

} // namespace

const char *error_class(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Argument: return "tarn_argument_error";
    case ErrorKind::Path: return "tarn_path_error";
    case ErrorKind::Selection: return "tarn_selection_error";
    case ErrorKind::Closed: return "tarn_closed_error";
    case ErrorKind::Format: return "tarn_format_error";
    case ErrorKind::Io: return "tarn_io_error";
    case ErrorKind::Other: break;
    }
    return nullptr;
}

void raise_classed_error(ErrorKind kind)
{
    raise_condition(error_class(kind), 0, nullptr, nullptr);
}

void raise_numbered_error(int64_t id)
{
    const char *names[] = {"failure_id"};
    const double values[] = {static_cast<double>(id)};
    raise_condition(error_class(ErrorKind::Io), 1, names, values);
}

void raise_too_large_error(double bytes, double room)
{
    const char *names[] = {"bytes", "room"};
    const double values[] = {bytes, room};
    raise_condition("tarn_too_large_error", 2, names, values);
}

} // namespace tarn
