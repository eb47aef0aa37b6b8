/* C API: the functions that deal in R values. All run on R's main thread. */
#include <vector>

#include <Rinternals.h>

#include "c_api/element_io.h"
#include "c_api/guard.h"
#include "c_api/handles.h"
#include "format/selection.h"
#include "io/callback_source.h"
#include "r_api/objects.h"
#include "r_api/r_values.h"

using namespace tarn;

namespace {

/* Slice `index` along `margin`, as an R vector with the other dimensions
 * (a dim attribute when two or more remain); R_NilValue (error set) when it
 * cannot be read. No C++ object outlives this call. */
SEXP read_slice(TarnNode *node, int margin, int64_t index)
{
    // Start is 0 and count the full extent in every dimension except margin, which gets index and
    // 1; for dims {4,5,6}, margin 1 and index 2 that is start {0,2,0}, count {4,1,6} and a result
    // shape of {4,6}, the margin dropped.
    return guarded(R_NilValue, [&]() {
        Node &n = array_of(node);
        size_t nd = n.dims.size();
        std::vector<int64_t> start(nd, 0);
        std::vector<int64_t> count(n.dims);
        start[static_cast<size_t>(margin)] = index;
        count[static_cast<size_t>(margin)] = 1;
        Selection sel(n.dims, start.data(), count.data(), nullptr);
        std::vector<int64_t> shape;
        for (size_t d = 0; d < nd; d++) {
            if (d != static_cast<size_t>(margin)) shape.push_back(n.dims[d]);
        }
        return set_if_factor(n, read_array_r(n, sel, shape));
    });
}

} // namespace

extern "C" TarnFile *TARN_R_SEXP2File(SEXP file)
{
    return guarded(static_cast<TarnFile *>(nullptr), [&]() {
        // The file must be open here (true), so a closed file ends in the nullptr failure result.
        return to_handle(file_from_object(file_object_of(file), true));
    });
}

extern "C" TarnNode *TARN_R_SEXP2FileRoot(SEXP file)
{
    return guarded(static_cast<TarnNode *>(nullptr), [&]() {
        return to_handle(file_from_object(file_object_of(file), true)->root());
    });
}

extern "C" TarnNode *TARN_R_SEXP2Obj(SEXP obj, TarnBool check)
{
    return guarded(static_cast<TarnNode *>(nullptr), [&]() -> TarnNode * {
        /* Without `check`, a closed file is an expected state, not an error. */
        if (!check && !file_from_object(file_object_of(obj), false)) return nullptr;
        return to_handle(node_from_object(obj));
    });
}

extern "C" SEXP TARN_R_Obj2SEXP(TarnNode *node)
{
    return guarded(R_NilValue, [&]() { return node_object_for(node_of(node)); });
}

extern "C" SEXP TARN_R_Obj_SEXP2SEXP(SEXP obj)
{
    return guarded(R_NilValue, [&]() {
        // A node object passes through unchanged; anything else is taken as a file object and
        // answered with a node object for that file's root.
        if (is_node_object(obj)) return obj;
        SEXP file_obj = file_object_of(obj);
        return make_node_object(file_obj, *file_from_object(file_obj, true)->root());
    });
}

extern "C" SEXP TARN_R_MakeFileObj(TarnFile *file, const char *filename, TarnBool read_only)
{
    return guarded(R_NilValue, [&]() {
        File &f = file_of(file);
        /* A stream knows no name of its own: take the caller's for messages. */
        if (filename && *filename && f.name() == kStreamName) f.set_name(filename);
        // TarnBool becomes bool by comparing with 0, so any nonzero value means read-only.
        return make_file_object(&f, filename, read_only != 0);
    });
}

extern "C" int TARN_R_Is_Logical(TarnNode *node)
{
    return guarded(-1, [&]() { return array_of(node).type == ElemType::Logical ? 1 : 0; });
}

extern "C" int TARN_R_Is_Factor(TarnNode *node)
{
    return guarded(-1, [&]() { return is_factor_node(node_of(node)) ? 1 : 0; });
}

extern "C" int TARN_R_Is_ExtType(TarnNode *node)
{
    // An extension type here is any node carrying an attribute named class, folder or array.
    return guarded(-1, [&]() { return node_of(node).attr_index("class") >= 0 ? 1 : 0; });
}

extern "C" SEXP TARN_R_Set_IfFactor(TarnNode *node, SEXP value)
{
    // On failure the value comes back unchanged rather than as R_NilValue.
    return guarded(value, [&]() { return set_if_factor(node_of(node), value); });
}

extern "C" SEXP TARN_R_Array_Read(TarnNode *node, const int64_t *start, const int64_t *count)
{
    return guarded(R_NilValue, [&]() {
        Node &n = array_of(node);
        Selection sel(n.dims, start, count, nullptr);
        // The result takes the selection's own shape, unlike TARN_Load_Matrix, which gives the
        // full dims.
        return read_array_r(n, sel, sel.shape());
    });
}

extern "C" int TARN_R_Apply(TarnNode *node, int margin, TarnApplyFun fun, void *user,
                            int64_t first, int64_t n, int64_t *done, TarnBool stop_on_error)
{
    if (done) *done = 0;
    // All checks run inside guarded before any slice is read, so a bad node, margin or range
    // returns -1 without calling fun and leaves *done at 0.
    int ok = guarded(-1, [&]() {
        Node &a = array_of(node);
        if (!fun) throw Error("TARN_R_Apply needs a function to call");
        if (margin < 0 || static_cast<size_t>(margin) >= a.dims.size()) {
            throw Error(strformat("margin %d is not a dimension of '%s'", margin,
                                  a.display_path().c_str()));
        }
        int64_t extent = a.dims[static_cast<size_t>(margin)];
        // The range test avoids computing first + n: with extent 10, first 8 and n 3, n > 10 - 8
        // rejects it; first 10 with n 0 is accepted and calls nothing.
        if (first < 0 || n < 0 || first > extent || n > extent - first) {
            throw Error(strformat("slices %lld to %lld are outside the %lld slices of '%s'",
                                  static_cast<long long>(first),
                                  static_cast<long long>(first + n - 1),
                                  static_cast<long long>(extent), a.display_path().c_str()));
        }
        return 0;
    });
    if (ok != 0) return -1;
    /* The caller's function runs from this frame, which holds no C++ object:
     * it may call R freely. */
    for (int64_t i = 0; i < n; i++) {
        SEXP slice = read_slice(node, margin, first + i);
        // A slice that cannot be read ends the run with -1 under stop_on_error; otherwise it is
        // skipped, is not counted in *done, and the call still returns 0.
        if (slice == R_NilValue) {
            if (stop_on_error) return -1;
            continue;
        }
        // The slice is protected across fun, which may allocate in R and so trigger garbage
        // collection.
        PROTECT(slice);
        int stop = fun(user, first + i, slice);
        UNPROTECT(1);
        // *done counts each slice handed to fun, including the one whose nonzero result stops the
        // loop.
        if (done) (*done)++;
        if (stop) break;
    }
    return 0;
}

extern "C" int TARN_R_Append(TarnNode *node, SEXP value)
{
    return guarded(-1, [&]() {
        Node &n = array_of(node);
        // The whole R vector, from element 0 through its full length, is appended.
        append_values(n, values_from_r(value, 0, Rf_xlength(value), "the appended value"));
        return 0;
    });
}

extern "C" int TARN_R_AppendEx(TarnNode *node, SEXP value, int64_t first, int64_t count)
{
    return guarded(-1, [&]() {
        Node &n = array_of(node);
        int64_t len = static_cast<int64_t>(Rf_xlength(value));
        // Same overflow-free bounds test as TARN_R_Apply: with a length of 5, first 3 and count 3
        // fail because 3 > 5 - 3.
        if (first < 0 || count < 0 || first > len || count > len - first) {
            throw Error(strformat("elements %lld to %lld are outside the %lld elements given",
                                  static_cast<long long>(first),
                                  static_cast<long long>(first + count - 1),
                                  static_cast<long long>(len)));
        }
        append_values(n, values_from_r(value, static_cast<R_xlen_t>(first),
                                       static_cast<R_xlen_t>(count), "the appended value"));
        return 0;
    });
}

extern "C" int TARN_R_Is_Element(SEXP obj, SEXP file)
{
    return guarded(0, [&]() {
        SEXP a = file_object_of(obj);
        SEXP b = file_object_of(file);
        File *fa = file_from_object(a, false);
        File *fb = file_from_object(b, false);
        // Both objects must resolve to open files and to the same File; a closed file on either
        // side, or any failure, gives 0.
        return fa && fa == fb ? 1 : 0;
    });
}

extern "C" SEXP TARN_Load_Matrix(TarnNode *node)
{
    return guarded(R_NilValue, [&]() {
        Node &n = array_of(node);
        if (n.dims.size() != 2) {
            throw Error(strformat("'%s' has %zu dimensions; a matrix needs 2",
                                  n.display_path().c_str(), n.dims.size()));
        }
        // The result shape is n.dims, the array's full extent in both dimensions.
        Selection sel(n.dims, nullptr, nullptr, nullptr);
        return read_array_r(n, sel, n.dims);
    });
}

namespace {
// One message serves both sparse entry points.
const char *const kNoSparse =
    "not supported: tarnlib builds no sparse matrices; read the parts with TARN_R_Array_Read "
    "and build the matrix in R";
}

extern "C" SEXP TARN_New_SpCMatrix(SEXP x, SEXP i, SEXP p, int nrow, int ncol)
{
    (void)x;
    (void)i;
    (void)p;
    (void)nrow;
    (void)ncol;
    // Always fails: the arguments are ignored, the error text is set, and R_NilValue is returned.
    TARN_SetError(kNoSparse);
    return R_NilValue;
}

extern "C" SEXP TARN_New_SpCMatrix2(const double *x, const int *i, const int *p, int nrow,
                                    int ncol)
{
    (void)x;
    (void)i;
    (void)p;
    (void)nrow;
    (void)ncol;
    TARN_SetError(kNoSparse);
    return R_NilValue;
}
