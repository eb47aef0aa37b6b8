/* encode.h — writes a whole TARN file image from a tree whose arrays are all
 * in memory (as they are in a writable file).
 *
 * The image is the header, the metadata of the whole tree, then the data of
 * every array in the order of the tree. Throws a tarn::Error when an array is
 * not in memory or an element cannot be stored (text longer than 4 GiB in an
 * attribute). The result can be large: it is the whole file.
 */
#ifndef TARNLIB_FORMAT_ENCODE_H
#define TARNLIB_FORMAT_ENCODE_H

#include <cstdint>
#include <vector>

#include "format/tree.h"

namespace tarn {

std::vector<uint8_t> encode_file(const Node &root);

} // namespace tarn

#endif
