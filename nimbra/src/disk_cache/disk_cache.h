/* Disk cache: bytes of remote objects kept in a folder on disk, so that a later
 * session, or another process, reads them without asking the network.
 *
 * What is kept: entries, each a run of an object's bytes (a whole block or a
 * planned piece) at one offset, filed under the hash of the object's location
 * and the hash of its identity (the validator the server answered: an ETag,
 * or a Last-Modified date with the size). Nothing readable names the object:
 * folder and file names are hashes and offsets, and an entry holds its bytes,
 * its offset and length, and hashes.
 *
 * Never stale: a session opens an object with the identity the server has
 * just answered, and reads only entries filed under that identity; opening it
 * removes the entries of the location's other identities.
 * Never torn: an entry is written under a temporary name and renamed into
 * place, so a reader, or a restart after a crash, finds the old state or the
 * new one. Each entry carries checksums of its bytes (XXH3, one per 64 KiB)
 * that every read verifies for the bytes it uses: an entry that is short,
 * altered or not ours is removed and the read counts as a miss.
 * Bounded: when the folder grows past its limit, the least recently used
 * entries go first (a hit renews an entry's modification time).
 * Across processes: entries need no lock, since a rename is atomic and two
 * writers of one entry write the same bytes. The sweep that evicts takes an
 * advisory lock on the folder's lock file without waiting: a process that
 * finds it taken leaves the sweep to its holder, so nobody blocks.
 *
 * Everything lives below <folder>/v1, created with mode 0700 (the bytes of a
 * private object stay private); clearing removes that subfolder only.
 *
 * Errors: nothing here throws, prints or stops a read. A folder that can't be
 * made or written (read-only, full, not a folder) stops writing for the rest
 * of the session and leaves one message for disk_cache_take_warning; reads
 * then go to the network. Threads: the R thread calls in; the counters are
 * atomic so that a statistics call from anywhere is safe. */
#ifndef NIMBRA_DISK_CACHE_DISK_CACHE_H
#define NIMBRA_DISK_CACHE_DISK_CACHE_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class settings_registry;
/* Enters the disk cache's settings: disk_cache (the folder, "" for off; off
 * at start), disk_cache_mb (the limit, 1024 at start) and
 * disk_cache_unvalidated (see below). */
void disk_cache_register_settings(settings_registry &registry);

/* Whether objects without a validator are kept too, told apart by their size
 * alone: only for a user who says the objects never change (off at start). */
bool disk_cache_takes_unvalidated();
void disk_cache_take_unvalidated(bool on);

/* Turns the cache on over `folder` (created if missing) with a limit in bytes
 * (at least 1 MiB is kept; less is raised to it), or off with "". Returns
 * false, with a warning to take, when the folder can't be made; the cache is
 * then on for reading whatever it holds, and writes nothing. */
bool disk_cache_configure(const std::string &folder, int64_t limit_bytes);
bool disk_cache_enabled();
std::string disk_cache_folder();
int64_t disk_cache_limit();

struct disk_cache_counters {
    int64_t hits;          /* reads served whole from verified entries */
    int64_t misses;        /* reads that found no entry, or one that failed */
    int64_t hit_bytes;     /* bytes those hits delivered */
    int64_t stored_bytes;  /* bytes of entries this session wrote */
    int64_t bad_entries;   /* entries removed because they failed their check */
};
/* This process's counters since it loaded, or since disk_cache_clear. */
disk_cache_counters disk_cache_counts();

struct disk_cache_usage {
    int64_t bytes;   /* bytes of entries in the folder, headers included */
    int64_t entries; /* entries in the folder */
};
/* Walks the folder (every process's entries); zeros when off. */
disk_cache_usage disk_cache_scan();

/* Removes every entry and zeroes the counters. False when something could
 * not be removed (a warning is left to take). */
bool disk_cache_clear();

/* The first failure to write since the last call, worded for the user, or ""
 * when there is none. Each kind of failure is told once per session. */
std::string disk_cache_take_warning();

/* The text an object's entries are filed under: `url` without user
 * information, fragment and every query parameter that carries a credential
 * or a signature's terms (pre-signed URLs, SAS tokens), which change from one
 * signing to the next and must never reach the disk, even hashed. */
std::string disk_cache_location_key(const std::string &url);

/* One object at one identity. Made by disk_object_open; used by one stream. */
class disk_object {
public:
    /* Copies the `length` bytes from `offset` into `out` when verified entries
     * cover all of them, renewing those entries' use. False otherwise; `out`
     * then holds nothing to rely on. */
    bool read(int64_t offset, int64_t length, unsigned char *out);

    /* Whether entries are known to cover the range; no entry is checked. */
    bool holds(int64_t offset, int64_t length) const;

    /* Keeps `length` bytes from `offset` as one entry. Failures stop further
     * writes (see the file comment) and are not reported here. */
    void store(int64_t offset, const unsigned char *data, int64_t length);

    /* Looks again at which entries the folder holds (other processes add some). */
    void rescan();

    disk_object(std::string folder, std::string identity_hash);

private:
    struct covering_part {
        int64_t offset;
        int64_t length;
        int64_t from;
        int64_t to;
    };
    bool cover(int64_t offset, int64_t length, std::vector<covering_part> *parts) const;
    bool read_part(const covering_part &part, int64_t offset, unsigned char *out);
    void forget(int64_t offset);

    std::string folder_;         /* <root>/<location hash>/<identity hash> */
    std::string identity_hash_;  /* hex, also in every entry's header */
    std::map<int64_t, int64_t> entries_; /* offset -> longest length held there */
    int64_t longest_ = 0;        /* longest entry, bounds the backward search */
    int64_t scanned_change_ = -1; /* the folder's change time at the last scan, ns */
};

/* The object at `location_key` with `identity` (its validator, in words),
 * after removing its entries under other identities; null when the cache is
 * off or the identity is empty. */
std::unique_ptr<disk_object> disk_object_open(const std::string &location_key,
                                              const std::string &identity);

#endif
