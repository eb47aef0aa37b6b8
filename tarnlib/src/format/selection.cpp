#include "format/selection.h"

#include "core/error.h"

namespace tarn {

Selection::Selection(const std::vector<int64_t> &dims, const int64_t *start,
                     const int64_t *count, const TarnBool *const *flags)
    : fDims(dims)
{
    size_t nd = dims.size();
    fSegments.resize(nd);
    fShape.assign(nd, 0);
    for (size_t d = 0; d < nd; d++) {
        int64_t s = start ? start[d] : 0;
        int64_t c = count ? count[d] : dims[d] - s;
        if (s < 0 || c < 0 || s > dims[d] || c > dims[d] - s) {
            throw Error(ErrorKind::Selection, strformat("the slice leaves the array in dimension %zu: start %lld and "
                                  "count %lld (0-based) do not fit in its extent %lld",
                                  d + 1, static_cast<long long>(s), static_cast<long long>(c),
                                  static_cast<long long>(dims[d])));
        }
    }
    /* Segments cost at most one entry per flag the caller passed; without
     * flags, one per dimension. The walk over them in for_each_run is what an
     * empty selection must avoid, and it returns at once when fSize is 0. */
    fSize = 1;
    for (size_t d = 0; d < nd; d++) {
        int64_t s = start ? start[d] : 0;
        int64_t c = count ? count[d] : dims[d] - s;
        const TarnBool *f = flags ? flags[d] : nullptr;
        std::vector<Segment> &segs = fSegments[d];
        if (!f) {
            if (c > 0) segs.push_back(Segment{s, c});
            fShape[d] = c;
        } else {
            for (int64_t i = 0; i < c; i++) {
                if (!f[i]) continue;
                fShape[d]++;
                if (!segs.empty() && segs.back().first + segs.back().count == s + i) {
                    segs.back().count++;
                } else {
                    segs.push_back(Segment{s + i, 1});
                }
            }
        }
        fSize = fShape[d] == 0 ? 0 : fSize * fShape[d];
    }
}

Selection Selection::linear(int64_t total, int64_t first, int64_t count)
{
    std::vector<int64_t> dims{total};
    return Selection(dims, &first, &count, nullptr);
}

} // namespace tarn
