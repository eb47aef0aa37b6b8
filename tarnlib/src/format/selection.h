/* selection.h — which elements of an array a read or write touches, and the
 * runs of consecutive stored elements they form.
 *
 * A Selection is a hyperslab (0-based start and count per dimension),
 * optionally thinned by per-dimension flags (count[d] flags for dimension d).
 * The selected elements, taken in column-major order, are what a read
 * returns. for_each_run() visits them as runs of consecutive elements in
 * storage order, adjacent runs merged, so a reader makes one request per run;
 * the runs are visited in output order, so the outputs of consecutive runs
 * follow each other.
 */
#ifndef TARNLIB_FORMAT_SELECTION_H
#define TARNLIB_FORMAT_SELECTION_H

#include <cstdint>
#include <vector>

#include "tarnlib.h"

namespace tarn {

struct Segment {
    int64_t first;
    int64_t count;
};

class Selection {
public:
    /* Throws a tarn::Error naming the dimension when the hyperslab leaves the
     * array. `start`/`count` may be null for the whole array; `flags` may be
     * null, and so may each of its entries. */
    Selection(const std::vector<int64_t> &dims, const int64_t *start, const int64_t *count,
              const TarnBool *const *flags);

    /* The run of elements [first, first + count) of a one-dimensional view. */
    static Selection linear(int64_t total, int64_t first, int64_t count);

    int64_t size() const { return fSize; }
    /* Selected elements per dimension. */
    const std::vector<int64_t> &shape() const { return fShape; }

    /* Calls fn(first_element, count) for each run; stops early when fn
     * returns false. */
    template <class Fn> void for_each_run(Fn fn) const;

private:
    Selection() = default;
    std::vector<int64_t> fDims;
    std::vector<std::vector<Segment>> fSegments; /* per dimension */
    std::vector<int64_t> fShape;
    int64_t fSize = 0;
};

template <class Fn> void Selection::for_each_run(Fn fn) const
{
    if (fSize == 0) return;
    size_t nd = fDims.size();
    std::vector<int64_t> stride(nd, 1);
    for (size_t d = 1; d < nd; d++) stride[d] = stride[d - 1] * fDims[d - 1];

    /* An odometer over the selected indices of dimensions 1..nd-1. */
    std::vector<size_t> seg(nd, 0);
    std::vector<int64_t> off(nd, 0);
    int64_t run_first = -1;
    int64_t run_count = 0;
    for (;;) {
        int64_t base = 0;
        for (size_t d = 1; d < nd; d++) base += (fSegments[d][seg[d]].first + off[d]) * stride[d];
        for (const Segment &s : fSegments[0]) {
            int64_t first = base + s.first;
            if (run_count > 0 && run_first + run_count == first) {
                run_count += s.count;
            } else {
                if (run_count > 0 && !fn(run_first, run_count)) return;
                run_first = first;
                run_count = s.count;
            }
        }
        size_t d = 1;
        for (; d < nd; d++) {
            if (++off[d] < fSegments[d][seg[d]].count) break;
            off[d] = 0;
            if (++seg[d] < fSegments[d].size()) break;
            seg[d] = 0;
        }
        if (d == nd) break;
    }
    if (run_count > 0) fn(run_first, run_count);
}

} // namespace tarn

#endif
