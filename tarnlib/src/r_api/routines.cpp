/*
 * R's .Call entry points for tarn files, each run inside r_boundary. They check their arguments,
 * turn file and node objects into File and Node, and convert values with the r_values helpers. A
 * read validates its start and count, builds a Selection (one slice) or SlabRows (many), checks
 * every slab lies inside the array, and estimates the result's bytes with r_vector_bytes so that
 * check_result_room can refuse it before anything is allocated. Only then does it read and, for
 * factor arrays, put the levels and class back. R allocations run under r_safely, and objects that
 * must survive later allocations are held in a ProtectScope.
 */
#include "r_api/routines.h"

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/checkpoints.h"
#include "core/error.h"
#include "file/tarn_file.h"
#include "format/layout.h"
#include "format/selection.h"
#include "format/slab_rows.h"
#include "format/tree.h"
#include "r_api/boundary.h"
#include "r_api/objects.h"
#include "r_api/r_safely.h"
#include "r_api/r_values.h"
#include "r_api/result_room.h"

using namespace tarn;

namespace {

/* Hands a new file to R; the file object owns it from then on. */
SEXP adopt_file(std::unique_ptr<File> file, const std::string &path, bool read_only)
{
    // The unique_ptr keeps ownership until make_file_object returns, so the File is freed if that
    // call throws; it is released only once the R object owns it.
    SEXP obj = make_file_object(file.get(), path.c_str(), read_only);
    file.release();
    return obj;
}

SEXP r_bool(bool value)
{
    SEXP out = R_NilValue;
    // Rf_ScalarLogical allocates, so it runs under r_safely like every other R allocation here.
    r_safely([&]() { out = Rf_ScalarLogical(value ? TRUE : FALSE); });
    return out;
}

SEXP utf8_string(const std::string &s)
{
    SEXP out = R_NilValue;
    const char *p = s.c_str();
    int n = static_cast<int>(s.size());
    // The length is passed explicitly and the text is marked UTF-8 whatever the session's native
    // encoding is.
    r_safely([&]() { out = Rf_ScalarString(Rf_mkCharLenCE(p, n, CE_UTF8)); });
    return out;
}

/* Indices a read accepts: whole numbers no larger than this. No array
 * reaches it, and every such number is exact in a double. */
constexpr double kLargestIndex = 9.0e15;

/* The extents a slice argument asks for: NULL, or one whole number per
 * dimension. */
std::vector<int64_t> slice_arg(SEXP x, const char *what, size_t ndim, bool *given)
{
    *given = !Rf_isNull(x);
    // For NULL the result is empty and *given is false, so the caller can tell "not given" from a
    // valid vector.
    std::vector<int64_t> out;
    if (!*given) return out;
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) {
        // A wrong type is an Argument error; a wrong length or an out-of-range value is a
        // Selection error.
        throw Error(ErrorKind::Argument, strformat("'%s' must be numeric, one entry per dimension", what));
    }
    if (static_cast<size_t>(XLENGTH(x)) != ndim) {
        throw Error(ErrorKind::Selection, strformat("'%s' must have one entry per dimension of the array "
                              "(%zu), not %lld",
                              what, ndim, static_cast<long long>(XLENGTH(x))));
    }
    for (size_t d = 0; d < ndim; d++) {
        // NA_integer_ becomes NaN, so the finiteness test below rejects it with the same message
        // as 2.5 or Inf.
        double v = TYPEOF(x) == INTSXP
                       ? (INTEGER(x)[d] == NA_INTEGER ? NAN : static_cast<double>(INTEGER(x)[d]))
                       : REAL(x)[d];
        if (!std::isfinite(v) || v != std::floor(v)) {
            throw Error(ErrorKind::Argument, strformat("'%s' must hold whole numbers; entry %zu is not",
                                  what, d + 1));
        }
        // Negative values pass this test; it only keeps the magnitude where the int64_t cast below
        // is exact (9e15 is below 2^53).
        if (std::fabs(v) > kLargestIndex) {
            throw Error(ErrorKind::Selection, strformat("'%s' is out of range: entry %zu is %.17g, beyond the extent "
                                  "of any array",
                                  what, d + 1, v));
        }
        out.push_back(static_cast<int64_t>(v));
    }
    return out;
}

/* A start, count or points argument of the many-read, seen in place (no
 * copy: a read of millions of points must not hold them twice): a numeric
 * matrix with one column per dimension, or one entry per dimension for a
 * single row. Every entry is checked to be a whole number of a size an
 * index can have. The matrix must outlive the view (an argument of the
 * running .Call does). */
IndexMatrix index_matrix_arg(SEXP x, const char *what, size_t ndim)
{
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) {
        throw Error(ErrorKind::Argument, strformat("'%s' must be a numeric matrix with one row per slice and one "
                              "column per dimension",
                              what));
    }
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    R_xlen_t rows = 1;
    R_xlen_t cols = XLENGTH(x);
    // Only a two-extent integer dim makes a matrix. Any other vector is one row, so c(2, 3, 1) for
    // a 3-dimensional array gives rows 1 and cols 3.
    if (TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2) {
        rows = INTEGER(dim)[0];
        cols = INTEGER(dim)[1];
    }
    if (static_cast<size_t>(cols) != ndim) {
        throw Error(ErrorKind::Selection, strformat("'%s' must have one column per dimension of the array (%zu), not "
                              "%lld",
                              what, ndim, static_cast<long long>(cols)));
    }
    // m points into x's data instead of copying it, which is why x must outlive the returned view.
    IndexMatrix m;
    m.rows = rows;
    m.cols = ndim;
    /* A compact sequence (1:n) is expanded by R here, which may fail. */
    r_safely([&]() {
        if (TYPEOF(x) == INTSXP) {
            // INTEGER_RO can expand an ALTREP vector into memory, so it may allocate.
            m.ints = INTEGER_RO(x);
        } else {
            m.reals = REAL_RO(x);
        }
    });
    for (R_xlen_t i = 0; i < rows; i++) {
        for (size_t d = 0; d < ndim; d++) {
            // R matrices are column-major: with rows 4, row i = 1 and column d = 2 sit at 1 + 2 *
            // 4 = 9.
            R_xlen_t at = i + static_cast<R_xlen_t>(d) * rows;
            bool whole;
            double v;
            if (m.ints) {
                // Every non-NA integer is whole; only NA fails.
                whole = m.ints[at] != NA_INTEGER;
                v = static_cast<double>(m.ints[at]);
            } else {
                v = m.reals[at];
                whole = std::isfinite(v) && v == std::floor(v);
            }
            if (!whole) {
                throw Error(ErrorKind::Argument, strformat("'%s' must hold whole numbers; row %lld, column %zu does not",
                                      what, static_cast<long long>(i + 1), d + 1));
            }
            if (std::fabs(v) > kLargestIndex) {
                throw Error(ErrorKind::Selection, strformat("'%s' is out of range: row %lld, column %zu is %.17g, "
                                      "beyond the extent of any array",
                                      what, static_cast<long long>(i + 1), d + 1, v));
            }
        }
    }
    return m;
}

/* The bytes an R vector of `n` elements of `type` takes, its header with it. */
double r_vector_bytes(ElemType type, double n)
{
    // Doubles and strings count 8 bytes an element, raw 1, logical and integer 4, plus a fixed 48
    // for the header. For example, 1000 integers come to 48 + 4000 = 4048.
    double width = type == ElemType::Float64 || type == ElemType::String ? 8
                   : type == ElemType::Raw                               ? 1
                                                                         : 4;
    return 48 + n * width;
}

Node &array_node(SEXP obj)
{
    Node *node = node_from_object(obj);
    // Folders are refused with a hint to tarn_ls(), so the read paths can assume dims and type.
    if (!node->is_array()) {
        throw Error(ErrorKind::Argument, strformat("'%s' is a folder; tarn_read() reads arrays (list a folder with "
                              "tarn_ls())",
                              node->display_path().c_str()));
    }
    return *node;
}

/* The selection of a 1-based `start` (NULL: from the first index) and
 * `count` (NULL: to the end); an error names the dimension. */
Selection checked_slice(const Node &node, const int64_t *start, const int64_t *count)
{
    size_t nd = node.dims.size();
    std::vector<int64_t> s1(nd);
    std::vector<int64_t> c1(nd);
    for (size_t d = 0; d < nd; d++) {
        // Start defaults to 1; count defaults to whatever reaches the end. With an extent of 10
        // and start 4, the count becomes 10 - 4 + 1 = 7.
        s1[d] = start ? start[d] : 1;
        c1[d] = count ? count[d] : node.dims[d] - s1[d] + 1;
    }
    // check_slab gets 1-based values, so its messages use R's own indices.
    check_slab(node.dims, s1.data(), c1.data(), node.display_path().c_str(), 0);
    std::vector<int64_t> s0(nd);
    // Selection takes 0-based starts.
    for (size_t d = 0; d < nd; d++) s0[d] = s1[d] - 1;
    return Selection(node.dims, s0.data(), c1.data(), nullptr);
}

/* Throws unless every slab lies inside the array; returns the bytes of the
 * result (R's headers and the dim attributes of slices included) and the
 * elements of its longest vector. */
void check_slabs(const Node &node, const SlabRows &slabs, bool points, Checkpoints &checks,
                 double *bytes, double *longest)
{
    size_t nd = node.dims.size();
    std::vector<int64_t> s1(nd);
    std::vector<int64_t> c1(nd);
    std::string what = node.display_path();
    double total = 0;
    // For points the longest vector is the single result of slabs.size() elements; for slices it
    // grows to the largest slice.
    double most = points ? static_cast<double>(slabs.size()) : 0;
    for (int64_t i = 0; i < slabs.size(); i++) {
        double n = 1;
        for (size_t d = 0; d < nd; d++) {
            // SlabRows holds 0-based starts; they are turned back to 1-based for check_slab, and i
            // + 1 is the 1-based row named in its message.
            s1[d] = slabs.start(i, d) + 1;
            c1[d] = slabs.count(i, d);
            // The product is kept in a double, so a huge slice cannot overflow an integer count.
            n *= static_cast<double>(c1[d]);
        }
        check_slab(node.dims, s1.data(), c1.data(), what.c_str(), i + 1);
        if (!points) {
            /* The slice's vector, and its dim attribute when it has two or
             * more dimensions (a pairlist cell and an integer vector). */
            total += r_vector_bytes(node.type, n) + (nd >= 2 ? 56 + r_vector_bytes(ElemType::Int32, nd) : 0);
            if (n > most) most = n;
        }
        // Stepping here lets Ctrl-C stop a long check before any read starts.
        checks.step();
    }
    // In points mode the result is one vector, so the total is that vector's size alone.
    if (points) total = r_vector_bytes(node.type, static_cast<double>(slabs.size()));
    /* The list that holds the slices. */
    if (!points) total += r_vector_bytes(ElemType::Float64, static_cast<double>(slabs.size()));
    *bytes = total;
    *longest = most;
}

Node &folder_node(SEXP obj, const char *action)
{
    Node *node = node_from_object(obj);
    if (node->is_array()) {
        throw Error(ErrorKind::Argument, strformat("cannot %s: '%s' is an array, not a folder", action,
                              node->display_path().c_str()));
    }
    return *node;
}

} // namespace

extern "C" SEXP tarn_r_create(SEXP path)
{
    return r_boundary([&]() {
        std::string p = path_arg(path, "path");
        return adopt_file(File::create(p), p, false);
    });
}

extern "C" SEXP tarn_r_open(SEXP path)
{
    return r_boundary([&]() {
        std::string p = path_arg(path, "path");
        /* Two read-only views of one file do no harm, and an unreferenced
         * object not yet collected must not block opening the path again. */
        return adopt_file(File::open_path(p, true, true, false), p, true);
    });
}

extern "C" SEXP tarn_r_close(SEXP file)
{
    return r_boundary([&]() {
        // The type is checked first so a wrong argument gets this message rather than a failure
        // inside file_from_object.
        if (!is_file_object(file)) {
            throw Error(ErrorKind::Argument, "tarn_close() needs a file object, as returned by tarn_open() or "
                        "tarn_create()");
        }
        File *f = file_from_object(file, false);
        // A null file means there is nothing to close, and FALSE is returned.
        if (!f) return r_bool(false);
        close_and_free(f);
        return r_bool(true);
    });
}

extern "C" SEXP tarn_r_is_open(SEXP file)
{
    return r_boundary([&]() {
        File *f = file_from_object(file_object_of(file), false);
        return r_bool(f != nullptr);
    });
}

extern "C" SEXP tarn_r_live(SEXP obj)
{
    return r_boundary([&]() { return live_file_object(file_object_of(obj)); });
}

extern "C" SEXP tarn_r_adopt(SEXP copy, SEXP fresh)
{
    return r_boundary([&]() {
        // This two-argument adopt_file takes R objects, not the local one above that takes a File.
        adopt_file(copy, fresh);
        return fresh;
    });
}

extern "C" SEXP tarn_r_root(SEXP obj)
{
    return r_boundary([&]() {
        SEXP file_obj = file_object_of(obj);
        File *f = file_from_object(file_obj, true);
        return make_node_object(file_obj, *f->root());
    });
}

extern "C" SEXP tarn_r_add(SEXP obj, SEXP name, SEXP value)
{
    return r_boundary([&]() {
        Node &parent = folder_node(obj, "add a node");
        std::string child_name = utf8_arg(name, "name");
        // Writability is checked before the name and value, so a read-only file fails before
        // anything else is examined.
        parent.file->require_writable(("add '" + child_name + "'").c_str());
        check_node_name(child_name);
        // The new child sits one level below its parent, which must still be within kMaxDepth.
        if (depth_of(parent) + 1 > layout::kMaxDepth) {
            throw Error(strformat("folders cannot be nested more than %d deep",
                                  layout::kMaxDepth));
        }
        // Child names are unique within a folder; a duplicate is refused rather than replaced.
        if (parent.child(child_name)) {
            throw Error(strformat("'%s' already has a child named '%s'",
                                  parent.display_path().c_str(), child_name.c_str()));
        }
        std::unique_ptr<Node> node;
        if (Rf_isNull(value)) {
            node = Node::make_folder(child_name);
        } else {
            // Non-atomic values call elem_type_of only for its error. Atomic types it does not
            // store, such as complex, are rejected by the elem_type_of call inside values_from_r.
            if (!Rf_isVectorAtomic(value)) elem_type_of(value, "the value");
            std::string what = "'" + child_name + "'";
            Values data = values_from_r(value, 0, XLENGTH(value), what.c_str());
            std::vector<int64_t> dims;
            SEXP dim = Rf_getAttrib(value, R_DimSymbol);
            // An integer dim gives the extents; anything else makes a one-dimensional array of the
            // vector's length.
            if (TYPEOF(dim) == INTSXP && XLENGTH(dim) > 0) {
                for (R_xlen_t i = 0; i < XLENGTH(dim); i++) dims.push_back(INTEGER(dim)[i]);
            } else {
                dims.push_back(static_cast<int64_t>(XLENGTH(value)));
            }
            if (dims.size() > TARN_MAX_DIMS) {
                throw Error(strformat("an array can have at most %d dimensions", TARN_MAX_DIMS));
            }
            node = Node::make_array(child_name, data.type, dims);
            node->data = std::move(data);
            node->loaded = true;
            // A factor keeps its codes as Int32 data, its levels and its class as attributes.
            // These are exactly what is_factor_node and set_if_factor look for on read.
            if (Rf_isFactor(value)) {
                SEXP levels = Rf_getAttrib(value, R_LevelsSymbol);
                if (TYPEOF(levels) == STRSXP) {
                    node->set_attr("levels", values_from_r(levels, 0, XLENGTH(levels), "levels"));
                }
                SEXP klass = Rf_getAttrib(value, R_ClassSymbol);
                node->set_attr("class", values_from_r(klass, 0, XLENGTH(klass), "class"));
            }
        }
        Node *added = parent.add_child(std::move(node));
        parent.file->touch();
        return make_node_object(file_object_of(obj), *added);
    });
}

extern "C" SEXP tarn_r_set_attr(SEXP obj, SEXP name, SEXP value)
{
    return r_boundary([&]() {
        Node *node = node_from_object(obj);
        std::string attr_name = utf8_arg(name, "name");
        if (attr_name.empty()) throw Error("an attribute name cannot be empty");
        node->file->require_writable(("set attribute '" + attr_name + "'").c_str());
        // A NULL value removes the attribute instead of storing it.
        if (Rf_isNull(value)) {
            node->remove_attr(attr_name);
        } else {
            if (!Rf_isVectorAtomic(value)) elem_type_of(value, "an attribute value");
            std::string what = "attribute '" + attr_name + "'";
            node->set_attr(attr_name, values_from_r(value, 0, XLENGTH(value), what.c_str()));
        }
        node->file->touch();
        return obj;
    });
}

extern "C" SEXP tarn_r_attrs(SEXP obj)
{
    return r_boundary([&]() {
        Node *node = node_from_object(obj);
        ProtectScope held;
        R_xlen_t n = static_cast<R_xlen_t>(node->attrs.size());
        SEXP out = R_NilValue;
        SEXP names = R_NilValue;
        r_safely([&]() {
            // Both vectors are held because every later values_to_r and utf8_string call
            // allocates.
            out = held.add(Rf_allocVector(VECSXP, n));
            names = held.add(Rf_allocVector(STRSXP, n));
            Rf_setAttrib(out, R_NamesSymbol, names);
        });
        for (R_xlen_t i = 0; i < n; i++) {
            const Attribute &a = node->attrs[static_cast<size_t>(i)];
            // Each value goes into the held list at once, so the next allocation cannot collect
            // it.
            SEXP v = values_to_r(a.value);
            SET_VECTOR_ELT(out, i, v);
            SEXP nm = utf8_string(a.name);
            // utf8_string returns a length-one vector; only its CHARSXP is kept in names.
            SET_STRING_ELT(names, i, STRING_ELT(nm, 0));
        }
        return out;
    });
}

extern "C" SEXP tarn_r_node(SEXP obj, SEXP path)
{
    return r_boundary([&]() {
        Node *base = node_from_object(obj);
        Node *found = find_node(base, utf8_arg(path, "path"));
        return make_node_object(file_object_of(obj), *found);
    });
}

extern "C" SEXP tarn_r_ls(SEXP obj)
{
    return r_boundary([&]() {
        Node *node = node_from_object(obj);
        ProtectScope held;
        R_xlen_t n = static_cast<R_xlen_t>(node->children.size());
        SEXP out = R_NilValue;
        r_safely([&]() { out = held.add(Rf_allocVector(STRSXP, n)); });
        for (R_xlen_t i = 0; i < n; i++) {
            SEXP nm = utf8_string(node->children[static_cast<size_t>(i)]->name);
            SET_STRING_ELT(out, i, STRING_ELT(nm, 0));
        }
        return out;
    });
}

extern "C" SEXP tarn_r_info(SEXP obj)
{
    return r_boundary([&]() {
        Node *node = node_from_object(obj);
        ProtectScope held;
        SEXP out = R_NilValue;
        bool array = node->is_array();
        const char *type = array ? elem_type_name(node->type) : nullptr;
        // Dimensions wider than INT_MAX cannot be R integers, so the dim entry becomes a double
        // vector, as set_shape does.
        std::vector<int64_t> dims = node->dims;
        bool fits = true;
        for (int64_t d : dims) fits = fits && d <= INT_MAX;
        const int64_t *dp = dims.data();
        R_xlen_t nd = static_cast<R_xlen_t>(dims.size());
        // The name is made before the block and held first inside it, before the other allocations
        // could collect it.
        SEXP name = utf8_string(node->name);
        r_safely([&]() {
            held.add(name);
            out = held.add(Rf_allocVector(VECSXP, 4));
            SEXP names = held.add(Rf_allocVector(STRSXP, 4));
            SET_STRING_ELT(names, 0, Rf_mkChar("name"));
            SET_STRING_ELT(names, 1, Rf_mkChar("kind"));
            SET_STRING_ELT(names, 2, Rf_mkChar("type"));
            SET_STRING_ELT(names, 3, Rf_mkChar("dim"));
            Rf_setAttrib(out, R_NamesSymbol, names);
            SET_VECTOR_ELT(out, 0, name);
            SET_VECTOR_ELT(out, 1, Rf_mkString(array ? "array" : "folder"));
            if (array) {
                SET_VECTOR_ELT(out, 2, Rf_mkString(type));
                // The dim vector is placed in the held list before it is filled, so it is
                // protected while the loop runs.
                SEXP dim = Rf_allocVector(fits ? INTSXP : REALSXP, nd);
                SET_VECTOR_ELT(out, 3, dim);
                for (R_xlen_t d = 0; d < nd; d++) {
                    if (fits) {
                        INTEGER(dim)[d] = static_cast<int>(dp[d]);
                    } else {
                        REAL(dim)[d] = static_cast<double>(dp[d]);
                    }
                }
            }
        });
        return out;
    });
}

extern "C" SEXP tarn_r_read(SEXP obj, SEXP start, SEXP count)
{
    return r_boundary([&]() {
        Node &node = array_node(obj);
        size_t nd = node.dims.size();
        bool has_start = false;
        bool has_count = false;
        std::vector<int64_t> s = slice_arg(start, "start", nd, &has_start);
        std::vector<int64_t> c = slice_arg(count, "count", nd, &has_count);
        Selection sel = checked_slice(node, has_start ? s.data() : nullptr,
                                      has_count ? c.data() : nullptr);
        double n = static_cast<double>(sel.size());
        // The result is checked against R's vector limit and the memory left before read_array_r
        // allocates it.
        check_result_room(r_vector_bytes(node.type, n), n, "the slice");
        Checkpoints checks(stop_if_interrupted);
        SEXP out = read_array_r(node, sel, sel.shape(), &checks);
        // Factor codes come back as a factor, or as plain integers when the array is no factor.
        return set_if_factor(node, out);
    });
}

extern "C" SEXP tarn_r_read_many(SEXP obj, SEXP start, SEXP count, SEXP as_points)
{
    return r_boundary([&]() {
        Node &node = array_node(obj);
        size_t nd = node.dims.size();
        // FALSE and NA both mean slices.
        bool points = Rf_asLogical(as_points) == TRUE;
        // In points mode the start matrix is named "points" in error messages.
        const char *start_name = points ? "points" : "start";
        IndexMatrix starts = index_matrix_arg(start, start_name, nd);
        IndexMatrix counts;
        if (!points) {
            // Counts are read only for slices; points are single elements.
            counts = index_matrix_arg(count, "count", nd);
            // One count row serves every start, so five starts with one count row read five slices
            // of one shape.
            if (counts.rows != 1 && counts.rows != starts.rows) {
                throw Error(ErrorKind::Selection, strformat("'count' must have one row, or one row per row of 'start' "
                                      "(%lld), not %lld",
                                      static_cast<long long>(starts.rows),
                                      static_cast<long long>(counts.rows)));
            }
        }
        /* Ctrl-C stops the checks, the ordering and the reading alike. */
        Checkpoints checks(stop_if_interrupted);
        SlabRows slabs(node.dims, starts, counts);
        double bytes = 0;
        double longest = 0;
        // Every slab is checked and the result sized before read_many_r allocates anything.
        check_slabs(node, slabs, points, checks, &bytes, &longest);
        check_result_room(bytes, longest, points ? "the points" : "the slices");
        SEXP out = read_many_r(node, slabs, points, checks);
        if (points) return set_if_factor(node, out);
        ProtectScope held;
        // The list is held because set_if_factor allocates while its slices are replaced.
        r_safely([&]() { held.add(out); });
        R_xlen_t rows = static_cast<R_xlen_t>(slabs.size());
        for (R_xlen_t i = 0; i < rows; i++) {
            // Each slice gets the factor levels and class on its own; an error in any one fails
            // the whole read.
            SEXP slice = set_if_factor(node, VECTOR_ELT(out, i));
            r_safely([&]() { SET_VECTOR_ELT(out, i, slice); });
        }
        return out;
    });
}
