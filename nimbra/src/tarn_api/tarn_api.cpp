#include "tarn_api/tarn_api.h"

#include <R_ext/Rdynload.h>

tarn_function_table tarn_api;

#define TARN_BIND(result, name, params, args) \
    tarn_api.name = reinterpret_cast<result(*) params>(R_GetCCallable("tarnlib", #name));

extern "C" void Init_TARN_Routines(void)
{
    TARN_FUNCTIONS(TARN_BIND)
}
#undef TARN_BIND

int (*tarn_set_read_runs)(TarnFile *file, TarnReadRunsFun fun) = nullptr;

void tarn_bind_read_runs(void)
{
    tarn_set_read_runs = reinterpret_cast<int (*)(TarnFile *, TarnReadRunsFun)>(
        R_GetCCallable("tarnlib", "TARN_File_SetReadRuns"));
}

// Each forwarder passes its arguments on unchanged; `return` of a void call is
// valid C++, so one form serves every result type. tarnlib's header declares
// them without a visibility, so the export is marked here.
#define TARN_FORWARD(result, name, params, args) \
    extern "C" NIMBRA_EXPORT result name params { return tarn_api.name args; }

TARN_FUNCTIONS(TARN_FORWARD)
#undef TARN_FORWARD
