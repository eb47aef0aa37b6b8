// The reading of answers to several ranges asked in one request.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "transport/byte_ranges.h"

namespace {

// An object whose byte i is 'a' + i % 26: any misplaced byte shows.
std::string object_bytes(int64_t first, int64_t count)
{
    std::string out;
    for (int64_t i = first; i < first + count; i++)
        out += (char) ('a' + i % 26);
    return out;
}

std::string part(const std::string &boundary, int64_t first, int64_t last, int64_t total,
                 const std::string &bytes = "")
{
    return "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
           std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total) + "\r\n\r\n" +
           (bytes.empty() ? object_bytes(first, last - first + 1) : bytes);
}

struct wanted_set {
    std::vector<std::string> buffers;
    std::vector<wanted_bytes> ranges;
    wanted_set(std::initializer_list<std::pair<int64_t, int64_t>> list)
    {
        buffers.reserve(list.size());
        for (const auto &r : list) {
            buffers.emplace_back((size_t) r.second, '?');
            ranges.push_back(wanted_bytes {r.first, r.second,
                                           reinterpret_cast<unsigned char *>(&buffers.back()[0]), -1});
        }
    }
    // "ok" for a range that came whole with the object's bytes, "-" for one that did not.
    std::vector<std::string> verdicts() const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < ranges.size(); i++) {
            const bool whole = ranges[i].stored == ranges[i].length;
            out.push_back(whole && buffers[i] == object_bytes(ranges[i].offset, ranges[i].length) ? "ok" : "-");
        }
        return out;
    }
};

}  // namespace

TEST(ByteRanges, HeaderNamesEveryRange)
{
    wanted_set w {{0, 8}, {100, 1}, {1000000000000LL, 10}};
    EXPECT_EQ(byte_ranges_header(w.ranges), "bytes=0-7,100-100,1000000000000-1000000000009");
}

TEST(ByteRanges, BoundaryOfTheContentType)
{
    const std::pair<const char *, const char *> cases[] = {
        {"multipart/byteranges; boundary=abc123", "abc123"},
        {"Multipart/ByteRanges;boundary=\"a b;c\"", "a b;c"},
        {"multipart/byteranges; charset=x; BOUNDARY=zz; other=1", "zz"},
        {"multipart/byteranges", ""},
        {"multipart/mixed; boundary=abc", ""},
        {"application/octet-stream", ""},
        {"multipart/byteranges; boundary=\"unclosed", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(byte_ranges_boundary(c.first), c.second) << c.first;
}

TEST(ByteRanges, PartsGoWhereTheirContentRangeSays)
{
    const std::string b = "SEP";
    const int64_t total = 5000;
    const std::string end = "\r\n--" + b + "--\r\n";
    struct row {
        const char *name;
        std::string body;
        std::vector<std::string> verdicts;
        bool readable;
    };
    const row rows[] = {
        {"in order", part(b, 10, 17, total) + part(b, 100, 103, total) + part(b, 4000, 4009, total) + end,
         {"ok", "ok", "ok"}, true},
        {"out of order", part(b, 4000, 4009, total) + part(b, 10, 17, total) + part(b, 100, 103, total) + end,
         {"ok", "ok", "ok"}, true},
        {"two ranges merged into one part", part(b, 10, 103, total) + part(b, 4000, 4009, total) + end,
         {"ok", "ok", "ok"}, true},
        {"one range left out", part(b, 10, 17, total) + part(b, 4000, 4009, total) + end, {"ok", "-", "ok"},
         true},
        {"one range only in part", part(b, 10, 17, total) + part(b, 100, 101, total) + part(b, 4000, 4009, total) + end,
         {"ok", "-", "ok"}, true},
        {"one range in two parts, the later first",
         part(b, 102, 103, total) + part(b, 10, 17, total) + part(b, 100, 101, total) + part(b, 4000, 4009, total) + end,
         {"ok", "ok", "ok"}, true},
        {"bytes that hold the boundary text",
         part(b, 10, 17, total, "\n--SEP--") + end, {"-", "-", "-"}, true},
        {"cut short: no closing delimiter", part(b, 10, 17, total) + part(b, 100, 103, total), {"-", "-", "-"},
         false},
        {"a part longer than the body", part(b, 10, 17, total) + part(b, 100, 199, total, "abcd") + end,
         {"-", "-", "-"}, false},
        {"a part without a Content-Range", "\r\n--SEP\r\n\r\nabcdefgh" + end, {"-", "-", "-"}, false},
        {"not multipart at all", object_bytes(0, 200), {"-", "-", "-"}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wanted_set w {{10, 8}, {100, 4}, {4000, 10}};
        byte_ranges_result got = byte_ranges_copy_parts(r.body, b, w.ranges);
        EXPECT_EQ(got.readable, r.readable);
        if (std::string(r.name) == "bytes that hold the boundary text") {
            // Taken by its length, the part is read whole; its bytes are not
            // the object's, so only the comparison tells.
            EXPECT_EQ(w.ranges[0].stored, 8);
            EXPECT_EQ(w.buffers[0], "\n--SEP--");
            continue;
        }
        EXPECT_EQ(w.verdicts(), r.verdicts);
        if (r.readable) {
            EXPECT_EQ(got.total, total);
        }
    }
}

TEST(ByteRanges, PartsThatNameDifferentSizesDisagree)
{
    wanted_set w {{10, 8}, {100, 4}};
    const std::string body = part("B", 10, 17, 5000) + part("B", 100, 103, 6000) + "\r\n--B--\r\n";
    byte_ranges_result got = byte_ranges_copy_parts(body, "B", w.ranges);
    EXPECT_TRUE(got.readable);
    EXPECT_FALSE(got.totals_agree);
}

TEST(ByteRanges, OneMergedRangeCoversThoseWithinIt)
{
    wanted_set w {{10, 8}, {100, 4}, {4000, 10}};
    byte_ranges_copy_single(object_bytes(5, 200), 5, w.ranges);
    EXPECT_EQ(w.verdicts(), (std::vector<std::string> {"ok", "ok", "-"}));
}
