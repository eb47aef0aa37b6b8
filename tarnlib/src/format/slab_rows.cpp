#include "format/slab_rows.h"

#include <algorithm>
#include <utility>

#include "core/error.h"

namespace tarn {

namespace {

/* One stream of runs being merged: its next run begins at element `key`;
 * `a` and `b` say which stream and where it stands. Ties go by `a`, so the
 * order never depends on how the heap was built. */
struct MergeCursor {
    int64_t key;
    int64_t a;
    int64_t b;
};

bool cursor_before(const MergeCursor &x, const MergeCursor &y)
{
    return x.key < y.key || (x.key == y.key && x.a < y.a);
}

/* A binary min-heap of cursors. Replacing the top sifts down only as far as
 * the new key must go: when one stream supplies many runs in a row (a slab
 * read through its planes), each costs a comparison or two. */
class CursorHeap {
public:
    explicit CursorHeap(std::vector<MergeCursor> cursors) : fHeap(std::move(cursors))
    {
        for (size_t i = fHeap.size() / 2; i-- > 0;) sift_down(i);
    }
    bool empty() const { return fHeap.empty(); }
    const MergeCursor &top() const { return fHeap[0]; }
    void replace_top(const MergeCursor &c)
    {
        fHeap[0] = c;
        sift_down(0);
    }
    void pop()
    {
        fHeap[0] = fHeap.back();
        fHeap.pop_back();
        if (!fHeap.empty()) sift_down(0);
    }

private:
    void sift_down(size_t i)
    {
        MergeCursor c = fHeap[i];
        size_t n = fHeap.size();
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && cursor_before(fHeap[child + 1], fHeap[child])) child++;
            if (!cursor_before(fHeap[child], c)) break;
            fHeap[i] = fHeap[child];
            i = child;
        }
        fHeap[i] = c;
    }
    std::vector<MergeCursor> fHeap;
};

/* Views of the slabs in storage order (SlabRows::order_slabs): packed into
 * one word each, the first element above the slab, or as pairs. */
class PackedOrder {
public:
    PackedOrder(const std::vector<uint64_t> &order, int shift)
        : fOrder(order), fShift(shift), fMask((uint64_t(1) << shift) - 1)
    {
    }
    int64_t size() const { return static_cast<int64_t>(fOrder.size()); }
    int64_t slab(int64_t p) const { return static_cast<int64_t>(fOrder[static_cast<size_t>(p)] & fMask); }
    int64_t first(int64_t p) const { return static_cast<int64_t>(fOrder[static_cast<size_t>(p)] >> fShift); }

private:
    const std::vector<uint64_t> &fOrder;
    int fShift;
    uint64_t fMask;
};

class PairOrder {
public:
    explicit PairOrder(const std::vector<std::pair<int64_t, int64_t>> &order) : fOrder(order) {}
    int64_t size() const { return static_cast<int64_t>(fOrder.size()); }
    int64_t slab(int64_t p) const { return fOrder[static_cast<size_t>(p)].second; }
    int64_t first(int64_t p) const { return fOrder[static_cast<size_t>(p)].first; }

private:
    const std::vector<std::pair<int64_t, int64_t>> &fOrder;
};

} // namespace

void check_slab(const std::vector<int64_t> &dims, const int64_t *start, const int64_t *count,
                const char *what, int64_t slab)
{
    for (size_t d = 0; d < dims.size(); d++) {
        int64_t extent = dims[d];
        int64_t first = start[d];
        int64_t n = count[d];
        if (first < 1 || n < 0 || first - 1 > extent || n > extent - (first - 1)) {
            std::string where = slab > 0 ? strformat(" (row %lld)", static_cast<long long>(slab))
                                         : std::string();
            throw Error(ErrorKind::Selection, strformat("the slice%s leaves array '%s' in dimension %zu: "
                                  "start %lld with count %lld needs elements %lld to %lld, but "
                                  "the extent is %lld",
                                  where.c_str(), what, d + 1, static_cast<long long>(first),
                                  static_cast<long long>(n), static_cast<long long>(first),
                                  static_cast<long long>(first + n - 1),
                                  static_cast<long long>(extent)));
        }
    }
}

SlabRows::SlabRows(const std::vector<int64_t> &dims, const IndexMatrix &starts,
                   const IndexMatrix &counts)
    : fDims(dims), fStride(dims.size(), 1), fStarts(starts), fCounts(counts)
{
    for (size_t d = 1; d < dims.size(); d++) fStride[d] = fStride[d - 1] * dims[d - 1];
    /* Counts given per slab are often all alike (a count matrix built with
     * rep()); then the slabs merge as one shape. */
    fShared = true;
    for (int64_t i = 1; fShared && fCounts.rows > 1 && i < fCounts.rows; i++) {
        for (size_t d = 0; d < fDims.size(); d++) {
            if (fCounts.at(i, d) != fCounts.at(0, d)) {
                fShared = false;
                break;
            }
        }
    }
}

int64_t SlabRows::count(int64_t slab, size_t d) const
{
    if (fCounts.rows == 0) return 1;
    return fCounts.at(fCounts.rows == 1 ? 0 : slab, d);
}

int64_t SlabRows::elements(int64_t slab) const
{
    int64_t n = 1;
    for (size_t d = 0; d < fDims.size(); d++) n *= count(slab, d);
    return n;
}

std::vector<int64_t> SlabRows::shape(int64_t slab) const
{
    std::vector<int64_t> out(fDims.size());
    for (size_t d = 0; d < fDims.size(); d++) out[d] = count(slab, d);
    return out;
}

SlabRows::Shape SlabRows::shape_of(int64_t slab) const
{
    Shape s;
    size_t nd = fDims.size();
    if (nd == 0 || elements(slab) == 0) return s;
    /* Leading dimensions taken whole continue each other in storage: they
     * and the first one not taken whole make up one run. */
    int64_t length = 1;
    size_t d = 0;
    for (; d < nd; d++) {
        length *= count(slab, d);
        if (count(slab, d) != fDims[d]) break;
    }
    s.merged = d < nd ? d : nd - 1;
    s.run_length = length;
    s.runs = 1;
    for (size_t e = s.merged + 1; e < nd; e++) s.runs *= count(slab, e);
    return s;
}

int64_t SlabRows::base(int64_t slab) const
{
    int64_t first = 0;
    for (size_t d = 0; d < fDims.size(); d++) first += start(slab, d) * fStride[d];
    return first;
}

int64_t SlabRows::run_first(int64_t slab, const Shape &shape, int64_t base, int64_t k) const
{
    int64_t first = base;
    for (size_t d = shape.merged + 1; d < fDims.size() && k > 0; d++) {
        int64_t c = count(slab, d);
        first += (k % c) * fStride[d];
        k /= c;
    }
    return first;
}

void SlabRows::for_each_run_of(int64_t slab, const std::function<void(const SlabRun &)> &fn) const
{
    Shape shape = shape_of(slab);
    int64_t first = base(slab);
    for (int64_t k = 0; k < shape.runs; k++) {
        fn(SlabRun{slab, run_first(slab, shape, first, k), shape.run_length,
                   k * shape.run_length});
    }
}

void SlabRows::for_each_run(const std::function<void(const SlabRun &)> &fn,
                            Checkpoints &checks) const
{
    if (size() == 0) return;
    if (fShared) {
        merge_shared(fn, checks);
    } else {
        merge_each(fn, checks);
    }
}

namespace {

/* Slabs of one shape, ordered by their first element: the runs of any one
 * index k then ascend from slab to slab, so the runs of all slabs are the
 * merge of one ascending stream per k (one cursor each, walking the order). */
template <class Order>
void merge_ordered(const Order &order, int64_t runs, int64_t run_length,
                   const std::function<int64_t(int64_t)> &offset_of_run,
                   const std::function<void(const SlabRun &)> &fn, Checkpoints &checks)
{
    int64_t slabs = order.size();
    if (runs == 1) {
        for (int64_t p = 0; p < slabs; p++) {
            fn(SlabRun{order.slab(p), order.first(p), run_length, 0});
            checks.step();
        }
        return;
    }
    std::vector<MergeCursor> cursors(static_cast<size_t>(runs));
    for (int64_t k = 0; k < runs; k++) {
        cursors[static_cast<size_t>(k)] = MergeCursor{order.first(0) + offset_of_run(k), k, 0};
        checks.step();
    }
    CursorHeap heap(std::move(cursors));
    while (!heap.empty()) {
        MergeCursor c = heap.top();
        fn(SlabRun{order.slab(c.b), c.key, run_length, c.a * run_length});
        checks.step();
        if (c.b + 1 < slabs) {
            c.key += order.first(c.b + 1) - order.first(c.b);
            c.b += 1;
            heap.replace_top(c);
        } else {
            heap.pop();
        }
    }
}

} // namespace

void SlabRows::order_slabs(Checkpoints &checks) const
{
    if (fOrdered) return;
    fPacked.clear(); /* what an interrupted sort left */
    fPairs.clear();
    int64_t slabs = size();
    int64_t total = fDims.empty() ? 0 : fStride.back() * fDims.back();
    /* The fewest bits that hold every slab number; the element goes above
     * them when it fits. */
    int bits = 1;
    while (bits < 62 && (int64_t(1) << bits) < slabs) bits++;
    if ((int64_t(1) << bits) >= slabs && static_cast<uint64_t>(total) <= (UINT64_MAX >> bits)) {
        fShift = bits;
        fPacked.reserve(static_cast<size_t>(slabs));
        for (int64_t i = 0; i < slabs; i++) {
            fPacked.push_back((static_cast<uint64_t>(base(i)) << bits) | static_cast<uint64_t>(i));
            checks.step();
        }
        /* The comparison counts the steps, so that an interrupt reaches a
         * sort of millions of slabs too; the words are left in some order. */
        std::sort(fPacked.begin(), fPacked.end(), [&checks](uint64_t x, uint64_t y) {
            checks.step();
            return x < y;
        });
    } else {
        fPairs.reserve(static_cast<size_t>(slabs));
        for (int64_t i = 0; i < slabs; i++) {
            fPairs.emplace_back(base(i), i);
            checks.step();
        }
        std::sort(fPairs.begin(), fPairs.end(),
                  [&checks](const std::pair<int64_t, int64_t> &x,
                            const std::pair<int64_t, int64_t> &y) {
                      checks.step();
                      return x < y;
                  });
    }
    fOrdered = true;
}

void SlabRows::merge_shared(const std::function<void(const SlabRun &)> &fn,
                            Checkpoints &checks) const
{
    Shape shape = shape_of(0);
    if (shape.runs == 0) return;
    if (shape.runs > size()) {
        /* Few slabs of many runs each: a cursor per slab costs less. */
        merge_each(fn, checks);
        return;
    }
    auto offset_of_run = [this, &shape](int64_t k) { return run_first(0, shape, 0, k); };
    order_slabs(checks);
    if (!fPacked.empty()) {
        merge_ordered(PackedOrder(fPacked, fShift), shape.runs, shape.run_length, offset_of_run,
                      fn, checks);
    } else {
        merge_ordered(PairOrder(fPairs), shape.runs, shape.run_length, offset_of_run, fn,
                      checks);
    }
}

void SlabRows::merge_each(const std::function<void(const SlabRun &)> &fn,
                          Checkpoints &checks) const
{
    /* A cursor per slab, at its next run: key, slab, run index. */
    std::vector<MergeCursor> cursors;
    for (int64_t i = 0; i < size(); i++) {
        if (elements(i) > 0) cursors.push_back(MergeCursor{base(i), i, 0});
        checks.step();
    }
    CursorHeap heap(std::move(cursors));
    while (!heap.empty()) {
        MergeCursor c = heap.top();
        Shape shape = shape_of(c.a);
        fn(SlabRun{c.a, c.key, shape.run_length, c.b * shape.run_length});
        checks.step();
        if (c.b + 1 < shape.runs) {
            c.b += 1;
            c.key = run_first(c.a, shape, base(c.a), c.b);
            heap.replace_top(c);
        } else {
            heap.pop();
        }
    }
}

} // namespace tarn
