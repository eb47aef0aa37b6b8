/* values.h — element types and typed vectors, and the conversions between
 * stored elements and the memory types of the C API.
 *
 * A Values holds fixed-width elements in their stored form (little-endian,
 * logical as one byte) so that memory-resident arrays and arrays read from
 * storage go through the same conversions. Text is kept as strings with a
 * separate NA flag per element.
 *
 * Numeric conversions follow R's rules: NA stays NA; a double becomes an
 * integer by truncation, NA when not finite or out of range; anything that
 * cannot be a raw byte (NA, out of 0..255) becomes 0; non-zero is TRUE.
 */
#ifndef TARNLIB_FORMAT_VALUES_H
#define TARNLIB_FORMAT_VALUES_H

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

/* The codes equal the TARN_SV_* constants of the C API. */
enum class ElemType : uint8_t { Logical = 1, Int32 = 2, Float64 = 3, String = 4, Raw = 5 };

bool valid_elem_type(int code);
/* Bytes per stored element; 0 for text. */
int stored_width(ElemType type);
/* The R name of a type: "logical", "integer", "double", "character", "raw". */
const char *elem_type_name(ElemType type);

/* True for the memory types that hold numbers (logical, int32, float64, raw). */
bool is_numeric_mem(int mem_type);
/* Bytes per element of a numeric memory type. */
int mem_width(int mem_type);
/* A numeric memory type's name, for messages. */
const char *mem_type_name(int mem_type);

struct Values {
    ElemType type = ElemType::Logical;
    std::vector<uint8_t> fixed;    /* fixed-width types, stored form */
    std::vector<std::string> text; /* String: the bytes of each element (empty when NA) */
    std::vector<uint8_t> na;       /* String: 1 marks NA */

    int64_t size() const;
    void reset(ElemType t);
    void append_text(const char *bytes, size_t length, bool is_na);
    void append_from(const Values &other, int64_t first, int64_t count);
};

/* Converts `n` stored elements of a numeric type to a numeric memory type. */
void stored_to_mem(ElemType stored, const uint8_t *in, int64_t n, int mem_type, void *out);
/* Converts `n` elements of a numeric memory type to stored elements. */
void mem_to_stored(int mem_type, const void *in, int64_t n, ElemType stored, uint8_t *out);

} // namespace tarn

#endif
