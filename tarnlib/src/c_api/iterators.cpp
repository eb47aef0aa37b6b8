/* C API: iterators over the elements of an array, in column-major order. */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "c_api/element_io.h"
#include "c_api/guard.h"
#include "c_api/handles.h"
#include "core/endian.h"
#include "format/layout.h"
#include "format/selection.h"

using namespace tarn;

namespace {

// Builds the NA double from its bit pattern; GetFloat returns it on failure.
double na_real()
{
    uint8_t bits[8];
    store_u64(bits, layout::kRealNABits);
    return load_f64(bits);
}

TarnIter &iter_of(TarnIter *it)
{
    // A NULL node marks an iterator never started by GetStart or GetEnd.
    if (!it || !it->node) throw Error("no iterator given, or one that was never started");
    return *it;
}

/* How many of `n` elements remain from the iterator's position. */
int64_t available(TarnIter &it, int64_t n)
{
    // Clamps to the elements left; e.g. 10 elements, position 7, n 5 gives 3, and position at the
    // end gives 0.
    if (n < 0) throw Error("the element count cannot be negative");
    int64_t total = array_of(it.node).element_count();
    int64_t left = total - it.position;
    return n < left ? n : left;
}

void require_element(TarnIter &it)
{
    int64_t total = array_of(it.node).element_count();
    // The end position (total) is outside too, so single-element access there throws.
    if (it.position < 0 || it.position >= total) {
        throw Error(strformat("the iterator is at %lld, outside the %lld elements of '%s'",
                              static_cast<long long>(it.position), static_cast<long long>(total),
                              node_of(it.node).display_path().c_str()));
    }
}

void read_one(TarnIter &it, int mem_type, void *out)
{
    require_element(it);
    Node &n = array_of(it.node);
    Selection sel = Selection::linear(n.element_count(), it.position, 1);
    read_elements(n, sel, mem_type, out);
}

void write_one(TarnIter &it, int mem_type, const void *in)
{
    require_element(it);
    Node &n = array_of(it.node);
    Selection sel = Selection::linear(n.element_count(), it.position, 1);
    write_elements(n, sel, mem_type, in);
}

/* An element as text: itself for text, R's notation for numbers. */
std::string element_text(TarnIter &it)
{
    require_element(it);
    Node &n = array_of(it.node);
    Selection sel = Selection::linear(n.element_count(), it.position, 1);
    if (n.type == ElemType::String) {
        Values v;
        v.reset(ElemType::String);
        read_text_values(n, sel, v);
        // An NA text element reads as the two letters NA.
        return v.na[0] ? "NA" : v.text[0];
    }
    char buf[64];
    switch (n.type) {
    case ElemType::Logical: {
        int v;
        read_elements(n, sel, TARN_SV_LOGICAL, &v);
        // Logical NA shares the integer NA value.
        return v == layout::kIntNA ? "NA" : v ? "TRUE" : "FALSE";
    }
    case ElemType::Int32: {
        int32_t v;
        read_elements(n, sel, TARN_SV_INT32, &v);
        if (v == layout::kIntNA) return "NA";
        std::snprintf(buf, sizeof buf, "%" PRId32, v);
        return buf;
    }
    case ElemType::Float64: {
        double v;
        read_elements(n, sel, TARN_SV_FLOAT64, &v);
        uint8_t bits[8];
        store_f64(bits, v);
        // NA is a NaN, so it is recognised by its bits; comparing values would never match.
        if (load_u64(bits) == layout::kRealNABits) return "NA";
        std::snprintf(buf, sizeof buf, "%.15g", v);
        return buf;
    }
    case ElemType::Raw: {
        uint8_t v;
        read_elements(n, sel, TARN_SV_RAW, &v);
        // A raw byte shows as two lowercase hex digits.
        std::snprintf(buf, sizeof buf, "%02x", v);
        return buf;
    }
    case ElemType::String: break;
    }
    return std::string();
}

} // namespace

extern "C" int TARN_Iter_GetStart(TarnNode *node, TarnIter *it)
{
    return guarded(-1, [&]() {
        // Validates the node before the iterator is touched.
        array_of(node);
        if (!it) throw Error("no iterator given");
        it->node = node;
        it->position = 0;
        return 0;
    });
}

extern "C" int TARN_Iter_GetEnd(TarnNode *node, TarnIter *it)
{
    return guarded(-1, [&]() {
        int64_t total = array_of(node).element_count();
        if (!it) throw Error("no iterator given");
        it->node = node;
        it->position = total;
        return 0;
    });
}

extern "C" TarnNode *TARN_Iter_GetHandle(TarnIter *it)
{
    return it ? it->node : nullptr;
}

extern "C" int TARN_Iter_Offset(TarnIter *it, int64_t offset)
{
    return guarded(-1, [&]() {
        TarnIter &i = iter_of(it);
        int64_t total = array_of(i.node).element_count();
        int64_t pos = i.position;
        /* Clamp without overflowing. */
        if (offset > 0) {
            // Comparing against total - pos avoids computing pos + offset, which could overflow;
            // e.g. total 10, pos 4, offset 100 gives 10, and offset -7 gives 0.
            pos = offset > total - pos ? total : pos + offset;
        } else {
            pos = -offset > pos ? 0 : pos + offset;
        }
        i.position = pos;
        return 0;
    });
}

extern "C" int64_t TARN_Iter_Position(TarnIter *it)
{
    return it ? it->position : -1;
}

extern "C" int TARN_Iter_GetInt(TarnIter *it)
{
    // A failed read returns integer NA.
    return guarded(static_cast<int>(layout::kIntNA), [&]() {
        int32_t v;
        read_one(iter_of(it), TARN_SV_INT32, &v);
        return static_cast<int>(v);
    });
}

extern "C" double TARN_Iter_GetFloat(TarnIter *it)
{
    return guarded(na_real(), [&]() {
        double v;
        read_one(iter_of(it), TARN_SV_FLOAT64, &v);
        return v;
    });
}

extern "C" int64_t TARN_Iter_GetStr(TarnIter *it, char *out, int64_t capacity)
{
    return guarded(static_cast<int64_t>(-1), [&]() {
        // NULL with capacity 0 is allowed, to ask only for the length.
        if (capacity < 0 || (capacity > 0 && !out)) {
            throw Error("TARN_Iter_GetStr needs a buffer of `capacity` bytes (or NULL and 0)");
        }
        std::string text = element_text(iter_of(it));
        if (capacity > 0) {
            // Copies at most capacity - 1 bytes and terminates; the full length is returned, so
            // e.g. "12345" with capacity 4 writes "123" and returns 5.
            size_t n = text.size() < static_cast<size_t>(capacity - 1) ? text.size()
                                                                       : static_cast<size_t>(capacity - 1);
            std::memcpy(out, text.data(), n);
            out[n] = '\0';
        }
        return static_cast<int64_t>(text.size());
    });
}

extern "C" int TARN_Iter_SetInt(TarnIter *it, int value)
{
    return guarded(-1, [&]() {
        int32_t v = value;
        write_one(iter_of(it), TARN_SV_INT32, &v);
        return 0;
    });
}

extern "C" int TARN_Iter_SetFloat(TarnIter *it, double value)
{
    return guarded(-1, [&]() {
        write_one(iter_of(it), TARN_SV_FLOAT64, &value);
        return 0;
    });
}

extern "C" int TARN_Iter_SetStr(TarnIter *it, const char *text)
{
    return guarded(-1, [&]() {
        // write_elements reads an array of const char*, so the address of the one pointer is
        // passed.
        write_one(iter_of(it), TARN_SV_STRING, &text);
        return 0;
    });
}

extern "C" int64_t TARN_Iter_RData(TarnIter *it, void *out, int64_t n, int mem_type)
{
    return guarded(static_cast<int64_t>(-1), [&]() {
        TarnIter &i = iter_of(it);
        int64_t m = available(i, n);
        // At the end nothing is read and `out` is not checked.
        if (m <= 0) return static_cast<int64_t>(0);
        if (!out) throw Error("no output buffer given");
        Node &node = array_of(i.node);
        Selection sel = Selection::linear(node.element_count(), i.position, m);
        read_elements(node, sel, mem_type, out);
        i.position += m;
        return m;
    });
}

extern "C" int64_t TARN_Iter_RDataEx(TarnIter *it, void *out, int64_t n, int mem_type,
                                     const TarnBool *selection)
{
    return guarded(static_cast<int64_t>(-1), [&]() {
        TarnIter &i = iter_of(it);
        int64_t m = available(i, n);
        if (m <= 0) return static_cast<int64_t>(0);
        Node &node = array_of(i.node);
        // The array is treated as one flat dimension; the flags choose among the m elements from
        // the position.
        std::vector<int64_t> dims{node.element_count()};
        int64_t first = i.position;
        const TarnBool *flags[1] = {selection};
        Selection sel(dims, &first, &m, flags);
        // `out` may be NULL when no element is selected.
        if (!out && sel.size() > 0) throw Error("no output buffer given");
        read_elements(node, sel, mem_type, out);
        // The position moves past all m elements while the result counts only the selected ones.
        i.position += m;
        return sel.size();
    });
}

extern "C" int64_t TARN_Iter_WData(TarnIter *it, const void *in, int64_t n, int mem_type)
{
    return guarded(static_cast<int64_t>(-1), [&]() {
        TarnIter &i = iter_of(it);
        // Clamped like reads, so writing past the end stores only the elements that exist.
        int64_t m = available(i, n);
        if (m <= 0) return static_cast<int64_t>(0);
        if (!in) throw Error("no input buffer given");
        Node &node = array_of(i.node);
        Selection sel = Selection::linear(node.element_count(), i.position, m);
        write_elements(node, sel, mem_type, in);
        i.position += m;
        return m;
    });
}
