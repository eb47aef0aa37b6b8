/* tarn_file.h — an open TARN file: its storage, its tree, and the reading of
 * array elements from memory or storage.
 *
 * A read-only file keeps its ByteSource open and reads array data on demand.
 * A writable file keeps every array in memory and writes the whole file on
 * sync() and close(): a local file by replacing it in one step, a stream
 * through its write callbacks.
 *
 * Failures throw tarn::Error (tarn::CallbackFailure from a stream's
 * callbacks). close() always releases the storage (calling a stream's close
 * callback exactly once) and then throws if pending changes could not be
 * written; the File must be deleted afterwards either way. The destructor
 * never touches the storage of a stream.
 *
 * Local paths open at the same time are recorded: a second open of a path is
 * refused unless duplicates are allowed, and two writers of one path always.
 */
#ifndef TARNLIB_FILE_TARN_FILE_H
#define TARNLIB_FILE_TARN_FILE_H

#include <cstdint>
#include <memory>
#include <string>

#include "format/tree.h"
#include "io/byte_source.h"
#include "tarnlib.h"

namespace tarn {

class File {
public:
    static std::unique_ptr<File> open_path(const std::string &path, bool read_only,
                                           bool allow_dup, bool allow_error);
    static std::unique_ptr<File> open_stream(std::unique_ptr<ByteSource> source, bool read_only);
    static std::unique_ptr<File> create(const std::string &path);
    ~File();

    Node *root() const { return fRoot.get(); }
    /* The path, or how a stream is named in messages. */
    const std::string &name() const { return fName; }
    void set_name(const std::string &name) { fName = name; }
    bool writable() const { return fWritable; }
    int id() const { return fId; }
    /* What a lenient open left out ("" when nothing). */
    const std::string &damage_note() const { return fNote; }

    /* Throws, naming `action`, unless the file is writable. */
    void require_writable(const char *action) const;
    /* Records that the tree or the data changed. */
    void touch() { fDirty = true; }

    void sync();
    void reopen();
    void close();

    /* Stored bytes of the elements [first, first + n) of a fixed-width array. */
    void read_fixed(const Node &node, int64_t first, int64_t n, uint8_t *out);
    /* Fills byte runs of a fixed-width array's data, given as offsets into
     * that data, in one request to the storage where it can take one
     * (ByteSource::read_runs). The node must not be loaded. */
    void read_data_runs(const Node &node, std::vector<ByteRun> &runs, int64_t selection_bytes,
                        int64_t selection_done);
    /* Registers the runs callback of a file opened from callbacks; a local
     * file ignores it. */
    void set_read_runs(TarnReadRunsFun fun);
    /* Appends the elements [first, first + n) of a text array to `out`. */
    void read_text(const Node &node, int64_t first, int64_t n, Values &out);
    /* Brings an array's elements into memory; later reads need no I/O. */
    void load(Node &node);
    /* Drops them again (a writable file keeps them: they are its content). */
    void unload(Node &node);

    /* The R layer's weak reference from the file's external pointer to its R
     * object, or null: kept so that closing from C can detach the R object. */
    void *r_handle = nullptr;

private:
    File();
    void register_path(const std::string &path);
    ByteSource &source();
    void read_fixed_from(ByteSource &from, const Node &node, int64_t first, int64_t n,
                         uint8_t *out);
    void read_text_from(ByteSource &from, const Node &node, int64_t first, int64_t n,
                        Values &out);
    void load_from(ByteSource &from, Node &node);
    void load_all(Node &node, ByteSource &from);
    void take_tree(std::unique_ptr<Node> root);

    std::unique_ptr<ByteSource> fSource;
    std::unique_ptr<Node> fRoot;
    std::string fPath;      /* local path; empty for a stream */
    std::string fRegistered;/* key in the open-path registry; empty when none */
    std::string fName;
    std::string fNote;
    bool fWritable = false;
    bool fDirty = false;
    int fId;
};

} // namespace tarn

#endif
