// A tiny client of tarnlib's C API, built the way another package would use
// it: it opens a local file through TARN_File_Open_Callback with stdio-backed
// callbacks and hands the result to R with TARN_R_MakeFileObj. Counters let
// the tests see which callbacks ran; a switch makes every read throw, or
// report a user interrupt as a network stream would.
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "tarnlib.h"

namespace {

// Another package's own exception type, as tarnlib will meet it.
class ProbeError : public Tarnkit::ErrTarnkit {
public:
    explicit ProbeError(const std::string &message) : Tarnkit::ErrTarnkit(message) {}
};

struct Stream {
    FILE *fp;
    bool closed;
};

enum class ReadFault { none, error, numbered, interrupt };
ReadFault read_fault = ReadFault::none;
int close_calls = 0;
int late_calls = 0; // callbacks reaching a stream after its close
double read_calls = 0;
double bytes_read = 0;

int64_t stream_read(void *user, void *buffer, int64_t count)
{
    Stream *s = static_cast<Stream *>(user);
    if (s->closed) {
        late_calls++;
        return -1;
    }
    if (read_fault == ReadFault::error)
        throw ProbeError("probe: the read failed on purpose (50% done)");
    if (read_fault == ReadFault::numbered)
        throw Tarnkit::CallbackError("probe: failure number 42", 42);
    if (read_fault == ReadFault::interrupt) throw Tarnkit::Interrupt();
    size_t n = std::fread(buffer, 1, static_cast<size_t>(count), s->fp);
    read_calls++;
    bytes_read += static_cast<double>(n);
    return static_cast<int64_t>(n);
}

int64_t stream_seek(void *user, int64_t offset, int origin)
{
    Stream *s = static_cast<Stream *>(user);
    if (s->closed) {
        late_calls++;
        return -1;
    }
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    if (fseeko(s->fp, static_cast<off_t>(offset), whence) != 0) return -1;
    return static_cast<int64_t>(ftello(s->fp));
}

int64_t stream_size(void *user)
{
    Stream *s = static_cast<Stream *>(user);
    if (s->closed) {
        late_calls++;
        return -1;
    }
    off_t here = ftello(s->fp);
    fseeko(s->fp, 0, SEEK_END);
    off_t size = ftello(s->fp);
    fseeko(s->fp, here, SEEK_SET);
    return static_cast<int64_t>(size);
}

// The runs callback: every byte run of a selection in one call. It refuses
// runs out of order or overlapping, which tarnlib promises never to send.
double runs_calls = 0;
double runs_seen = 0;
double runs_bytes = 0;
double runs_selection_bytes = 0;
double runs_disorder = 0;
double runs_most = 0;      // the most runs one call carried
double runs_backtrack = 0; // calls that began before the end of an earlier call's last run
double runs_reach = -1;    // the end of the furthest run seen so far

int stream_read_runs(void *user, const TarnReadRuns *request)
{
    Stream *s = static_cast<Stream *>(user);
    if (s->closed) {
        late_calls++;
        return -1;
    }
    if (read_fault == ReadFault::error)
        throw ProbeError("probe: the runs read failed on purpose");
    if (read_fault == ReadFault::interrupt) throw Tarnkit::Interrupt();
    if (request->size < static_cast<int64_t>(sizeof(TarnReadRuns))) return -1;
    int64_t sum = 0;
    for (int64_t i = 0; i < request->count; i++) {
        const TarnByteRun &r = request->runs[i];
        if (i > 0 && r.offset < request->runs[i - 1].offset + request->runs[i - 1].length)
            runs_disorder++;
        if (fseeko(s->fp, static_cast<off_t>(r.offset), SEEK_SET) != 0) return -1;
        if (std::fread(r.buffer, 1, static_cast<size_t>(r.length), s->fp) !=
            static_cast<size_t>(r.length))
            return -1;
        sum += r.length;
    }
    if (sum != request->bytes) runs_disorder++;
    if (request->count > 0) {
        const TarnByteRun &first = request->runs[0];
        const TarnByteRun &last = request->runs[request->count - 1];
        if (static_cast<double>(first.offset) < runs_reach) runs_backtrack++;
        if (static_cast<double>(last.offset + last.length) > runs_reach)
            runs_reach = static_cast<double>(last.offset + last.length);
    }
    if (static_cast<double>(request->count) > runs_most) runs_most = static_cast<double>(request->count);
    runs_calls++;
    runs_seen += static_cast<double>(request->count);
    runs_bytes += static_cast<double>(sum);
    runs_selection_bytes = static_cast<double>(request->selection_bytes);
    return 0;
}

void stream_close(void *user)
{
    Stream *s = static_cast<Stream *>(user);
    if (s->closed) {
        late_calls++;
        return;
    }
    std::fclose(s->fp);
    s->closed = true;
    close_calls++;
    // The record is kept on purpose, so that a late callback is seen.
}

typedef TarnFile *(*OpenFn)(void *, TarnReadFun, TarnWriteFun, TarnSeekFun, TarnSizeFun,
                            TarnSetSizeFun, TarnCloseFun, TarnBool, TarnBool);
typedef SEXP (*MakeObjFn)(TarnFile *, const char *, TarnBool);
typedef const char *(*GetErrorFn)(void);
typedef void (*SetErrorFn)(const char *);

template <class T> T bind(const char *name)
{
    return reinterpret_cast<T>(R_GetCCallable("tarnlib", name));
}

} // namespace

extern "C" {

SEXP open_through_callbacks(SEXP path, bool with_runs);

// Opens `path` through the callbacks. Raises an R error telling how the open
// failed: refused (NULL result) or with an exception that left the call.
SEXP probe_open(SEXP path)
{
    return open_through_callbacks(path, false);
}

// As probe_open, with the runs callback registered.
SEXP probe_open_runs(SEXP path)
{
    return open_through_callbacks(path, true);
}

SEXP open_through_callbacks(SEXP path, bool with_runs)
{
    const char *p = CHAR(STRING_ELT(path, 0));
    char message[2048] = "";
    TarnFile *file = nullptr;
    FILE *fp = std::fopen(p, "rb");
    if (!fp) Rf_error("probe: cannot open %s", p);
    Stream *s = new Stream{fp, false};
    try {
        file = bind<OpenFn>("TARN_File_Open_Callback")(s, stream_read, nullptr, stream_seek,
                                                       stream_size, nullptr, stream_close, 1, 0);
        if (!file) {
            std::snprintf(message, sizeof message, "refused: %s",
                          bind<GetErrorFn>("TARN_GetError")());
        }
    } catch (const ProbeError &e) {
        std::snprintf(message, sizeof message, "probe error left the open: %s", e.what());
    } catch (const std::exception &e) {
        std::snprintf(message, sizeof message, "another exception left the open: %s", e.what());
    }
    if (!file) {
        // Still ours: tarnlib must not have closed it.
        if (!s->closed) std::fclose(s->fp);
        delete s;
        Rf_error("%s", message);
    }
    if (with_runs &&
        bind<int (*)(TarnFile *, TarnReadRunsFun)>("TARN_File_SetReadRuns")(file, stream_read_runs) != 0)
        Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    return bind<MakeObjFn>("TARN_R_MakeFileObj")(file, p, 1);
}

// TRUE: every read throws the probe's error; "numbered": every read throws
// a failure numbered 42; "interrupt": every read reports an interrupt;
// FALSE: reads work.
SEXP probe_fail_reads(SEXP on)
{
    if (TYPEOF(on) == STRSXP && XLENGTH(on) == 1 &&
        std::strcmp(CHAR(STRING_ELT(on, 0)), "interrupt") == 0)
        read_fault = ReadFault::interrupt;
    else if (TYPEOF(on) == STRSXP && XLENGTH(on) == 1 &&
             std::strcmp(CHAR(STRING_ELT(on, 0)), "numbered") == 0)
        read_fault = ReadFault::numbered;
    else
        read_fault = Rf_asLogical(on) == TRUE ? ReadFault::error : ReadFault::none;
    return R_NilValue;
}

SEXP probe_counters(void)
{
    const double values[] = {close_calls, late_calls, read_calls, bytes_read, runs_calls,
                             runs_seen, runs_bytes, runs_selection_bytes, runs_disorder,
                             runs_most, runs_backtrack};
    const char *labels[] = {"close", "late", "reads", "bytes", "runs_calls",
                            "runs", "runs_bytes", "selection_bytes", "disorder",
                            "most_runs", "backtrack"};
    const int n = sizeof values / sizeof values[0];
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) {
        REAL(out)[i] = values[i];
        SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

// Starts a new record of the runs calls' stretches (the "backtrack" counter
// compares each call with the calls since).
SEXP probe_forget_reach(void)
{
    runs_reach = -1;
    runs_most = 0;
    return R_NilValue;
}

// Caps the memory this process may still take for its data (heap and
// private mappings, RLIMIT_DATA) at what it uses now plus `extra_mb`, so that
// a worker process shows that a read fits in that much; a negative `extra_mb`
// lifts the cap. Returns the limit.
SEXP probe_limit_data(SEXP extra_mb)
{
#if !defined(__linux__)
    (void) extra_mb;
    Rf_error("probe: the data limit is only set on Linux");
#else
    struct rlimit limit;
    if (getrlimit(RLIMIT_DATA, &limit) != 0) Rf_error("probe: getrlimit failed");
    if (Rf_asReal(extra_mb) < 0) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_DATA, &limit) != 0) Rf_error("probe: setrlimit failed");
        return Rf_ScalarReal(-1);
    }
    double used_kb = -1;
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status) Rf_error("probe: /proc/self/status cannot be read");
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmData:", 7) == 0) std::sscanf(line + 7, "%lf", &used_kb);
    }
    std::fclose(status);
    if (used_kb < 0) Rf_error("probe: no VmData in /proc/self/status");
    limit.rlim_cur = static_cast<rlim_t>(used_kb * 1024 + Rf_asReal(extra_mb) * 1024 * 1024);
    if (setrlimit(RLIMIT_DATA, &limit) != 0) Rf_error("probe: setrlimit failed");
    return Rf_ScalarReal(static_cast<double>(limit.rlim_cur));
#endif
}

// Closes a file object's file from C, as a package holding the handle would.
SEXP probe_close_from_c(SEXP file_obj)
{
    TarnFile *f = bind<TarnFile *(*)(SEXP)>("TARN_R_SEXP2File")(file_obj);
    if (!f) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    return Rf_ScalarInteger(bind<int (*)(TarnFile *)>("TARN_File_Close")(f));
}

SEXP probe_error_roundtrip(SEXP text)
{
    bind<SetErrorFn>("TARN_SetError")(CHAR(STRING_ELT(text, 0)));
    return Rf_mkString(bind<GetErrorFn>("TARN_GetError")());
}

SEXP probe_sparse(void)
{
    typedef SEXP (*Fn)(const double *, const int *, const int *, int, int);
    SEXP r = bind<Fn>("TARN_New_SpCMatrix2")(nullptr, nullptr, nullptr, 0, 0);
    return Rf_list2(Rf_ScalarLogical(r == R_NilValue), Rf_mkString(bind<GetErrorFn>("TARN_GetError")()));
}

SEXP probe_has_callable(SEXP name)
{
    return Rf_ScalarLogical(R_GetCCallable("tarnlib", CHAR(STRING_ELT(name, 0))) != nullptr);
}

// The rows and columns of a double matrix picked by two logical vectors,
// read with TARN_Array_ReadDataEx. Buffers are R memory, so that R errors
// jump over no C++ object.
SEXP probe_read_selected(SEXP node_obj, SEXP rows, SEXP cols)
{
    TarnNode *node = bind<TarnNode *(*)(SEXP, TarnBool)>("TARN_R_SEXP2Obj")(node_obj, 1);
    if (!node) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    TarnBool *r = reinterpret_cast<TarnBool *>(R_alloc(LENGTH(rows) + 1, 1));
    TarnBool *c = reinterpret_cast<TarnBool *>(R_alloc(LENGTH(cols) + 1, 1));
    int nr = 0, nc = 0;
    for (int i = 0; i < LENGTH(rows); i++) nr += (r[i] = LOGICAL(rows)[i] == TRUE);
    for (int i = 0; i < LENGTH(cols); i++) nc += (c[i] = LOGICAL(cols)[i] == TRUE);
    const TarnBool *sel[2] = {r, c};
    SEXP out = PROTECT(Rf_allocVector(REALSXP, nr * nc));
    typedef int (*Fn)(TarnNode *, const int64_t *, const int64_t *, const TarnBool *const *,
                      void *, int);
    int status = bind<Fn>("TARN_Array_ReadDataEx")(node, nullptr, nullptr, sel, REAL(out),
                                                   TARN_SV_FLOAT64);
    if (status != 0) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    UNPROTECT(1);
    return out;
}

// Every slice of an array along `margin` (0-based) through the buffered
// slice reader, as a list of double vectors. A `buffer_mb` of 0 or more is
// shared out with TARN_ArrayRead_BalanceBuffer; below 0 the default stays.
SEXP probe_slices(SEXP node_obj, SEXP margin, SEXP buffer_all, SEXP buffer_mb)
{
    TarnNode *node = bind<TarnNode *(*)(SEXP, TarnBool)>("TARN_R_SEXP2Obj")(node_obj, 1);
    if (!node) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    int m = Rf_asInteger(margin);
    int64_t dims[TARN_MAX_DIMS];
    int nd = bind<int (*)(TarnNode *, int64_t *, int)>("TARN_Array_GetDim")(node, dims, TARN_MAX_DIMS);
    if (nd < 1 || m < 0 || m >= nd) Rf_error("probe: bad margin");
    R_xlen_t per_slice = 1;
    for (int d = 0; d < nd; d++) {
        if (d != m) per_slice *= static_cast<R_xlen_t>(dims[d]);
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(dims[m])));
    for (R_xlen_t i = 0; i < XLENGTH(out); i++) SET_VECTOR_ELT(out, i, Rf_allocVector(REALSXP, per_slice));

    typedef TarnArrayRead *(*InitFn)(TarnNode *, int, int, const TarnBool *const *, TarnBool);
    TarnArrayRead *reader = bind<InitFn>("TARN_ArrayRead_Init")(
        node, m, TARN_SV_FLOAT64, nullptr, Rf_asLogical(buffer_all) == TRUE);
    if (!reader) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    int mb = Rf_asInteger(buffer_mb);
    if (mb >= 0) bind<void (*)(TarnArrayRead **, int, int)>("TARN_ArrayRead_BalanceBuffer")(&reader, 1, mb);
    R_xlen_t i = 0;
    int64_t n = 0;
    while (!bind<int (*)(TarnArrayRead *)>("TARN_ArrayRead_Eof")(reader) && i < XLENGTH(out)) {
        n = bind<int64_t (*)(TarnArrayRead *, void *)>("TARN_ArrayRead_Read")(reader, REAL(VECTOR_ELT(out, i)));
        if (n < 0 || n != per_slice) break;
        i++;
    }
    bind<void (*)(TarnArrayRead *)>("TARN_ArrayRead_Free")(reader);
    if (n < 0) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    if (i != XLENGTH(out)) Rf_error("probe: the reader gave %d slices of %d", (int)i, (int)XLENGTH(out));
    UNPROTECT(1);
    return out;
}

// At most `limit` slices of an array along `margin` (0-based) through the
// slice reader, keeping the elements flagged by `flags` (a list with a
// logical vector or NULL per dimension; NULL for all elements). Returns
// list(slices, at_end_before_reading). The slices are allocated one at a time
// as they come, so an array with huge extents costs only what is read.
SEXP probe_slice_reader(SEXP node_obj, SEXP margin, SEXP flags, SEXP buffer_all, SEXP limit)
{
    TarnNode *node = bind<TarnNode *(*)(SEXP, TarnBool)>("TARN_R_SEXP2Obj")(node_obj, 1);
    if (!node) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    int m = Rf_asInteger(margin);
    int64_t dims[TARN_MAX_DIMS];
    int nd = bind<int (*)(TarnNode *, int64_t *, int)>("TARN_Array_GetDim")(node, dims, TARN_MAX_DIMS);
    if (nd < 1 || m < 0 || m >= nd) Rf_error("probe: bad margin");
    const TarnBool *sel[TARN_MAX_DIMS] = {nullptr};
    double per_slice = 1;
    for (int d = 0; d < nd; d++) {
        SEXP f = Rf_isNull(flags) ? R_NilValue : VECTOR_ELT(flags, d);
        double selected = static_cast<double>(dims[d]);
        if (!Rf_isNull(f)) {
            if (XLENGTH(f) != dims[d]) Rf_error("probe: flags of dimension %d have the wrong length", d + 1);
            TarnBool *b = reinterpret_cast<TarnBool *>(R_alloc(XLENGTH(f) + 1, 1));
            selected = 0;
            for (R_xlen_t i = 0; i < XLENGTH(f); i++) selected += (b[i] = LOGICAL(f)[i] == TRUE);
            sel[d] = b;
        }
        if (d != m) per_slice *= selected;
    }
    typedef TarnArrayRead *(*InitFn)(TarnNode *, int, int, const TarnBool *const *, TarnBool);
    TarnArrayRead *reader = bind<InitFn>("TARN_ArrayRead_Init")(node, m, TARN_SV_FLOAT64, sel,
                                                                Rf_asLogical(buffer_all) == TRUE);
    if (!reader) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    typedef int (*EofFn)(TarnArrayRead *);
    int at_end = bind<EofFn>("TARN_ArrayRead_Eof")(reader);
    if (per_slice > 1e6 && !at_end) {
        bind<void (*)(TarnArrayRead *)>("TARN_ArrayRead_Free")(reader);
        Rf_error("probe: slices of %.0f elements are too large to read", per_slice);
    }
    int max = Rf_asInteger(limit);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, max));
    size_t room = per_slice > 1e6 ? 1 : static_cast<size_t>(per_slice) + 1;
    double *buffer = reinterpret_cast<double *>(R_alloc(room, sizeof(double)));
    int i = 0;
    int64_t n = 0;
    bool short_slice = false;
    while (i < max && !bind<EofFn>("TARN_ArrayRead_Eof")(reader)) {
        n = bind<int64_t (*)(TarnArrayRead *, void *)>("TARN_ArrayRead_Read")(reader, buffer);
        if (n < 0 || n != static_cast<int64_t>(per_slice)) {
            short_slice = true;
            break;
        }
        SEXP slice = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
        SET_VECTOR_ELT(out, i, slice);
        if (n > 0) memcpy(REAL(slice), buffer, static_cast<size_t>(n) * sizeof(double));
        i++;
    }
    bind<void (*)(TarnArrayRead *)>("TARN_ArrayRead_Free")(reader);
    if (n < 0) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    if (short_slice) Rf_error("probe: a slice of %lld elements", (long long)n);
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, Rf_lengthgets(out, i));
    SET_VECTOR_ELT(result, 1, Rf_ScalarLogical(at_end));
    UNPROTECT(2);
    return result;
}

// Edits a one-dimensional double array of a writable file from C: writes
// elements 2 and 3, sets element 5 through an iterator and appends two more.
// Returns the TARN_GetError text of the first failure, or "" on success.
SEXP probe_edit(SEXP node_obj)
{
    TarnNode *node = bind<TarnNode *(*)(SEXP, TarnBool)>("TARN_R_SEXP2Obj")(node_obj, 1);
    GetErrorFn get_error = bind<GetErrorFn>("TARN_GetError");
    if (!node) return Rf_mkString(get_error());
    int64_t start = 1, count = 2;
    double twos[2] = {20, 30};
    double more[2] = {6, 7};
    typedef int (*WriteFn)(TarnNode *, const int64_t *, const int64_t *, const void *, int);
    if (bind<WriteFn>("TARN_Array_WriteData")(node, &start, &count, twos, TARN_SV_FLOAT64) != 0) {
        return Rf_mkString(get_error());
    }
    TarnIter it;
    if (bind<int (*)(TarnNode *, TarnIter *)>("TARN_Iter_GetStart")(node, &it) != 0 ||
        bind<int (*)(TarnIter *, int64_t)>("TARN_Iter_Offset")(&it, 4) != 0 ||
        bind<int (*)(TarnIter *, double)>("TARN_Iter_SetFloat")(&it, 50) != 0) {
        return Rf_mkString(get_error());
    }
    typedef int (*AppendFn)(TarnNode *, int64_t, const void *, int);
    if (bind<AppendFn>("TARN_Array_AppendData")(node, 2, more, TARN_SV_FLOAT64) != 0) {
        return Rf_mkString(get_error());
    }
    return Rf_mkString("");
}

// Walks an array with an iterator: every element as a double, and the first
// as text. A list of the two.
SEXP probe_iterate(SEXP node_obj)
{
    TarnNode *node = bind<TarnNode *(*)(SEXP, TarnBool)>("TARN_R_SEXP2Obj")(node_obj, 1);
    if (!node) Rf_error("%s", bind<GetErrorFn>("TARN_GetError")());
    int64_t total = bind<int64_t (*)(TarnNode *)>("TARN_Array_GetTotalCount")(node);
    SEXP values = PROTECT(Rf_allocVector(REALSXP, total));
    TarnIter it;
    bind<int (*)(TarnNode *, TarnIter *)>("TARN_Iter_GetStart")(node, &it);
    char first[64] = "";
    bind<int64_t (*)(TarnIter *, char *, int64_t)>("TARN_Iter_GetStr")(&it, first, sizeof first);
    typedef int64_t (*RDataFn)(TarnIter *, void *, int64_t, int);
    int64_t got = bind<RDataFn>("TARN_Iter_RData")(&it, REAL(values), total + 10, TARN_SV_FLOAT64);
    if (got != total) Rf_error("probe: read %d of %d elements", (int)got, (int)total);
    SEXP out = Rf_list2(values, Rf_mkString(first));
    UNPROTECT(1);
    return out;
}

// Tree operations from C on a writable file: deletes `doomed`, writes the
// file, reads it again, and reports the root's child count and the full path
// of `kept` through the pointer taken before the reopen.
SEXP probe_tree_ops(SEXP file_obj, SEXP kept_obj, SEXP doomed_obj)
{
    GetErrorFn get_error = bind<GetErrorFn>("TARN_GetError");
    TarnFile *file = bind<TarnFile *(*)(SEXP)>("TARN_R_SEXP2File")(file_obj);
    typedef TarnNode *(*ObjFn)(SEXP, TarnBool);
    TarnNode *kept = bind<ObjFn>("TARN_R_SEXP2Obj")(kept_obj, 1);
    TarnNode *doomed = bind<ObjFn>("TARN_R_SEXP2Obj")(doomed_obj, 1);
    if (!file || !kept || !doomed) Rf_error("%s", get_error());
    if (bind<int (*)(TarnNode *, TarnBool)>("TARN_Node_Delete")(doomed, 1) != 0 ||
        bind<int (*)(TarnFile *)>("TARN_File_Sync")(file) != 0 ||
        bind<int (*)(TarnFile *)>("TARN_File_Reopen")(file) != 0) {
        Rf_error("%s", get_error());
    }
    TarnNode *root = bind<TarnNode *(*)(TarnFile *)>("TARN_File_Root")(file);
    int children = bind<int (*)(TarnNode *)>("TARN_Node_ChildCount")(root);
    char path[256];
    typedef int64_t (*PathFn)(TarnNode *, char *, TarnBool, int64_t);
    int64_t len = bind<PathFn>("TARN_Node_Path")(kept, path, 1, sizeof path);
    if (len < 0) Rf_error("%s", get_error());
    return Rf_list2(Rf_ScalarInteger(children), Rf_mkString(path));
}

// Worker threads from C: each adds to a shared counter under a mutex, and
// thread 1 waits at a suspension point until thread 0 wakes it. Returns the
// run's status, the counter, the failed waits and the core count.
struct ThreadWork {
    int (*lock)(TarnMutex *);
    int (*unlock)(TarnMutex *);
    int (*suspend)(TarnSuspend *);
    int (*wake_up)(TarnSuspend *);
    TarnMutex *mutex;
    TarnSuspend *point;
    int counter;
    int failures;
};

static void thread_body(void *user, int index)
{
    // Workers must not call R: everything they use was bound beforehand.
    ThreadWork *w = static_cast<ThreadWork *>(user);
    for (int i = 0; i < 1000; i++) {
        if (w->lock(w->mutex) != 0) return;
        w->counter++;
        w->unlock(w->mutex);
    }
    int status = 0;
    if (index == 0) status = w->wake_up(w->point);
    if (index == 1) status = w->suspend(w->point);
    if (status != 0) {
        w->lock(w->mutex);
        w->failures++;
        w->unlock(w->mutex);
    }
}

SEXP probe_threads(SEXP n)
{
    ThreadWork w = {bind<int (*)(TarnMutex *)>("TARN_Parallel_LockMutex"),
                    bind<int (*)(TarnMutex *)>("TARN_Parallel_UnlockMutex"),
                    bind<int (*)(TarnSuspend *)>("TARN_Parallel_Suspend"),
                    bind<int (*)(TarnSuspend *)>("TARN_Parallel_WakeUp"),
                    bind<TarnMutex *(*)(void)>("TARN_Parallel_InitMutex")(),
                    bind<TarnSuspend *(*)(void)>("TARN_Parallel_InitSuspend")(),
                    0,
                    0};
    int status = bind<int (*)(TarnThreadFun, void *, int)>("TARN_Parallel_RunThreads")(
        thread_body, &w, Rf_asInteger(n));
    bind<void (*)(TarnMutex *)>("TARN_Parallel_DoneMutex")(w.mutex);
    bind<void (*)(TarnSuspend *)>("TARN_Parallel_DoneSuspend")(w.point);
    int cores = bind<int (*)(void)>("TARN_Mach_GetNumOfCores")();
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 4));
    INTEGER(out)[0] = status;
    INTEGER(out)[1] = w.counter;
    INTEGER(out)[2] = w.failures;
    INTEGER(out)[3] = cores;
    UNPROTECT(1);
    return out;
}

} // extern "C"
