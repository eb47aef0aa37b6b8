/*
 * Reads a TARN file's header and metadata block and rebuilds its node tree, leaving array data
 * unread. decode_file checks the signature, version and the lengths in the header, then fetches
 * the metadata: from the first read where it fits there, otherwise with one more read. Cursor
 * reads the metadata with bounds checks, and TreeParser walks it record by record, checking each
 * count, name and array descriptor against what remains and against the data region. Problems are
 * thrown as Damage, and decode_file rethrows them as a format Error that names the file. In
 * lenient mode, TreeParser gathers them into a note and keeps whatever part of the tree it could
 * read.
 */
#include "format/decode.h"

#include <cstring>
#include <set>
#include <vector>

#include "core/endian.h"
#include "core/error.h"
#include "format/layout.h"

namespace tarn {

namespace {

/* Thrown by the metadata parser; decode_file adds the file's name. */
class Damage : public Error {
public:
    // Carries no file name; decode_file catches it and adds the name, so messages raised deep in
    // the parser stay short.
    explicit Damage(const std::string &what) : Error(ErrorKind::Format, what) {}
};

/* A bounds-checked reader of the metadata block. */
class Cursor {
public:
    Cursor(const uint8_t *data, uint64_t length) : fData(data), fLength(length) {}

    uint64_t offset() const { return fPos; }
    uint64_t remaining() const { return fLength - fPos; }

    // Testing n against remaining() rather than computing fPos + n cannot overflow, even when a
    // damaged count is close to 2^64.
    const uint8_t *take(uint64_t n, const char *what)
    {
        if (n > remaining()) {
            throw Damage(strformat("the metadata ends inside %s (at metadata byte %llu, %llu "
                                   "bytes needed, %llu left)",
                                   what, static_cast<unsigned long long>(fPos),
                                   static_cast<unsigned long long>(n),
                                   static_cast<unsigned long long>(remaining())));
        }
        const uint8_t *p = fData + fPos;
        fPos += n;
        return p;
    }
    uint8_t u8(const char *what) { return *take(1, what); }
    uint32_t u32(const char *what) { return load_u32(take(4, what)); }
    uint64_t u64(const char *what) { return load_u64(take(8, what)); }

    // A 4-byte length followed by that many bytes. An empty string is accepted, and a NUL anywhere
    // in it is treated as damage.
    std::string text(const char *what)
    {
        uint32_t n = u32(what);
        const uint8_t *p = take(n, what);
        std::string s(reinterpret_cast<const char *>(p), n);
        if (s.find('\0') != std::string::npos) {
            throw Damage(strformat("%s contains a NUL byte", what));
        }
        return s;
    }

private:
    const uint8_t *fData;
    uint64_t fLength;
    uint64_t fPos = 0;
};

// Absolute file offsets, where begin is the first byte after the metadata. Array descriptors are
// checked against this span.
struct Region {
    uint64_t begin; /* first byte of the data region */
    uint64_t end;   /* one past its last byte */
};

// Parses the tree depth-first from one shared Cursor, so every record must be read in full for the
// next one to be found. fStopped is shared by the whole recursion: after one failed record, every
// enclosing folder also stops reading children.
class TreeParser {
public:
    TreeParser(Cursor &cursor, Region data, bool lenient)
        : fCur(cursor), fData(data), fLenient(lenient) {}

    std::unique_ptr<Node> parse_root()
    {
        std::unique_ptr<Node> root = parse_node(0, "");
        // The root's name is not passed through check_node_name, so this test is the only rule it
        // has to meet.
        if (!root->is_array() && root->name.empty()) return root;
        throw Damage("the tree does not start with an unnamed root folder");
    }

    // The lenient-mode problems, joined with "; ", or empty when nothing was dropped or damaged.
    std::string note;

private:
    Values parse_values(const char *what)
    {
        Values v;
        uint8_t code = fCur.u8(what);
        if (!valid_elem_type(code)) {
            throw Damage(strformat("%s has unknown element type %u", what, code));
        }
        v.reset(static_cast<ElemType>(code));
        uint64_t count = fCur.u64(what);
        // Testing the count before reserve() keeps a damaged count from asking for a huge
        // allocation up front.
        if (v.type == ElemType::String) {
            /* Each element takes at least its 4-byte length. */
            if (count > fCur.remaining() / 4) {
                throw Damage(strformat("%s claims %llu text elements, more than the metadata holds",
                                       what, static_cast<unsigned long long>(count)));
            }
            v.text.reserve(count);
            v.na.reserve(count);
            for (uint64_t i = 0; i < count; i++) {
                uint32_t n = fCur.u32(what);
                // This length value marks an NA element and has no bytes after it. That is why the
                // encoder refuses texts of this length or longer.
                if (n == layout::kTextNALength) {
                    v.append_text(nullptr, 0, true);
                    continue;
                }
                const uint8_t *p = fCur.take(n, what);
                if (n > 0 && std::memchr(p, 0, n)) throw Damage(strformat("%s contains a NUL byte", what));
                v.append_text(reinterpret_cast<const char *>(p), n, false);
            }
        } else {
            uint64_t w = static_cast<uint64_t>(stored_width(v.type));
            // Because count is at most remaining()/w, count * w below cannot overflow and fits in
            // the metadata.
            if (count > fCur.remaining() / w) {
                throw Damage(strformat("%s claims %llu elements, more than the metadata holds",
                                       what, static_cast<unsigned long long>(count)));
            }
            const uint8_t *p = fCur.take(count * w, what);
            v.fixed.assign(p, p + count * w);
        }
        return v;
    }

    /* Checks an array's descriptor; returns "" or what is wrong with it. */
    std::string check_descriptor(const Node &node)
    {
        int64_t count = node.element_count();
        uint64_t need;
        if (node.type == ElemType::String) {
            // A text array holds count + 1 eight-byte offsets followed by a blob. For example, 3
            // elements need at least 32 bytes, and any extra bytes are the blob.
            need = (static_cast<uint64_t>(count) + 1) * 8;
            if (node.data_len < need) {
                return strformat("its offset table needs %llu bytes but its data holds %llu",
                                 static_cast<unsigned long long>(need),
                                 static_cast<unsigned long long>(node.data_len));
            }
        } else {
            need = static_cast<uint64_t>(count) * static_cast<uint64_t>(stored_width(node.type));
            if (node.data_len != need) {
                return strformat("%lld %s elements take %llu bytes, but its data length is %llu",
                                 static_cast<long long>(count), elem_type_name(node.type),
                                 static_cast<unsigned long long>(need),
                                 static_cast<unsigned long long>(node.data_len));
            }
        }
        // An empty array has no bytes to locate, so its data_pos is not checked. Only fixed-width
        // arrays can reach this point, since text arrays need at least 8 bytes.
        if (node.data_len == 0) return std::string();
        // The data_pos > end test comes first, so end - data_pos cannot underflow. With a region
        // of 1000 to 1100, position 1090 and length 20, the length exceeds 10 and the array is
        // rejected.
        if (node.data_pos < fData.begin || node.data_pos > fData.end ||
            node.data_len > fData.end - node.data_pos) {
            return strformat("its data (byte %llu, %llu bytes) lies outside the data region "
                             "(bytes %llu to %llu)",
                             static_cast<unsigned long long>(node.data_pos),
                             static_cast<unsigned long long>(node.data_len),
                             static_cast<unsigned long long>(fData.begin),
                             static_cast<unsigned long long>(fData.end));
        }
        return std::string();
    }

    void parse_array(Node &node, const std::string &where)
    {
        // Fields come in this order: type, dimension count, extents, data offset, data length. It
        // must match write_node in the encoder.
        uint8_t code = fCur.u8("an array's element type");
        if (!valid_elem_type(code)) {
            throw Damage(strformat("array '%s' has unknown element type %u", where.c_str(), code));
        }
        node.type = static_cast<ElemType>(code);
        node.data.reset(node.type);
        uint8_t ndim = fCur.u8("an array's dimension count");
        if (ndim < 1 || ndim > layout::kMaxDims) {
            throw Damage(strformat("array '%s' has %u dimensions (1 to %d allowed)",
                                   where.c_str(), ndim, layout::kMaxDims));
        }
        node.dims.resize(ndim);
        for (uint8_t d = 0; d < ndim; d++) {
            uint64_t extent = fCur.u64("an array's extents");
            // Capping each extent makes the cast to int64_t safe. The product of the extents is
            // checked separately just below.
            if (extent > static_cast<uint64_t>(layout::kMaxElements)) {
                throw Damage(strformat("array '%s' has an absurd extent %llu",
                                       where.c_str(), static_cast<unsigned long long>(extent)));
            }
            node.dims[d] = static_cast<int64_t>(extent);
        }
        try {
            checked_element_count(node.dims);
        } catch (const Error &e) {
            throw Damage(strformat("array '%s': %s", where.c_str(), e.what()));
        }
        node.data_pos = fCur.u64("an array's data offset");
        node.data_len = fCur.u64("an array's data length");
        std::string problem = check_descriptor(node);
        // A bad descriptor was still read in full, so the cursor stays in step. In lenient mode
        // the array is kept with its damage text and parsing goes on, whereas errors thrown before
        // this point end the tree.
        if (problem.empty()) return;
        if (!fLenient) throw Damage(strformat("array '%s': %s", where.c_str(), problem.c_str()));
        node.damage = strformat("array '%s' is damaged: %s", where.c_str(), problem.c_str());
        add_note(node.damage);
    }

    /* Parses one node record and, for a folder, its subtree. `parent` is the
     * parent's path for messages ("" for the root's own record). */
    std::unique_ptr<Node> parse_node(int depth, const std::string &parent)
    {
        // Bounds the recursion, so a deeply nested damaged file cannot exhaust the stack.
        if (depth > layout::kMaxDepth) {
            throw Damage(strformat("folders are nested more than %d deep", layout::kMaxDepth));
        }
        uint8_t kind = fCur.u8("a node's kind");
        if (kind != layout::kKindFolder && kind != layout::kKindArray) {
            // offset() - 1 is the position of the kind byte just read.
            throw Damage(strformat("a node record at metadata byte %llu has unknown kind %u",
                                   static_cast<unsigned long long>(fCur.offset() - 1), kind));
        }
        std::unique_ptr<Node> node(new Node());
        node->kind = kind == layout::kKindFolder ? Node::Folder : Node::Array;
        node->name = fCur.text("a node's name");
        std::string where;
        if (depth == 0) {
            where = "/";
        } else {
            where = (parent == "/" ? "/" : parent + "/") + node->name;
            try {
                check_node_name(node->name);
            } catch (const Error &e) {
                throw Damage(strformat("a child of '%s' has a bad name: %s", parent.c_str(),
                                       e.what()));
            }
        }

        uint32_t nattr = fCur.u32("an attribute count");
        /* An attribute takes at least a 4-byte name length, a type and a count. */
        if (nattr > fCur.remaining() / 13) {
            throw Damage(strformat("node '%s' claims %u attributes, more than the metadata holds",
                                   where.c_str(), nattr));
        }
        for (uint32_t i = 0; i < nattr; i++) {
            std::string attr_name = fCur.text("an attribute name");
            std::string what = strformat("attribute '%s' of '%s'", attr_name.c_str(), where.c_str());
            Values value = parse_values(what.c_str());
            // The value is parsed before the duplicate test, so the check sees the full record. A
            // duplicate is fatal here, and in lenient mode the parent's catch turns it into a
            // stopped tree.
            if (node->attr_index(attr_name) >= 0) {
                throw Damage(strformat("node '%s' has two attributes named '%s'", where.c_str(),
                                       attr_name.c_str()));
            }
            node->attrs.push_back(Attribute{attr_name, std::move(value)});
        }

        // Array records carry a descriptor instead of a child count, and their attributes come
        // before it.
        if (node->is_array()) {
            parse_array(*node, where);
            return node;
        }

        uint32_t nchild = fCur.u32("a child count");
        /* A node record takes at least 13 bytes: kind, name length, attribute
         * count and a 4-byte count or type and dimensions. */
        if (nchild > fCur.remaining() / 13) {
            throw Damage(strformat("folder '%s' claims %u children, more than the metadata holds",
                                   where.c_str(), nchild));
        }
        std::set<std::string> seen;
        for (uint32_t i = 0; i < nchild && !fStopped; i++) {
            std::unique_ptr<Node> child;
            try {
                // A Damage from anywhere in the child's subtree lands here. In strict mode it
                // propagates up to decode_file unchanged.
                child = parse_node(depth + 1, where);
            } catch (const Damage &e) {
                if (!fLenient) throw;
                /* A record that could not be parsed leaves the cursor nowhere:
                 * the rest of the tree cannot be found any more. */
                add_note(e.what());
                fStopped = true;
            }
            // The duplicate's whole subtree has already been parsed, so dropping it in lenient
            // mode leaves the cursor in step for the next sibling.
            if (child && !seen.insert(child->name).second) {
                std::string problem = strformat("folder '%s' has two children named '%s'",
                                                where.c_str(), child->name.c_str());
                if (!fLenient) throw Damage(problem);
                add_note(problem + " (the second is left out)");
                child.reset();
            }
            if (child) node->add_child(std::move(child));
        }
        return node;
    }

    void add_note(const std::string &text)
    {
        if (!note.empty()) note += "; ";
        note += text;
    }

    Cursor &fCur;
    Region fData;
    bool fLenient;
    bool fStopped = false;
};

} // namespace

DecodedFile decode_file(ByteSource &source, const std::string &name, bool lenient)
{
    const char *fname = name.c_str();
    DecodedFile out;
    out.file_size = source.size();
    int64_t size = out.file_size;

    // The first read takes the smaller of the file size and kFirstReadBytes. It covers the header
    // and, for small metadata, all of it.
    int64_t first = size < layout::kFirstReadBytes ? size : layout::kFirstReadBytes;
    std::vector<uint8_t> head(static_cast<size_t>(first));
    source.read_exact(0, head.data(), first, "the header");

    // Only the bytes present are compared, up to 8. A short non-TARN file is therefore reported as
    // not TARN, and a short file that starts like TARN is reported as truncated below. An empty
    // file has magic_seen 0 and counts as not TARN.
    size_t magic_seen = static_cast<size_t>(first < 8 ? first : 8);
    if (magic_seen == 0 || std::memcmp(head.data(), layout::kMagic, magic_seen) != 0) {
        throw Error(ErrorKind::Format, strformat("'%s' is not a TARN file (it does not start with the TARN "
                              "signature); check the path or the URL",
                              fname));
    }
    if (size < layout::kHeaderSize) {
        throw Error(ErrorKind::Format, strformat("'%s' is truncated: it has %lld bytes, fewer than a TARN header",
                              fname, static_cast<long long>(size)));
    }
    // The header fields sit at fixed offsets: versions at 8 and 10, the metadata length at 16, the
    // data length at 24. The encoder writes its flags word at 12, and that word is not read here.
    uint16_t major = load_u16(head.data() + 8);
    uint16_t minor = load_u16(head.data() + 10);
    if (major != layout::kVersionMajor) {
        throw Error(ErrorKind::Format, strformat("'%s' has TARN format version %u.%u; this tarnlib reads version "
                              "%u.x only (update tarnlib to read it)",
                              fname, major, minor, layout::kVersionMajor));
    }
    uint64_t meta_len = load_u64(head.data() + 16);
    uint64_t data_len = load_u64(head.data() + 24);
    uint64_t usize = static_cast<uint64_t>(size);
    if (meta_len > layout::kMaxMetadataBytes) {
        throw Error(ErrorKind::Format, strformat("'%s' is damaged: its header claims %llu bytes of metadata",
                              fname, static_cast<unsigned long long>(meta_len)));
    }
    uint64_t meta_end = static_cast<uint64_t>(layout::kHeaderSize) + meta_len;
    // meta_end is checked first so usize - meta_end cannot underflow. Bytes after the data region
    // are tolerated, because only the upper bound is checked.
    if (meta_end > usize || data_len > usize - meta_end) {
        throw Error(ErrorKind::Format, strformat("'%s' is truncated: its header describes %llu metadata and %llu "
                              "data bytes, but the file has only %lld bytes",
                              fname, static_cast<unsigned long long>(meta_len),
                              static_cast<unsigned long long>(data_len),
                              static_cast<long long>(size)));
    }

    std::vector<uint8_t> meta(static_cast<size_t>(meta_len));
    // The number of metadata bytes already held in head, capped at meta_len. The second read
    // fetches only what comes after them.
    int64_t have = first - layout::kHeaderSize;
    if (have > static_cast<int64_t>(meta_len)) have = static_cast<int64_t>(meta_len);
    if (have > 0) std::memcpy(meta.data(), head.data() + layout::kHeaderSize, static_cast<size_t>(have));
    if (static_cast<uint64_t>(have) < meta_len) {
        source.read_exact(layout::kHeaderSize + have, meta.data() + have,
                          static_cast<int64_t>(meta_len) - have, "the metadata");
    }

    Cursor cursor(meta.data(), meta_len);
    // The data region starts right after the metadata and spans data_len bytes. check_descriptor
    // tests each array against it.
    TreeParser parser(cursor, Region{meta_end, meta_end + data_len}, lenient);
    // Only Damage is caught here, so errors from the ByteSource, such as CallbackFailure, pass
    // through unchanged.
    try {
        out.root = parser.parse_root();
        // Trailing bytes are reported only when the tree parsed without problems. After a lenient
        // stop, the cursor's position means nothing.
        if (cursor.remaining() != 0 && parser.note.empty()) {
            throw Damage(strformat("%llu unexpected bytes follow the tree in the metadata",
                                   static_cast<unsigned long long>(cursor.remaining())));
        }
    } catch (const Damage &e) {
        // out.root is set only when parse_root returned. A damaged root record, or a root that is
        // not an unnamed folder, stays fatal even in lenient mode.
        if (lenient && out.root) {
            out.note = e.what();
        } else {
            throw Error(ErrorKind::Format, strformat("'%s' is damaged: %s", fname, e.what()));
        }
    }
    if (!parser.note.empty()) out.note = parser.note;
    return out;
}

} // namespace tarn
