/* decode.h — reads the header and the metadata of a TARN file into a tree.
 *
 * Reads through the ByteSource only: one read of the first 64 KiB (header and,
 * for most files, all the metadata) and one more when the metadata is longer.
 * Array data is not read. Everything read is checked before it is used:
 * counts are bounded by the bytes that remain, extents by the element limit,
 * and every array's data must lie inside the file's data region, so a damaged
 * file yields a tarn::Error that names the file and the problem.
 *
 * With `lenient` set, a damaged tree is kept as far as it could be read:
 * arrays with an untrustworthy descriptor keep their `damage` text, and a
 * record that cannot be parsed ends the tree there. `note` then says what was
 * dropped (empty when nothing was). Header problems are errors either way.
 * CallbackFailure exceptions pass through unchanged.
 */
#ifndef TARNLIB_FORMAT_DECODE_H
#define TARNLIB_FORMAT_DECODE_H

#include <memory>
#include <string>

#include "format/tree.h"
#include "io/byte_source.h"

namespace tarn {

struct DecodedFile {
    std::unique_ptr<Node> root;
    int64_t file_size = 0;
    std::string note;
};

DecodedFile decode_file(ByteSource &source, const std::string &name, bool lenient);

} // namespace tarn

#endif
