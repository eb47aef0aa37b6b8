/*
 * Ties a decoded TARN tree to the storage it came from, a local file named by path or a stream
 * source. Opening decodes the tree; a writable file then loads every array into memory, and a
 * writable local file also drops its source, so sync() rewrites the whole file from the tree,
 * while a writable stream is rewritten through replace_content. A read-only file reads elements
 * from its source on demand unless load() cached them. A static map counts readers and writers per
 * canonical path to refuse conflicting opens, and reopen() merges a freshly decoded tree into the
 * live one so Node pointers stay valid.
 */
#include "file/tarn_file.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "core/endian.h"
#include "core/error.h"
#include "format/decode.h"
#include "format/encode.h"
#include "format/layout.h"
#include "io/callback_source.h"
#include "io/local_file.h"

namespace tarn {

namespace {

// Live File objects on one canonical path, split by whether each was opened writable.
struct OpenCount {
    int readers = 0;
    int writers = 0;
};

/* Local files open now, by canonical path. R's main thread only. */
std::map<std::string, OpenCount> &open_paths()
{
    static std::map<std::string, OpenCount> paths;
    return paths;
}

int next_file_id()
{
    static int id = 0;
    return ++id;
}

/* Text arrays are read in batches of this many elements, which bounds the
 * offset buffer whatever the slice. */
constexpr int64_t kTextBatch = 65536;

/* Moves what `fresh` holds into `old`, keeping the Node objects of paths
 * that still exist so that pointers to them stay valid. */
void merge_tree(Node &old, std::unique_ptr<Node> fresh)
{
    // Attributes are always replaced; an array also takes all stored data and cache from fresh,
    // keeping only its own object.
    old.attrs = std::move(fresh->attrs);
    if (old.is_array()) {
        old.type = fresh->type;
        old.dims = std::move(fresh->dims);
        old.data_pos = fresh->data_pos;
        old.data_len = fresh->data_len;
        old.loaded = fresh->loaded;
        old.data = std::move(fresh->data);
        old.damage = std::move(fresh->damage);
        old.handed_out.clear();
        return;
    }
    std::vector<std::unique_ptr<Node>> kept;
    for (auto &c : fresh->children) {
        std::unique_ptr<Node> match;
        for (auto &o : old.children) {
            // Children are matched by name and kind, and a matched old child is moved out so it
            // cannot match twice: with old {a, b} and fresh {b, c}, b keeps its object and is
            // merged, c is taken from fresh, and a is destroyed when old.children is replaced.
            if (o && o->name == c->name && o->kind == c->kind) {
                match = std::move(o);
                break;
            }
        }
        if (match) {
            merge_tree(*match, std::move(c));
            kept.push_back(std::move(match));
        } else {
            kept.push_back(std::move(c));
        }
    }
    old.children = std::move(kept);
    // Every child, kept or new, is pointed at the surviving parent, since the new ones still
    // pointed into fresh.
    for (auto &c : old.children) c->parent = &old;
}

} // namespace

File::File() : fId(next_file_id()) {}

File::~File()
{
    if (!fRegistered.empty()) {
        auto it = open_paths().find(fRegistered);
        if (it != open_paths().end()) {
            // Decrements the side register_path incremented, chosen again by fWritable, and drops
            // the entry once both counts reach zero.
            if (fWritable) {
                it->second.writers--;
            } else {
                it->second.readers--;
            }
            if (it->second.readers <= 0 && it->second.writers <= 0) open_paths().erase(it);
        }
    }
}

void File::register_path(const std::string &key)
{
    // An empty key is never counted, so such a file blocks no other open.
    if (key.empty()) return;
    OpenCount &c = open_paths()[key];
    if (fWritable) {
        c.writers++;
    } else {
        c.readers++;
    }
    fRegistered = key;
}

void File::take_tree(std::unique_ptr<Node> root)
{
    fRoot = std::move(root);
    fRoot->parent = nullptr;
    fRoot->adopt_file(this);
}

std::unique_ptr<File> File::open_path(const std::string &path, bool read_only, bool allow_dup,
                                      bool allow_error)
{
    std::unique_ptr<LocalFile> source = LocalFile::open(path);
    std::string key = canonical_path(path);
    auto it = open_paths().find(key);
    if (it != open_paths().end()) {
        // An existing writer refuses a writable open outright; otherwise any earlier open refuses
        // unless allow_dup, so with allow_dup a read-only open beside a writer, or a writable open
        // beside readers, is let through.
        if (it->second.writers > 0 && !read_only) {
            throw Error(strformat("'%s' is already open for writing; close it first",
                                  path.c_str()));
        }
        if (!allow_dup) {
            throw Error(strformat("'%s' is already open; close it first or allow duplicates",
                                  path.c_str()));
        }
    }
    DecodedFile decoded = decode_file(*source, path, allow_error);

    std::unique_ptr<File> file(new File());
    file->fPath = path;
    file->fName = path;
    file->fWritable = !read_only;
    file->fNote = decoded.note;
    file->take_tree(std::move(decoded.root));
    file->fSource = std::move(source);
    if (file->fWritable) {
        /* A writable file is its memory: read everything, then let go of the
         * disk file, which sync() replaces as a whole. */
        file->load_all(*file->fRoot, *file->fSource);
        file->fSource->close();
        file->fSource.reset();
    }
    // The path is counted only after decoding and loading succeeded, so a failed open leaves the
    // counts unchanged.
    file->register_path(key);
    return file;
}

std::unique_ptr<File> File::open_stream(std::unique_ptr<ByteSource> source, bool read_only)
{
    if (!read_only && !source->can_write()) {
        throw Error("a writable stream needs both the write and the set-size callbacks; "
                    "open it read-only or pass them");
    }
    // A stream has no path: it is never counted in the map, keeps its source even when writable,
    // and sync() goes through replace_content.
    DecodedFile decoded = decode_file(*source, source->name(), false);
    std::unique_ptr<File> file(new File());
    file->fName = source->name();
    file->fWritable = !read_only;
    file->take_tree(std::move(decoded.root));
    file->fSource = std::move(source);
    if (file->fWritable) file->load_all(*file->fRoot, *file->fSource);
    return file;
}

std::unique_ptr<File> File::create(const std::string &path)
{
    std::string key = canonical_path(path);
    auto it = open_paths().find(key);
    // Only a writer on the same path blocks creation; files open for reading there do not.
    if (!key.empty() && it != open_paths().end() && it->second.writers > 0) {
        throw Error(strformat("'%s' is already open for writing; close it first", path.c_str()));
    }
    std::unique_ptr<File> file(new File());
    file->fPath = path;
    file->fName = path;
    file->fWritable = true;
    file->take_tree(Node::make_folder(""));
    /* Writing the empty file now reports a bad directory or a missing
     * permission at once instead of at close. */
    write_file_atomically(path, encode_file(*file->fRoot));
    file->register_path(canonical_path(path));
    return file;
}

void File::require_writable(const char *action) const
{
    if (fWritable) return;
    throw Error(ErrorKind::Argument, strformat("cannot %s: '%s' is open read-only (write new files with "
                          "tarn_create())",
                          action, fName.c_str()));
}

void File::sync()
{
    // Nothing is written for a read-only file or an unchanged one.
    if (!fWritable || !fDirty) return;
    std::vector<uint8_t> image = encode_file(*fRoot);
    if (!fPath.empty()) {
        write_file_atomically(fPath, image);
    } else {
        // A stream whose source was closed cannot be written; fDirty stays set, since it is
        // cleared only after a write returns.
        if (!fSource) throw Error(ErrorKind::Closed, strformat("'%s' is closed", fName.c_str()));
        fSource->replace_content(image);
    }
    fDirty = false;
}

void File::reopen()
{
    sync();
    /* A local file is opened again by its path: sync() (ours or another
     * writer's) replaces the file, and the old descriptor would still see the
     * old one. A stream is read again through its callbacks. */
    std::unique_ptr<ByteSource> fresh;
    // Only a local file gets a fresh source; a stream is decoded again from fSource.
    if (!fPath.empty()) fresh = LocalFile::open(fPath);
    ByteSource *from = fresh ? fresh.get() : fSource.get();
    if (!from) throw Error(ErrorKind::Closed, strformat("'%s' is closed", fName.c_str()));
    DecodedFile decoded = decode_file(*from, fName, false);
    std::unique_ptr<Node> tree = std::move(decoded.root);
    tree->adopt_file(this);
    /* Read what a writable file needs before touching the live tree, so that
     * a failure leaves the file as it was. */
    if (fWritable) load_all(*tree, *from);

    // The merge moves new nodes under the old root, so adopt_file runs again over the whole tree.
    merge_tree(*fRoot, std::move(tree));
    fRoot->adopt_file(this);
    fNote = decoded.note;
    if (fresh) {
        // A writable local file has loaded everything and keeps no source, so the fresh one is
        // closed; a read-only one swaps the fresh source in for the old.
        if (fWritable) {
            fresh->close();
        } else {
            if (fSource) fSource->close();
            fSource = std::move(fresh);
        }
    }
}

void File::close()
{
    // Only the first failure's text is kept; the source is closed even when sync() failed, and it
    // is moved out first so the file counts as closed even if closing throws. That text is
    // rethrown as an Error of kind Other.
    std::string failure;
    try {
        sync();
    } catch (const std::exception &e) {
        failure = e.what();
    }
    if (fSource) {
        std::unique_ptr<ByteSource> source = std::move(fSource);
        try {
            source->close();
        } catch (const std::exception &e) {
            if (failure.empty()) failure = e.what();
        }
    }
    if (!failure.empty()) throw Error(failure);
}

ByteSource &File::source()
{
    if (!fSource) throw Error(ErrorKind::Closed, strformat("'%s' is closed", fName.c_str()));
    return *fSource;
}

void File::read_fixed(const Node &node, int64_t first, int64_t n, uint8_t *out)
{
    if (n <= 0) return;
    int w = stored_width(node.type);
    if (node.loaded) {
        // Cached data is copied directly: with width 8, first 3 and n 2 that is bytes 24 to 39 of
        // the cache.
        std::memcpy(out, node.data.fixed.data() + first * w, static_cast<size_t>(n * w));
        return;
    }
    read_fixed_from(source(), node, first, n, out);
}

void File::read_fixed_from(ByteSource &from, const Node &node, int64_t first, int64_t n,
                           uint8_t *out)
{
    // A node decoded with recorded damage refuses every read, reporting the damage text as a
    // Format error.
    if (!node.damage.empty()) throw Error(ErrorKind::Format, node.damage);
    int w = stored_width(node.type);
    std::string what = "array '" + node.display_path() + "'";
    from.read_exact(static_cast<int64_t>(node.data_pos) + first * w, out, n * w, what.c_str());
}

void File::read_data_runs(const Node &node, std::vector<ByteRun> &runs, int64_t selection_bytes,
                          int64_t selection_done)
{
    if (!node.damage.empty()) throw Error(ErrorKind::Format, node.damage);
    // Run offsets come in relative to the array's data and are rebased in place onto file offsets,
    // so the caller's vector is changed.
    for (ByteRun &r : runs) r.offset += static_cast<int64_t>(node.data_pos);
    std::string what = "array '" + node.display_path() + "'";
    source().read_runs(runs, selection_bytes, selection_done, what.c_str());
}

void File::set_read_runs(TarnReadRunsFun fun)
{
    /* A writable local file holds no source at all: nothing to register. */
    CallbackSource *stream = dynamic_cast<CallbackSource *>(fSource.get());
    // Only a callback-backed stream takes the function; any other source ignores it.
    if (stream) stream->set_read_runs(fun);
}

void File::read_text(const Node &node, int64_t first, int64_t n, Values &out)
{
    if (n <= 0) return;
    if (node.loaded) {
        out.append_from(node.data, first, n);
        return;
    }
    read_text_from(source(), node, first, n, out);
}

void File::read_text_from(ByteSource &from, const Node &node, int64_t first, int64_t n,
                          Values &out)
{
    if (!node.damage.empty()) throw Error(ErrorKind::Format, node.damage);

    std::string where = node.display_path();
    std::string what = "array '" + where + "'";
    // The data holds element_count()+1 offsets of 8 bytes, then the text: for 3 elements the table
    // is 32 bytes, the text starts at data_pos+32 and is data_len-32 bytes long. Offsets are
    // relative to the text start.
    uint64_t table_bytes = (static_cast<uint64_t>(node.element_count()) + 1) * 8;
    uint64_t blob_len = node.data_len - table_bytes;
    int64_t blob_at = static_cast<int64_t>(node.data_pos + table_bytes);

    std::vector<uint8_t> table;
    std::vector<uint8_t> blob;
    for (int64_t done = 0; done < n;) {
        // Each batch reads one more offset than it has elements, giving every element its end and
        // the batch its start: for first 70000 and n 70000, the first batch takes 65536 elements
        // and 65537 offsets from data_pos+560000, the second 4464.
        int64_t batch = n - done < kTextBatch ? n - done : kTextBatch;
        int64_t at = first + done;
        table.resize(static_cast<size_t>(batch + 1) * 8);
        from.read_exact(static_cast<int64_t>(node.data_pos) + at * 8, table.data(),
                            (batch + 1) * 8, what.c_str());
        // The NA bit is masked off so lo and hi are plain positions, and the batch's whole text is
        // read in one call.
        uint64_t lo = load_u64(table.data()) & ~layout::kOffsetNABit;
        uint64_t hi = load_u64(table.data() + batch * 8) & ~layout::kOffsetNABit;
        // The very first offset of an array must be exactly 0, NA bit included, and the batch's
        // span must lie within the text.
        if ((at == 0 && load_u64(table.data()) != 0) || lo > hi || hi > blob_len) {
            throw Error(ErrorKind::Format, strformat("'%s' is damaged: the text offsets of array '%s' point outside "
                                  "its %llu bytes of text",
                                  fName.c_str(), where.c_str(),
                                  static_cast<unsigned long long>(blob_len)));
        }
        blob.resize(static_cast<size_t>(hi - lo));
        from.read_exact(blob_at + static_cast<int64_t>(lo), blob.data(),
                            static_cast<int64_t>(hi - lo), what.c_str());
        uint64_t prev = lo;
        for (int64_t i = 0; i < batch; i++) {
            uint64_t entry = load_u64(table.data() + (i + 1) * 8);
            bool is_na = (entry & layout::kOffsetNABit) != 0;
            uint64_t end = entry & ~layout::kOffsetNABit;
            // Ends must not go backwards or past hi, and an NA element must have zero length.
            if (end < prev || end > hi || (is_na && end != prev)) {
                throw Error(ErrorKind::Format, strformat("'%s' is damaged: the text offsets of array '%s' are out "
                                      "of order at element %lld",
                                      fName.c_str(), where.c_str(),
                                      static_cast<long long>(at + i + 1)));
            }
            const char *p = reinterpret_cast<const char *>(blob.data() + (prev - lo));
            size_t len = static_cast<size_t>(end - prev);
            if (len > 0 && std::memchr(p, 0, len)) {
                throw Error(ErrorKind::Format, strformat("'%s' is damaged: element %lld of array '%s' contains a "
                                      "NUL byte",
                                      fName.c_str(), static_cast<long long>(at + i + 1),
                                      where.c_str()));
            }
            out.append_text(p, len, is_na);
            prev = end;
        }
        done += batch;
    }
}

void File::load(Node &node)
{
    if (!node.is_array()) {
        throw Error(strformat("'%s' is a folder; only arrays hold elements",
                              node.display_path().c_str()));
    }
    if (node.loaded) return;
    load_from(source(), node);
}

void File::load_from(ByteSource &from, Node &node)
{
    // The values are built in a local and moved in only at the end, so a failed read leaves the
    // node unloaded and unchanged.
    Values data;
    data.reset(node.type);
    int64_t n = node.element_count();
    if (node.type == ElemType::String) {
        data.text.reserve(static_cast<size_t>(n));
        data.na.reserve(static_cast<size_t>(n));
        read_text_from(from, node, 0, n, data);
    } else {
        // Fixed-width data is read as one block of n times the stored width; an empty array reads
        // nothing.
        data.fixed.resize(static_cast<size_t>(n * stored_width(node.type)));
        if (n > 0) read_fixed_from(from, node, 0, n, data.fixed.data());
    }
    node.data = std::move(data);
    node.loaded = true;
    node.handed_out.clear();
}

void File::load_all(Node &node, ByteSource &from)
{
    if (node.is_array()) {
        if (!node.loaded) load_from(from, node);
        return;
    }
    // Folders recurse into every child; arrays already loaded are skipped.
    for (auto &c : node.children) load_all(*c, from);
}

void File::unload(Node &node)
{
    if (!node.is_array()) {
        throw Error(strformat("'%s' is a folder; only arrays hold elements",
                              node.display_path().c_str()));
    }
    // A writable file keeps its arrays, since memory holds its only copy of unsynced changes;
    // unloading an array that is not loaded does nothing.
    if (fWritable || !node.loaded) return;
    node.data.reset(node.type);
    node.loaded = false;
    node.handed_out.clear();
}

} // namespace tarn
