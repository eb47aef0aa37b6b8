/*
 * Serializes a node tree into the bytes of a complete TARN file. write_node walks the tree
 * depth-first and writes the metadata, leaving each array's data offset and length as zero
 * placeholders and recording where they are. encode_file then writes the array data in that same
 * order, patches the placeholders with absolute file offsets, and prepends the header. Offsets are
 * patched only once the metadata length is final, because data starts right after it. Any array
 * not loaded in memory makes the whole encoding throw.
 */
#include "format/encode.h"

#include <cstring>

#include "core/endian.h"
#include "core/error.h"
#include "format/layout.h"

namespace tarn {

namespace {

class Writer {
public:
    std::vector<uint8_t> bytes;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v)
    {
        uint8_t b[2];
        store_u16(b, v);
        raw(b, 2);
    }
    void u32(uint32_t v)
    {
        uint8_t b[4];
        store_u32(b, v);
        raw(b, 4);
    }
    void u64(uint64_t v)
    {
        uint8_t b[8];
        store_u64(b, v);
        raw(b, 8);
    }
    void raw(const void *p, size_t n)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void text(const std::string &s, const char *what)
    {
        // Lengths of kTextNALength and above are refused because the decoder reads that length as
        // NA.
        if (s.size() >= layout::kTextNALength) {
            throw Error(strformat("%s is longer than 4 GiB and cannot be stored", what));
        }
        u32(static_cast<uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
};

/* Where an array's descriptor sits in the metadata, to fill in its data
 * offset once the metadata length is known. */
struct Pending {
    const Node *node;
    size_t descriptor_at;
};

// Writes a type byte, an 8-byte element count, then the raw fixed-width bytes or the
// length-prefixed texts. This mirrors parse_values.
void write_values(Writer &w, const Values &v, const char *what)
{
    w.u8(static_cast<uint8_t>(v.type));
    w.u64(static_cast<uint64_t>(v.size()));
    if (v.type != ElemType::String) {
        w.raw(v.fixed.data(), v.fixed.size());
        return;
    }
    for (size_t i = 0; i < v.text.size(); i++) {
        if (v.na[i]) {
            w.u32(layout::kTextNALength);
        } else {
            w.text(v.text[i], what);
        }
    }
}

void write_node(Writer &w, const Node &node, std::vector<Pending> &arrays)
{
    w.u8(node.is_array() ? layout::kKindArray : layout::kKindFolder);
    w.text(node.name, "a node name");
    w.u32(static_cast<uint32_t>(node.attrs.size()));
    for (const Attribute &a : node.attrs) {
        w.text(a.name, "an attribute name");
        std::string what = "attribute '" + a.name + "'";
        write_values(w, a.value, what.c_str());
    }
    if (!node.is_array()) {
        w.u32(static_cast<uint32_t>(node.children.size()));
        for (const auto &c : node.children) write_node(w, *c, arrays);
        return;
    }
    // Only in-memory data can be written, since encoding reads no storage.
    if (!node.loaded) {
        throw Error(strformat("array '%s' is not in memory and cannot be written",
                              node.display_path().c_str()));
    }
    w.u8(static_cast<uint8_t>(node.type));
    w.u8(static_cast<uint8_t>(node.dims.size()));
    for (int64_t d : node.dims) w.u64(static_cast<uint64_t>(d));
    // descriptor_at is the index of the offset field, and the length field follows at
    // descriptor_at + 8.
    arrays.push_back(Pending{&node, w.bytes.size()});
    w.u64(0); /* data offset, filled in later */
    w.u64(0); /* data length, filled in later */
}

// Fixed-width data is written as stored. A text array gets a table of count + 1 offsets followed
// by the non-NA texts joined together.
void write_array_data(Writer &w, const Node &node)
{
    const Values &v = node.data;
    if (v.type != ElemType::String) {
        w.raw(v.fixed.data(), v.fixed.size());
        return;
    }
    /* Offset table: entry k is where element k starts in the blob; entry k+1
     * also carries the NA flag of element k. The blob follows the table. */
    uint64_t at = 0;
    w.u64(0);
    for (size_t i = 0; i < v.text.size(); i++) {
        if (!v.na[i]) at += v.text[i].size();
        // For "ab", NA, "c" the table is 0, 2, 2 with the NA bit, 3, and the blob is "abc". That
        // is 32 + 3 = 35 bytes, which meets the decoder's minimum of (3 + 1) * 8.
        w.u64(at | (v.na[i] ? layout::kOffsetNABit : 0));
    }
    for (size_t i = 0; i < v.text.size(); i++) {
        if (!v.na[i]) w.raw(v.text[i].data(), v.text[i].size());
    }
}

} // namespace

std::vector<uint8_t> encode_file(const Node &root)
{
    Writer meta;
    std::vector<Pending> arrays;
    write_node(meta, root, arrays);
    // The same limit that decode_file enforces on the header's metadata length, so a file written
    // here can be read back.
    if (meta.bytes.size() > layout::kMaxMetadataBytes) {
        throw Error("the tree and its attributes need more than 256 MiB of metadata; store "
                    "large values as arrays instead of attributes");
    }

    uint64_t data_begin = static_cast<uint64_t>(layout::kHeaderSize) + meta.bytes.size();
    Writer data;
    for (const Pending &p : arrays) {
        // pos is absolute from the start of the file, which is what check_descriptor tests against
        // the data region.
        uint64_t pos = data_begin + data.bytes.size();
        write_array_data(data, *p.node);
        uint64_t len = data_begin + data.bytes.size() - pos;
        // Patching fixed-width fields in place leaves the metadata length unchanged, so data_begin
        // stays valid.
        store_u64(meta.bytes.data() + p.descriptor_at, pos);
        store_u64(meta.bytes.data() + p.descriptor_at + 8, len);
    }

    Writer out;
    out.raw(layout::kMagic, sizeof layout::kMagic);
    out.u16(layout::kVersionMajor);
    out.u16(layout::kVersionMinor);
    out.u32(0); /* flags: none defined */
    // decode_file reads these two lengths at offsets 16 and 24.
    out.u64(meta.bytes.size());
    out.u64(data.bytes.size());
    out.bytes.reserve(out.bytes.size() + meta.bytes.size() + data.bytes.size());
    out.raw(meta.bytes.data(), meta.bytes.size());
    out.raw(data.bytes.data(), data.bytes.size());
    return std::move(out.bytes);
}

} // namespace tarn
