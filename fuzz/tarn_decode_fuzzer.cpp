// libFuzzer target: tarnlib's reading of a hostile file, from an in-memory
// byte source. Each input is a whole file. It is opened the strict way
// (header, tree, attributes) and every array is read: its first elements
// through the element reader, as stored and as doubles or text, and its first
// slices through the buffered slice reader. The tree is then decoded once more
// leniently, through a source that hands out at most 7 bytes per read.
// Failures must be tarn::Error exceptions; anything else (a crash, a
// sanitizer report, a hang, a huge allocation) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "c_api/element_io.h"
#include "core/error.h"
#include "file/tarn_file.h"
#include "format/decode.h"
#include "format/selection.h"
#include "io/byte_source.h"
#include "tarnlib.h"

namespace {

// Elements read per array and per slice: enough to reach every code path,
// few enough that a large (valid) array costs no time.
constexpr int64_t kMaxElements = 1 << 14;

class MemorySource : public tarn::ByteSource {
public:
    MemorySource(const uint8_t *data, size_t size, int64_t max_read)
        : ByteSource("(fuzz input)"), fData(data), fSize(static_cast<int64_t>(size)),
          fMaxRead(max_read) {}

    int64_t read(void *buffer, int64_t count) override
    {
        if (fPosition < 0 || fPosition >= fSize || count <= 0) return 0;
        int64_t n = fSize - fPosition;
        if (n > count) n = count;
        if (n > fMaxRead) n = fMaxRead;
        std::memcpy(buffer, fData + fPosition, static_cast<size_t>(n));
        fPosition += n;
        return n;
    }
    int64_t seek(int64_t offset, int origin) override
    {
        int64_t base = origin == 0 ? 0 : origin == 1 ? fPosition : fSize;
        fPosition = base + offset;
        return fPosition;
    }
    int64_t size() override { return fSize; }
    void close() override {}

private:
    const uint8_t *fData;
    int64_t fSize;
    int64_t fMaxRead;
};

int memory_type_of(tarn::ElemType t)
{
    return static_cast<int>(t); // the memory types share the element codes
}

void read_elements_of(tarn::Node &node)
{
    int64_t total = node.element_count();
    int64_t n = total < kMaxElements ? total : kMaxElements;
    tarn::Selection first = tarn::Selection::linear(total, 0, n);
    if (node.type == tarn::ElemType::String) {
        tarn::Values text;
        text.reset(tarn::ElemType::String);
        tarn::read_text_values(node, first, text);
        return;
    }
    std::vector<double> as_double(static_cast<size_t>(n));
    tarn::read_elements(node, first, TARN_SV_FLOAT64, as_double.data());
    std::vector<uint8_t> as_stored(static_cast<size_t>(n) * 8);
    tarn::read_elements(node, first, memory_type_of(node.type), as_stored.data());
    // The last element too, which lies at the far end of the array's data.
    if (total > 0) {
        double last = 0;
        tarn::read_elements(node, tarn::Selection::linear(total, total - 1, 1), TARN_SV_FLOAT64,
                            &last);
    }
}

void read_slices_of(tarn::Node &node)
{
    int margin = static_cast<int>(node.dims.size()) - 1;
    bool text = node.type == tarn::ElemType::String;
    TarnArrayRead *reader = TARN_ArrayRead_Init(reinterpret_cast<TarnNode *>(&node), margin,
                                                text ? TARN_SV_STRING : TARN_SV_FLOAT64,
                                                nullptr, 0);
    if (!reader) return;
    int64_t per_slice = 1;
    for (int d = 0; d < margin; d++) {
        int64_t extent = node.dims[static_cast<size_t>(d)];
        per_slice = extent > kMaxElements || per_slice * extent > kMaxElements
                        ? kMaxElements + 1
                        : per_slice * extent;
    }
    if (per_slice <= kMaxElements) {
        std::vector<uint64_t> out(static_cast<size_t>(per_slice) + 1);
        for (int i = 0; i < 4 && !TARN_ArrayRead_Eof(reader); i++) {
            if (TARN_ArrayRead_Read(reader, out.data()) < 0) break;
        }
    }
    TARN_ArrayRead_Free(reader);
}

void read_all(tarn::Node &node)
{
    if (!node.is_array()) {
        for (auto &child : node.children) read_all(*child);
        return;
    }
    try {
        read_elements_of(node);
    } catch (const tarn::Error &) {
    }
    read_slices_of(node);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        std::unique_ptr<tarn::ByteSource> source(new MemorySource(data, size, INT64_MAX));
        std::unique_ptr<tarn::File> file = tarn::File::open_stream(std::move(source), true);
        read_all(*file->root());
        file->close();
    } catch (const tarn::Error &) {
    }
    try {
        MemorySource trickle(data, size, 7);
        tarn::DecodedFile decoded = tarn::decode_file(trickle, "(fuzz input)", true);
    } catch (const tarn::Error &) {
    }
    return 0;
}
