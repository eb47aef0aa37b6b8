// A test probe loaded beside nimbra. It reaches nimbra's exported procedures by
// name in nimbra's own shared object (dlsym), so the tests exercise the real
// library, and it runs nimbra's boundary (a header) around bodies that throw.
// The argument helpers and the interrupt check are internal to nimbra (not
// exported), so the probe is built with their source, r_layer/r_args.cpp, and
// tests that code in its own copy.
#include <dlfcn.h>
#include <signal.h>

#include <stdexcept>
#include <string>

#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/r_args.h"

namespace {

void *nimbra_so = nullptr;

void *symbol(const char *name)
{
    if (nimbra_so == nullptr)
        Rf_error("probe: nimbra's library is not open");
    return dlsym(nimbra_so, name);
}

template <class F>
F fn(const char *name)
{
    void *p = symbol(name);
    if (p == nullptr)
        Rf_error("probe: nimbra does not export '%s'", name);
    return reinterpret_cast<F>(p);
}

}  // namespace

// The boundary header calls the error slot by tarnlib's names; here those
// names go through nimbra's own forwarders.
extern "C" void TARN_SetError(const char *text)
{
    fn<void (*)(const char *)>("TARN_SetError")(text);
}
extern "C" const char *TARN_GetError(void)
{
    return fn<const char *(*)(void)>("TARN_GetError")();
}
extern "C" {

SEXP probe_open(SEXP path)
{
    // RTLD_NOLOAD: only the copy that R loaded, never a second one.
    nimbra_so = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_NOW | RTLD_NOLOAD);
    if (nimbra_so == nullptr)
        Rf_error("probe: cannot reach nimbra: %s", dlerror());
    return R_NilValue;
}

// Which of `names` the library exports.
SEXP probe_exports(SEXP names)
{
    R_xlen_t n = XLENGTH(names);
    SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
    for (R_xlen_t i = 0; i < n; i++)
        LOGICAL(out)[i] = symbol(CHAR(STRING_ELT(names, i))) != nullptr;
    UNPROTECT(1);
    return out;
}

SEXP probe_string_arg(SEXP value)
{
    return Rf_mkString(r_string_arg(value));
}

SEXP probe_named_string_arg(SEXP list, SEXP key)
{
    return Rf_mkString(r_named_string_arg(list, CHAR(STRING_ELT(key, 0))));
}

// With `raise_first`, the process sends itself SIGINT first, as a user's
// Ctrl-C would, so that an interrupt is pending when nimbra looks.
SEXP probe_interrupt_pending(SEXP raise_first)
{
    if (Rf_asLogical(raise_first) == TRUE)
        raise(SIGINT);
    return Rf_ScalarInteger(r_interrupt_pending());
}

// The same question asked of nimbra's forwarder and of tarnlib directly.
SEXP probe_cores(void)
{
    auto via_nimbra = fn<int (*)(void)>("TARN_Mach_GetNumOfCores");
    auto direct = reinterpret_cast<int (*)(void)>(R_GetCCallable("tarnlib", "TARN_Mach_GetNumOfCores"));
    return Rf_ScalarInteger(via_nimbra() == direct() ? via_nimbra() : -1);
}

// Sets the error slot through nimbra, reads it through tarnlib.
SEXP probe_error_slot(SEXP text)
{
    fn<void (*)(const char *)>("TARN_SetError")(CHAR(STRING_ELT(text, 0)));
    auto get = reinterpret_cast<const char *(*)(void)>(R_GetCCallable("tarnlib", "TARN_GetError"));
    return Rf_mkString(get());
}

// tarnlib's current error text, read directly.
SEXP probe_tarn_error(void)
{
    auto get = reinterpret_cast<const char *(*)(void)>(R_GetCCallable("tarnlib", "TARN_GetError"));
    return Rf_mkString(get());
}

// Opens a local TARN file through nimbra's forwarders and reports the number
// of children of its root and of attributes there.
SEXP probe_open_local(SEXP path)
{
    using OpenFn = TarnFile *(*)(const char *, TarnBool, TarnBool, TarnBool);
    TarnFile *file = fn<OpenFn>("TARN_File_Open")(CHAR(STRING_ELT(path, 0)), 1, 1, 0);
    if (file == nullptr)
        Rf_error("%s", TARN_GetError());
    TarnNode *root = fn<TarnNode *(*)(TarnFile *)>("TARN_File_Root")(file);
    int children = fn<int (*)(TarnNode *)>("TARN_Node_ChildCount")(root);
    int attrs = fn<int (*)(TarnNode *)>("TARN_Attr_Count")(root);
    fn<int (*)(TarnFile *)>("TARN_File_Close")(file);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(out)[0] = children;
    INTEGER(out)[1] = attrs;
    UNPROTECT(1);
    return out;
}

// Runs nimbra's boundary around a body that throws what `kind` names.
SEXP probe_boundary(SEXP kind_arg, SEXP text_arg)
{
    // Plain pointers: R's error jumps over this frame, so it holds no C++ object.
    const char *kind = CHAR(STRING_ELT(kind_arg, 0));
    const char *text = CHAR(STRING_ELT(text_arg, 0));
    return r_boundary([&]() -> SEXP {
        std::string k = kind;
        if (k == "format")
            throw ErrNimbra("%s", text);
        if (k == "string")
            throw ErrNimbra(std::string(text));
        if (k == "std")
            throw std::runtime_error(text);
        if (k == "chars")
            throw text;
        if (k == "other")
            throw 42;
        return Rf_mkString("no error");
    });
}

}  // extern "C"
