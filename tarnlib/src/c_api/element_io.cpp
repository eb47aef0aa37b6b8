#include "c_api/element_io.h"

#include <cstring>
#include <vector>

#include <Rinternals.h>

#include "core/error.h"
#include "file/tarn_file.h"
#include "r_api/r_safely.h"
#include "tarnlib.h"

namespace tarn {

namespace {

/* Conversions go through a buffer of at most this many bytes at a time. */
constexpr int64_t kChunkBytes = 1 << 20;

/* Stores `count` text elements from `text` into a STRSXP from position 0. */
void fill_strsxp(SEXP out, const Values &text)
{
    if (TYPEOF(out) != STRSXP || XLENGTH(out) < text.size()) {
        throw Error("TARN_SV_SEXP needs an R character vector with room for every element read");
    }
    int64_t n = text.size();
    const std::string *s = text.text.data();
    const uint8_t *na = text.na.data();
    r_safely([&]() {
        for (int64_t i = 0; i < n; i++) {
            SEXP value = na[i] ? NA_STRING
                               : Rf_mkCharLenCE(s[i].data(), static_cast<int>(s[i].size()),
                                                CE_UTF8);
            SET_STRING_ELT(out, static_cast<R_xlen_t>(i), value);
        }
    });
}

void grow_dims(Node &node, int64_t n)
{
    std::vector<int64_t> dims = node.dims;
    if (dims.size() == 1) {
        dims[0] += n;
    } else {
        int64_t lead = 1;
        for (size_t d = 0; d + 1 < dims.size(); d++) lead *= dims[d];
        if (lead == 0 || n % lead != 0) {
            throw Error(strformat("array '%s' grows along its last dimension in slices of %lld "
                                  "elements; %lld elements do not make whole slices",
                                  node.display_path().c_str(), static_cast<long long>(lead),
                                  static_cast<long long>(n)));
        }
        dims.back() += n / lead;
    }
    checked_element_count(dims);
    node.dims = dims;
}

} // namespace

void check_mem_type(const Node &node, int mem_type, bool reading)
{
    bool text = node.type == ElemType::String;
    if (is_numeric_mem(mem_type)) {
        if (!text) return;
        throw Error(strformat("array '%s' holds text; it cannot be %s as %s numbers",
                              node.display_path().c_str(), reading ? "read" : "written",
                              mem_type_name(mem_type)));
    }
    if (mem_type == TARN_SV_STRING || (reading && mem_type == TARN_SV_SEXP)) {
        if (text) return;
        throw Error(strformat("array '%s' holds %s numbers; it cannot be %s as text",
                              node.display_path().c_str(), elem_type_name(node.type),
                              reading ? "read" : "written"));
    }
    if (mem_type == TARN_SV_SEXP) {
        throw Error("TARN_SV_SEXP can only receive elements; write text with TARN_SV_STRING");
    }
    throw Error(strformat("unknown memory type %d", mem_type));
}

void read_text_values(Node &node, const Selection &sel, Values &out)
{
    check_mem_type(node, TARN_SV_STRING, true);
    File &file = *node.file;
    out.text.reserve(out.text.size() + static_cast<size_t>(sel.size()));
    out.na.reserve(out.na.size() + static_cast<size_t>(sel.size()));
    sel.for_each_run([&](int64_t first, int64_t n) {
        file.read_text(node, first, n, out);
        return true;
    });
}

void deliver_text(Values &text, int mem_type, void *out, std::vector<std::string> &backing)
{
    if (mem_type == TARN_SV_SEXP) {
        fill_strsxp(static_cast<SEXP>(out), text);
        return;
    }
    /* Moving the vector keeps every string where it is, so the pointers
     * stay good while `backing` keeps them. */
    backing = std::move(text.text);
    const char **dest = static_cast<const char **>(out);
    for (size_t i = 0; i < backing.size(); i++) {
        dest[i] = text.na[i] ? nullptr : backing[i].c_str();
    }
}

void read_elements(Node &node, const Selection &sel, int mem_type, void *out)
{
    check_mem_type(node, mem_type, true);
    File &file = *node.file;
    if (node.type != ElemType::String) {
        int sw = stored_width(node.type);
        int mw = mem_width(mem_type);
        uint8_t *dest = static_cast<uint8_t *>(out);
        std::vector<uint8_t> buf;
        int64_t pos = 0;
        sel.for_each_run([&](int64_t first, int64_t n) {
            while (n > 0) {
                int64_t chunk = n < kChunkBytes / sw ? n : kChunkBytes / sw;
                buf.resize(static_cast<size_t>(chunk * sw));
                file.read_fixed(node, first, chunk, buf.data());
                stored_to_mem(node.type, buf.data(), chunk, mem_type, dest + pos * mw);
                pos += chunk;
                first += chunk;
                n -= chunk;
            }
            return true;
        });
        return;
    }

    Values text;
    text.reset(ElemType::String);
    read_text_values(node, sel, text);
    deliver_text(text, mem_type, out, node.handed_out);
}

void write_elements(Node &node, const Selection &sel, int mem_type, const void *in)
{
    check_mem_type(node, mem_type, false);
    node.file->require_writable(("write to array '" + node.display_path() + "'").c_str());
    Values &data = node.data;
    int64_t pos = 0;
    if (node.type != ElemType::String) {
        int sw = stored_width(node.type);
        int mw = mem_width(mem_type);
        const uint8_t *src = static_cast<const uint8_t *>(in);
        sel.for_each_run([&](int64_t first, int64_t n) {
            mem_to_stored(mem_type, src + pos * mw, n, node.type, data.fixed.data() + first * sw);
            pos += n;
            return true;
        });
    } else {
        const char *const *src = static_cast<const char *const *>(in);
        sel.for_each_run([&](int64_t first, int64_t n) {
            for (int64_t i = 0; i < n; i++) {
                const char *s = src[pos + i];
                data.text[static_cast<size_t>(first + i)] = s ? s : "";
                data.na[static_cast<size_t>(first + i)] = s ? 0 : 1;
            }
            pos += n;
            return true;
        });
    }
    node.file->touch();
}

void append_elements(Node &node, int64_t n, int mem_type, const void *in)
{
    check_mem_type(node, mem_type, false);
    if (n < 0) throw Error("cannot append a negative number of elements");
    Values values;
    values.reset(node.type);
    if (node.type != ElemType::String) {
        values.fixed.resize(static_cast<size_t>(n * stored_width(node.type)));
        mem_to_stored(mem_type, in, n, node.type, values.fixed.data());
    } else {
        const char *const *src = static_cast<const char *const *>(in);
        for (int64_t i = 0; i < n; i++) {
            const char *s = src[i];
            values.append_text(s ? s : "", s ? std::strlen(s) : 0, s == nullptr);
        }
    }
    append_values(node, values);
}

void append_values(Node &node, const Values &values)
{
    if (values.type != node.type) {
        throw Error(strformat("cannot append %s elements to the %s array '%s'",
                              elem_type_name(values.type), elem_type_name(node.type),
                              node.display_path().c_str()));
    }
    node.file->require_writable(("append to array '" + node.display_path() + "'").c_str());
    int64_t n = values.size();
    grow_dims(node, n);
    node.data.append_from(values, 0, n);
    node.file->touch();
}

} // namespace tarn
