/*
 * Converts numeric elements between their stored form in a Values (little-endian, logical as one
 * byte) and the in-memory types of the C API, and keeps the typed vectors themselves. Each
 * mixed-type conversion passes one element through a Number, an NA flag plus a double: load_stored
 * or load_mem decodes it, and store_mem or store_stored encodes it, so every pair of numeric types
 * shares one set of rules. Pairs of the same type skip the Number and copy bits, which is the only
 * path that keeps NaN payloads. The conversion entry points expect numeric types on both sides.
 */
#include "format/values.h"

#include <cmath>
#include <cstring>

#include "core/endian.h"
#include "format/layout.h"
#include "tarnlib.h"

namespace tarn {

// The codes 1 to 5 are exactly those of ElemType, so a code from a file or the C API can be cast
// to ElemType once this returns true.
bool valid_elem_type(int code)
{
    return code >= 1 && code <= 5;
}

int stored_width(ElemType type)
{
    switch (type) {
    case ElemType::Logical: return 1;
    case ElemType::Int32: return 4;
    case ElemType::Float64: return 8;
    case ElemType::Raw: return 1;
    case ElemType::String: return 0;
    }
    // Reached only for a value outside the enum, which then reads as zero-width.
    return 0;
}

const char *elem_type_name(ElemType type)
{
    switch (type) {
    case ElemType::Logical: return "logical";
    case ElemType::Int32: return "integer";
    case ElemType::Float64: return "double";
    case ElemType::String: return "character";
    case ElemType::Raw: return "raw";
    }
    return "unknown";
}

bool is_numeric_mem(int mem_type)
{
    return mem_type == TARN_SV_LOGICAL || mem_type == TARN_SV_INT32 ||
           mem_type == TARN_SV_FLOAT64 || mem_type == TARN_SV_RAW;
}

int mem_width(int mem_type)
{
    switch (mem_type) {
    // R keeps logical vectors as int, so a memory logical is int-wide, unlike its one-byte stored
    // form.
    case TARN_SV_LOGICAL: return static_cast<int>(sizeof(int));
    case TARN_SV_INT32: return 4;
    case TARN_SV_FLOAT64: return 8;
    case TARN_SV_RAW: return 1;
    default: return 0;
    }
}

const char *mem_type_name(int mem_type)
{
    switch (mem_type) {
    case TARN_SV_LOGICAL: return "logical";
    case TARN_SV_INT32: return "integer";
    case TARN_SV_FLOAT64: return "double";
    case TARN_SV_STRING: return "text";
    case TARN_SV_RAW: return "raw";
    case TARN_SV_SEXP: return "R character vector";
    default: return "unknown";
    }
}

int64_t Values::size() const
{
    // Text is checked first because stored_width gives 0 for it and the division below would be by
    // zero. For fixed types the count is bytes over width: 24 bytes of Float64 are 3 elements.
    if (type == ElemType::String) return static_cast<int64_t>(text.size());
    return static_cast<int64_t>(fixed.size()) / stored_width(type);
}

void Values::reset(ElemType t)
{
    // Clears all three vectors, so no leftover text, flags or bytes survive a change of type.
    type = t;
    fixed.clear();
    text.clear();
    na.clear();
}

void Values::append_text(const char *bytes, size_t length, bool is_na)
{
    // An NA element is kept as an empty string, and only its na flag tells it apart from a real
    // empty string.
    if (is_na) {
        text.emplace_back();
    } else {
        text.emplace_back(bytes, length);
    }
    na.push_back(is_na ? 1 : 0);
}

void Values::append_from(const Values &other, int64_t first, int64_t count)
{
    // Copies elements first to first+count-1 of other without bounds checks; other must have this
    // type and hold that range. Fixed types are copied as bytes: for Int32, first 2 and count 3
    // copy bytes 8 to 19.
    if (type == ElemType::String) {
        text.insert(text.end(), other.text.begin() + first, other.text.begin() + first + count);
        na.insert(na.end(), other.na.begin() + first, other.na.begin() + first + count);
    } else {
        int w = stored_width(type);
        fixed.insert(fixed.end(), other.fixed.begin() + first * w,
                     other.fixed.begin() + (first + count) * w);
    }
}

namespace {

// Builds the NA double by copying the bits of layout::kRealNABits; a cast would convert the number
// instead of reusing its bits.
double na_real()
{
    double d;
    uint64_t bits = layout::kRealNABits;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

/* One element on its way between two types. */
struct Number {
    bool na;
    double value;
};

inline Number load_stored(ElemType t, const uint8_t *p)
{
    switch (t) {
    case ElemType::Logical:
        if (*p == layout::kLogicalNA) return {true, 0};
        // Any byte other than 0 and the NA marker is TRUE.
        return {false, *p != 0 ? 1.0 : 0.0};
    case ElemType::Int32: {
        int32_t v = static_cast<int32_t>(load_u32(p));
        if (v == layout::kIntNA) return {true, 0};
        return {false, static_cast<double>(v)};
    }
    case ElemType::Float64: {
        double v = load_f64(p);
        // Every NaN counts as NA here, so plain NaN and NA both become NA once converted to
        // another type.
        if (std::isnan(v)) return {true, 0};
        return {false, v};
    }
    case ElemType::Raw: return {false, static_cast<double>(*p)};
    case ElemType::String: break;
    }
    return {true, 0};
}

inline Number load_mem(int mem_type, const uint8_t *p)
{
    switch (mem_type) {
    case TARN_SV_LOGICAL: {
        int v;
        std::memcpy(&v, p, sizeof v);
        // Memory logicals mark NA with the integer NA value, as R's int-based logicals do.
        if (v == layout::kIntNA) return {true, 0};
        return {false, v != 0 ? 1.0 : 0.0};
    }
    case TARN_SV_INT32: {
        int32_t v;
        std::memcpy(&v, p, sizeof v);
        if (v == layout::kIntNA) return {true, 0};
        return {false, static_cast<double>(v)};
    }
    case TARN_SV_FLOAT64: {
        double v;
        std::memcpy(&v, p, sizeof v);
        if (std::isnan(v)) return {true, 0};
        return {false, v};
    }
    case TARN_SV_RAW: return {false, static_cast<double>(*p)};
    default: return {true, 0};
    }
}

inline int32_t to_int32(Number n)
{
    // Truncation turns 3.9 into 3 and -3.9 into -3; 1e10, infinities and NaN give NA. The lower
    // test also rejects -2147483648 itself, so only -2147483647 to 2147483647 pass.
    if (n.na || !std::isfinite(n.value)) return layout::kIntNA;
    double t = std::trunc(n.value);
    if (t <= -2147483648.0 || t > 2147483647.0) return layout::kIntNA;
    return static_cast<int32_t>(t);
}

inline uint8_t to_raw(Number n)
{
    // The negated test also catches NaN; 255.7 becomes 255, while 256 and -1 become 0.
    if (n.na || !(n.value >= 0 && n.value < 256)) return 0;
    return static_cast<uint8_t>(n.value);
}

inline void store_mem(int mem_type, Number n, uint8_t *p)
{
    switch (mem_type) {
    case TARN_SV_LOGICAL: {
        int v = n.na ? layout::kIntNA : (n.value != 0 ? 1 : 0);
        std::memcpy(p, &v, sizeof v);
        break;
    }
    case TARN_SV_INT32: {
        int32_t v = to_int32(n);
        std::memcpy(p, &v, sizeof v);
        break;
    }
    case TARN_SV_FLOAT64: {
        double v = n.na ? na_real() : n.value;
        std::memcpy(p, &v, sizeof v);
        break;
    }
    case TARN_SV_RAW: *p = to_raw(n); break;
    default: break;
    }
}

inline void store_stored(ElemType t, Number n, uint8_t *p)
{
    switch (t) {
    // Stored logicals keep NA as layout::kLogicalNA in a single byte.
    case ElemType::Logical: *p = n.na ? layout::kLogicalNA : (n.value != 0 ? 1 : 0); break;
    case ElemType::Int32: store_u32(p, static_cast<uint32_t>(to_int32(n))); break;
    case ElemType::Float64: store_f64(p, n.na ? na_real() : n.value); break;
    case ElemType::Raw: *p = to_raw(n); break;
    case ElemType::String: break;
    }
}

} // namespace

void stored_to_mem(ElemType stored, const uint8_t *in, int64_t n, int mem_type, void *out)
{
    uint8_t *o = static_cast<uint8_t *>(out);
    int sw = stored_width(stored);
    int mw = mem_width(mem_type);
    /* Same type: copy the bits, which keeps NaN payloads (NA versus NaN). */
    if (stored == ElemType::Float64 && mem_type == TARN_SV_FLOAT64) {
        for (int64_t i = 0; i < n; i++) {
            // load_f64 only puts the little-endian bytes into host order, so an NA payload reaches
            // the output unchanged.
            double v = load_f64(in + 8 * i);
            std::memcpy(o + 8 * i, &v, 8);
        }
        return;
    }
    if (stored == ElemType::Int32 && mem_type == TARN_SV_INT32) {
        for (int64_t i = 0; i < n; i++) {
            int32_t v = static_cast<int32_t>(load_u32(in + 4 * i));
            std::memcpy(o + 4 * i, &v, 4);
        }
        return;
    }
    if (stored == ElemType::Raw && mem_type == TARN_SV_RAW) {
        // The n > 0 guard keeps a negative count from being cast to a huge size_t length.
        if (n > 0) std::memcpy(o, in, static_cast<size_t>(n));
        return;
    }
    // Mixed types go element by element through a Number, stepping sw bytes in and mw bytes out:
    // stored Int32 to a memory logical reads 4 bytes and writes sizeof(int) bytes per element.
    for (int64_t i = 0; i < n; i++) store_mem(mem_type, load_stored(stored, in + sw * i), o + mw * i);
}

void mem_to_stored(int mem_type, const void *in, int64_t n, ElemType stored, uint8_t *out)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    int sw = stored_width(stored);
    int mw = mem_width(mem_type);
    // Same-type pairs mirror stored_to_mem: bit copies that fix only byte order and keep NaN
    // payloads.
    if (stored == ElemType::Float64 && mem_type == TARN_SV_FLOAT64) {
        for (int64_t i = 0; i < n; i++) {
            double v;
            std::memcpy(&v, p + 8 * i, 8);
            store_f64(out + 8 * i, v);
        }
        return;
    }
    if (stored == ElemType::Int32 && mem_type == TARN_SV_INT32) {
        for (int64_t i = 0; i < n; i++) {
            int32_t v;
            std::memcpy(&v, p + 4 * i, 4);
            store_u32(out + 4 * i, static_cast<uint32_t>(v));
        }
        return;
    }
    if (stored == ElemType::Raw && mem_type == TARN_SV_RAW) {
        if (n > 0) std::memcpy(out, p, static_cast<size_t>(n));
        return;
    }
    // A memory double of 2.5 becomes 2 when stored as Int32, TRUE as Logical and 2 as Raw; an NA
    // becomes each type's NA, or 0 for Raw.
    for (int64_t i = 0; i < n; i++) store_stored(stored, load_mem(mem_type, p + mw * i), out + sw * i);
}

} // namespace tarn
