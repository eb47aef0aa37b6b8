/* The small text rules of HTTP header lines that the transport's parsers share:
 * case folding that is ASCII-only, so that header names compare the same in
 * every locale, the trimming of a header's value, and the one reading of a
 * status line (the engine, the range backend, the response checks and the
 * whole-answer client all see every line of an answer). Stateless and
 * reentrant; the texts returned are owned by the caller; std::string may throw
 * std::bad_alloc. Internal to the transport. */
#ifndef NIMBRA_TRANSPORT_HEADER_TEXT_H
#define NIMBRA_TRANSPORT_HEADER_TEXT_H

#include <stddef.h>
#include <string.h>

#include <string>

namespace header_text {

/* `c` with 'A'-'Z' mapped to 'a'-'z'; every other value unchanged. */
inline int lower_ascii(int c)
{
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

/* Whether the `text_length` bytes at `text` begin with `prefix`, in any case. */
inline bool starts_with_nocase(const char *text, size_t text_length, const char *prefix)
{
    const size_t n = strlen(prefix);
    if (text_length < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (lower_ascii(static_cast<unsigned char>(text[i])) != lower_ascii(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

/* Whether a header line is the header `name` (given with its colon, as
 * "etag:"), in any case; it counts only when something follows the colon. */
inline bool is_header_line(const char *line, size_t length, const char *name)
{
    return length > strlen(name) && starts_with_nocase(line, length, name);
}

/* Whether `a` is `b`, in any case. */
inline bool equal_nocase(const std::string &a, const char *b)
{
    return a.size() == strlen(b) && starts_with_nocase(a.data(), a.size(), b);
}

/* The `length` bytes at `text` without leading blanks and tabs or trailing
 * blanks, tabs, CR and LF. */
inline std::string trimmed(const char *text, size_t length)
{
    size_t start = 0;
    size_t end = length;
    while (start < end && (text[start] == ' ' || text[start] == '\t'))
        start++;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '\n'))
        end--;
    return std::string(text + start, end - start);
}

/* The value of a header line: the bytes after `prefix_length`, trimmed; ""
 * when nothing follows. */
inline std::string header_value(const char *line, size_t length, size_t prefix_length)
{
    if (prefix_length >= length)
        return std::string();
    return trimmed(line + prefix_length, length - prefix_length);
}

/* Whether the line is a status line ("HTTP/<version> <code> <reason>": one
 * starts every answer, a redirect's and an interim one's too), with its code
 * in *status: the digits after the first blank (more blanks skipped), held at
 * six digits rather than overflowing; 0 when no digit follows. */
inline bool status_line(const char *line, size_t length, int *status)
{
    if (length < 5 || memcmp(line, "HTTP/", 5) != 0)
        return false;
    int code = 0;
    const char *end = line + length;
    const char *p = static_cast<const char *>(memchr(line, ' ', length));
    if (p != nullptr) {
        while (p < end && *p == ' ')
            p++;
        for (; p < end && *p >= '0' && *p <= '9'; p++) {
            if (code < 100000)
                code = code * 10 + (*p - '0');
        }
    }
    *status = code;
    return true;
}

}  // namespace header_text

#endif
