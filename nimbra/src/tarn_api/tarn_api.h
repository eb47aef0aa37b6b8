/* tarnlib's native API as nimbra sees it: a table of the 83 tarnlib functions,
 * filled once at load by Init_TARN_Routines through R_GetCCallable and only read
 * afterwards, and forwarders exported under tarnlib's own names (declared in
 * <tarnlib.h>) that call through the table. A name tarnlib does not provide is
 * reported by R itself, as an error while nimbra loads. */
#ifndef NIMBRA_TARN_API_TARN_API_H
#define NIMBRA_TARN_API_TARN_API_H

#include <tarnlib.h>

#include "tarn_api/tarn_functions.h"
#include "util/export.h"

#define TARN_TABLE_ENTRY(result, name, params, args) result(*name) params;
struct tarn_function_table {
    TARN_FUNCTIONS(TARN_TABLE_ENTRY)
};
#undef TARN_TABLE_ENTRY

extern tarn_function_table tarn_api;

extern "C" NIMBRA_EXPORT void Init_TARN_Routines(void);

/* TARN_File_SetReadRuns, bound beside the table rather than in it: nimbra
 * calls it itself, but the forwarders it exports stay the 83 above. Null
 * until tarn_bind_read_runs has run at load, after Init_TARN_Routines; a
 * tarnlib without it fails the load as a missing name of the table does. */
extern int (*tarn_set_read_runs)(TarnFile *file, TarnReadRunsFun fun);
void tarn_bind_read_runs(void);

#endif
