#include "r_layer/r_args.h"

#include <string.h>

#include <R_ext/Utils.h>

extern "C" {

const char *r_string_arg(SEXP value)
{
    if (TYPEOF(value) != STRSXP || XLENGTH(value) < 1)
        return "";
    SEXP first = STRING_ELT(value, 0);
    if (first == R_NaString)
        return "";
    return R_CHAR(first);
}

const char *r_named_string_arg(SEXP list, const char *key)
{
    if (TYPEOF(list) != VECSXP)
        return "";
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP)
        return "";
    R_xlen_t n = XLENGTH(list);
    if (XLENGTH(names) < n)
        n = XLENGTH(names);
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP name = STRING_ELT(names, i);
        // An NA name prints as "NA" but names nothing.
        if (name != R_NaString && strcmp(R_CHAR(name), key) == 0)
            return r_string_arg(VECTOR_ELT(list, i));
    }
    return "";
}

static void check_interrupt(void *)
{
    R_CheckUserInterrupt();
}

int r_interrupt_pending(void)
{
    return R_ToplevelExec(check_interrupt, nullptr) ? 0 : 1;
}

// R forgets an interrupt once R_CheckUserInterrupt has taken it; this keeps it
// until it is handed back to R, so that no later transfer of the call starts.
static int interrupt_latched = 0;

int r_interrupt_hook(void)
{
    if (interrupt_latched == 0 && r_interrupt_pending() != 0)
        interrupt_latched = 1;
    return interrupt_latched;
}

int r_interrupt_take(void)
{
    int latched = interrupt_latched;
    interrupt_latched = 0;
    return latched;
}

}  // extern "C"
