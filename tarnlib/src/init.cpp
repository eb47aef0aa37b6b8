/* init.cpp — what R sees of tarnlib when it loads the package: the .Call
 * routines of the R functions, and every function of tarnlib.h registered
 * as a C callable under its own name for other packages. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "r_api/objects.h"
#include "r_api/r_safely.h"
#include "r_api/routines.h"
#include "tarnlib.h"

namespace {

// Each row gives the name R code uses, the routine, and how many SEXP arguments it takes, which R
// checks on every call. R_registerRoutines reads up to the all-null row, so that row must stay
// last; a new routine needs a row here whose arity matches its C signature.
const R_CallMethodDef kCallRoutines[] = {
    {"tarn_r_create",   (DL_FUNC) &tarn_r_create,   1},
    {"tarn_r_open",     (DL_FUNC) &tarn_r_open,     1},
    {"tarn_r_close",    (DL_FUNC) &tarn_r_close,    1},
    {"tarn_r_is_open",  (DL_FUNC) &tarn_r_is_open,  1},
    {"tarn_r_root",     (DL_FUNC) &tarn_r_root,     1},
    {"tarn_r_add",      (DL_FUNC) &tarn_r_add,      3},
    {"tarn_r_set_attr", (DL_FUNC) &tarn_r_set_attr, 3},
    {"tarn_r_attrs",    (DL_FUNC) &tarn_r_attrs,    1},
    {"tarn_r_node",     (DL_FUNC) &tarn_r_node,     2},
    {"tarn_r_ls",       (DL_FUNC) &tarn_r_ls,       1},
    {"tarn_r_info",     (DL_FUNC) &tarn_r_info,     1},
    {"tarn_r_read",     (DL_FUNC) &tarn_r_read,     3},
    {"tarn_r_read_many", (DL_FUNC) &tarn_r_read_many, 4},
    {"tarn_r_live",     (DL_FUNC) &tarn_r_live,     1},
    {"tarn_r_adopt",    (DL_FUNC) &tarn_r_adopt,    2},
    {nullptr, nullptr, 0}
};

// Pairs a published name with its function; the pointer is kept as DL_FUNC, so a package that
// fetches it must cast it back to the exact signature declared in tarnlib.h.
struct Callable {
    // The string other packages pass to R_GetCCallable together with the package name "tarnlib".
    const char *name;
    DL_FUNC fn;
};

/* The whole native API, in the order of tarnlib.h. */
const Callable kCallables[] = {
    {"TARN_GetError", (DL_FUNC) &TARN_GetError},
    {"TARN_R_SEXP2File", (DL_FUNC) &TARN_R_SEXP2File},
    {"TARN_R_SEXP2FileRoot", (DL_FUNC) &TARN_R_SEXP2FileRoot},
    {"TARN_R_SEXP2Obj", (DL_FUNC) &TARN_R_SEXP2Obj},
    {"TARN_R_Obj2SEXP", (DL_FUNC) &TARN_R_Obj2SEXP},
    {"TARN_R_Obj_SEXP2SEXP", (DL_FUNC) &TARN_R_Obj_SEXP2SEXP},
    {"TARN_R_MakeFileObj", (DL_FUNC) &TARN_R_MakeFileObj},
    {"TARN_R_Is_Logical", (DL_FUNC) &TARN_R_Is_Logical},
    {"TARN_R_Is_Factor", (DL_FUNC) &TARN_R_Is_Factor},
    {"TARN_R_Is_ExtType", (DL_FUNC) &TARN_R_Is_ExtType},
    {"TARN_R_Set_IfFactor", (DL_FUNC) &TARN_R_Set_IfFactor},
    {"TARN_R_Array_Read", (DL_FUNC) &TARN_R_Array_Read},
    {"TARN_R_Apply", (DL_FUNC) &TARN_R_Apply},
    {"TARN_R_Append", (DL_FUNC) &TARN_R_Append},
    {"TARN_R_AppendEx", (DL_FUNC) &TARN_R_AppendEx},
    {"TARN_R_Is_Element", (DL_FUNC) &TARN_R_Is_Element},
    {"TARN_File_Create", (DL_FUNC) &TARN_File_Create},
    {"TARN_File_Open", (DL_FUNC) &TARN_File_Open},
    {"TARN_File_Open_Callback", (DL_FUNC) &TARN_File_Open_Callback},
    {"TARN_File_SetReadRuns", (DL_FUNC) &TARN_File_SetReadRuns},
    {"TARN_File_Close", (DL_FUNC) &TARN_File_Close},
    {"TARN_File_Sync", (DL_FUNC) &TARN_File_Sync},
    {"TARN_File_Reopen", (DL_FUNC) &TARN_File_Reopen},
    {"TARN_File_Root", (DL_FUNC) &TARN_File_Root},
    {"TARN_Node_File", (DL_FUNC) &TARN_Node_File},
    {"TARN_Node_Load", (DL_FUNC) &TARN_Node_Load},
    {"TARN_Node_Unload", (DL_FUNC) &TARN_Node_Unload},
    {"TARN_Node_Delete", (DL_FUNC) &TARN_Node_Delete},
    {"TARN_Node_GetClassName", (DL_FUNC) &TARN_Node_GetClassName},
    {"TARN_Node_ChildCount", (DL_FUNC) &TARN_Node_ChildCount},
    {"TARN_Node_Path", (DL_FUNC) &TARN_Node_Path},
    {"TARN_Attr_Count", (DL_FUNC) &TARN_Attr_Count},
    {"TARN_Attr_Name2Index", (DL_FUNC) &TARN_Attr_Name2Index},
    {"TARN_Array_DimCnt", (DL_FUNC) &TARN_Array_DimCnt},
    {"TARN_Array_GetDim", (DL_FUNC) &TARN_Array_GetDim},
    {"TARN_Array_GetTotalCount", (DL_FUNC) &TARN_Array_GetTotalCount},
    {"TARN_Array_GetSVType", (DL_FUNC) &TARN_Array_GetSVType},
    {"TARN_Array_GetBitOf", (DL_FUNC) &TARN_Array_GetBitOf},
    {"TARN_Array_ReadData", (DL_FUNC) &TARN_Array_ReadData},
    {"TARN_Array_ReadDataEx", (DL_FUNC) &TARN_Array_ReadDataEx},
    {"TARN_Array_WriteData", (DL_FUNC) &TARN_Array_WriteData},
    {"TARN_Array_AppendData", (DL_FUNC) &TARN_Array_AppendData},
    {"TARN_Array_AppendString", (DL_FUNC) &TARN_Array_AppendString},
    {"TARN_Array_AppendStrLen", (DL_FUNC) &TARN_Array_AppendStrLen},
    {"TARN_Iter_GetStart", (DL_FUNC) &TARN_Iter_GetStart},
    {"TARN_Iter_GetEnd", (DL_FUNC) &TARN_Iter_GetEnd},
    {"TARN_Iter_GetHandle", (DL_FUNC) &TARN_Iter_GetHandle},
    {"TARN_Iter_Offset", (DL_FUNC) &TARN_Iter_Offset},
    {"TARN_Iter_Position", (DL_FUNC) &TARN_Iter_Position},
    {"TARN_Iter_GetInt", (DL_FUNC) &TARN_Iter_GetInt},
    {"TARN_Iter_GetFloat", (DL_FUNC) &TARN_Iter_GetFloat},
    {"TARN_Iter_GetStr", (DL_FUNC) &TARN_Iter_GetStr},
    {"TARN_Iter_SetInt", (DL_FUNC) &TARN_Iter_SetInt},
    {"TARN_Iter_SetFloat", (DL_FUNC) &TARN_Iter_SetFloat},
    {"TARN_Iter_SetStr", (DL_FUNC) &TARN_Iter_SetStr},
    {"TARN_Iter_RData", (DL_FUNC) &TARN_Iter_RData},
    {"TARN_Iter_RDataEx", (DL_FUNC) &TARN_Iter_RDataEx},
    {"TARN_Iter_WData", (DL_FUNC) &TARN_Iter_WData},
    {"TARN_SetError", (DL_FUNC) &TARN_SetError},
    {"TARN_Parallel_InitMutex", (DL_FUNC) &TARN_Parallel_InitMutex},
    {"TARN_Parallel_DoneMutex", (DL_FUNC) &TARN_Parallel_DoneMutex},
    {"TARN_Parallel_LockMutex", (DL_FUNC) &TARN_Parallel_LockMutex},
    {"TARN_Parallel_TryLockMutex", (DL_FUNC) &TARN_Parallel_TryLockMutex},
    {"TARN_Parallel_UnlockMutex", (DL_FUNC) &TARN_Parallel_UnlockMutex},
    {"TARN_Parallel_InitCondition", (DL_FUNC) &TARN_Parallel_InitCondition},
    {"TARN_Parallel_DoneCondition", (DL_FUNC) &TARN_Parallel_DoneCondition},
    {"TARN_Parallel_SignalCondition", (DL_FUNC) &TARN_Parallel_SignalCondition},
    {"TARN_Parallel_BroadcastCondition", (DL_FUNC) &TARN_Parallel_BroadcastCondition},
    {"TARN_Parallel_WaitCondition", (DL_FUNC) &TARN_Parallel_WaitCondition},
    {"TARN_Parallel_InitSuspend", (DL_FUNC) &TARN_Parallel_InitSuspend},
    {"TARN_Parallel_DoneSuspend", (DL_FUNC) &TARN_Parallel_DoneSuspend},
    {"TARN_Parallel_Suspend", (DL_FUNC) &TARN_Parallel_Suspend},
    {"TARN_Parallel_WakeUp", (DL_FUNC) &TARN_Parallel_WakeUp},
    {"TARN_Parallel_RunThreads", (DL_FUNC) &TARN_Parallel_RunThreads},
    {"TARN_Mach_GetNumOfCores", (DL_FUNC) &TARN_Mach_GetNumOfCores},
    {"TARN_Mach_GetCPULevelCache", (DL_FUNC) &TARN_Mach_GetCPULevelCache},
    {"TARN_ArrayRead_Init", (DL_FUNC) &TARN_ArrayRead_Init},
    {"TARN_ArrayRead_Free", (DL_FUNC) &TARN_ArrayRead_Free},
    {"TARN_ArrayRead_Read", (DL_FUNC) &TARN_ArrayRead_Read},
    {"TARN_ArrayRead_Eof", (DL_FUNC) &TARN_ArrayRead_Eof},
    {"TARN_ArrayRead_BalanceBuffer", (DL_FUNC) &TARN_ArrayRead_BalanceBuffer},
    {"TARN_Load_Matrix", (DL_FUNC) &TARN_Load_Matrix},
    {"TARN_New_SpCMatrix", (DL_FUNC) &TARN_New_SpCMatrix},
    {"TARN_New_SpCMatrix2", (DL_FUNC) &TARN_New_SpCMatrix2},
};

} // namespace

// R calls this when it loads the shared library and finds it by the name R_init_ followed by the
// library name, so renaming the library means renaming this function.
extern "C" void R_init_tarnlib(DllInfo *dll)
{
    // Only .Call routines are registered; the null arguments leave the .C, .Fortran and .External
    // tables empty.
    R_registerRoutines(dll, nullptr, kCallRoutines, nullptr, nullptr);
    // With dynamic lookup off, R resolves only the names registered above, so a routine missing
    // from kCallRoutines cannot be reached by name at all.
    R_useDynamicSymbols(dll, FALSE);
    // R code must then refer to the routines through their registered symbol objects rather than
    // through strings.
    R_forceSymbols(dll, TRUE);
    // Both initialisers run during load, before R can call any routine registered here, so those
    // routines may rely on the state they set up.
    tarn::unwind_token_init();
    tarn::objects_init();
    // kCallables has no terminator row; the range-for walks the array's full length, so entries
    // can be added anywhere. Each registration lets other packages fetch the function with
    // R_GetCCallable("tarnlib", name).
    for (const Callable &c : kCallables) R_RegisterCCallable("tarnlib", c.name, c.fn);
}
