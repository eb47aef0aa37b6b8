/* tarnlib.h — the native API of the tarnlib package.
 *
 * Other packages reach these functions through R's registry of C callables:
 *     fn = (type) R_GetCCallable("tarnlib", "TARN_File_Open");
 * tarnlib registers every function below under its own name when it loads.
 *
 * Error convention. Unless a comment says otherwise, a function never throws and
 * never raises an R error: it reports failure by its result (NULL, -1, or a
 * non-zero status) and leaves a message in tarnlib's error slot, which
 * TARN_GetError() returns. Functions that return an R value (SEXP) may raise R's
 * own errors when R cannot allocate, as every R API does.
 *
 * Ownership. A TarnFile* is owned by whoever opened or created it and lives until
 * TARN_File_Close. Node pointers (TarnNode*) belong to their file and stay valid
 * until the file is closed or the node deleted. Iterators and TarnArrayRead
 * readers do not own their node.
 *
 * Units. Counts, offsets, positions and sizes are signed 64-bit element or byte
 * counts; start positions in this C API are 0-based (the R API is 1-based).
 * Arrays are stored column-major: the first dimension varies fastest.
 */
#ifndef TARNLIB_H
#define TARNLIB_H

#include <stddef.h>
#include <stdint.h>
#include <Rinternals.h>

#ifdef __cplusplus
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A one-byte flag: 0 is false, anything else true. */
typedef unsigned char TarnBool;

/* Element (storage value) types of an array. Also used as the memory type of a
 * buffer handed to the read and write functions, which convert between them:
 * numbers convert to numbers (NA preserved), text is only read as text. */
enum {
    TARN_SV_UNKNOWN = 0,
    TARN_SV_LOGICAL = 1, /* memory: int (R's logical); stored: one byte */
    TARN_SV_INT32   = 2, /* memory: int32_t, NA is INT32_MIN */
    TARN_SV_FLOAT64 = 3, /* memory: double, NA is R's NA_real_ */
    TARN_SV_STRING  = 4, /* memory: const char* per element, NULL for NA (read: pointers
                            valid until the next call on the node) */
    TARN_SV_RAW     = 5, /* memory: uint8_t */
    TARN_SV_SEXP    = 6  /* memory: an R vector (STRSXP), passed itself as the buffer, receiving
                            text elements from its first element on; read only */
};

/* Maximum number of dimensions of an array. */
#define TARN_MAX_DIMS 32

typedef struct TarnFile TarnFile;            /* an open TARN file */
typedef struct TarnNode TarnNode;            /* a folder or an array inside a file */
typedef struct TarnArrayRead TarnArrayRead;  /* a buffered reader of slices of an array */
typedef struct TarnMutex TarnMutex;
typedef struct TarnCondition TarnCondition;
typedef struct TarnSuspend TarnSuspend;

/* A position inside an array, in element order (column-major). Filled by
 * TARN_Iter_GetStart / TARN_Iter_GetEnd; plain data, the caller owns it. */
typedef struct TarnIter {
    TarnNode *node;     /* the array */
    int64_t   position; /* 0-based element index; the end is the element count */
} TarnIter;

/* Callbacks of a file opened by TARN_File_Open_Callback. `user` is the pointer
 * given to the open call. read returns the bytes read (0 at the end) and may
 * report failure by throwing a C++ exception derived from std::exception; seek
 * (origin 0 start, 1 current, 2 end) returns the new position or -1; size
 * returns the size in bytes and may throw like read; close releases `user`.
 * read and size report that the user interrupted (Ctrl-C, seen by the
 * callback's own polling) by throwing Tarnkit::Interrupt: the tarnlib R
 * routine that was running then ends with R's own interrupt condition (class
 * "interrupt"), raised once no C++ frame is left, so that try() and
 * tryCatch(error = ) do not take it; the C API functions fail with the message
 * "interrupted by the user"; TARN_File_Open_Callback lets it leave unchanged. */
typedef int64_t (*TarnReadFun)(void *user, void *buffer, int64_t count);
typedef int64_t (*TarnWriteFun)(void *user, const void *buffer, int64_t count);
typedef int64_t (*TarnSeekFun)(void *user, int64_t offset, int origin);
typedef int64_t (*TarnSizeFun)(void *user);
typedef int     (*TarnSetSizeFun)(void *user, int64_t size);
typedef void    (*TarnCloseFun)(void *user);

/* One run of bytes that a read needs: `length` bytes of the file from byte
 * `offset`, to be stored at `buffer`. */
typedef struct TarnByteRun {
    int64_t offset;
    int64_t length;
    void   *buffer;
} TarnByteRun;

/* What one call of a TarnReadRunsFun asks for. `size` is sizeof(TarnReadRuns)
 * as tarnlib was built: a callback reads only the fields that lie within it,
 * so that fields added at the end later do not break it. The runs come in
 * ascending order of `offset` and no two overlap. A selection whose runs are
 * too many for one call (more than 131072) comes in several calls; each
 * carries the selection's total and what the calls before it delivered, so
 * that the byte source can show progress over the whole selection. */
typedef struct TarnReadRuns {
    int64_t size;
    const TarnByteRun *runs;
    int64_t count;           /* number of runs */
    int64_t bytes;           /* the sum of their lengths */
    int64_t selection_bytes; /* every byte the selection needs, over all its calls */
    int64_t selection_done;  /* bytes of it that earlier calls delivered */
} TarnReadRuns;

/* Fills every run of `request` and returns 0; reports failure like the read
 * callback (by throwing, Tarnkit::Interrupt included) or by returning -1. It
 * may move the stream's position: tarnlib seeks before its next plain read. */
typedef int (*TarnReadRunsFun)(void *user, const TarnReadRuns *request);

/* Called by TARN_R_Apply for each slice: `index` is the 0-based slice number
 * along the margin, `slice` the slice as an R vector. Non-zero stops the loop. */
typedef int (*TarnApplyFun)(void *user, int64_t index, SEXP slice);

/* Body of a worker run by TARN_Parallel_RunThreads. */
typedef void (*TarnThreadFun)(void *user, int thread_index);

/* ---- R objects ------------------------------------------------------------ */

/* The open file behind an R file object; NULL (error set) when it is closed or not a file. */
TarnFile *TARN_R_SEXP2File(SEXP file);
/* The root folder of an R file object; NULL (error set) as above. */
TarnNode *TARN_R_SEXP2FileRoot(SEXP file);
/* The node behind an R node object (a file object stands for its root). With
 * `check` set, a node of a closed file is an error; without, it is NULL and
 * the error slot is left alone. NULL (error set) on other failures. */
TarnNode *TARN_R_SEXP2Obj(SEXP obj, TarnBool check);
/* A new R node object for `node` (R_NilValue, error set, for NULL). */
SEXP TARN_R_Obj2SEXP(TarnNode *node);
/* The R node object for a node or file object (a file becomes its root node). */
SEXP TARN_R_Obj_SEXP2SEXP(SEXP obj);
/* The R object that represents `file` to R code: a list with the elements
 * "filename", "id", "readonly" and "ref", class "tarn_file". The file object
 * owns the file: when it is garbage-collected while still open, the file is closed. */
SEXP TARN_R_MakeFileObj(TarnFile *file, const char *filename, TarnBool read_only);
/* 1 when the array stores logicals, 0 when not, -1 (error set) for a non-array. */
int TARN_R_Is_Logical(TarnNode *node);
/* 1 when the array is a factor: integer codes with a character "class" attribute
 * naming "factor" (an integer array with only "levels" is no factor). */
int TARN_R_Is_Factor(TarnNode *node);
/* 1 when the node carries an R class attribute ("class") beyond its element type. */
int TARN_R_Is_ExtType(TarnNode *node);
/* Returns `value` (the node's integer codes) with "levels" and "class" set when
 * `node` is a factor ("ordered" kept), else `value`. When the levels are missing
 * or repeat, or a code lies outside them, the error is set and `value` comes
 * back unchanged: plain codes, never a malformed factor. */
SEXP TARN_R_Set_IfFactor(TarnNode *node, SEXP value);
/* Reads a hyperslab (0-based `start`, `count` per dimension; NULL for the whole
 * array) into a new R vector with a dim attribute when the array has 2+ dims.
 * R_NilValue with the error set on failure. */
SEXP TARN_R_Array_Read(TarnNode *node, const int64_t *start, const int64_t *count);
/* Calls `fun` for the slices [first, first + n) along dimension `margin`
 * (0-based). A slice is an R vector of the other dimensions (with a dim
 * attribute when two or more remain), protected during the call. Stores in
 * *done the slices visited. With `stop_on_error` a failing read ends the loop
 * with -1, otherwise it is skipped. Returns 0 or -1. */
int TARN_R_Apply(TarnNode *node, int margin, TarnApplyFun fun, void *user,
                 int64_t first, int64_t n, int64_t *done, TarnBool stop_on_error);
/* Appends the elements of an R vector to a one-dimensional array; 0 or -1. */
int TARN_R_Append(TarnNode *node, SEXP value);
/* Appends `count` elements of `value` from its 0-based element `first`; 0 or -1. */
int TARN_R_AppendEx(TarnNode *node, SEXP value, int64_t first, int64_t count);
/* 1 when the R node object `obj` belongs to the R file object `file`, else 0. */
int TARN_R_Is_Element(SEXP obj, SEXP file);

/* ---- Files ---------------------------------------------------------------- */

/* Creates (or truncates) a file at `path`, open for writing; NULL on failure. */
TarnFile *TARN_File_Create(const char *path);
/* Opens the file at `path`. `read_only`: no writes allowed. `allow_dup`: the same
 * path may be open twice. `allow_error`: a damaged tree is opened as far as it
 * can be read instead of failing. NULL on failure. */
TarnFile *TARN_File_Open(const char *path, TarnBool read_only, TarnBool allow_dup,
                         TarnBool allow_error);
/* Opens a file whose bytes come from callbacks. Slots 3 (write) and 6 (set size)
 * may be NULL, and must be for a read-only file. `read_only` must be set when
 * no write callback is given. `allow_dup` is accepted for symmetry with
 * TARN_File_Open: a stream has no path, so no two opens of one are recognised.
 * A writable stream is read whole at open and rewritten whole on sync.
 * Returns the file, or NULL with the error set when the bytes are not a TARN
 * file. After NULL, or when an exception thrown by a callback leaves this call
 * (it does, unchanged), close has not been called and no reference to `user` is
 * kept: the caller still owns it. After a non-NULL result, close is called
 * exactly once, when the file is closed, and no callback is called after it. */
TarnFile *TARN_File_Open_Callback(void *user, TarnReadFun read, TarnWriteFun write,
                                  TarnSeekFun seek, TarnSizeFun size,
                                  TarnSetSizeFun set_size, TarnCloseFun close,
                                  TarnBool read_only, TarnBool allow_dup);
/* Registers `fun` as the way a file opened by TARN_File_Open_Callback reads
 * array elements: before reading a selection, tarnlib works out every byte
 * run the selection needs and hands them all to `fun` at once, so that the
 * byte source can plan one fetch instead of answering one small read after
 * another. `fun` is called with the `user` pointer of the open call. NULL
 * goes back to plain reads. Metadata and text elements still come through
 * read. A local file has no use for it and ignores it. 0, or -1 (error set)
 * for a NULL file. */
int TARN_File_SetReadRuns(TarnFile *file, TarnReadRunsFun fun);
/* Writes pending changes (when writable), closes the file and frees it. 0 or -1;
 * the file is freed in both cases. */
int TARN_File_Close(TarnFile *file);
/* Writes pending changes of a writable file. 0 or -1. */
int TARN_File_Sync(TarnFile *file);
/* Writes pending changes and reads the tree again from storage; node pointers
 * taken before stay valid only while their paths still exist. 0 or -1. */
int TARN_File_Reopen(TarnFile *file);
/* The root folder of an open file. */
TarnNode *TARN_File_Root(TarnFile *file);

/* ---- Nodes ---------------------------------------------------------------- */

TarnFile   *TARN_Node_File(TarnNode *node);
/* Reads an array's elements into memory (later reads need no I/O). 0 or -1. */
int         TARN_Node_Load(TarnNode *node);
/* Drops the elements read by TARN_Node_Load. 0 or -1. */
int         TARN_Node_Unload(TarnNode *node);
/* Deletes a node of a writable file; a non-empty folder only with `force`. 0 or -1. */
int         TARN_Node_Delete(TarnNode *node, TarnBool force);
/* "folder" or "array" (static text); "" (error set) for NULL. */
const char *TARN_Node_GetClassName(TarnNode *node);
/* Number of children of a folder; 0 for an array; -1 for NULL. */
int         TARN_Node_ChildCount(TarnNode *node);
/* Writes the node's path ("a/b/c"; with `full` a leading "/") into `out`, cut
 * to `capacity` - 1 bytes and terminated; `out` may be NULL with capacity 0.
 * Returns the length of the whole path, or -1. */
int64_t     TARN_Node_Path(TarnNode *node, char *out, TarnBool full, int64_t capacity);

/* ---- Attributes ----------------------------------------------------------- */

int TARN_Attr_Count(TarnNode *node);                        /* -1 for NULL */
int TARN_Attr_Name2Index(TarnNode *node, const char *name); /* 0-based, -1 when absent */

/* ---- Arrays --------------------------------------------------------------- */

int     TARN_Array_DimCnt(TarnNode *node);      /* -1 (error set) for a non-array */
/* Copies at most `max_dims` dimension extents into `dims`; returns the array's
 * dimension count (which may exceed `max_dims`) or -1. */
int     TARN_Array_GetDim(TarnNode *node, int64_t *dims, int max_dims);
int64_t TARN_Array_GetTotalCount(TarnNode *node); /* -1 for a non-array */
int     TARN_Array_GetSVType(TarnNode *node);     /* TARN_SV_*; TARN_SV_UNKNOWN for a non-array */
/* Bits per stored element (8 logical and raw, 32 integer, 64 double), 0 for
 * text (variable length), -1 for a non-array. */
int     TARN_Array_GetBitOf(TarnNode *node);
/* Reads a hyperslab into `out`, converted to `mem_type`. `start`/`count` NULL
 * mean the whole array. 0 or -1. */
int     TARN_Array_ReadData(TarnNode *node, const int64_t *start, const int64_t *count,
                            void *out, int mem_type);
/* As ReadData, but `selection[d]` (when not NULL) picks elements of the
 * hyperslab along dimension d: count[d] flags, only selected ones are stored. */
int     TARN_Array_ReadDataEx(TarnNode *node, const int64_t *start, const int64_t *count,
                              const TarnBool *const *selection, void *out, int mem_type);
/* Overwrites a hyperslab of an array of a writable file. 0 or -1. */
int     TARN_Array_WriteData(TarnNode *node, const int64_t *start, const int64_t *count,
                             const void *in, int mem_type);
/* Appends `n` elements to a one-dimensional array (or along its last dimension). 0 or -1. */
int     TARN_Array_AppendData(TarnNode *node, int64_t n, const void *in, int mem_type);
int     TARN_Array_AppendString(TarnNode *node, const char *text);
int     TARN_Array_AppendStrLen(TarnNode *node, const char *text, size_t length);

/* ---- Iterators (element order of an array) -------------------------------- */

int      TARN_Iter_GetStart(TarnNode *node, TarnIter *it); /* 0 or -1 */
int      TARN_Iter_GetEnd(TarnNode *node, TarnIter *it);   /* 0 or -1 */
TarnNode *TARN_Iter_GetHandle(TarnIter *it);
/* Moves by `offset` elements, clamped to [0, element count]. 0 or -1. */
int      TARN_Iter_Offset(TarnIter *it, int64_t offset);
int64_t  TARN_Iter_Position(TarnIter *it);
int      TARN_Iter_GetInt(TarnIter *it);    /* INT32_MIN (NA) with the error set on failure */
double   TARN_Iter_GetFloat(TarnIter *it);  /* R's NA_real_ with the error set on failure */
/* Copies the element as text into `out` (cut, terminated); returns its full length or -1.
 * Numbers are written as R prints them ("TRUE", "42", "1.5", raw as "ff"); NA is "NA". */
int64_t  TARN_Iter_GetStr(TarnIter *it, char *out, int64_t capacity);
int      TARN_Iter_SetInt(TarnIter *it, int value);
int      TARN_Iter_SetFloat(TarnIter *it, double value);
int      TARN_Iter_SetStr(TarnIter *it, const char *text);
/* Reads up to `n` elements from the iterator's position and advances past them;
 * returns the count read or -1. */
int64_t  TARN_Iter_RData(TarnIter *it, void *out, int64_t n, int mem_type);
/* As RData, but only elements whose flag in `selection` (n flags) is set are
 * stored; advances past all the elements considered and returns the count stored. */
int64_t  TARN_Iter_RDataEx(TarnIter *it, void *out, int64_t n, int mem_type,
                           const TarnBool *selection);
/* Writes `n` elements at the position and advances; returns the count or -1. */
int64_t  TARN_Iter_WData(TarnIter *it, const void *in, int64_t n, int mem_type);

/* ---- The error slot (process-wide, R's main thread) ----------------------- */

/* The current message; valid until the next TARN_SetError. Never NULL. */
const char *TARN_GetError(void);
/* Stores a copy of `text` (NULL means empty) as the current message. The text is
 * taken literally, not as a format. */
void        TARN_SetError(const char *text);

/* ---- Threads (for C code that reads without calling R) -------------------- */

TarnMutex     *TARN_Parallel_InitMutex(void);
void           TARN_Parallel_DoneMutex(TarnMutex *mutex);
int            TARN_Parallel_LockMutex(TarnMutex *mutex);    /* 0 or -1 */
int            TARN_Parallel_TryLockMutex(TarnMutex *mutex); /* 1 taken, 0 busy, -1 error */
int            TARN_Parallel_UnlockMutex(TarnMutex *mutex);  /* 0 or -1 */
TarnCondition *TARN_Parallel_InitCondition(void);
void           TARN_Parallel_DoneCondition(TarnCondition *cond);
int            TARN_Parallel_SignalCondition(TarnCondition *cond);
int            TARN_Parallel_BroadcastCondition(TarnCondition *cond);
/* Waits on `cond`; `mutex` must be locked by the caller and is locked again on return. */
int            TARN_Parallel_WaitCondition(TarnCondition *cond, TarnMutex *mutex);
TarnSuspend   *TARN_Parallel_InitSuspend(void);
void           TARN_Parallel_DoneSuspend(TarnSuspend *s);
int            TARN_Parallel_Suspend(TarnSuspend *s);  /* blocks until TARN_Parallel_WakeUp */
int            TARN_Parallel_WakeUp(TarnSuspend *s);
/* Runs fun(user, i) for i in [0, num_threads) on that many threads (the calling
 * thread being number 0) and waits for all. The workers must not call R. 0 or -1. */
int            TARN_Parallel_RunThreads(TarnThreadFun fun, void *user, int num_threads);

/* ---- Machine -------------------------------------------------------------- */

int     TARN_Mach_GetNumOfCores(void);
/* Size in bytes of the CPU data cache of `level` (1 to 3), or -1 when unknown. */
int64_t TARN_Mach_GetCPULevelCache(int level);

/* ---- Buffered slice reader ------------------------------------------------ */

/* A reader of the slices of an array along dimension `margin` (0-based),
 * converted to `mem_type`. `selection[d]` (may be NULL, or hold NULLs) keeps only
 * flagged elements of dimension d. With `buffer_all` the whole selection is read
 * at once. An empty selection (no element selected in some dimension) has no
 * slices: the reader is at its end at once, whatever the other extents. NULL
 * (error set) on failure; the caller frees it. */
TarnArrayRead *TARN_ArrayRead_Init(TarnNode *node, int margin, int mem_type,
                                   const TarnBool *const *selection, TarnBool buffer_all);
void           TARN_ArrayRead_Free(TarnArrayRead *reader);
/* Reads the next selected slice into `out`; returns its element count, 0 at the end, -1. */
int64_t        TARN_ArrayRead_Read(TarnArrayRead *reader, void *out);
int            TARN_ArrayRead_Eof(TarnArrayRead *reader);
/* Shares a total buffer of `buffer_mb` MiB between `n` readers by their slice sizes. */
void           TARN_ArrayRead_BalanceBuffer(TarnArrayRead **readers, int n, int buffer_mb);

/* ---- Matrices ------------------------------------------------------------- */

/* A two-dimensional array as an R matrix (R_NilValue, error set, otherwise). */
SEXP TARN_Load_Matrix(TarnNode *node);
/* Sparse column-compressed matrices need a matrix package that the substitute
 * does not use: both return R_NilValue with a "not supported" error. */
SEXP TARN_New_SpCMatrix(SEXP x, SEXP i, SEXP p, int nrow, int ncol);
SEXP TARN_New_SpCMatrix2(const double *x, const int *i, const int *p, int nrow, int ncol);

#ifdef __cplusplus
} /* extern "C" */

namespace Tarnkit {

/* Thrown by a callback to report a user interrupt (see the callbacks above).
 * Not a std::exception on purpose: handlers of failures must not take it. */
class Interrupt {
public:
    virtual ~Interrupt() noexcept {}
};

/* The exception type of tarnlib and of packages built on it. The message is
 * owned; Init formats into a 1024-byte buffer, so a formatted message keeps at
 * most 1023 characters. */
class ErrTarnkit : public std::exception {
public:
    ErrTarnkit() {}
    explicit ErrTarnkit(const char *fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        Init(fmt, args);
        va_end(args);
    }
    explicit ErrTarnkit(const std::string &msg) : fMessage(msg) {}
    virtual ~ErrTarnkit() noexcept {}
    virtual const char *what() const noexcept { return fMessage.c_str(); }

protected:
    std::string fMessage;

    void Init(const char *fmt, va_list args)
    {
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, args);
        fMessage = buf;
    }
};

/* Thrown by a read, read-runs or size callback whose owner keeps its own
 * record of the failure: `id` (non-zero, the owner's number for that record)
 * comes back with the text. When such a failure ends a tarnlib R routine, the
 * R error it raises carries the id as the numeric field "failure_id" (and no
 * call: tarnlib's R functions give it theirs); an error from anything else
 * has no such field. So the owner's condition hook finds its record by
 * number, for this very call, and never by comparing texts. */
class CallbackError : public ErrTarnkit {
public:
    CallbackError(const std::string &msg, int64_t id) : ErrTarnkit(msg), fId(id) {}
    int64_t id() const noexcept { return fId; }

private:
    int64_t fId;
};

} /* namespace Tarnkit */
#endif /* __cplusplus */

#endif /* TARNLIB_H */
