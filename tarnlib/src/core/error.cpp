/*
 * Formats printf-style text by measuring it first with a null buffer, then writing into a buffer
 * of exactly that size plus the terminator.
 */
#include "core/error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace tarn {

std::string strformat(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The measuring call consumes its argument list, so it is given a copy.
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        std::vector<char> buf(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, args);
        out.assign(buf.data(), static_cast<size_t>(needed));
    }
    va_end(args);
    return out;
}

} // namespace tarn
