#include "disk_cache/disk_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include "util/digest.h"
#include "util/settings_registry.h"

namespace fs = std::filesystem;

namespace {

/* An entry on disk: this header, a table of one checksum (XXH3, 64 bits)
 * per chunk of kChunk bytes of the data, then `length` bytes of the object.
 * The header names the entry's place and identity again, so that a file
 * renamed, copied or half-written by anyone is told apart from a good one.
 * Checksums per chunk let a read of a few bytes of a large entry (a pencil
 * through a piece that a whole plan fetched) check only the chunks it uses. */
struct entry_header {
    char magic[8];
    int64_t offset;
    int64_t length;
    unsigned char identity[16];
    uint64_t table_check;  /* XXH3-64 of the chunk table */
    uint64_t reserved;     /* 0 */
    uint64_t header_check; /* XXH3-64 of every field above */
};
static_assert(sizeof(entry_header) == 64, "an entry header is 64 bytes on every platform we build");

const char kMagic[8] = {'N', 'M', 'B', 'R', 'D', 'C', '0', '2'};
const int64_t kChunk = 64 * 1024;

int64_t chunk_count(int64_t length)
{
    return (length + kChunk - 1) / kChunk;
}

/* Bytes of an entry file holding `length` bytes. */
int64_t entry_file_size(int64_t length)
{
    return int64_t(sizeof(entry_header)) + chunk_count(length) * 8 + length;
}
const char kLayout[] = "v1";      /* below the user's folder; bumped when entries change shape */
const char kTempPrefix[] = ".t";  /* an entry being written */
const char kTrashPrefix[] = ".x"; /* a folder being removed */
/* A temporary file older than this belongs to a writer that died. */
const int64_t kAbandonedNs = int64_t(600) * 1000000000;

struct disk_state {
    std::string folder;        /* as configured; "" when off */
    std::string root;          /* folder + "/v1" */
    int64_t limit = int64_t(1024) << 20;
    bool writable = false;
    bool unvalidated = false;
    int64_t written_since_sweep = 0;
    uint64_t temp_counter = 0;
    std::string warning;            /* waiting to be taken */
    std::set<std::string> told;     /* kinds of failure already worded */
    std::atomic<int64_t> hits{0}, misses{0}, hit_bytes{0}, stored_bytes{0}, bad_entries{0};
};

disk_state &state()
{
    static disk_state s;
    return s;
}

std::string hex_hash(const std::string &text)
{
    unsigned char digest[DIGEST_SIZE];
    sha256_digest(text.data(), text.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

void identity_bytes(const std::string &identity_hash, unsigned char out[16])
{
    for (int i = 0; i < 16; ++i)
        out[i] = (unsigned char)std::stoi(identity_hash.substr(2 * i, 2), nullptr, 16);
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* Marks an entry used now. The time is taken here, to the nanosecond: the
 * kernel stamps files from a clock that ticks every few milliseconds, which
 * would make a block read just now look as old as its neighbours. */
void mark_used(int fd)
{
    struct timespec now[2];
    clock_gettime(CLOCK_REALTIME, &now[0]);
    now[1] = now[0];
    futimens(fd, now);
}

int64_t mtime_ns(const struct stat &st)
{
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

/* Words a failure to write once per kind, and stops writing: a folder that
 * failed once (read-only, full) would fail on every block, and each failed
 * attempt costs a system call on the read path. */
void fail_to_write(int error)
{
    disk_state &s = state();
    s.writable = false;
    std::string kind;
    switch (error) {
    case EROFS: case EACCES: case EPERM: kind = "is read-only"; break;
    case ENOSPC: case EDQUOT: case EFBIG: kind = "is full"; break;
    case ENOTDIR: case EEXIST: kind = "is not a folder"; break;
    default: kind = "can't be written"; break;
    }
    if (!s.told.insert(kind).second)
        return;
    if (s.warning.empty())
        s.warning = "the disk cache folder \"" + s.folder + "\" " + kind + " (" + strerror(error) +
                    "); nimbra reads from the network and caches nothing more on disk this session";
}

/* mkdir -p, each folder made here with mode 0700: the bytes of a private
 * object stay its owner's. Folders that exist keep their mode. */
int make_folders(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        int error = make_folders(path.substr(0, slash));
        if (error != 0)
            return error;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

/* Moves a folder out of the way first, so that nobody finds it half removed. */
void retire_folder(const std::string &path)
{
    disk_state &s = state();
    std::string trash = s.root + "/" + kTrashPrefix + std::to_string(getpid()) + "-" +
                        std::to_string(++s.temp_counter);
    if (rename(path.c_str(), trash.c_str()) == 0)
        remove_tree(trash);
}

bool parse_entry_name(const std::string &name, int64_t *offset, int64_t *length)
{
    size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == name.size() || name.size() > 40)
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != dash && !isdigit((unsigned char)name[i]))
            return false;
    *offset = std::stoll(name.substr(0, dash));
    *length = std::stoll(name.substr(dash + 1));
    return *length > 0;
}

std::string entry_name(int64_t offset, int64_t length)
{
    return std::to_string(offset) + "-" + std::to_string(length);
}

bool read_all(int fd, void *out, int64_t length, int64_t at)
{
    unsigned char *p = static_cast<unsigned char *>(out);
    while (length > 0) {
        ssize_t got = pread(fd, p, size_t(std::min<int64_t>(length, int64_t(1) << 30)), off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        at += got;
        length -= got;
    }
    return true;
}

int write_all(int fd, const entry_header &header, const std::vector<uint64_t> &table,
              const unsigned char *data, int64_t length)
{
    struct iovec parts[3] = {{const_cast<entry_header *>(&header), sizeof header},
                             {const_cast<uint64_t *>(table.data()), table.size() * sizeof(uint64_t)},
                             {const_cast<unsigned char *>(data), size_t(length)}};
    int count = 3;
    struct iovec *at = parts;
    while (count > 0) {
        ssize_t put = writev(fd, at, count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return errno;
        if (put == 0)
            return EIO;
        while (count > 0 && size_t(put) >= at->iov_len) {
            put -= ssize_t(at->iov_len);
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char *>(at->iov_base) + put;
            at->iov_len -= size_t(put);
        }
    }
    return 0;
}

struct held_entry {
    int64_t used_ns;
    int64_t bytes;
    std::string path;
};

/* Every entry below the root; removes abandoned temporary files and retired
 * folders on the way. */
std::vector<held_entry> walk_entries()
{
    disk_state &s = state();
    std::vector<held_entry> found;
    std::error_code ec;
    int64_t now = now_ns();
    for (fs::directory_iterator loc(s.root, ec), end; !ec && loc != end; loc.increment(ec)) {
        std::string name = loc->path().filename().string();
        if (name.rfind(kTrashPrefix, 0) == 0) {
            remove_tree(loc->path().string());
            continue;
        }
        if (name[0] == '.')
            continue;
        std::error_code ec2;
        for (fs::directory_iterator id(loc->path(), ec2); !ec2 && id != end; id.increment(ec2)) {
            std::error_code ec3;
            for (fs::directory_iterator e(id->path(), ec3); !ec3 && e != end; e.increment(ec3)) {
                std::string path = e->path().string();
                struct stat st;
                if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                std::string file = e->path().filename().string();
                if (file.rfind(kTempPrefix, 0) == 0) {
                    if (now - mtime_ns(st) > kAbandonedNs)
                        unlink(path.c_str());
                    continue;
                }
                found.push_back({mtime_ns(st), int64_t(st.st_size), path});
            }
        }
    }
    return found;
}

/* Brings the folder back within its limit, oldest use first, down to nine
 * tenths of it so that the next few writes don't sweep again. Another process
 * sweeping already is enough: the lock is tried, never waited for. */
void sweep()
{
    disk_state &s = state();
    s.written_since_sweep = 0;
    std::string lock_path = s.root + "/.lock";
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    std::vector<held_entry> held = walk_entries();
    int64_t total = 0;
    for (const held_entry &e : held)
        total += e.bytes;
    if (total > s.limit) {
        std::sort(held.begin(), held.end(),
                  [](const held_entry &a, const held_entry &b) { return a.used_ns < b.used_ns; });
        int64_t goal = s.limit / 10 * 9;
        for (const held_entry &e : held) {
            if (total <= goal)
                break;
            if (unlink(e.path.c_str()) == 0)
                total -= e.bytes;
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
}

bool secret_parameter(std::string name)
{
    for (char &c : name)
        c = char(tolower((unsigned char)c));
    static const char *const parts[] = {"sig", "token", "key", "secret", "pass", "auth",
                                        "credential", "policy", "expire"};
    static const std::set<std::string> sas = {"sv", "ss", "srt", "sp", "se", "st", "spr", "sr", "si",
                                              "sdd", "ses", "skoid", "sktid", "skt", "ske", "sks",
                                              "skv", "saoid", "suoid", "scid", "rscc", "rscd", "rsce",
                                              "rscl", "rsct", "googleaccessid", "code"};
    if (name.rfind("x-amz-", 0) == 0 || name.rfind("x-goog-", 0) == 0 || name.rfind("x-ms-", 0) == 0)
        return true;
    if (name.find('%') != std::string::npos) /* an escaped name could hide any of these */
        return true;
    for (const char *part : parts)
        if (name.find(part) != std::string::npos)
            return true;
    return sas.count(name) > 0;
}

} // namespace

bool disk_cache_configure(const std::string &folder, int64_t limit_bytes)
{
    disk_state &s = state();
    s.folder = folder;
    s.root = folder.empty() ? "" : folder + "/" + kLayout;
    s.limit = std::max<int64_t>(limit_bytes, int64_t(1) << 20);
    s.written_since_sweep = 0;
    s.writable = false;
    if (folder.empty())
        return true;
    int error = make_folders(s.root);
    if (error == 0 && access(s.root.c_str(), W_OK) != 0)
        error = errno;
    if (error != 0) {
        fail_to_write(error);
        return false;
    }
    s.writable = true;
    sweep(); /* the limit may be lower than the one the folder was filled under */
    return true;
}

void disk_cache_register_settings(settings_registry &registry)
{
    setting_entry folder;
    folder.name = "disk_cache";
    folder.owner = "disk_cache";
    folder.kind = setting_kind::folder;
    folder.range = "a folder (made when missing), TRUE for nimbra's folder in the user cache, or FALSE";
    folder.get = [] {
        setting_value v;
        v.text = state().folder;
        return v;
    };
    folder.set = [](const setting_value &v) { disk_cache_configure(v.text, state().limit); };
    registry.add(folder);
    registry.add(whole_number_setting(
        "disk_cache_mb", "disk_cache", 1, 1e9, "a whole number of MiB from 1 to 1e9",
        [] { return double(state().limit >> 20); },
        [](double mb) {
            disk_state &s = state();
            s.limit = int64_t(mb) << 20;
            if (s.writable)
                sweep();
        }));
    registry.add(flag_setting("disk_cache_unvalidated", "disk_cache", [] { return state().unvalidated; },
                              [](bool on) { state().unvalidated = on; }));
}

bool disk_cache_takes_unvalidated()
{
    return state().unvalidated;
}

void disk_cache_take_unvalidated(bool on)
{
    state().unvalidated = on;
}

bool disk_cache_enabled()
{
    return !state().folder.empty();
}

std::string disk_cache_folder()
{
    return state().folder;
}

int64_t disk_cache_limit()
{
    return state().limit;
}

disk_cache_counters disk_cache_counts()
{
    disk_state &s = state();
    return {s.hits.load(), s.misses.load(), s.hit_bytes.load(), s.stored_bytes.load(),
            s.bad_entries.load()};
}

disk_cache_usage disk_cache_scan()
{
    disk_cache_usage usage = {0, 0};
    if (!disk_cache_enabled())
        return usage;
    for (const held_entry &e : walk_entries()) {
        usage.bytes += e.bytes;
        usage.entries += 1;
    }
    return usage;
}

bool disk_cache_clear()
{
    disk_state &s = state();
    s.hits = s.misses = s.hit_bytes = s.stored_bytes = s.bad_entries = 0;
    if (!disk_cache_enabled())
        return true;
    std::error_code ec;
    bool removed = true;
    for (fs::directory_iterator loc(s.root, ec), end; !ec && loc != end; loc.increment(ec)) {
        if (loc->path().filename() == ".lock")
            continue;
        std::error_code gone;
        fs::remove_all(loc->path(), gone);
        if (gone)
            removed = false;
    }
    if (!removed && s.warning.empty())
        s.warning = "the disk cache folder \"" + s.folder + "\" could not be emptied";
    return removed;
}

std::string disk_cache_take_warning()
{
    std::string out;
    out.swap(state().warning);
    return out;
}

std::string disk_cache_location_key(const std::string &url)
{
    std::string rest = url.substr(0, url.find('#'));
    std::string query;
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.resize(q);
    }
    size_t scheme_end = rest.find("://");
    if (scheme_end != std::string::npos) {
        size_t host = scheme_end + 3;
        size_t path = rest.find('/', host);
        size_t at = rest.rfind('@', path == std::string::npos ? std::string::npos : path);
        if (at != std::string::npos && at >= host)
            rest.erase(host, at + 1 - host);
    }
    std::string kept;
    size_t from = 0;
    while (from <= query.size() && !query.empty()) {
        size_t amp = query.find('&', from);
        std::string part = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
        if (!part.empty() && !secret_parameter(part.substr(0, part.find('='))))
            kept += (kept.empty() ? "" : "&") + part;
        if (amp == std::string::npos)
            break;
        from = amp + 1;
    }
    return kept.empty() ? rest : rest + "?" + kept;
}

std::unique_ptr<disk_object> disk_object_open(const std::string &location_key,
                                              const std::string &identity)
{
    disk_state &s = state();
    if (!disk_cache_enabled() || identity.empty())
        return nullptr;
    std::string location = s.root + "/" + hex_hash("location\n" + location_key);
    std::string id = hex_hash("identity\n" + location_key + "\n" + identity);
    /* Entries of an object's earlier versions can never be read again (the
     * identity is part of their path), so they only take room. */
    std::error_code ec;
    std::vector<std::string> older;
    for (fs::directory_iterator e(location, ec), end; !ec && e != end; e.increment(ec)) {
        std::string name = e->path().filename().string();
        if (name != id && name[0] != '.')
            older.push_back(e->path().string());
    }
    if (s.writable)
        for (const std::string &path : older)
            retire_folder(path);
    std::unique_ptr<disk_object> object(new disk_object(location + "/" + id, id));
    object->rescan();
    return object;
}

disk_object::disk_object(std::string folder, std::string identity_hash)
    : folder_(std::move(folder)), identity_hash_(std::move(identity_hash))
{
}

void disk_object::rescan()
{
    entries_.clear();
    longest_ = 0;
    struct stat st;
    scanned_change_ = stat(folder_.c_str(), &st) == 0 ? mtime_ns(st) : -1;
    std::error_code ec;
    for (fs::directory_iterator e(folder_, ec), end; !ec && e != end; e.increment(ec)) {
        int64_t offset, length;
        if (!parse_entry_name(e->path().filename().string(), &offset, &length))
            continue;
        int64_t &held = entries_[offset];
        held = std::max(held, length);
        longest_ = std::max(longest_, length);
    }
}

void disk_object::forget(int64_t offset)
{
    entries_.erase(offset);
}

bool disk_object::cover(int64_t offset, int64_t length, std::vector<covering_part> *parts) const
{
    int64_t at = offset, end = offset + length;
    while (at < end) {
        int64_t best_offset = -1, best_end = at;
        auto it = entries_.upper_bound(at);
        while (it != entries_.begin()) {
            --it;
            if (it->first < at - longest_)
                break;
            if (it->first + it->second > best_end) {
                best_end = it->first + it->second;
                best_offset = it->first;
            }
        }
        if (best_offset < 0)
            return false;
        int64_t to = std::min(best_end, end);
        if (parts)
            parts->push_back({best_offset, entries_.at(best_offset), at, to});
        at = to;
    }
    return true;
}

bool disk_object::holds(int64_t offset, int64_t length) const
{
    return length > 0 && cover(offset, length, nullptr);
}

bool disk_object::read_part(const covering_part &part, int64_t offset, unsigned char *out)
{
    disk_state &s = state();
    std::string path = folder_ + "/" + entry_name(part.offset, part.length);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) { /* swept by someone, or never ours */
        forget(part.offset);
        return false;
    }
    entry_header header;
    struct stat st;
    bool good = fstat(fd, &st) == 0 && int64_t(st.st_size) == entry_file_size(part.length) &&
                read_all(fd, &header, sizeof header, 0);
    unsigned char identity[16];
    identity_bytes(identity_hash_, identity);
    good = good && memcmp(header.magic, kMagic, sizeof kMagic) == 0 &&
           header.header_check == XXH3_64bits(&header, offsetof(entry_header, header_check)) &&
           header.offset == part.offset && header.length == part.length &&
           memcmp(header.identity, identity, sizeof identity) == 0;
    std::vector<uint64_t> table;
    const int64_t chunks = chunk_count(part.length);
    if (good) {
        table.resize(size_t(chunks));
        good = read_all(fd, table.data(), chunks * 8, sizeof header) &&
               XXH3_64bits(table.data(), table.size() * sizeof(uint64_t)) == header.table_check;
    }
    if (good) {
        /* Only the chunks the read uses are read and checked. Whole chunks
         * land where they belong; the ends of a read that cuts a chunk go
         * through a buffer, since the check needs every byte of the chunk. */
        const int64_t data_at = int64_t(sizeof header) + chunks * 8;
        const int64_t first = (part.from - part.offset) / kChunk;
        const int64_t last = (part.to - part.offset - 1) / kChunk;
        std::vector<unsigned char> staged;
        /* The chunks the read covers whole come in one read, straight to
         * their place, and are checked there; only the chunks it cuts go
         * through the buffer below. */
        int64_t whole_first = first, whole_last = last;
        while (whole_first <= whole_last && part.offset + whole_first * kChunk < part.from)
            whole_first++;
        while (whole_last >= whole_first &&
               std::min(part.offset + (whole_last + 1) * kChunk, part.offset + part.length) > part.to)
            whole_last--;
        if (whole_first <= whole_last) {
            const int64_t span_start = part.offset + whole_first * kChunk;
            const int64_t span_end = std::min(part.offset + (whole_last + 1) * kChunk, part.offset + part.length);
            unsigned char *into = out + (span_start - offset);
            good = read_all(fd, into, span_end - span_start, data_at + whole_first * kChunk);
            for (int64_t c = whole_first; good && c <= whole_last; c++) {
                const int64_t at = part.offset + c * kChunk;
                const int64_t length = std::min(kChunk, part.offset + part.length - at);
                good = XXH3_64bits(out + (at - offset), size_t(length)) == table[size_t(c)];
            }
        }
        for (int64_t c = first; good && c <= last; c++) {
            if (c >= whole_first && c <= whole_last)
                continue;
            const int64_t chunk_start = part.offset + c * kChunk;
            const int64_t chunk_length = std::min(kChunk, part.offset + part.length - chunk_start);
            const bool inside = chunk_start >= part.from && chunk_start + chunk_length <= part.to;
            unsigned char *into = out + (chunk_start - offset);
            if (!inside) {
                staged.resize(size_t(chunk_length));
                into = staged.data();
            }
            good = read_all(fd, into, chunk_length, data_at + c * kChunk) &&
                   XXH3_64bits(into, size_t(chunk_length)) == table[size_t(c)];
            if (good && !inside) {
                const int64_t from = std::max(part.from, chunk_start);
                const int64_t to = std::min(part.to, chunk_start + chunk_length);
                memcpy(out + (from - offset), staged.data() + (from - chunk_start), size_t(to - from));
            }
        }
    }
    if (good) {
        mark_used(fd); /* a read-only folder just keeps the old order */
        close(fd);
        return true;
    }
    close(fd);
    unlink(path.c_str());
    forget(part.offset);
    s.bad_entries += 1;
    return false;
}

bool disk_object::read(int64_t offset, int64_t length, unsigned char *out)
{
    disk_state &s = state();
    if (length <= 0)
        return false;
    std::vector<covering_part> parts;
    if (!cover(offset, length, &parts)) {
        /* Another process may have added entries since this one looked. */
        struct stat st;
        int64_t change = stat(folder_.c_str(), &st) == 0 ? mtime_ns(st) : -1;
        parts.clear();
        if (change == scanned_change_ || (rescan(), !cover(offset, length, &parts))) {
            s.misses += 1;
            return false;
        }
    }
    for (const covering_part &part : parts)
        if (!read_part(part, offset, out)) {
            s.misses += 1;
            return false;
        }
    s.hits += 1;
    s.hit_bytes += length;
    return true;
}

void disk_object::store(int64_t offset, const unsigned char *data, int64_t length)
{
    disk_state &s = state();
    if (!s.writable || length <= 0 || offset < 0)
        return;
    auto held = entries_.find(offset);
    if (held != entries_.end() && held->second >= length)
        return;
    entry_header header;
    memset(&header, 0, sizeof header);
    memcpy(header.magic, kMagic, sizeof kMagic);
    header.offset = offset;
    header.length = length;
    identity_bytes(identity_hash_, header.identity);
    std::vector<uint64_t> table(size_t(chunk_count(length)));
    for (size_t c = 0; c < table.size(); c++)
        table[c] = XXH3_64bits(data + int64_t(c) * kChunk, size_t(std::min(kChunk, length - int64_t(c) * kChunk)));
    header.table_check = XXH3_64bits(table.data(), table.size() * sizeof(uint64_t));
    header.header_check = XXH3_64bits(&header, offsetof(entry_header, header_check));

    std::string temp = folder_ + "/" + kTempPrefix + std::to_string(getpid()) + "-" +
                       std::to_string(++s.temp_counter);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) { /* first entry, or the folder was swept empty */
        int error = make_folders(folder_);
        if (error != 0) {
            fail_to_write(error);
            return;
        }
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        fail_to_write(errno);
        return;
    }
    int error = write_all(fd, header, table, data, length);
    mark_used(fd);
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temp.c_str(), (folder_ + "/" + entry_name(offset, length)).c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temp.c_str());
        /* The folder went away under us: another session saw a newer
         * version of the object and retired this one. Nothing to say. */
        if (error != ENOENT)
            fail_to_write(error);
        return;
    }
    int64_t &kept = entries_[offset];
    kept = std::max(kept, length);
    longest_ = std::max(longest_, length);
    s.stored_bytes += length;
    s.written_since_sweep += entry_file_size(length);
    if (s.written_since_sweep >= s.limit / 8)
        sweep();
}
