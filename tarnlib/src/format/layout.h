/* layout.h — the constants of the TARN byte layout. The layout itself is
 * described for users in man/tarn_format.Rd; decode.cpp and encode.cpp are
 * the only code that depends on it. */
#ifndef TARNLIB_FORMAT_LAYOUT_H
#define TARNLIB_FORMAT_LAYOUT_H

#include <cstdint>

namespace tarn {
namespace layout {

/* "TARN", then CR LF, SUB, LF: a file that went through a text-mode transfer
 * or a line-ending conversion no longer matches. */
constexpr uint8_t kMagic[8] = {0x54, 0x41, 0x52, 0x4E, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int64_t kHeaderSize = 32;
constexpr uint16_t kVersionMajor = 1; /* readers refuse another major version */
constexpr uint16_t kVersionMinor = 0; /* additions that older readers can ignore */

constexpr uint8_t kKindFolder = 1;
constexpr uint8_t kKindArray = 2;

/* Bounds that keep a damaged file from asking for absurd work. */
constexpr int kMaxDims = 32;
constexpr int kMaxDepth = 256;
constexpr uint64_t kMaxMetadataBytes = 256ull << 20;
constexpr int64_t kMaxElements = int64_t(1) << 60;
/* The first read of a file: header and, for most files, all the metadata. */
constexpr int64_t kFirstReadBytes = 64 << 10;

/* NA markers of the stored element types. */
constexpr uint8_t kLogicalNA = 0xFF;
constexpr int32_t kIntNA = INT32_MIN;
constexpr uint64_t kRealNABits = 0x7FF00000000007A2ull; /* R's NA_real_ */
/* In an attribute's text element: a length meaning NA. */
constexpr uint32_t kTextNALength = 0xFFFFFFFFu;
/* In a character array's offset table: the bit that marks the element ending
 * at this entry as NA; the rest of the entry is the byte offset. */
constexpr uint64_t kOffsetNABit = 1ull << 63;

} // namespace layout
} // namespace tarn

#endif
