// Request text utilities; the contract is in text_utils.h. Single passes over
// the input, no heap, no message: callers sign requests with these on R's main
// thread and word their own errors.
#include "util/text_utils.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

static const char upper_hex[] = "0123456789ABCDEF";
static const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The unreserved characters of a URL path plus "/", which keeps separating
// segments. Tested byte by byte, not with isalnum, whose answer depends on
// the locale R has set.
static bool copied_verbatim(unsigned char b)
{
    if (b >= 'A' && b <= 'Z') return true;
    if (b >= 'a' && b <= 'z') return true;
    if (b >= '0' && b <= '9') return true;
    return b == '/' || b == '-' || b == '.' || b == '_' || b == '~';
}

extern "C" void cloud_url_encode_path(const char *text, char *out, size_t out_capacity)
{
    if (out_capacity == 0) {
        return;
    }
    size_t i = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        // The same room test for every byte, even one copied as is: the cut
        // then depends only on the position, and an escape always fits whole
        // together with the terminator.
        if (i + 3 >= out_capacity) {
            break;
        }
        if (copied_verbatim(*p)) {
            out[i] = (char)*p;
            i += 1;
        } else {
            out[i] = '%';
            out[i + 1] = upper_hex[*p >> 4];
            out[i + 2] = upper_hex[*p & 15];
            i += 3;
        }
    }
    out[i] = '\0';
}

extern "C" int cloud_base64_encode(const unsigned char *data, size_t length, char *out,
                                   size_t out_capacity)
{
    // Needed: 4 characters per started group of 3 bytes, plus the terminator.
    // Compared as group counts so that no product can wrap around for a huge
    // length and let a short buffer pass.
    size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
    if (out_capacity == 0 || groups > (out_capacity - 1) / 4) {
        return -1;
    }
    size_t i = 0;
    size_t k = 0;
    for (; k + 3 <= length; k += 3) {
        unsigned b0 = data[k], b1 = data[k + 1], b2 = data[k + 2];
        out[i++] = base64_alphabet[b0 >> 2];
        out[i++] = base64_alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[i++] = base64_alphabet[((b1 & 15) << 2) | (b2 >> 6)];
        out[i++] = base64_alphabet[b2 & 63];
    }
    size_t rest = length - k;
    if (rest == 2) {
        unsigned b0 = data[k], b1 = data[k + 1];
        out[i++] = base64_alphabet[b0 >> 2];
        out[i++] = base64_alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[i++] = base64_alphabet[(b1 & 15) << 2];
        out[i++] = '=';
    } else if (rest == 1) {
        unsigned b0 = data[k];
        out[i++] = base64_alphabet[b0 >> 2];
        out[i++] = base64_alphabet[(b0 & 3) << 4];
        out[i++] = '=';
        out[i++] = '=';
    }
    out[i] = '\0';
    return 0;
}

// The 6-bit value of a base64 character, -1 for one outside the alphabet.
static int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

extern "C" int cloud_base64_decode(const char *text, unsigned char *out, size_t out_capacity)
{
    // The count is returned as an int, so more than INT_MAX bytes never fit.
    size_t limit = out_capacity < (size_t)INT_MAX ? out_capacity : (size_t)INT_MAX;
    size_t count = 0;
    unsigned accumulator = 0; // only the low `pending` bits are data
    int pending = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        // Keys pasted from a terminal or a file carry line breaks and blanks;
        // "=" is skipped rather than checked, so padding is optional anywhere.
        if (*p == '\n' || *p == '\r' || *p == ' ' || *p == '=') {
            continue;
        }
        int value = base64_value(*p);
        if (value < 0) {
            return -1;
        }
        accumulator = ((accumulator << 6) | (unsigned)value) & 0xFFFu; // at most 12 bits pending
        pending += 6;
        if (pending >= 8) {
            if (count >= limit) {
                return -1;
            }
            pending -= 8;
            out[count] = (unsigned char)(accumulator >> pending);
            count += 1;
        }
    }
    return (int)count;
}

extern "C" int cloud_utc_time(int64_t seconds, struct tm *calendar)
{
    time_t t = (time_t)seconds;
    if ((int64_t)t != seconds) {
        return EOVERFLOW; // a 32-bit time_t cannot name this second
    }
#ifdef _WIN32
    return (int)_gmtime64_s(calendar, &t);
#else
    // gmtime_r, not gmtime: no shared static record, and no time zone or
    // locale is consulted, so R's settings neither matter nor change.
    errno = 0;
    if (gmtime_r(&t, calendar) == NULL) {
        return errno != 0 ? errno : EOVERFLOW;
    }
    return 0;
#endif
}

// Non-zero when `text` begins with the lower-case ASCII `lower_prefix`,
// letters compared in any case (again without the locale's tolower).
static int starts_with_nocase(const char *text, const char *lower_prefix)
{
    for (size_t i = 0; lower_prefix[i] != '\0'; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 'A' && c <= 'Z') {
            c = (unsigned char)(c - 'A' + 'a');
        }
        if (c != (unsigned char)lower_prefix[i]) {
            return 0; // also stops at text's terminator, which matches no prefix byte
        }
    }
    return 1;
}

extern "C" int cloud_split_endpoint(const char *endpoint,
                                    char *scheme, size_t scheme_capacity,
                                    char *host, size_t host_capacity,
                                    char *prefix, size_t prefix_capacity)
{
    const char *rest = endpoint;
    const char *scheme_text = "https";
    if (starts_with_nocase(rest, "https://")) {
        rest += 8;
    } else if (starts_with_nocase(rest, "http://")) {
        rest += 7;
        scheme_text = "http";
    }
    if (rest[0] == '\0' || rest[0] == '/' || rest[0] == '?') {
        return -1;
    }

    size_t host_length = strcspn(rest, "/?");
    size_t scheme_length = strlen(scheme_text);
    // All capacities are checked before anything is written. The prefix needs
    // room for at least its terminator, since it is set to "" below.
    if (host_length >= host_capacity || scheme_length >= scheme_capacity || prefix_capacity == 0) {
        return -1;
    }
    memcpy(host, rest, host_length);
    host[host_length] = '\0';
    memcpy(scheme, scheme_text, scheme_length + 1);
    prefix[0] = '\0';

    const char *path = rest + host_length;
    if (path[0] != '/') {
        return 0; // end of text or a query: no prefix
    }
    size_t path_length = strcspn(path, "?");
    while (path_length > 0 && path[path_length - 1] == '/') {
        path_length--;
    }
    if (path_length >= prefix_capacity) {
        return -1;
    }
    memcpy(prefix, path, path_length);
    prefix[path_length] = '\0';
    return 0;
}
