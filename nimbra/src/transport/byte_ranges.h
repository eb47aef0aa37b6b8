/* Answers to a request for several byte ranges at once ("Range: bytes=a-b,c-d"):
 * a 206 whose body is multipart/byteranges, each part with its own
 * Content-Range, or a single range that covers them (a server may merge
 * ranges that lie close together). Parts may come in any order and may cover
 * several of the ranges asked for, or only some of them; every byte of every
 * part is copied into each wanted range it covers, and a wanted range counts
 * only when all of its bytes came.
 *
 * Pure: no I/O. Buffers belong to the caller; offsets and lengths are bytes.
 * Nothing here throws but std::bad_alloc. */
#ifndef NIMBRA_TRANSPORT_BYTE_RANGES_H
#define NIMBRA_TRANSPORT_BYTE_RANGES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* One range of a request for several: `length` (>= 1) bytes at `offset` into
 * `data`; `stored` is `length` once every byte came, else -1. */
struct wanted_bytes {
    int64_t offset;
    int64_t length;
    unsigned char *data;
    int64_t stored;
};

/* The Range header value for `ranges` ("bytes=a-b,c-d"). */
std::string byte_ranges_header(const std::vector<wanted_bytes> &ranges);

/* The boundary of a "multipart/byteranges; boundary=..." Content-Type (quoted
 * or not), or "" for any other type. */
std::string byte_ranges_boundary(const std::string &content_type);

/* What reading a body gave. */
struct byte_ranges_result {
    bool readable = true;   // false: the body is not what its type says; keep none of it
    int64_t total = -1;     // the object's size as the parts tell it; -1 when none did
    bool totals_agree = true;  // false: two parts named different sizes
};

/* Copies a multipart/byteranges `body` into `ranges` (ascending, apart),
 * setting `stored` of those fully covered. A part is found by its
 * Content-Range and taken by its length (its bytes may hold the boundary
 * text). An unreadable body sets no range. */
byte_ranges_result byte_ranges_copy_parts(const std::string &body, const std::string &boundary,
                                          std::vector<wanted_bytes> &ranges);

/* Copies `body`, the bytes from `first` on, into `ranges`, setting `stored`
 * of those fully covered (a single-part answer). */
void byte_ranges_copy_single(const std::string &body, int64_t first, std::vector<wanted_bytes> &ranges);

#endif
