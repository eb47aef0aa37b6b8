#include "r_api/r_values.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "c_api/element_io.h"
#include "core/endian.h"
#include "core/error.h"
#include "r_api/r_safely.h"
#include "tarnlib.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarn {

namespace {

SEXPTYPE sexptype_of(ElemType t)
{
    switch (t) {
    case ElemType::Logical: return LGLSXP;
    case ElemType::Int32: return INTSXP;
    case ElemType::Float64: return REALSXP;
    case ElemType::String: return STRSXP;
    case ElemType::Raw: return RAWSXP;
    }
    return NILSXP;
}

/* Asks that the pages of a large vector about to be filled be huge ones.
 * R hands out a large vector as fresh memory, and filling it faults every
 * page in: in 4 KiB pages that cost as much as reading the array itself.
 * With huge pages one fault maps 2 MiB. Only advice on the vector's whole
 * 2 MiB pages: nothing else changes, and where the system has none (or
 * says no) the fill works as before. */
void advise_filled(void *data, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = uintptr_t(2) << 20;
    if (bytes < 8 * huge)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin)
        (void) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void) data;
    (void) bytes;
#endif
}

int mem_type_of(ElemType t)
{
    return static_cast<int>(t); /* the memory types share the codes */
}

void *data_of(SEXP x)
{
    switch (TYPEOF(x)) {
    case LGLSXP: return LOGICAL(x);
    case INTSXP: return INTEGER(x);
    case REALSXP: return REAL(x);
    case RAWSXP: return RAW(x);
    default: return nullptr;
    }
}

/* Sets the dim attribute of `x` when `shape` has two or more extents. */
void set_shape(SEXP x, const std::vector<int64_t> &shape)
{
    if (shape.size() < 2) return;
    bool fits = true;
    for (int64_t d : shape) fits = fits && d <= INT_MAX;
    const int64_t *dims = shape.data();
    R_xlen_t nd = static_cast<R_xlen_t>(shape.size());
    r_safely([&]() {
        SEXP dim = PROTECT(Rf_allocVector(fits ? INTSXP : REALSXP, nd));
        for (R_xlen_t d = 0; d < nd; d++) {
            if (fits) {
                INTEGER(dim)[d] = static_cast<int>(dims[d]);
            } else {
                REAL(dim)[d] = static_cast<double>(dims[d]);
            }
        }
        Rf_setAttrib(x, R_DimSymbol, dim);
        UNPROTECT(1);
    });
}

} // namespace

ElemType elem_type_of(SEXP x, const char *what)
{
    switch (TYPEOF(x)) {
    case LGLSXP: return ElemType::Logical;
    case INTSXP: return ElemType::Int32;
    case REALSXP: return ElemType::Float64;
    case STRSXP: return ElemType::String;
    case RAWSXP: return ElemType::Raw;
    default: break;
    }
    throw Error(strformat("cannot store %s of R type '%s': TARN stores logical, integer, double, "
                          "character and raw vectors, matrices and arrays",
                          what, Rf_type2char(TYPEOF(x))));
}

Values values_from_r(SEXP x, R_xlen_t first, R_xlen_t count, const char *what)
{
    Values v;
    v.reset(elem_type_of(x, what));
    if (v.type != ElemType::String) {
        v.fixed.resize(static_cast<size_t>(count) * stored_width(v.type));
        const uint8_t *base = static_cast<const uint8_t *>(data_of(x));
        int mt = mem_type_of(v.type);
        mem_to_stored(mt, base + static_cast<size_t>(first) * mem_width(mt), count, v.type,
                      v.fixed.data());
        return v;
    }
    /* Translation to UTF-8 may allocate in R: collect the pointers under
     * r_safely, copy them into C++ strings afterwards. */
    std::vector<const char *> utf8(static_cast<size_t>(count));
    const char **out = utf8.data();
    const void *vmax = vmaxget();
    r_safely([&]() {
        for (R_xlen_t i = 0; i < count; i++) {
            SEXP s = STRING_ELT(x, first + i);
            out[i] = s == NA_STRING ? nullptr : Rf_translateCharUTF8(s);
        }
    });
    v.text.reserve(static_cast<size_t>(count));
    v.na.reserve(static_cast<size_t>(count));
    for (R_xlen_t i = 0; i < count; i++) {
        const char *s = out[i];
        v.append_text(s ? s : "", s ? std::strlen(s) : 0, s == nullptr);
    }
    vmaxset(vmax);
    return v;
}

SEXP values_to_r(const Values &values)
{
    ProtectScope held;
    SEXPTYPE t = sexptype_of(values.type);
    R_xlen_t n = static_cast<R_xlen_t>(values.size());
    SEXP out = R_NilValue;
    r_safely([&]() { out = held.add(Rf_allocVector(t, n)); });
    if (values.type != ElemType::String) {
        stored_to_mem(values.type, values.fixed.data(), n, mem_type_of(values.type), data_of(out));
        return out;
    }
    const std::string *s = values.text.data();
    const uint8_t *na = values.na.data();
    r_safely([&]() {
        for (R_xlen_t i = 0; i < n; i++) {
            SET_STRING_ELT(out, i,
                           na[i] ? NA_STRING
                                 : Rf_mkCharLenCE(s[i].data(), static_cast<int>(s[i].size()),
                                                  CE_UTF8));
        }
    });
    return out;
}

SEXP read_array_r(Node &node, const Selection &sel, const std::vector<int64_t> &shape,
                  Checkpoints *checks)
{
    ProtectScope held;
    SEXPTYPE t = sexptype_of(node.type);
    R_xlen_t n = static_cast<R_xlen_t>(sel.size());
    SEXP out = R_NilValue;
    r_safely([&]() { out = held.add(Rf_allocVector(t, n)); });
    if (node.type == ElemType::String) {
        read_elements(node, sel, TARN_SV_SEXP, out, checks);
    } else {
        advise_filled(data_of(out), static_cast<size_t>(n) * mem_width(mem_type_of(node.type)));
        read_elements(node, sel, mem_type_of(node.type), data_of(out), checks);
    }
    set_shape(out, shape);
    return out;
}

namespace {

/* Slab `i` of `slabs` as a Selection (for text, read one slab at a time). */
Selection slab_selection(const Node &node, const SlabRows &slabs, int64_t i)
{
    size_t nd = node.dims.size();
    std::vector<int64_t> s0(nd);
    std::vector<int64_t> c(nd);
    for (size_t d = 0; d < nd; d++) {
        s0[d] = slabs.start(i, d);
        c[d] = slabs.count(i, d);
    }
    return Selection(node.dims, s0.data(), c.data(), nullptr);
}

} // namespace

SEXP read_many_r(Node &node, const SlabRows &slabs, bool points, Checkpoints &checks)
{
    ProtectScope held;
    R_xlen_t k = static_cast<R_xlen_t>(slabs.size());
    SEXP out = R_NilValue;
    if (node.type == ElemType::String) {
        if (points) {
            r_safely([&]() { out = held.add(Rf_allocVector(STRSXP, k)); });
            Values text;
            for (R_xlen_t i = 0; i < k; i++) {
                text.reset(ElemType::String);
                read_text_values(node, slab_selection(node, slabs, i), text);
                const std::string &s = text.text[0];
                bool na = text.na[0] != 0;
                r_safely([&]() {
                    SET_STRING_ELT(out, i,
                                   na ? NA_STRING
                                      : Rf_mkCharLenCE(s.data(), static_cast<int>(s.size()),
                                                       CE_UTF8));
                });
                checks.step();
            }
            return out;
        }
        r_safely([&]() { out = held.add(Rf_allocVector(VECSXP, k)); });
        for (R_xlen_t i = 0; i < k; i++) {
            SEXP slice = read_array_r(node, slab_selection(node, slabs, i), slabs.shape(i), &checks);
            r_safely([&]() { SET_VECTOR_ELT(out, i, slice); });
            checks.step();
        }
        return out;
    }

    SEXPTYPE t = sexptype_of(node.type);
    int mt = mem_type_of(node.type);
    int mw = mem_width(mt);
    if (points) {
        r_safely([&]() { out = held.add(Rf_allocVector(t, k)); });
        uint8_t *base = static_cast<uint8_t *>(data_of(out));
        advise_filled(base, static_cast<size_t>(k) * mw);
        read_slabs(node, slabs, mt, [base, mw](int64_t i) { return base + i * mw; }, checks);
        return out;
    }
    r_safely([&]() { out = held.add(Rf_allocVector(VECSXP, k)); });
    /* Where each slice's elements go, kept beside the list: asking R for
     * them again for each of millions of runs would cost more than the
     * eight bytes a slice. */
    std::vector<uint8_t *> dest(static_cast<size_t>(k));
    for (R_xlen_t i = 0; i < k; i++) {
        SEXP slice = R_NilValue;
        R_xlen_t n = static_cast<R_xlen_t>(slabs.elements(i));
        r_safely([&]() {
            slice = Rf_allocVector(t, n);
            SET_VECTOR_ELT(out, i, slice);
        });
        set_shape(slice, slabs.shape(i));
        dest[static_cast<size_t>(i)] = static_cast<uint8_t *>(data_of(slice));
        checks.step();
    }
    /* The slices are made; the reads only fill them. */
    read_slabs(node, slabs, mt, [&dest](int64_t i) { return dest[static_cast<size_t>(i)]; },
               checks);
    return out;
}

namespace {

const Values *attr_value(const Node &node, const char *name)
{
    int i = node.attr_index(name);
    return i < 0 ? nullptr : &node.attrs[static_cast<size_t>(i)].value;
}

/* True when the text attribute `name` of `node` holds `word` (not NA). */
bool attr_has_text(const Node &node, const char *name, const char *word)
{
    const Values *v = attr_value(node, name);
    if (!v || v->type != ElemType::String) return false;
    for (size_t i = 0; i < v->text.size(); i++) {
        if (!v->na[i] && v->text[i] == word) return true;
    }
    return false;
}

/* Throws unless the levels of the factor array `node` are text, each level
 * once (NA may be one level, as R's addNA() makes it). Returns them. */
const Values &checked_levels(const Node &node)
{
    const Values *levels = attr_value(node, "levels");
    if (!levels || levels->type != ElemType::String) {
        throw Error(strformat("array '%s' is a damaged factor: its class says factor, but it has "
                              "no text \"levels\" attribute",
                              node.display_path().c_str()));
    }
    std::set<std::string> seen;
    bool na_seen = false;
    for (size_t i = 0; i < levels->text.size(); i++) {
        bool fresh = levels->na[i] ? !na_seen : seen.insert(levels->text[i]).second;
        if (levels->na[i]) na_seen = true;
        if (!fresh) {
            throw Error(strformat("array '%s' is a damaged factor: level %zu (%s) appears twice",
                                  node.display_path().c_str(), i + 1,
                                  levels->na[i] ? "NA" : ("'" + levels->text[i] + "'").c_str()));
        }
    }
    return *levels;
}

} // namespace

bool is_factor_node(const Node &node)
{
    return node.is_array() && node.type == ElemType::Int32 &&
           attr_has_text(node, "class", "factor");
}

SEXP set_if_factor(const Node &node, SEXP value)
{
    if (!is_factor_node(node)) return value;
    const Values &levels = checked_levels(node);
    if (TYPEOF(value) != INTSXP) {
        throw Error(strformat("the codes of the factor array '%s' must be an R integer vector, "
                              "not of type '%s'",
                              node.display_path().c_str(), Rf_type2char(TYPEOF(value))));
    }
    /* Codes outside the levels would make a factor that R prints and
     * compares wrongly, without an error anywhere. */
    int64_t nlevels = levels.size();
    const int *codes = INTEGER(value);
    R_xlen_t n = XLENGTH(value);
    for (R_xlen_t i = 0; i < n; i++) {
        int code = codes[i];
        if (code == NA_INTEGER || (code >= 1 && code <= nlevels)) continue;
        throw Error(strformat("array '%s' is a damaged factor: its codes must lie in 1 to %lld "
                              "(or be NA), but one is %d",
                              node.display_path().c_str(), static_cast<long long>(nlevels), code));
    }
    bool ordered = attr_has_text(node, "class", "ordered");
    ProtectScope held;
    r_safely([&]() { held.add(value); });
    SEXP r_levels = values_to_r(levels);
    r_safely([&]() {
        PROTECT(r_levels);
        Rf_setAttrib(value, R_LevelsSymbol, r_levels);
        SEXP klass = PROTECT(Rf_allocVector(STRSXP, ordered ? 2 : 1));
        if (ordered) SET_STRING_ELT(klass, 0, Rf_mkChar("ordered"));
        SET_STRING_ELT(klass, ordered ? 1 : 0, Rf_mkChar("factor"));
        Rf_setAttrib(value, R_ClassSymbol, klass);
        UNPROTECT(2);
    });
    return value;
}

} // namespace tarn
