/* r_values.h — conversions between R vectors and tarnlib's typed values, and
 * reading array slices into R vectors.
 *
 * R's logical, integer, double, character and raw vectors map to the element
 * types of the same names; text is stored as UTF-8 and comes back marked as
 * UTF-8. Functions that allocate may throw tarn::RUnwind (see r_safely.h);
 * everything else throws tarn::Error.
 */
#ifndef TARNLIB_R_API_R_VALUES_H
#define TARNLIB_R_API_R_VALUES_H

#include <cstdint>
#include <vector>

#include <Rinternals.h>

#include "core/checkpoints.h"
#include "format/selection.h"
#include "format/slab_rows.h"
#include "format/tree.h"

namespace tarn {

/* Keeps R objects from the collector for the life of a C++ scope. It uses
 * R's precious list rather than the PROTECT stack: when R jumps out of an
 * r_safely call, R resets the PROTECT stack to where that call began, and a
 * count of our own PROTECTs would then be wrong; a preserved object stays
 * preserved until we release it. Holds a few objects only. */
class ProtectScope {
public:
    ProtectScope() = default;
    ProtectScope(const ProtectScope &) = delete;
    ProtectScope &operator=(const ProtectScope &) = delete;
    ~ProtectScope()
    {
        for (int i = 0; i < fCount; i++) R_ReleaseObject(fHeld[i]);
    }
    /* Keeps `x`; call inside r_safely, as preserving can raise an R error. */
    SEXP add(SEXP x)
    {
        if (fCount == kMax) Rf_error("tarnlib: too many objects held in one scope");
        R_PreserveObject(x);
        fHeld[fCount++] = x;
        return x;
    }

private:
    static constexpr int kMax = 8;
    SEXP fHeld[kMax];
    int fCount = 0;
};

/* The element type of an R vector; throws for other R types. `what`
 * names the value in the message. */
ElemType elem_type_of(SEXP x, const char *what);
/* Copies elements [first, first + count) of an R vector into typed values. */
Values values_from_r(SEXP x, R_xlen_t first, R_xlen_t count, const char *what);
/* A new R vector holding `values`. */
SEXP values_to_r(const Values &values);
/* Reads the selected elements of an array into a new R vector; a dim
 * attribute is set when `shape` has two or more extents. `checks` (when
 * given) sees every run and each request. */
SEXP read_array_r(Node &node, const Selection &sel, const std::vector<int64_t> &shape,
                  Checkpoints *checks = nullptr);
/* Reads the slabs of one array, their runs handed to the storage in storage
 * order (read_slabs). With `points` every slab is one element and the result
 * is one vector of them, in order; otherwise a list with one R value per slab,
 * each as read_array_r gives it. Text arrays are read one slab at a time.
 * `checks` sees every step. */
SEXP read_many_r(Node &node, const SlabRows &slabs, bool points, Checkpoints &checks);
/* A factor array holds integer codes and a text "class" attribute naming
 * "factor" ("ordered" too for an ordered factor); an integer array that only
 * carries "levels" is plain integers. */
bool is_factor_node(const Node &node);
/* `value` (the integer codes read from `node`) made a factor with the node's
 * levels, "ordered" kept; `value` itself when `node` is no factor. Throws a
 * tarn::Error naming the array when its levels are missing or repeat, or a
 * code lies outside them. */
SEXP set_if_factor(const Node &node, SEXP value);

} // namespace tarn

#endif
