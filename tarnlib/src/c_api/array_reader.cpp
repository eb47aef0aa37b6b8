/* C API: the buffered reader of the slices of an array along one dimension.
 *
 * The reader fetches several consecutive slices with one selection read (as
 * many as its buffer budget holds; all of them with buffer_all) and hands them
 * out one at a time, so a remote file is read in few, larger requests. */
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
        fFlags.resize(nd);
        fShape.assign(nd, 0);
        for (size_t d = 0; d < nd; d++) {
            const TarnBool *f = selection ? selection[d] : nullptr;
            if (f) fFlags[d].assign(f, f + node.dims[d]);
            for (int64_t i = 0; i < node.dims[d]; i++) {
                if (f && !f[i]) continue;
                fShape[d]++;
                if (d == fMargin) fIndices.push_back(i);
            }
        }
        fSliceCount = 1;
        for (size_t d = 0; d < nd; d++) {
            if (d != fMargin) fSliceCount *= fShape[d];
        }
    }

    bool eof() const { return fNext >= fIndices.size(); }

    int64_t slice_bytes() const
    {
        int64_t per = is_numeric_mem(fMemType) ? mem_width(fMemType) : kTextElementGuess;
        int64_t bytes = fSliceCount * per;
        return bytes > 0 ? bytes : 1;
    }

    void set_budget(int64_t bytes) { fBudget = bytes; }

    int64_t read(void *out)
    {
        if (eof()) return 0;
        if (fNext < fBlockFirst || fNext >= fBlockFirst + fBlockCount) fill_block();
        size_t j = fNext - fBlockFirst;
        fNext++;
        if (fSliceCount == 0) return 0;
        if (!out) throw Error("no output buffer given");
        copy_slice(j, out);
        return fSliceCount;
    }

private:
    void fill_block()
    {
        size_t left = fIndices.size() - fNext;
        size_t k = left;
        if (!fBufferAll) {
            int64_t fit = fBudget / slice_bytes();
            k = fit < 1 ? 1 : static_cast<size_t>(fit) < left ? static_cast<size_t>(fit) : left;
        }
        size_t nd = fNode.dims.size();
        std::vector<int64_t> start(nd, 0);
        std::vector<int64_t> count(fNode.dims);
        std::vector<const TarnBool *> flags(nd, nullptr);
        for (size_t d = 0; d < nd; d++) {
            if (!fFlags[d].empty()) flags[d] = fFlags[d].data();
        }
        start[fMargin] = fIndices[fNext];
        count[fMargin] = fIndices[fNext + k - 1] - start[fMargin] + 1;
        if (flags[fMargin]) flags[fMargin] += start[fMargin];
        Selection sel(fNode.dims, start.data(), count.data(), flags.data());

        fBlockFirst = fNext;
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
    void copy_slice(size_t j, void *out)
    {
        int64_t inner = 1;
        int64_t outer = 1;
        for (size_t d = 0; d < fShape.size(); d++) {
            if (d < fMargin) inner *= fShape[d];
            if (d > fMargin) outer *= fShape[d];
        }
        int64_t k = static_cast<int64_t>(fBlockCount);
        int64_t jj = static_cast<int64_t>(j);
        if (is_numeric_mem(fMemType)) {
            size_t w = static_cast<size_t>(mem_width(fMemType));
            uint8_t *dest = static_cast<uint8_t *>(out);
            for (int64_t o = 0; o < outer; o++) {
                std::memcpy(dest + static_cast<size_t>(o * inner) * w,
                            fBlock.data() + static_cast<size_t>((o * k + jj) * inner) * w,
                            static_cast<size_t>(inner) * w);
            }
            return;
        }
        Values slice;
        slice.reset(ElemType::String);
        for (int64_t o = 0; o < outer; o++) slice.append_from(fText, (o * k + jj) * inner, inner);
        deliver_text(slice, fMemType, out, fHandedOut);
    }

    Node &fNode;
    size_t fMargin;
    int fMemType;
    bool fBufferAll;
    int64_t fBudget = kDefaultBufferBytes;
    std::vector<std::vector<TarnBool>> fFlags;
    std::vector<int64_t> fShape;
    std::vector<int64_t> fIndices;
    int64_t fSliceCount = 0;
    size_t fNext = 0;
    size_t fBlockFirst = 0;
    size_t fBlockCount = 0;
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
