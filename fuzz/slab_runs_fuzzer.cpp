// libFuzzer target: the run lists tarnlib hands to a byte source when it reads
// many points or slices of an array (tarn_read_points, tarn_read_slices). The
// input describes an array (1 to 4 dimensions of up to 12, the first up to
// 65536 in one input of sixteen; its element type), a memory type, and up to
// 65536 slabs (points, slices of one shape, or
// slices of their own shapes), their indices taken from the input in turn.
// The array is written to an in-memory file and opened through the callback
// interface with a runs callback, which checks every hand-over against its
// contract: at most 131072 runs, ascending and not overlapping, inside the
// array's data, their lengths adding up to the request's byte count. Each
// slab is read into memory of its exact size (so that a run joined across
// two outputs, or one too long, is a sanitizer report) and compared with the
// array read element by element; the same slabs read from the array in
// memory must agree. An input may also stop the read at its Nth check, as
// Ctrl-C does. Any other failure, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "c_api/element_io.h"
#include "core/checkpoints.h"
#include "core/error.h"
#include "file/tarn_file.h"
#include "format/encode.h"
#include "format/slab_rows.h"
#include "format/tree.h"
#include "io/callback_source.h"
#include "tarnlib.h"

namespace {

// The whole input, read a byte at a time; past the end it starts again,
// each round shifted, so that a short input describes many distinct slabs.
class InputBytes {
public:
    InputBytes(const uint8_t *data, size_t size) : fData(data), fSize(size) {}
    unsigned next()
    {
        if (fSize == 0) return 0;
        unsigned v = fData[fAt % fSize] + static_cast<unsigned>(fAt / fSize);
        fAt++;
        return v & 0xFF;
    }

private:
    const uint8_t *fData;
    size_t fSize;
    size_t fAt = 0;
};

// The file image the callbacks serve, and what the runs callback saw.
struct Storage {
    std::vector<uint8_t> image;
    int64_t position = 0;
    int64_t data_begin = 0;
    int64_t data_end = 0;
};

int64_t storage_read(void *user, void *buffer, int64_t count)
{
    Storage *s = static_cast<Storage *>(user);
    int64_t size = static_cast<int64_t>(s->image.size());
    if (s->position < 0 || s->position >= size || count <= 0) return 0;
    int64_t n = size - s->position < count ? size - s->position : count;
    std::memcpy(buffer, s->image.data() + s->position, static_cast<size_t>(n));
    s->position += n;
    return n;
}

int64_t storage_seek(void *user, int64_t offset, int origin)
{
    Storage *s = static_cast<Storage *>(user);
    int64_t base = origin == 0 ? 0 : origin == 1 ? s->position : static_cast<int64_t>(s->image.size());
    s->position = base + offset;
    return s->position;
}

int64_t storage_size(void *user)
{
    return static_cast<int64_t>(static_cast<Storage *>(user)->image.size());
}

void storage_close(void *) {}

[[noreturn]] void broken(const char *what)
{
    // Not a tarn::Error: the harness lets it leave as a finding.
    std::fprintf(stderr, "runs callback: %s\n", what);
    std::abort();
}

int storage_read_runs(void *user, const TarnReadRuns *request)
{
    Storage *s = static_cast<Storage *>(user);
    if (request->size < static_cast<int64_t>(sizeof(TarnReadRuns))) broken("short record");
    if (request->count < 1 || request->count > 131072) broken("run count out of bounds");
    int64_t bytes = 0;
    for (int64_t i = 0; i < request->count; i++) {
        const TarnByteRun &r = request->runs[i];
        if (r.length <= 0) broken("empty run");
        if (r.offset < s->data_begin || r.offset + r.length > s->data_end) broken("run outside the array");
        if (i > 0 && r.offset < request->runs[i - 1].offset + request->runs[i - 1].length)
            broken("runs out of order or overlapping");
        // A run too long for its buffer is a sanitizer report here.
        std::memcpy(r.buffer, s->image.data() + r.offset, static_cast<size_t>(r.length));
        bytes += r.length;
    }
    if (bytes != request->bytes) broken("byte count wrong");
    if (request->selection_bytes < request->bytes) broken("selection smaller than a request");
    return 0;
}

int checks_left = -1; // the check that stops the read, counting down; -1 for none

void stop_at_nth_check()
{
    if (checks_left == 0) throw Tarnkit::Interrupt();
    if (checks_left > 0) checks_left--;
}

// The slab's elements converted to `mem_type`, element by element.
void expected_slab(const tarn::Node &array, const tarn::SlabRows &slabs, int64_t slab,
                   int mem_type, uint8_t *out)
{
    size_t nd = array.dims.size();
    int sw = tarn::stored_width(array.type);
    int mw = tarn::mem_width(mem_type);
    int64_t n = slabs.elements(slab);
    std::vector<int64_t> index(nd, 0);
    for (int64_t e = 0; e < n; e++) {
        int64_t linear = 0;
        int64_t stride = 1;
        for (size_t d = 0; d < nd; d++) {
            linear += (slabs.start(slab, d) + index[d]) * stride;
            stride *= array.dims[d];
        }
        tarn::stored_to_mem(array.type, array.data.fixed.data() + linear * sw, 1, mem_type,
                            out + e * mw);
        for (size_t d = 0; d < nd; d++) {
            if (++index[d] < slabs.count(slab, d)) break;
            index[d] = 0;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8) return 0;
    InputBytes in(data, size);
    // Mostly small, which runs fast; one input in sixteen is large: a first
    // extent of up to 65536 and up to 65536 slabs, so that a selection can
    // have more separate runs than one hand-over takes.
    size_t nd = 1 + in.next() % 4;
    bool large = in.next() % 16 == 0;
    std::vector<int64_t> dims(nd);
    int64_t total = 1;
    for (size_t d = 0; d < nd; d++) {
        dims[d] = 1 + in.next() % 12;
        if (d == 0 && large) dims[d] += static_cast<int64_t>(in.next()) << 8;
        total *= dims[d];
    }
    if (total > (1 << 20)) return 0;
    const tarn::ElemType types[] = {tarn::ElemType::Float64, tarn::ElemType::Int32,
                                    tarn::ElemType::Raw, tarn::ElemType::Logical};
    tarn::ElemType type = types[in.next() % 4];
    // The stored type itself (runs go straight to the output) or doubles
    // (through the staging buffer).
    int mem_type = in.next() % 2 ? static_cast<int>(type) : TARN_SV_FLOAT64;
    unsigned mode = in.next() % 3; // 0 points, 1 one shape, 2 a shape each
    bool reals = in.next() % 2 != 0;
    int64_t slabs_wanted = 1 + static_cast<int64_t>(in.next());
    if (large) slabs_wanted += static_cast<int64_t>(in.next()) << 8;
    checks_left = in.next() % 4 == 0 ? static_cast<int>(in.next()) : -1;

    // The array: element i holds a value of its own, NA now and then.
    std::unique_ptr<tarn::Node> root = tarn::Node::make_folder("");
    std::unique_ptr<tarn::Node> array_owner = tarn::Node::make_array("a", type, dims);
    tarn::Node *array = array_owner.get();
    array->data.reset(type);
    int sw = tarn::stored_width(type);
    array->data.fixed.assign(static_cast<size_t>(total * sw), 0);
    for (int64_t i = 0; i < total; i++) {
        uint8_t *at = array->data.fixed.data() + i * sw;
        if (type == tarn::ElemType::Float64) {
            double v = static_cast<double>(i) + 0.5;
            std::memcpy(at, &v, 8);
        } else if (type == tarn::ElemType::Int32) {
            int32_t v = i % 17 == 5 ? INT32_MIN : static_cast<int32_t>(i * 3 - 7);
            std::memcpy(at, &v, 4);
        } else if (type == tarn::ElemType::Raw) {
            *at = static_cast<uint8_t>(i * 7);
        } else {
            *at = i % 5 == 2 ? 0xFF : static_cast<uint8_t>(i % 2);
        }
    }
    array->loaded = true;
    root->add_child(std::move(array_owner));

    // The slabs: 1-based starts and counts, each inside the array, as R would
    // hold them (column-major, int or double).
    std::vector<int> start_ints;
    std::vector<double> start_reals;
    std::vector<int> count_ints;
    std::vector<double> count_reals;
    int64_t count_rows = mode == 0 ? 0 : mode == 1 ? 1 : slabs_wanted;
    std::vector<int64_t> starts(static_cast<size_t>(slabs_wanted) * nd);
    std::vector<int64_t> counts(static_cast<size_t>(count_rows) * nd);
    std::vector<int64_t> shared(nd, 1);
    if (mode == 1) {
        for (size_t d = 0; d < nd; d++) shared[d] = in.next() % (dims[d] + 1);
    }
    // Where the slabs start: from the input at random (repeats and all), or,
    // for slabs of one shape, every place in turn, forwards with a step or
    // backwards, so that neighbours in storage land apart in memory.
    unsigned order = mode == 2 ? 0 : in.next() % 3;
    int64_t places = 1;
    for (size_t d = 0; d < nd; d++) places *= dims[d] - (shared[d] > 0 ? shared[d] : 1) + 1;
    int64_t step = 1 + in.next();
    while (order == 1 && places % step == 0 && step > 1) step--;
    int64_t elements = 0;
    for (int64_t i = 0; i < slabs_wanted; i++) {
        int64_t slab_elements = 1;
        int64_t place = order == 1 ? (i * step) % places : places - 1 - i % places;
        for (size_t d = 0; d < nd; d++) {
            int64_t c = mode == 0 ? 1 : mode == 1 ? shared[d] : in.next() % (dims[d] + 1);
            int64_t room = dims[d] - (c > 0 ? c : 1) + 1;
            int64_t s = 1 + (order == 0 ? in.next() % room : place % room);
            place /= room;
            starts[static_cast<size_t>(d) * slabs_wanted + i] = s;
            if (mode == 2) counts[static_cast<size_t>(d) * slabs_wanted + i] = c;
            slab_elements *= c;
        }
        elements += slab_elements;
        // At most 2^18 elements (one more run than a hand-over takes fits)
        // keep an input fast.
        if (elements > (1 << 18)) return 0;
    }
    if (mode == 1) {
        for (size_t d = 0; d < nd; d++) counts[d] = shared[d];
    }
    tarn::IndexMatrix start_matrix;
    tarn::IndexMatrix count_matrix;
    start_matrix.rows = slabs_wanted;
    start_matrix.cols = nd;
    count_matrix.rows = count_rows;
    count_matrix.cols = count_rows > 0 ? nd : 0;
    if (reals) {
        start_reals.assign(starts.begin(), starts.end());
        count_reals.assign(counts.begin(), counts.end());
        start_matrix.reals = start_reals.data();
        count_matrix.reals = count_rows > 0 ? count_reals.data() : nullptr;
    } else {
        start_ints.assign(starts.begin(), starts.end());
        count_ints.assign(counts.begin(), counts.end());
        start_matrix.ints = start_ints.data();
        count_matrix.ints = count_rows > 0 ? count_ints.data() : nullptr;
    }
    tarn::SlabRows slabs(dims, start_matrix, count_matrix);
    for (int64_t i = 0; i < slabs.size(); i++) {
        std::vector<int64_t> s1(nd), c1(nd);
        for (size_t d = 0; d < nd; d++) {
            s1[d] = slabs.start(i, d) + 1;
            c1[d] = slabs.count(i, d);
        }
        tarn::check_slab(dims, s1.data(), c1.data(), "a", i + 1); // a bad slab is a finding
    }

    // Served through the callbacks, with the runs callback.
    Storage storage;
    storage.image = tarn::encode_file(*root);
    tarn::Callbacks callbacks{&storage, storage_read, nullptr, storage_seek, storage_size,
                              nullptr, storage_close};
    std::unique_ptr<tarn::CallbackSource> source(new tarn::CallbackSource(callbacks));
    source->set_read_runs(storage_read_runs);
    std::unique_ptr<tarn::File> file = tarn::File::open_stream(std::move(source), true);
    tarn::Node *node = file->root()->child("a");
    storage.data_begin = static_cast<int64_t>(node->data_pos);
    storage.data_end = static_cast<int64_t>(node->data_pos + node->data_len);

    // Every slab in memory of its own exact size.
    int mw = tarn::mem_width(mem_type);
    std::vector<std::unique_ptr<uint8_t[]>> outputs(static_cast<size_t>(slabs.size()));
    for (int64_t i = 0; i < slabs.size(); i++) {
        outputs[static_cast<size_t>(i)].reset(new uint8_t[static_cast<size_t>(slabs.elements(i) * mw)]);
    }
    auto dest = [&outputs](int64_t i) { return outputs[static_cast<size_t>(i)].get(); };
    tarn::Checkpoints checks(stop_at_nth_check);
    bool stopped = false;
    try {
        tarn::read_slabs(*node, slabs, mem_type, dest, checks);
    } catch (const Tarnkit::Interrupt &) {
        stopped = true;
    }
    checks_left = -1;
    file->close();
    if (stopped) return 0;

    std::vector<uint8_t> expected;
    std::vector<std::unique_ptr<uint8_t[]>> from_memory(static_cast<size_t>(slabs.size()));
    for (int64_t i = 0; i < slabs.size(); i++) {
        size_t bytes = static_cast<size_t>(slabs.elements(i) * mw);
        expected.assign(bytes, 0);
        expected_slab(*array, slabs, i, mem_type, expected.data());
        if (bytes > 0 && std::memcmp(expected.data(), outputs[static_cast<size_t>(i)].get(), bytes) != 0) {
            std::fprintf(stderr, "slab %lld read from the file differs\n", static_cast<long long>(i));
            std::abort();
        }
        from_memory[static_cast<size_t>(i)].reset(new uint8_t[bytes]);
    }
    auto memory_dest = [&from_memory](int64_t i) { return from_memory[static_cast<size_t>(i)].get(); };
    tarn::Checkpoints none;
    tarn::read_slabs(*array, slabs, mem_type, memory_dest, none);
    for (int64_t i = 0; i < slabs.size(); i++) {
        size_t bytes = static_cast<size_t>(slabs.elements(i) * mw);
        if (bytes > 0 && std::memcmp(outputs[static_cast<size_t>(i)].get(),
                                     from_memory[static_cast<size_t>(i)].get(), bytes) != 0) {
            std::fprintf(stderr, "slab %lld read from memory differs\n", static_cast<long long>(i));
            std::abort();
        }
    }
    return 0;
}
