/* element_io.h — moving array elements between a node and caller memory of a
 * given TARN_SV_* memory type; shared by the C API and the R routines.
 *
 * Reads: numeric memory types receive converted numbers; TARN_SV_STRING
 * receives `const char*` per element (NULL for NA), backed by the node until
 * its next text read; TARN_SV_SEXP takes the R character vector itself as
 * `out` and sets its elements (it must be long enough). Text is only read as
 * text and numbers only as numbers.
 *
 * Writes and appends need a writable file; TARN_SV_STRING then supplies
 * `const char*` per element (NULL for NA). Every failure throws tarn::Error.
 */
#ifndef TARNLIB_C_API_ELEMENT_IO_H
#define TARNLIB_C_API_ELEMENT_IO_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/checkpoints.h"
#include "format/selection.h"
#include "format/slab_rows.h"
#include "format/tree.h"
#include "io/byte_source.h"

namespace tarn {

/* A selection with more runs than one request of the storage takes goes in
 * groups; `checks` (when given) sees every run and each group. */
void read_elements(Node &node, const Selection &sel, int mem_type, void *out,
                   Checkpoints *checks = nullptr);

/* The most runs one request of the storage carries (3 MiB of run records):
 * a selection with more goes in groups, which bounds its memory. */
constexpr size_t kMaxRuns = 131072;

/* `n` elements of an array from element `first`, delivered converted to the
 * memory type at `dest`. */
struct ElementPiece {
    int64_t first;
    int64_t n;
    uint8_t *dest;
};
/* How much of a selection earlier calls read: the byte sources see the whole
 * selection's total in every request, for their progress. It also keeps the
 * run records of a request for the next one: a selection read in many
 * groups then fills the same memory again instead of fresh pages. */
struct ReadProgress {
    int64_t total = 0; /* stored bytes of the whole selection */
    int64_t done = 0;  /* of them, delivered so far */
    std::vector<ByteRun> runs;
};
/* Reads the pieces of a fixed-width array, which may come in any order and
 * overlap, in as few requests to the storage as its limits allow: every byte
 * run goes to the storage at once (read into the caller's memory when the
 * memory type is the stored one, else through a bounded staging buffer). The
 * pieces are sorted in place unless they come sorted. A run is joined to the
 * one before only where both the storage and the memory continue it, and a
 * request carries at most kMaxRuns runs. */
void read_pieces(Node &node, std::vector<ElementPiece> &pieces, int mem_type,
                 ReadProgress &progress);
/* Reads every slab of a fixed-width array, converted to `mem_type`: the
 * elements of slab i, in column-major order, to dest(i), which has room for
 * slabs.elements(i) of them. The runs go to the storage in ascending order,
 * in groups of at most kMaxRuns pieces, so that memory stays bounded however
 * many slabs there are; `checks` sees every run and each group. The storage
 * is told the bytes of the whole selection, each counted once, with every
 * group. */
void read_slabs(Node &node, const SlabRows &slabs, int mem_type,
                const std::function<uint8_t *(int64_t)> &dest, Checkpoints &checks);
/* The stored bytes that `pieces` (sorted by `first`) need, each byte once. */
int64_t pieces_stored_bytes(const Node &node, const std::vector<ElementPiece> &pieces);
/* Reads the selected elements of a text array, appending them to `out`. */
void read_text_values(Node &node, const Selection &sel, Values &out);
/* Hands text to the caller as `mem_type` (TARN_SV_STRING or TARN_SV_SEXP);
 * for TARN_SV_STRING the strings move into `backing`, which must outlive the
 * caller's use of the pointers. */
void deliver_text(Values &text, int mem_type, void *out, std::vector<std::string> &backing);
/* Throws unless elements of `node` can be read (or written) as `mem_type`. */
void check_mem_type(const Node &node, int mem_type, bool reading);
void write_elements(Node &node, const Selection &sel, int mem_type, const void *in);
/* Appends `n` elements at the end of the element order: to a one-dimensional
 * array, or as whole slices along the last dimension of a larger one. */
void append_elements(Node &node, int64_t n, int mem_type, const void *in);
/* Appends elements already in stored form (of the array's own type). */
void append_values(Node &node, const Values &values);

} // namespace tarn

#endif
