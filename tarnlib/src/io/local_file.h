/* local_file.h — a ByteSource over a file on local disk, and the writer that
 * replaces a local file's content in one step.
 *
 * LocalFile::open throws a tarn::Error that names the path and the system's
 * reason when the file cannot be opened or is not a regular file.
 * write_file_atomically writes the image beside the target and renames it
 * over the target, so readers never see a half-written file; on failure the
 * target is untouched and the temporary is removed.
 *
 * LocalFile::read_runs reads runs that lie close together (gaps of at most
 * 4 KiB, spans of at most 1 MiB) as one span through a staging buffer and
 * copies them out: a selection of millions of runs of a few bytes would
 * otherwise cost two system calls each.
 */
#ifndef TARNLIB_IO_LOCAL_FILE_H
#define TARNLIB_IO_LOCAL_FILE_H

#include <memory>
#include <string>
#include <vector>

#include "io/byte_source.h"

namespace tarn {

class LocalFile : public ByteSource {
public:
    static std::unique_ptr<LocalFile> open(const std::string &path);
    ~LocalFile() override;

    int64_t read(void *buffer, int64_t count) override;
    int64_t seek(int64_t offset, int origin) override;
    int64_t size() override;
    void close() override;
    void read_runs(const std::vector<ByteRun> &runs, int64_t selection_bytes,
                   int64_t selection_done, const char *what) override;

private:
    LocalFile(const std::string &path, int fd) : ByteSource(path), fFd(fd) {}
    int fFd;
};

void write_file_atomically(const std::string &path, const std::vector<uint8_t> &bytes);

/* The absolute, symlink-free form of an existing path ("" when it does not
 * exist); used to recognise one file opened under two names. */
std::string canonical_path(const std::string &path);

} // namespace tarn

#endif
