/* C API: the buffered reader of the slices of an array along one dimension.
 *
 * The reader fetches several consecutive slices with one selection read (as
 * many as its buffer budget holds; all of them with buffer_all) and hands them
 * out one at a time, so a remote file is read in few, larger requests. */
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "c_api/element_io.h"
#include "c_api/guard.h"
#include "c_api/handles.h"
#include "format/selection.h"

using namespace tarn;

namespace {

constexpr int64_t kDefaultBufferBytes = 1 << 20;
/* What one text element is assumed to take when sharing buffers. */
constexpr int64_t kTextElementGuess = 32;

class SliceReader {
public:
    SliceReader(Node &node, int margin, int mem_type, const TarnBool *const *selection,
                bool buffer_all)
        : fNode(node), fMargin(static_cast<size_t>(margin)), fMemType(mem_type),
          fBufferAll(buffer_all)
    {
        size_t nd = node.dims.size();
        if (margin < 0 || static_cast<size_t>(margin) >= nd) {
            throw Error(strformat("margin %d is not a dimension of '%s' (0 to %zu)", margin,
                                  node.display_path().c_str(), nd - 1));
        }
        check_mem_type(node, mem_type, true);
        /* An extent of a damaged or hostile file can be huge while the array
         * is empty (2^34 x 0): nothing here may walk an extent the caller did
         * not pass flags for, and an empty selection stops before any work.
         * The selected extents without flags are known at once. */
        fShape.assign(nd, 0);
        for (size_t d = 0; d < nd; d++) {
            bool flagged = selection && selection[d];
            fShape[d] = flagged ? 0 : node.dims[d];
            if (!flagged && fShape[d] == 0) return; /* empty: at its end at once */
        }
        /* Flags cost a walk over the caller's own flag arrays, no more. */
        for (size_t d = 0; d < nd; d++) {
            if (!selection || !selection[d]) continue;
            const TarnBool *f = selection[d];
            for (int64_t i = 0; i < node.dims[d]; i++) {
                if (f[i]) fShape[d]++;
            }
            if (fShape[d] == 0) return;
        }
        fFlags.resize(nd);
        for (size_t d = 0; d < nd; d++) {
            if (selection && selection[d]) fFlags[d].assign(selection[d], selection[d] + node.dims[d]);
        }
        /* Non-empty: every extent is at least 1, so the product of the
         * selected extents is bounded by the array's element count. */
        fSliceCount = 1;
        for (size_t d = 0; d < nd; d++) {
            if (d != fMargin) fSliceCount *= fShape[d];
        }
        fLeft = fShape[fMargin];
    }

    /* An empty selection has no slices: every one of them would hold no
     * element, and a read that returns 0 means the end. */
    bool eof() const { return fLeft == 0; }

    int64_t slice_bytes() const
    {
        int64_t per = is_numeric_mem(fMemType) ? mem_width(fMemType) : kTextElementGuess;
        if (fSliceCount <= 0) return 1;
        if (fSliceCount > INT64_MAX / per) return INT64_MAX;
        return fSliceCount * per;
    }

    void set_budget(int64_t bytes) { fBudget = bytes; }

    int64_t read(void *out)
    {
        if (eof()) return 0;
        if (!out) throw Error("no output buffer given");
        if (fBlockNext >= fBlockCount) fill_block();
        int64_t j = fBlockNext++;
        fLeft--;
        copy_slice(j, out);
        return fSliceCount;
    }

private:
    bool selected(size_t d, int64_t i) const { return fFlags[d].empty() || fFlags[d][i]; }

    void fill_block()
    {
        int64_t k = fLeft;
        if (!fBufferAll) {
            int64_t fit = fBudget / slice_bytes();
            k = fit < 1 ? 1 : fit < fLeft ? fit : fLeft;
        }
        /* The next k selected indices along the margin: [first, last]. */
        int64_t first = fNextIndex;
        while (!selected(fMargin, first)) first++;
        int64_t last = first;
        if (fFlags[fMargin].empty()) {
            last = first + k - 1;
        } else {
            for (int64_t found = 1; found < k;) {
                if (selected(fMargin, ++last)) found++;
            }
        }
        fNextIndex = last + 1;

        size_t nd = fNode.dims.size();
        std::vector<int64_t> start(nd, 0);
        std::vector<int64_t> count(fNode.dims);
        std::vector<const TarnBool *> flags(nd, nullptr);
        for (size_t d = 0; d < nd; d++) {
            if (!fFlags[d].empty()) flags[d] = fFlags[d].data();
        }
        start[fMargin] = first;
        count[fMargin] = last - first + 1;
        if (flags[fMargin]) flags[fMargin] += first;
        Selection sel(fNode.dims, start.data(), count.data(), flags.data());

        fBlockNext = 0;
        fBlockCount = k;
        if (is_numeric_mem(fMemType)) {
            fBlock.resize(static_cast<size_t>(sel.size() * mem_width(fMemType)));
            read_elements(fNode, sel, fMemType, fBlock.data());
        } else {
            fText.reset(ElemType::String);
            read_text_values(fNode, sel, fText);
        }
    }

    /* Slice j of the block: for each combination of the dimensions after the
     * margin, `inner` consecutive elements. */
    void copy_slice(int64_t j, void *out)
    {
        int64_t inner = 1;
        int64_t outer = 1;
        for (size_t d = 0; d < fShape.size(); d++) {
            if (d < fMargin) inner *= fShape[d];
            if (d > fMargin) outer *= fShape[d];
        }
        int64_t k = fBlockCount;
        if (is_numeric_mem(fMemType)) {
            size_t w = static_cast<size_t>(mem_width(fMemType));
            uint8_t *dest = static_cast<uint8_t *>(out);
            for (int64_t o = 0; o < outer; o++) {
                std::memcpy(dest + static_cast<size_t>(o * inner) * w,
                            fBlock.data() + static_cast<size_t>((o * k + j) * inner) * w,
                            static_cast<size_t>(inner) * w);
            }
            return;
        }
        Values slice;
        slice.reset(ElemType::String);
        for (int64_t o = 0; o < outer; o++) slice.append_from(fText, (o * k + j) * inner, inner);
        deliver_text(slice, fMemType, out, fHandedOut);
    }

    Node &fNode;
    size_t fMargin;
    int fMemType;
    bool fBufferAll;
    int64_t fBudget = kDefaultBufferBytes;
    /* Per dimension: a copy of the caller's flags, empty when all are taken. */
    std::vector<std::vector<TarnBool>> fFlags;
    std::vector<int64_t> fShape;
    int64_t fSliceCount = 0;
    int64_t fLeft = 0;      /* slices not handed out yet; 0 for an empty selection */
    int64_t fNextIndex = 0; /* where the search for the next block's first slice starts */
    int64_t fBlockNext = 0;
    int64_t fBlockCount = 0;
    std::vector<uint8_t> fBlock;
    Values fText;
    std::vector<std::string> fHandedOut;
};

SliceReader &reader_of(TarnArrayRead *r)
{
    if (!r) throw Error("no slice reader given");
    return *reinterpret_cast<SliceReader *>(r);
}

} // namespace

extern "C" TarnArrayRead *TARN_ArrayRead_Init(TarnNode *node, int margin, int mem_type,
                                              const TarnBool *const *selection,
                                              TarnBool buffer_all)
{
    return guarded(static_cast<TarnArrayRead *>(nullptr), [&]() {
        std::unique_ptr<SliceReader> r(
            new SliceReader(array_of(node), margin, mem_type, selection, buffer_all != 0));
        return reinterpret_cast<TarnArrayRead *>(r.release());
    });
}

extern "C" void TARN_ArrayRead_Free(TarnArrayRead *reader)
{
    delete reinterpret_cast<SliceReader *>(reader);
}

extern "C" int64_t TARN_ArrayRead_Read(TarnArrayRead *reader, void *out)
{
    return guarded(static_cast<int64_t>(-1), [&]() { return reader_of(reader).read(out); });
}

extern "C" int TARN_ArrayRead_Eof(TarnArrayRead *reader)
{
    return guarded(1, [&]() { return reader_of(reader).eof() ? 1 : 0; });
}

extern "C" void TARN_ArrayRead_BalanceBuffer(TarnArrayRead **readers, int n, int buffer_mb)
{
    guarded_void([&]() {
        if (!readers || n <= 0) return;
        int64_t total = static_cast<int64_t>(buffer_mb > 0 ? buffer_mb : 0) << 20;
        int64_t sum = 0;
        for (int i = 0; i < n; i++) {
            if (readers[i]) sum += reader_of(readers[i]).slice_bytes();
        }
        if (sum <= 0) return;
        for (int i = 0; i < n; i++) {
            if (!readers[i]) continue;
            SliceReader &r = reader_of(readers[i]);
            /* Shares in proportion to slice size; double keeps large products exact enough. */
            double share = static_cast<double>(total) * static_cast<double>(r.slice_bytes()) /
                           static_cast<double>(sum);
            r.set_budget(static_cast<int64_t>(share));
        }
    });
}
