/* C API: array shape, reads, writes and appends. */
#include <cstring>

#include "c_api/element_io.h"
#include "c_api/guard.h"
#include "c_api/handles.h"
#include "format/selection.h"

using namespace tarn;

extern "C" int TARN_Array_DimCnt(TarnNode *node)
{
    return guarded(-1, [&]() { return static_cast<int>(array_of(node).dims.size()); });
}

// Copies at most max_dims extents but always returns the full rank, so a caller can pass max_dims
// 0 and a null dims to learn the rank first; for a 3-d array with max_dims 2, dims[0] and dims[1]
// are filled and 3 is returned.
extern "C" int TARN_Array_GetDim(TarnNode *node, int64_t *dims, int max_dims)
{
    return guarded(-1, [&]() {
        Node &n = array_of(node);
        // A null dims is accepted only when nothing is to be copied.
        if (max_dims > 0 && !dims) throw Error("TARN_Array_GetDim needs room for the extents");
        int nd = static_cast<int>(n.dims.size());
        for (int d = 0; d < nd && d < max_dims; d++) dims[d] = n.dims[static_cast<size_t>(d)];
        return nd;
    });
}

extern "C" int64_t TARN_Array_GetTotalCount(TarnNode *node)
{
    return guarded(static_cast<int64_t>(-1), [&]() { return array_of(node).element_count(); });
}

extern "C" int TARN_Array_GetSVType(TarnNode *node)
{
    return guarded(static_cast<int>(TARN_SV_UNKNOWN),
                   [&]() { return static_cast<int>(array_of(node).type); });
}

extern "C" int TARN_Array_GetBitOf(TarnNode *node)
{
    // Bits per stored element, e.g. a stored width of 4 bytes gives 32.
    return guarded(-1, [&]() { return 8 * stored_width(array_of(node).type); });
}

extern "C" int TARN_Array_ReadData(TarnNode *node, const int64_t *start, const int64_t *count,
                                   void *out, int mem_type)
{
    return guarded(-1, [&]() {
        Node &n = array_of(node);
        // A null flag list makes this a plain rectangular block of start and count per dimension.
        Selection sel(n.dims, start, count, nullptr);
        // An empty selection needs no buffer, so a zero-count read succeeds with a null out.
        if (!out && sel.size() > 0) throw Error("no output buffer given");
        read_elements(n, sel, mem_type, out);
        return 0;
    });
}

extern "C" int TARN_Array_ReadDataEx(TarnNode *node, const int64_t *start, const int64_t *count,
                                     const TarnBool *const *selection, void *out, int mem_type)
{
    return guarded(-1, [&]() {
        Node &n = array_of(node);
        // Unlike TARN_Array_ReadData, per-dimension flag arrays can thin the block further.
        Selection sel(n.dims, start, count, selection);
        if (!out && sel.size() > 0) throw Error("no output buffer given");
        read_elements(n, sel, mem_type, out);
        return 0;
    });
}

extern "C" int TARN_Array_WriteData(TarnNode *node, const int64_t *start, const int64_t *count,
                                    const void *in, int mem_type)
{
    return guarded(-1, [&]() {
        Node &n = array_of(node);
        Selection sel(n.dims, start, count, nullptr);
        if (!in && sel.size() > 0) throw Error("no input buffer given");
        write_elements(n, sel, mem_type, in);
        return 0;
    });
}

extern "C" int TARN_Array_AppendData(TarnNode *node, int64_t n, const void *in, int mem_type)
{
    return guarded(-1, [&]() {
        // Appending 0 elements with a null input passes this check.
        if (!in && n > 0) throw Error("no input buffer given");
        append_elements(array_of(node), n, mem_type, in);
        return 0;
    });
}

extern "C" int TARN_Array_AppendString(TarnNode *node, const char *text)
{
    return guarded(-1, [&]() {
        // append_elements reads an array of C string pointers, so the address of text passes an
        // array of one.
        append_elements(array_of(node), 1, TARN_SV_STRING, &text);
        return 0;
    });
}

extern "C" int TARN_Array_AppendStrLen(TarnNode *node, const char *text, size_t length)
{
    return guarded(-1, [&]() {
        Node &n = array_of(node);
        // Only the first length bytes are scanned, since text need not be NUL-terminated at
        // length.
        if (text && std::memchr(text, 0, length)) {
            throw Error("text elements cannot contain NUL bytes");
        }
        Values v;
        v.reset(ElemType::String);
        // A null text becomes an empty element of length 0, and the last argument tells
        // append_text that the text was null.
        v.append_text(text ? text : "", text ? length : 0, text == nullptr);
        append_values(n, v);
        return 0;
    });
}
