#include "r_api/result_room.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <Rinternals.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "core/error.h"

namespace tarn {

namespace {

constexpr double kNoLimit = std::numeric_limits<double>::infinity();
/* Smaller results are never refused: looking up the memory costs a few
 * file reads, and a read of this size fits anywhere R runs. */
constexpr double kLookUpFrom = 256.0 * 1024 * 1024;

/* The number after `key` on its line of a "Key: value" file (/proc/meminfo,
 * /proc/self/status), in the file's unit; -1 when there is none. */
double keyed_number(const char *path, const char *key)
{
    FILE *in = std::fopen(path, "r");
    if (!in) return -1;
    char line[256];
    double value = -1;
    size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, in)) {
        if (std::strncmp(line, key, n) == 0) {
            if (std::sscanf(line + n, "%lf", &value) != 1) value = -1;
            break;
        }
    }
    std::fclose(in);
    return value;
}

/* The number a control group file holds; kNoLimit for "max", a value too
 * large to be a limit, or no file. */
double cgroup_number(const std::string &path)
{
    FILE *in = std::fopen(path.c_str(), "r");
    if (!in) return kNoLimit;
    char text[64] = "";
    bool read = std::fgets(text, sizeof text, in) != nullptr;
    std::fclose(in);
    double value = 0;
    if (!read || std::sscanf(text, "%lf", &value) != 1 || value >= 1e18) return kNoLimit;
    return value;
}

/* What the process's control group still allows (its limit less what it
 * uses), for the unified hierarchy and the older memory controller. */
double cgroup_room()
{
    FILE *in = std::fopen("/proc/self/cgroup", "r");
    if (!in) return kNoLimit;
    char line[1024];
    double room = kNoLimit;
    while (std::fgets(line, sizeof line, in)) {
        line[std::strcspn(line, "\n")] = '\0';
        std::string entry(line);
        std::string dir;
        const char *limit_file = nullptr;
        const char *usage_file = nullptr;
        if (entry.compare(0, 3, "0::") == 0) {
            dir = "/sys/fs/cgroup" + entry.substr(3);
            limit_file = "/memory.max";
            usage_file = "/memory.current";
        } else if (entry.find(":memory:") != std::string::npos) {
            dir = "/sys/fs/cgroup/memory" + entry.substr(entry.find(":memory:") + 8);
            limit_file = "/memory.limit_in_bytes";
            usage_file = "/memory.usage_in_bytes";
        } else {
            continue;
        }
        double limit = cgroup_number(dir + limit_file);
        double usage = cgroup_number(dir + usage_file);
        if (limit == kNoLimit && entry.find(":memory:") != std::string::npos) {
            /* Inside a container the group's own files sit at the top. */
            limit = cgroup_number(std::string("/sys/fs/cgroup/memory") + limit_file);
            usage = cgroup_number(std::string("/sys/fs/cgroup/memory") + usage_file);
        }
        if (limit == kNoLimit) continue;
        double left = usage == kNoLimit ? limit : limit - usage;
        if (left < room) room = left < 0 ? 0 : left;
    }
    std::fclose(in);
    return room;
}

#if !defined(_WIN32)
/* What a resource limit of the process leaves, given the process's current
 * use under `status_key` of /proc/self/status (ignored where absent). */
double rlimit_room(int resource, const char *status_key)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
    double left = static_cast<double>(limit.rlim_cur);
    double used_kb = keyed_number("/proc/self/status", status_key);
    if (used_kb > 0) left -= used_kb * 1024;
    return left < 0 ? 0 : left;
}
#endif

std::string human_bytes(double bytes)
{
    const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    while (bytes >= 1024 && u < 6) {
        bytes /= 1024;
        u++;
    }
    return u == 0 ? strformat("%.0f bytes", bytes) : strformat("%.1f %s", bytes, units[u]);
}

} // namespace

double memory_room_bytes()
{
    double room = kNoLimit;
#if defined(__linux__)
    double available_kb = keyed_number("/proc/meminfo", "MemAvailable:");
    double swap_kb = keyed_number("/proc/meminfo", "SwapFree:");
    if (available_kb >= 0) room = (available_kb + (swap_kb > 0 ? swap_kb : 0)) * 1024;
    double group = cgroup_room();
    if (group < room) room = group;
#elif !defined(_WIN32) && defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) room = static_cast<double>(pages) * static_cast<double>(page);
#endif
#if !defined(_WIN32)
    double address = rlimit_room(RLIMIT_AS, "VmSize:");
    if (address < room) room = address;
#if defined(RLIMIT_DATA)
    double data = rlimit_room(RLIMIT_DATA, "VmData:");
    if (data < room) room = data;
#endif
#endif
    return room;
}

void check_result_room(double bytes, double longest, const char *what)
{
    const double longest_r = static_cast<double>(R_XLEN_T_MAX);
    if (longest > longest_r) {
        throw TooLarge(strformat("%s would need an R vector of %.0f elements; R's vectors hold "
                                 "at most %.0f",
                                 what, longest, longest_r),
                       bytes, longest_r);
    }
    if (!(bytes >= kLookUpFrom)) return;
    double room = memory_room_bytes();
    if (bytes <= room) return;
    throw TooLarge(strformat("%s would take about %s, more than the %s of memory this R session "
                             "can still get: read fewer or smaller parts at a time",
                             what, human_bytes(bytes).c_str(), human_bytes(room).c_str()),
                   bytes, room);
}

} // namespace tarn
