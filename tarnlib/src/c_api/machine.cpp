/* C API: facts about the machine, for sizing threads and buffers. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "tarnlib.h"

namespace {

/* Reads the first line of a small text file; "" when it cannot. */
std::string first_line(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return std::string();
    char buf[128];
    std::string out;
    if (std::fgets(buf, sizeof buf, f)) out = buf;
    std::fclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

/* Linux describes each cache of cpu0 under sysfs: level, type ("Data",
 * "Instruction", "Unified") and size ("32K"). Used where sysconf knows nothing
 * (containers often report 0). */
int64_t cache_from_sysfs(int level)
{
    for (int i = 0; i < 16; i++) {
        std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
        std::string lvl = first_line(dir + "level");
        if (lvl.empty()) break;
        if (std::atoi(lvl.c_str()) != level) continue;
        std::string type = first_line(dir + "type");
        if (type == "Instruction") continue;
        std::string size = first_line(dir + "size");
        if (size.empty()) continue;
        int64_t n = std::atoll(size.c_str());
        char unit = size.back();
        if (unit == 'K') n <<= 10;
        if (unit == 'M') n <<= 20;
        if (unit == 'G') n <<= 30;
        if (n > 0) return n;
    }
    return -1;
}

} // namespace

extern "C" int TARN_Mach_GetNumOfCores(void)
{
    long n = -1;
#ifdef _SC_NPROCESSORS_ONLN
    n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    if (n < 1) n = static_cast<long>(std::thread::hardware_concurrency());
    return n < 1 ? 1 : static_cast<int>(n);
}

extern "C" int64_t TARN_Mach_GetCPULevelCache(int level)
{
    long n = -1;
    switch (level) {
#ifdef _SC_LEVEL1_DCACHE_SIZE
    case 1: n = sysconf(_SC_LEVEL1_DCACHE_SIZE); break;
#endif
#ifdef _SC_LEVEL2_CACHE_SIZE
    case 2: n = sysconf(_SC_LEVEL2_CACHE_SIZE); break;
#endif
#ifdef _SC_LEVEL3_CACHE_SIZE
    case 3: n = sysconf(_SC_LEVEL3_CACHE_SIZE); break;
#endif
    default: break;
    }
    if (level < 1 || level > 3) return -1;
    if (n > 0) return static_cast<int64_t>(n);
    return cache_from_sysfs(level);
}
