/*
 * Moves elements of an array node between its storage or loaded data and caller memory of a
 * TARN_SV_* memory type. Fixed-width reads gather selection runs into ElementPiece groups of at
 * most kMaxRuns. read_pieces sorts each group, then either has the file read straight into the
 * caller's buffer, when stored bytes equal memory bytes and no pieces overlap, or reads the union
 * of the pieces into a bounded staging buffer and converts out of it. One ReadProgress per
 * selection carries the total and delivered byte counts across groups and reuses its run vector.
 * Writes change node.data in place; appends grow the dims first, then the data.
 */
#include "c_api/element_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <Rinternals.h>

#include "core/error.h"
#include "file/tarn_file.h"
#include "r_api/r_safely.h"
#include "tarnlib.h"

namespace tarn {

namespace {

/* Conversions go through a staging buffer of at most this many bytes. */
constexpr int64_t kStageBytes = 64 << 20;

/* True when a memory type holds the array's stored bytes as they are on
 * this machine: the storage then reads straight into the caller's memory. */
bool stored_as_memory(ElemType stored, int mem_type)
{
    // Raw bytes have a single layout, so they match before the byte-order test.
    if (stored == ElemType::Raw && mem_type == TARN_SV_RAW) return true;
    // Copying the first byte of the value 1 gives 1 only on a little-endian host; the number pairs
    // below match memory only there.
    uint16_t probe = 1;
    uint8_t low;
    std::memcpy(&low, &probe, 1);
    if (low != 1) return false; /* a big-endian host converts every number */
    // Only float64 into TARN_SV_FLOAT64 and int32 into TARN_SV_INT32 qualify; any other pair, such
    // as int32 into float64 memory, is converted through the staging path.
    return (stored == ElemType::Float64 && mem_type == TARN_SV_FLOAT64) ||
           (stored == ElemType::Int32 && mem_type == TARN_SV_INT32);
}

// Orders pieces by their first element, which both the overlap test and the staged span building
// rely on.
void sort_pieces(std::vector<ElementPiece> &pieces)
{
    auto before = [](const ElementPiece &a, const ElementPiece &b) { return a.first < b.first; };
    /* Groups of a slab read come ordered: a sort would only copy them. */
    if (std::is_sorted(pieces.begin(), pieces.end(), before)) return;
    // Stable, so pieces with the same first element keep their given order.
    std::stable_sort(pieces.begin(), pieces.end(), before);
}

// Expects pieces sorted by `first`; e.g. {first 0, n 4} then {first 3, n 2} overlap because 3 < 0
// + 4.
bool pieces_overlap(const std::vector<ElementPiece> &pieces)
{
    for (size_t i = 1; i < pieces.size(); i++) {
        if (pieces[i].first < pieces[i - 1].first + pieces[i - 1].n) return true;
    }
    return false;
}

/* The caller's memory is the destination: one run per piece, runs that
 * continue each other in the storage and in memory joined. */
void read_pieces_direct(File &file, Node &node, const std::vector<ElementPiece> &pieces,
                        ReadProgress &progress)
{
    int64_t sw = stored_width(node.type);
    std::vector<ByteRun> &runs = progress.runs;
    runs.clear();
    // Bytes queued in `runs`, so progress.done grows by exactly what each request delivered.
    int64_t batch = 0;
    auto flush = [&]() {
        if (runs.empty()) return;
        // The file gets the whole selection's total and the bytes done before this request.
        file.read_data_runs(node, runs, progress.total, progress.done);
        progress.done += batch;
        runs.clear();
        batch = 0;
    };
    for (const ElementPiece &p : pieces) {
        if (p.n <= 0) continue;
        // Memory width equals stored width on this path, so the piece's own pointer is the run's
        // buffer.
        ByteRun r{p.first * sw, p.n * sw, p.dest};
        // E.g. float64 pieces {0, 4, d} and {4, 2, d+32}: the first run covers bytes 0..32 at d;
        // offset 32 and buffer d+32 continue it, so it grows to 48 bytes.
        if (!runs.empty() && runs.back().offset + runs.back().length == r.offset &&
            runs.back().buffer + runs.back().length == r.buffer) {
            runs.back().length += r.length;
        } else {
            // A full list is sent before another run is added, so no request carries more than
            // kMaxRuns runs.
            if (runs.size() == kMaxRuns) flush();
            runs.push_back(r);
        }
        batch += r.length;
    }
    // Sends the runs left after the last piece.
    flush();
}

/* The storage fills a staging buffer with each byte the pieces need once;
 * the pieces are then converted out of it. */
void read_pieces_staged(File &file, Node &node, const std::vector<ElementPiece> &pieces,
                        int mem_type, ReadProgress &progress)
{
    int64_t sw = stored_width(node.type);
    int64_t mw = mem_width(mem_type);
    // E.g. 8-byte elements give 8388608 elements per stage.
    int64_t stage_elems = kStageBytes / sw;
    /* The union of the pieces, cut into spans that fit the stage. */
    std::vector<Segment> spans;
    for (const ElementPiece &p : pieces) {
        if (p.n <= 0) continue;
        int64_t end = p.first + p.n;
        // With pieces sorted, one that starts at or before the last span's end extends it,
        // touching ones included; overlapping elements are then read once.
        if (!spans.empty() && p.first <= spans.back().first + spans.back().count) {
            Segment &last = spans.back();
            if (end > last.first + last.count) last.count = end - last.first;
        } else {
            spans.push_back(Segment{p.first, p.n});
        }
    }
    std::vector<Segment> cut;
    for (const Segment &s : spans) {
        // E.g. a span of 20,000,000 float64 elements becomes segments of 8388608, 8388608 and
        // 3222784.
        for (int64_t at = s.first; at < s.first + s.count; at += stage_elems) {
            int64_t left = s.first + s.count - at;
            cut.push_back(Segment{at, left < stage_elems ? left : stage_elems});
        }
    }

    std::vector<uint8_t> stage;
    std::vector<ByteRun> &runs = progress.runs;
    std::vector<int64_t> at;  /* staging offset of each span of the batch, in elements */
    size_t first_piece = 0;
    for (size_t si = 0; si < cut.size();) {
        size_t sj = si;
        int64_t held = 0;
        // Every cut segment fits the stage alone, so each batch takes at least one and the outer
        // loop always advances.
        while (sj < cut.size() && sj - si < kMaxRuns && held + cut[sj].count <= stage_elems) {
            held += cut[sj].count;
            sj++;
        }
        /* Exactly the room a batch needs: a vector grown batch by batch
         * would double its room and hold the old block while copying. */
        if (stage.capacity() < static_cast<size_t>(held * sw)) {
            // Swapping with an empty vector frees the old block before the larger one is reserved.
            std::vector<uint8_t>().swap(stage);
            stage.reserve(static_cast<size_t>(held * sw));
        }
        // A smaller later batch reuses the capacity without reallocating.
        stage.resize(static_cast<size_t>(held * sw));
        runs.clear();
        at.clear();
        int64_t pos = 0;
        for (size_t k = si; k < sj; k++) {
            // Segments sit back to back in the stage; `at` keeps each one's element offset there
            // for the conversion step.
            runs.push_back(ByteRun{cut[k].first * sw, cut[k].count * sw, stage.data() + pos * sw});
            at.push_back(pos);
            pos += cut[k].count;
        }
        file.read_data_runs(node, runs, progress.total, progress.done);
        // The stage holds every byte the batch read, so done grows by all of them.
        progress.done += held * sw;

        // The batch covers elements lo..hi; pieces are scanned from first_piece while they start
        // below hi.
        int64_t lo = cut[si].first;
        int64_t hi = cut[sj - 1].first + cut[sj - 1].count;
        for (size_t k = first_piece; k < pieces.size() && pieces[k].first < hi; k++) {
            const ElementPiece &p = pieces[k];
            int64_t end = p.first + p.n;
            // Pieces wholly before lo were finished by earlier batches but can still follow a long
            // unfinished piece.
            if (end <= lo) continue;
            /* The first span of the batch that ends after the piece begins. */
            size_t s = static_cast<size_t>(
                std::upper_bound(cut.begin() + static_cast<std::ptrdiff_t>(si),
                                 cut.begin() + static_cast<std::ptrdiff_t>(sj), p.first,
                                 [](int64_t v, const Segment &seg) {
                                     // The predicate makes upper_bound return the first segment
                                     // whose end lies past the piece's start.
                                     return v < seg.first + seg.count;
                                 }) -
                cut.begin());
            // A piece can spread over several segments of the batch; each overlap is converted on
            // its own.
            for (; s < sj && cut[s].first < end; s++) {
                // E.g. piece first 10, n 10 (end 20), segment first 15, count 100: from 15, to 20,
                // read from the segment's stage start, written 5 elements into the piece's
                // destination.
                int64_t from = p.first > cut[s].first ? p.first : cut[s].first;
                int64_t to = end < cut[s].first + cut[s].count ? end : cut[s].first + cut[s].count;
                if (to <= from) continue;
                // Stage position of `from`, in bytes: segment offset plus distance into the
                // segment, times stored width.
                const uint8_t *src = stage.data() + (at[s - si] + (from - cut[s].first)) * sw;
                stored_to_mem(node.type, src, to - from, mem_type, p.dest + (from - p.first) * mw);
            }
        }
        // A piece ending past hi stays for the next batch, which converts its remainder.
        while (first_piece < pieces.size() &&
               pieces[first_piece].first + pieces[first_piece].n <= hi) {
            first_piece++;
        }
        si = sj;
    }
}


/* Stores `count` text elements from `text` into a STRSXP from position 0. */
void fill_strsxp(SEXP out, const Values &text)
{
    // The vector must be a character vector at least as long as the text; extra elements are left
    // as they are.
    if (TYPEOF(out) != STRSXP || XLENGTH(out) < text.size()) {
        throw Error("TARN_SV_SEXP needs an R character vector with room for every element read");
    }
    int64_t n = text.size();
    const std::string *s = text.text.data();
    const uint8_t *na = text.na.data();
    // Rf_mkCharLenCE allocates in R and can raise an R error, so the R calls run inside r_safely.
    r_safely([&]() {
        for (int64_t i = 0; i < n; i++) {
            // NA flags become NA_STRING; other strings are made as UTF-8 from their stored length.
            SEXP value = na[i] ? NA_STRING
                               : Rf_mkCharLenCE(s[i].data(), static_cast<int>(s[i].size()),
                                                CE_UTF8);
            SET_STRING_ELT(out, static_cast<R_xlen_t>(i), value);
        }
    });
}

// New dims are computed on a copy, so a throw leaves node.dims unchanged.
void grow_dims(Node &node, int64_t n)
{
    std::vector<int64_t> dims = node.dims;
    // A one-dimensional array grows by n directly.
    if (dims.size() == 1) {
        dims[0] += n;
    } else {
        // lead is the product of every dimension but the last; e.g. dims {3, 4} and n = 6 give
        // lead 3 and dims {3, 6}, while n = 5 throws.
        int64_t lead = 1;
        for (size_t d = 0; d + 1 < dims.size(); d++) lead *= dims[d];
        // lead 0 throws here too, so the division below never divides by zero.
        if (lead == 0 || n % lead != 0) {
            throw Error(strformat("array '%s' grows along its last dimension in slices of %lld "
                                  "elements; %lld elements do not make whole slices",
                                  node.display_path().c_str(), static_cast<long long>(lead),
                                  static_cast<long long>(n)));
        }
        dims.back() += n / lead;
    }
    // Checked on the new dims before they are stored on the node.
    checked_element_count(dims);
    node.dims = dims;
}

} // namespace

// Numeric memory types take only number arrays; TARN_SV_STRING takes text both ways, TARN_SV_SEXP
// text only when reading; anything else throws.
void check_mem_type(const Node &node, int mem_type, bool reading)
{
    bool text = node.type == ElemType::String;
    if (is_numeric_mem(mem_type)) {
        if (!text) return;
        throw Error(strformat("array '%s' holds text; it cannot be %s as %s numbers",
                              node.display_path().c_str(), reading ? "read" : "written",
                              mem_type_name(mem_type)));
    }
    if (mem_type == TARN_SV_STRING || (reading && mem_type == TARN_SV_SEXP)) {
        if (text) return;
        throw Error(strformat("array '%s' holds %s numbers; it cannot be %s as text",
                              node.display_path().c_str(), elem_type_name(node.type),
                              reading ? "read" : "written"));
    }
    if (mem_type == TARN_SV_SEXP) {
        throw Error("TARN_SV_SEXP can only receive elements; write text with TARN_SV_STRING");
    }
    throw Error(strformat("unknown memory type %d", mem_type));
}

void read_text_values(Node &node, const Selection &sel, Values &out)
{
    check_mem_type(node, TARN_SV_STRING, true);
    File &file = *node.file;
    // Reserves room for the selection after what `out` already holds, so the runs append without
    // regrowing.
    out.text.reserve(out.text.size() + static_cast<size_t>(sel.size()));
    out.na.reserve(out.na.size() + static_cast<size_t>(sel.size()));
    sel.for_each_run([&](int64_t first, int64_t n) {
        file.read_text(node, first, n, out);
        return true;
    });
}

void deliver_text(Values &text, int mem_type, void *out, std::vector<std::string> &backing)
{
    if (mem_type == TARN_SV_SEXP) {
        fill_strsxp(static_cast<SEXP>(out), text);
        return;
    }
    /* Moving the vector keeps every string where it is, so the pointers
     * stay good while `backing` keeps them. */
    backing = std::move(text.text);
    // `out` holds one const char* per element; text.na is untouched by the move and still marks
    // the NAs as nullptr.
    const char **dest = static_cast<const char **>(out);
    for (size_t i = 0; i < backing.size(); i++) {
        dest[i] = text.na[i] ? nullptr : backing[i].c_str();
    }
}

void read_elements(Node &node, const Selection &sel, int mem_type, void *out,
                   Checkpoints *checks)
{
    check_mem_type(node, mem_type, true);
    if (node.type != ElemType::String) {
        int mw = mem_width(mem_type);
        uint8_t *dest = static_cast<uint8_t *>(out);
        ReadProgress progress;
        // Every group reports progress against this one total for the whole selection.
        progress.total = sel.size() * stored_width(node.type);
        std::vector<ElementPiece> pieces;
        // Elements already placed in `out`: each run's destination follows the previous run in
        // selection order.
        int64_t pos = 0;
        /* The runs of a slab come in storage order; a selection with more
         * runs than one request takes goes in groups. */
        sel.for_each_run([&](int64_t first, int64_t n) {
            pieces.push_back(ElementPiece{first, n, dest + pos * mw});
            pos += n;
            if (checks) checks->step();
            // A full group is read before another run is added, so pieces never exceed kMaxRuns.
            if (pieces.size() == kMaxRuns) {
                read_pieces(node, pieces, mem_type, progress);
                pieces.clear();
                if (checks) checks->now();
            }
            return true;
        });
        if (!pieces.empty()) read_pieces(node, pieces, mem_type, progress);
        return;
    }

    Values text;
    text.reset(ElemType::String);
    read_text_values(node, sel, text);
    // Assigning to node.handed_out replaces the strings of the previous text read, so pointers
    // from that read end here.
    deliver_text(text, mem_type, out, node.handed_out);
}

void read_slabs(Node &node, const SlabRows &slabs, int mem_type,
                const std::function<uint8_t *(int64_t)> &dest, Checkpoints &checks)
{
    check_mem_type(node, mem_type, true);
    if (node.type == ElemType::String) throw Error("text arrays are not read in slabs");
    int sw = stored_width(node.type);
    int mw = mem_width(mem_type);
    // A loaded node converts from its in-memory data run by run without touching the file.
    if (node.loaded) {
        const uint8_t *data = node.data.fixed.data();
        for (int64_t i = 0; i < slabs.size(); i++) {
            uint8_t *out = dest(i);
            slabs.for_each_run_of(i, [&](const SlabRun &r) {
                stored_to_mem(node.type, data + r.first * sw, r.n, mem_type, out + r.at * mw);
            });
            checks.step();
        }
        return;
    }
    /* The bytes of the whole selection, each once: a first visit of the runs
     * (in storage order, so the union is one running end). */
    ReadProgress progress;
    // First pass counts distinct elements; runs come in ascending order, so `covered` is the
    // union's running end. E.g. runs [0,10) and [5,15) give 10 + 5 = 15.
    int64_t covered = -1;
    int64_t unique = 0;
    slabs.for_each_run(
        [&](const SlabRun &r) {
            int64_t from = r.first > covered ? r.first : covered;
            int64_t end = r.first + r.n;
            if (end > from) unique += end - from;
            if (end > covered) covered = end;
        },
        checks);
    progress.total = unique * sw;

    std::vector<ElementPiece> pieces;
    slabs.for_each_run(
        [&](const SlabRun &r) {
            // Second pass: each run goes to its own slab's destination at its offset inside that
            // slab.
            pieces.push_back(ElementPiece{r.first, r.n, dest(r.slab) + r.at * mw});
            if (pieces.size() == kMaxRuns) {
                read_pieces(node, pieces, mem_type, progress);
                pieces.clear();
                checks.now();
            }
        },
        checks);
    if (!pieces.empty()) read_pieces(node, pieces, mem_type, progress);
}

// Needs pieces sorted by `first`; e.g. int32 pieces [0,4) and [2,6) count 4 + 2 = 6 elements, so
// 24 bytes.
int64_t pieces_stored_bytes(const Node &node, const std::vector<ElementPiece> &pieces)
{
    int64_t total = 0;
    int64_t covered = -1; /* the end of the union so far */
    for (const ElementPiece &p : pieces) {
        int64_t from = p.first > covered ? p.first : covered;
        int64_t end = p.first + p.n;
        if (end > from) total += end - from;
        if (end > covered) covered = end;
    }
    return total * stored_width(node.type);
}

void read_pieces(Node &node, std::vector<ElementPiece> &pieces, int mem_type,
                 ReadProgress &progress)
{
    check_mem_type(node, mem_type, true);
    if (node.type == ElemType::String) throw Error("text arrays are not read in pieces");
    File &file = *node.file;
    // Loaded data converts per piece in the given order; no sort is needed.
    if (node.loaded) {
        int sw = stored_width(node.type);
        for (const ElementPiece &p : pieces) {
            if (p.n > 0) {
                stored_to_mem(node.type, node.data.fixed.data() + p.first * sw, p.n, mem_type,
                              p.dest);
            }
        }
        return;
    }
    // Sorting must come first: the overlap test, the direct join and the staged spans all assume
    // storage order.
    sort_pieces(pieces);
    // A total of 0 means the caller set none, so this group's own distinct bytes become it.
    if (progress.total <= 0) progress.total = pieces_stored_bytes(node, pieces);
    if (stored_as_memory(node.type, mem_type) && !pieces_overlap(pieces)) {
        read_pieces_direct(file, node, pieces, progress);
    } else {
        read_pieces_staged(file, node, pieces, mem_type, progress);
    }
}

void write_elements(Node &node, const Selection &sel, int mem_type, const void *in)
{
    check_mem_type(node, mem_type, false);
    node.file->require_writable(("write to array '" + node.display_path() + "'").c_str());
    Values &data = node.data;
    int64_t pos = 0;
    if (node.type != ElemType::String) {
        int sw = stored_width(node.type);
        int mw = mem_width(mem_type);
        const uint8_t *src = static_cast<const uint8_t *>(in);
        sel.for_each_run([&](int64_t first, int64_t n) {
            // Each run converts into node.data at its byte offset, read from `in` right after the
            // runs already taken.
            mem_to_stored(mem_type, src + pos * mw, n, node.type, data.fixed.data() + first * sw);
            pos += n;
            return true;
        });
    } else {
        const char *const *src = static_cast<const char *const *>(in);
        sel.for_each_run([&](int64_t first, int64_t n) {
            for (int64_t i = 0; i < n; i++) {
                const char *s = src[pos + i];
                // A NULL pointer stores an empty string flagged as NA.
                data.text[static_cast<size_t>(first + i)] = s ? s : "";
                data.na[static_cast<size_t>(first + i)] = s ? 0 : 1;
            }
            pos += n;
            return true;
        });
    }
    // Marks the file changed once, after every run is stored.
    node.file->touch();
}

void append_elements(Node &node, int64_t n, int mem_type, const void *in)
{
    check_mem_type(node, mem_type, false);
    // Rejected before any conversion or allocation.
    if (n < 0) throw Error("cannot append a negative number of elements");
    Values values;
    values.reset(node.type);
    if (node.type != ElemType::String) {
        // n elements at the array's stored width, then converted from the caller's memory type.
        values.fixed.resize(static_cast<size_t>(n * stored_width(node.type)));
        mem_to_stored(mem_type, in, n, node.type, values.fixed.data());
    } else {
        const char *const *src = static_cast<const char *const *>(in);
        for (int64_t i = 0; i < n; i++) {
            const char *s = src[i];
            // NULL becomes an NA entry with empty text.
            values.append_text(s ? s : "", s ? std::strlen(s) : 0, s == nullptr);
        }
    }
    append_values(node, values);
}

void append_values(Node &node, const Values &values)
{
    if (values.type != node.type) {
        throw Error(strformat("cannot append %s elements to the %s array '%s'",
                              elem_type_name(values.type), elem_type_name(node.type),
                              node.display_path().c_str()));
    }
    node.file->require_writable(("append to array '" + node.display_path() + "'").c_str());
    int64_t n = values.size();
    // Dims grow before the data, and grow_dims throws before changing anything, so a failed append
    // leaves dims and data matched.
    grow_dims(node, n);
    node.data.append_from(values, 0, n);
    node.file->touch();
}

} // namespace tarn
