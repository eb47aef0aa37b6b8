/* slab_rows.h — the slabs of a many-read (points, or slices with a start and
 * a count each) of one array, and the runs of stored elements they need,
 * visited in ascending storage order in memory bounded per slab.
 *
 * The slabs are rows of column-major matrices that the caller keeps alive
 * and unchanged (R's integer or double matrices, 1-based): `starts` has one
 * row per slab; `counts` one row shared by every slab, one row per slab, or
 * no rows at all (points: a count of 1 in every dimension). The caller has
 * checked every entry: whole numbers, and each slab inside the array
 * (check_slab says how).
 *
 * A slab's output is its elements in column-major order; a run is `n`
 * consecutive stored elements from element `first`, which land at output
 * element `at` of slab `slab`. for_each_run visits every run of every slab in
 * ascending order of `first` over all slabs, so that a reader can hand them to
 * its storage in groups that each cover one stretch of the array and each
 * take a stored byte once, however the slabs are spread.
 *
 * Memory, beside the caller's matrices: the slabs in storage order, 8 bytes
 * each (16 when the element count of the array times the slab count does not
 * fit 64 bits), and 24 bytes for each stream being merged: for slabs of one
 * shape, the fewer of the slab count and the runs per slab; otherwise one per
 * slab. Steps of the ordering and of the visit go through `checks`, whose
 * check may throw (an interrupt): nothing is left to clean up then.
 */
#ifndef TARNLIB_FORMAT_SLAB_ROWS_H
#define TARNLIB_FORMAT_SLAB_ROWS_H

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/checkpoints.h"

namespace tarn {

/* A column-major matrix of whole numbers, held as R holds it: int or
 * double entries; `rows` 0 (and both pointers null) for none. */
struct IndexMatrix {
    const int *ints = nullptr;
    const double *reals = nullptr;
    int64_t rows = 0;
    size_t cols = 0;

    int64_t at(int64_t row, size_t col) const
    {
        int64_t i = row + static_cast<int64_t>(col) * rows;
        return ints ? static_cast<int64_t>(ints[i]) : static_cast<int64_t>(reals[i]);
    }
};

struct SlabRun {
    int64_t slab;
    int64_t first;
    int64_t n;
    int64_t at;
};

/* Throws a tarn::Error unless the slab of 1-based `start` and `count` lies in
 * an array of `dims`; `what` names the array, and `slab` (when not 0) the
 * 1-based row of a many-read. */
void check_slab(const std::vector<int64_t> &dims, const int64_t *start, const int64_t *count,
                const char *what, int64_t slab);

class SlabRows {
public:
    SlabRows(const std::vector<int64_t> &dims, const IndexMatrix &starts,
             const IndexMatrix &counts);

    int64_t size() const { return fStarts.rows; }
    /* 0-based start and the count of slab `slab` in dimension d. */
    int64_t start(int64_t slab, size_t d) const { return fStarts.at(slab, d) - 1; }
    int64_t count(int64_t slab, size_t d) const;
    /* The elements slab `slab` selects, and its counts. */
    int64_t elements(int64_t slab) const;
    std::vector<int64_t> shape(int64_t slab) const;

    /* Every run of every slab, in ascending order of `first`. */
    void for_each_run(const std::function<void(const SlabRun &)> &fn, Checkpoints &checks) const;
    /* The runs of one slab, in its output order (which is their storage order). */
    void for_each_run_of(int64_t slab, const std::function<void(const SlabRun &)> &fn) const;

private:
    struct Shape {
        int64_t run_length = 0;
        int64_t runs = 0;   /* 0 for an empty slab */
        size_t merged = 0;  /* the dimensions up to this one make up a run */
    };
    Shape shape_of(int64_t slab) const;
    int64_t base(int64_t slab) const;
    /* Element of run `k` of a slab of `shape` whose first element is `base`. */
    int64_t run_first(int64_t slab, const Shape &shape, int64_t base, int64_t k) const;
    void merge_shared(const std::function<void(const SlabRun &)> &fn, Checkpoints &checks) const;
    void merge_each(const std::function<void(const SlabRun &)> &fn, Checkpoints &checks) const;
    void order_slabs(Checkpoints &checks) const;

    std::vector<int64_t> fDims;
    std::vector<int64_t> fStride;
    IndexMatrix fStarts;
    IndexMatrix fCounts;
    bool fShared = true; /* every slab has the same counts */
    /* Slabs of one shape in storage order, made by the first visit and kept
     * for the next: (first element << fShift) | slab, or pairs when that
     * does not fit. */
    mutable bool fOrdered = false;
    mutable int fShift = 0;
    mutable std::vector<uint64_t> fPacked;
    mutable std::vector<std::pair<int64_t, int64_t>> fPairs;
};

} // namespace tarn

#endif
