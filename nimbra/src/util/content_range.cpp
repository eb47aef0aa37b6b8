// The one Content-Range parser; the contract is in content_range.h.
#include "util/content_range.h"

namespace {

/* Whether the value starts with the unit "bytes", in any case. */
bool bytes_unit(const std::string &text)
{
    static const char unit[] = "bytes";
    for (size_t i = 0; i < 5; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != unit[i])
            return false;
    }
    return true;
}

/* A decimal number of at most 18 digits at *at, which moves past it. */
bool range_number(const std::string &text, size_t *at, int64_t *value)
{
    size_t start = *at;
    int64_t v = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        if (*at - start >= 18)
            return false;
        v = v * 10 + (text[*at] - '0');
        (*at)++;
    }
    *value = v;
    return *at > start;
}

}  // namespace

bool content_range_parse(const std::string &text, int64_t *first, int64_t *last, int64_t *total)
{
    *first = *last = *total = -1;
    size_t at = 0;
    if (text.size() < 6 || !bytes_unit(text) || text[5] != ' ')
        return false;
    at = 6;
    while (at < text.size() && text[at] == ' ')
        at++;
    if (text.compare(at, 2, "*/") == 0) {
        // An unsatisfiable range: only the total, which must be a number.
        at += 2;
        return range_number(text, &at, total) && at == text.size();
    }
    int64_t a = -1, b = -1, t = -1;
    if (!range_number(text, &at, &a) || at >= text.size() || text[at] != '-')
        return false;
    at++;
    if (!range_number(text, &at, &b) || at >= text.size() || text[at] != '/')
        return false;
    at++;
    if (at < text.size() && text[at] == '*') {
        at++;
    } else if (!range_number(text, &at, &t)) {
        return false;
    }
    if (at != text.size() || b < a || (t >= 0 && b >= t))
        return false;
    *first = a;
    *last = b;
    *total = t;
    return true;
}
