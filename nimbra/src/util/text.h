/* Small text and clock helpers shared by the credential sources and the
 * providers (C++ only). Every function is pure or reads only the monotonic
 * clock; none allocates beyond the string it returns. */
#ifndef NIMBRA_UTIL_TEXT_H
#define NIMBRA_UTIL_TEXT_H

#include <time.h>

#include <string>

/* `text` without the blanks (space, tab, CR, LF, FF, VT) at either end. */
inline std::string trim_blanks(const std::string &text)
{
    const char *blank = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

/* `text` with ASCII capitals turned into small letters; other bytes (UTF-8
 * included) are kept, so the result never depends on the locale. */
inline std::string lower_ascii(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

/* Seconds on the monotonic clock: for deadlines and durations, never dates. */
inline double monotonic_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

#endif
