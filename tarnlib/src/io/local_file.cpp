/*
 * Opens a local path read-only as a LocalFile and serves reads from it. The LocalFile holds the
 * descriptor and keeps fPosition in step with read and seek. close sets the descriptor to -1, so
 * later reads and seeks throw a Closed error. read_runs groups runs that lie close together into
 * single read_exact calls through one reused staging buffer. write_file_atomically and
 * canonical_path are independent helpers for replacing and identifying files on disk.
 */
#include "io/local_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/error.h"

#ifndef O_BINARY
// Platforms without O_BINARY get 0 here, so the open flags are unchanged there.
#define O_BINARY 0
#endif

namespace tarn {

std::unique_ptr<LocalFile> LocalFile::open(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
    if (fd < 0) {
        // errno is saved before building the message, since strformat or the Error constructor may
        // overwrite it.
        int err = errno;
        throw Error(ErrorKind::Io, strformat("cannot open '%s': %s", path.c_str(), std::strerror(err)));
    }
    struct stat st;
    // A failed fstat and a non-regular file such as a directory are both refused; the descriptor
    // is closed first so it does not leak.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(ErrorKind::Io, strformat("cannot open '%s': not a regular file", path.c_str()));
    }
    return std::unique_ptr<LocalFile>(new LocalFile(path, fd));
}

LocalFile::~LocalFile()
{
    /* A LocalFile is ours alone, so an unclosed one is released here. */
    if (fFd >= 0) ::close(fFd);
}

int64_t LocalFile::read(void *buffer, int64_t count)
{
    if (fFd < 0) throw Error(ErrorKind::Closed, strformat("'%s' is closed", name().c_str()));
    for (;;) {
        // Interrupted reads are retried; 0 means end of file and is returned as is, and a short
        // count is also returned unchanged.
        ssize_t n = ::read(fFd, buffer, static_cast<size_t>(count));
        if (n >= 0) {
            fPosition += n;
            return n;
        }
        if (errno != EINTR) {
            int err = errno;
            throw Error(ErrorKind::Io, strformat("cannot read '%s': %s", name().c_str(), std::strerror(err)));
        }
    }
}

int64_t LocalFile::seek(int64_t offset, int origin)
{
    if (fFd < 0) throw Error(ErrorKind::Closed, strformat("'%s' is closed", name().c_str()));
    // Origin 0 and 1 map to SEEK_SET and SEEK_CUR; any other value means SEEK_END.
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fFd, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        int err = errno;
        throw Error(ErrorKind::Io, strformat("cannot seek in '%s': %s", name().c_str(), std::strerror(err)));
    }
    fPosition = static_cast<int64_t>(pos);
    return fPosition;
}

int64_t LocalFile::size()
{
    struct stat st;
    // A closed file reports an Io error here, not Closed as in read and seek.
    if (fFd < 0 || fstat(fFd, &st) != 0) {
        throw Error(ErrorKind::Io, strformat("cannot find the size of '%s'", name().c_str()));
    }
    return static_cast<int64_t>(st.st_size);
}

void LocalFile::read_runs(const std::vector<ByteRun> &runs, int64_t, int64_t, const char *what)
{
    /* A gap this small costs less to read than a system call; a span this
     * long gains nothing more from being one. */
    constexpr int64_t kGap = 4096;
    constexpr int64_t kSpan = 1 << 20;
    std::vector<uint8_t> stage;
    size_t i = 0;
    while (i < runs.size()) {
        int64_t begin = runs[i].offset;
        int64_t end = begin + runs[i].length;
        size_t j = i + 1;
        // Example: runs at 0 (length 10) and 100 (length 10) give a gap of 90 and a span of 110,
        // so they merge into one 110-byte read; overlapping runs have a negative gap and also
        // merge.
        while (j < runs.size() && runs[j].offset >= begin && runs[j].offset - end <= kGap &&
               runs[j].offset + runs[j].length - begin <= kSpan) {
            // end only grows, so a run nested inside an earlier one never shrinks the span.
            if (runs[j].offset + runs[j].length > end) end = runs[j].offset + runs[j].length;
            j++;
        }
        // A run with no neighbour is read straight into its own buffer, without the staging copy.
        if (j == i + 1) {
            read_exact(runs[i].offset, runs[i].buffer, runs[i].length, what);
            i++;
            continue;
        }
        stage.resize(static_cast<size_t>(end - begin));
        read_exact(begin, stage.data(), end - begin, what);
        for (size_t k = i; k < j; k++) {
            // Each run lies within [begin, end), so its offset minus begin indexes the stage.
            if (runs[k].length > 0) {
                std::memcpy(runs[k].buffer, stage.data() + (runs[k].offset - begin),
                            static_cast<size_t>(runs[k].length));
            }
        }
        i = j;
    }
}

void LocalFile::close()
{
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
}

void write_file_atomically(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::string temp = path + ".tarn-partial";
    FILE *out = std::fopen(temp.c_str(), "wb");
    if (!out) {
        int err = errno;
        throw Error(ErrorKind::Io, strformat("cannot write '%s': %s", path.c_str(), std::strerror(err)));
    }
    // An empty image skips fwrite, and 0 written then equals size 0.
    size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), out);
    int flushed = std::fflush(out);
    // errno is taken before fclose can change it.
    int err = errno;
    int closed = std::fclose(out);
    if (written != bytes.size() || flushed != 0 || closed != 0) {
        // Removing the temporary leaves the target as it was.
        std::remove(temp.c_str());
        throw Error(ErrorKind::Io, strformat("cannot write '%s': %s", path.c_str(), std::strerror(err)));
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        std::remove(temp.c_str());
        throw Error(ErrorKind::Io, strformat("cannot replace '%s': %s", path.c_str(), std::strerror(err)));
    }
}

std::string canonical_path(const std::string &path)
{
    char *resolved = realpath(path.c_str(), nullptr);
    // Any realpath failure, not only a missing path, gives the empty string.
    if (!resolved) return std::string();
    std::string out(resolved);
    std::free(resolved);
    return out;
}

} // namespace tarn
