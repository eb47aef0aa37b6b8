/* The tarnlib functions that nimbra binds, in binding order, as
 *     TARN_FN(result, name, (parameters), (arguments))
 * with the parameters exactly as tarnlib's header declares them. One list
 * drives the function table, its binding at load and the forwarders, so the
 * three cannot drift apart. TarnBool is tarnlib's one-byte flag. */
#define TARN_FUNCTIONS(TARN_FN) \
    TARN_FN(TarnFile *, TARN_R_SEXP2File, (SEXP file), (file)) \
    TARN_FN(TarnNode *, TARN_R_SEXP2FileRoot, (SEXP file), (file)) \
    TARN_FN(TarnNode *, TARN_R_SEXP2Obj, (SEXP obj, TarnBool check), (obj, check)) \
    TARN_FN(SEXP, TARN_R_Obj2SEXP, (TarnNode *node), (node)) \
    TARN_FN(SEXP, TARN_R_Obj_SEXP2SEXP, (SEXP obj), (obj)) \
    TARN_FN(SEXP, TARN_R_MakeFileObj, (TarnFile *file, const char *filename, TarnBool read_only), \
            (file, filename, read_only)) \
    TARN_FN(int, TARN_R_Is_Logical, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_R_Is_Factor, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_R_Is_ExtType, (TarnNode *node), (node)) \
    TARN_FN(SEXP, TARN_R_Set_IfFactor, (TarnNode *node, SEXP value), (node, value)) \
    TARN_FN(SEXP, TARN_R_Array_Read, (TarnNode *node, const int64_t *start, const int64_t *count), \
            (node, start, count)) \
    TARN_FN(int, TARN_R_Apply, \
            (TarnNode *node, int margin, TarnApplyFun fun, void *user, int64_t first, int64_t n, \
             int64_t *done, TarnBool stop_on_error), \
            (node, margin, fun, user, first, n, done, stop_on_error)) \
    TARN_FN(int, TARN_R_Append, (TarnNode *node, SEXP value), (node, value)) \
    TARN_FN(int, TARN_R_AppendEx, (TarnNode *node, SEXP value, int64_t first, int64_t count), \
            (node, value, first, count)) \
    TARN_FN(int, TARN_R_Is_Element, (SEXP obj, SEXP file), (obj, file)) \
    TARN_FN(TarnFile *, TARN_File_Create, (const char *path), (path)) \
    TARN_FN(TarnFile *, TARN_File_Open, \
            (const char *path, TarnBool read_only, TarnBool allow_dup, TarnBool allow_error), \
            (path, read_only, allow_dup, allow_error)) \
    TARN_FN(TarnFile *, TARN_File_Open_Callback, \
            (void *user, TarnReadFun read, TarnWriteFun write, TarnSeekFun seek, \
             TarnSizeFun size, TarnSetSizeFun set_size, TarnCloseFun close, \
             TarnBool read_only, TarnBool allow_dup), \
            (user, read, write, seek, size, set_size, close, read_only, allow_dup)) \
    TARN_FN(int, TARN_File_Close, (TarnFile *file), (file)) \
    TARN_FN(int, TARN_File_Sync, (TarnFile *file), (file)) \
    TARN_FN(int, TARN_File_Reopen, (TarnFile *file), (file)) \
    TARN_FN(TarnNode *, TARN_File_Root, (TarnFile *file), (file)) \
    TARN_FN(TarnFile *, TARN_Node_File, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_Node_Load, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_Node_Unload, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_Node_Delete, (TarnNode *node, TarnBool force), (node, force)) \
    TARN_FN(const char *, TARN_Node_GetClassName, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_Node_ChildCount, (TarnNode *node), (node)) \
    TARN_FN(int64_t, TARN_Node_Path, (TarnNode *node, char *out, TarnBool full, int64_t capacity), \
            (node, out, full, capacity)) \
    TARN_FN(int, TARN_Attr_Count, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_Attr_Name2Index, (TarnNode *node, const char *name), (node, name)) \
    TARN_FN(int, TARN_Array_DimCnt, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_Array_GetDim, (TarnNode *node, int64_t *dims, int max_dims), \
            (node, dims, max_dims)) \
    TARN_FN(int64_t, TARN_Array_GetTotalCount, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_Array_GetSVType, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_Array_GetBitOf, (TarnNode *node), (node)) \
    TARN_FN(int, TARN_Array_ReadData, \
            (TarnNode *node, const int64_t *start, const int64_t *count, void *out, int mem_type), \
            (node, start, count, out, mem_type)) \
    TARN_FN(int, TARN_Array_ReadDataEx, \
            (TarnNode *node, const int64_t *start, const int64_t *count, \
             const TarnBool *const *selection, void *out, int mem_type), \
            (node, start, count, selection, out, mem_type)) \
    TARN_FN(int, TARN_Array_WriteData, \
            (TarnNode *node, const int64_t *start, const int64_t *count, const void *in, \
             int mem_type), \
            (node, start, count, in, mem_type)) \
    TARN_FN(int, TARN_Array_AppendData, (TarnNode *node, int64_t n, const void *in, int mem_type), \
            (node, n, in, mem_type)) \
    TARN_FN(int, TARN_Array_AppendString, (TarnNode *node, const char *text), (node, text)) \
    TARN_FN(int, TARN_Array_AppendStrLen, (TarnNode *node, const char *text, size_t length), \
            (node, text, length)) \
    TARN_FN(int, TARN_Iter_GetStart, (TarnNode *node, TarnIter *it), (node, it)) \
    TARN_FN(int, TARN_Iter_GetEnd, (TarnNode *node, TarnIter *it), (node, it)) \
    TARN_FN(TarnNode *, TARN_Iter_GetHandle, (TarnIter *it), (it)) \
    TARN_FN(int, TARN_Iter_Offset, (TarnIter *it, int64_t offset), (it, offset)) \
    TARN_FN(int64_t, TARN_Iter_Position, (TarnIter *it), (it)) \
    TARN_FN(int, TARN_Iter_GetInt, (TarnIter *it), (it)) \
    TARN_FN(double, TARN_Iter_GetFloat, (TarnIter *it), (it)) \
    TARN_FN(int64_t, TARN_Iter_GetStr, (TarnIter *it, char *out, int64_t capacity), \
            (it, out, capacity)) \
    TARN_FN(int, TARN_Iter_SetInt, (TarnIter *it, int value), (it, value)) \
    TARN_FN(int, TARN_Iter_SetFloat, (TarnIter *it, double value), (it, value)) \
    TARN_FN(int, TARN_Iter_SetStr, (TarnIter *it, const char *text), (it, text)) \
    TARN_FN(int64_t, TARN_Iter_RData, (TarnIter *it, void *out, int64_t n, int mem_type), \
            (it, out, n, mem_type)) \
    TARN_FN(int64_t, TARN_Iter_RDataEx, \
            (TarnIter *it, void *out, int64_t n, int mem_type, const TarnBool *selection), \
            (it, out, n, mem_type, selection)) \
    TARN_FN(int64_t, TARN_Iter_WData, (TarnIter *it, const void *in, int64_t n, int mem_type), \
            (it, in, n, mem_type)) \
    TARN_FN(const char *, TARN_GetError, (void), ()) \
    TARN_FN(void, TARN_SetError, (const char *text), (text)) \
    TARN_FN(TarnMutex *, TARN_Parallel_InitMutex, (void), ()) \
    TARN_FN(void, TARN_Parallel_DoneMutex, (TarnMutex *mutex), (mutex)) \
    TARN_FN(int, TARN_Parallel_LockMutex, (TarnMutex *mutex), (mutex)) \
    TARN_FN(int, TARN_Parallel_TryLockMutex, (TarnMutex *mutex), (mutex)) \
    TARN_FN(int, TARN_Parallel_UnlockMutex, (TarnMutex *mutex), (mutex)) \
    TARN_FN(TarnCondition *, TARN_Parallel_InitCondition, (void), ()) \
    TARN_FN(void, TARN_Parallel_DoneCondition, (TarnCondition *cond), (cond)) \
    TARN_FN(int, TARN_Parallel_SignalCondition, (TarnCondition *cond), (cond)) \
    TARN_FN(int, TARN_Parallel_BroadcastCondition, (TarnCondition *cond), (cond)) \
    TARN_FN(int, TARN_Parallel_WaitCondition, (TarnCondition *cond, TarnMutex *mutex), \
            (cond, mutex)) \
    TARN_FN(TarnSuspend *, TARN_Parallel_InitSuspend, (void), ()) \
    TARN_FN(void, TARN_Parallel_DoneSuspend, (TarnSuspend *s), (s)) \
    TARN_FN(int, TARN_Parallel_Suspend, (TarnSuspend *s), (s)) \
    TARN_FN(int, TARN_Parallel_WakeUp, (TarnSuspend *s), (s)) \
    TARN_FN(int, TARN_Parallel_RunThreads, (TarnThreadFun fun, void *user, int num_threads), \
            (fun, user, num_threads)) \
    TARN_FN(int, TARN_Mach_GetNumOfCores, (void), ()) \
    TARN_FN(int64_t, TARN_Mach_GetCPULevelCache, (int level), (level)) \
    TARN_FN(TarnArrayRead *, TARN_ArrayRead_Init, \
            (TarnNode *node, int margin, int mem_type, const TarnBool *const *selection, \
             TarnBool buffer_all), \
            (node, margin, mem_type, selection, buffer_all)) \
    TARN_FN(void, TARN_ArrayRead_Free, (TarnArrayRead *reader), (reader)) \
    TARN_FN(int64_t, TARN_ArrayRead_Read, (TarnArrayRead *reader, void *out), (reader, out)) \
    TARN_FN(int, TARN_ArrayRead_Eof, (TarnArrayRead *reader), (reader)) \
    TARN_FN(void, TARN_ArrayRead_BalanceBuffer, (TarnArrayRead **readers, int n, int buffer_mb), \
            (readers, n, buffer_mb)) \
    TARN_FN(SEXP, TARN_Load_Matrix, (TarnNode *node), (node)) \
    TARN_FN(SEXP, TARN_New_SpCMatrix, (SEXP x, SEXP i, SEXP p, int nrow, int ncol), \
            (x, i, p, nrow, ncol)) \
    TARN_FN(SEXP, TARN_New_SpCMatrix2, \
            (const double *x, const int *i, const int *p, int nrow, int ncol), \
            (x, i, p, nrow, ncol))
