// Reading the answers to several ranges asked in one request.
#include "transport/byte_ranges.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "transport/header_text.h"
#include "util/content_range.h"

namespace {

// Each range's covered stretches, merged at the end: parts may come out of
// order or overlap, so "covered" is decided over all of them together.
using stretches = std::vector<std::pair<int64_t, int64_t>>;

// Copies the part bytes at object positions [first, first + count) into every wanted range they
// overlap, and notes each overlap for that range. For example, first 100 and count 50 against a
// range at offset 120 of length 100 gives from 120 and to 150, so 30 bytes go to w.data + 0 from
// bytes + 20.
void copy_stretch(const char *bytes, int64_t first, int64_t count, std::vector<wanted_bytes> &ranges,
                  std::vector<stretches> &covered)
{
    const int64_t end = first + count;
    for (size_t i = 0; i < ranges.size(); i++) {
        wanted_bytes &w = ranges[i];
        const int64_t from = std::max(first, w.offset);
        const int64_t to = std::min(end, w.offset + w.length);
        // No overlap, or a range that ends before this part starts, adds nothing.
        if (from >= to)
            continue;
        memcpy(w.data + (from - w.offset), bytes + (from - first), (size_t) (to - from));
        covered[i].emplace_back(from, to);
    }
}

// A range counts as stored only when its sorted stretches reach its end without a gap. For a range
// at 0 of length 10, stretches (5,10) and (0,6) reach 6 and then 10, so stored is 10. Stretches
// (0,4) and (5,10) stop at 4, so stored is -1.
void settle(std::vector<wanted_bytes> &ranges, std::vector<stretches> &covered)
{
    for (size_t i = 0; i < ranges.size(); i++) {
        stretches &c = covered[i];
        std::sort(c.begin(), c.end());
        int64_t reached = ranges[i].offset;
        for (const auto &s : c) {
            // Stretches are sorted by start, so a gap here cannot be filled by any later stretch.
            if (s.first > reached)
                break;
            reached = std::max(reached, s.second);
        }
        ranges[i].stored = reached >= ranges[i].offset + ranges[i].length ? ranges[i].length : -1;
    }
}

// The end of the line starting at `at` (the index past its CRLF or LF), or npos.
size_t line_end(const std::string &body, size_t at)
{
    size_t lf = body.find('\n', at);
    // A last line with no LF gives npos, so the caller treats it as unfinished.
    return lf == std::string::npos ? lf : lf + 1;
}

}  // namespace

// Each range ends at offset + length - 1: offset 100 with length 50 gives "100-149". An empty
// vector gives "bytes=" alone.
std::string byte_ranges_header(const std::vector<wanted_bytes> &ranges)
{
    std::string text = "bytes=";
    for (size_t i = 0; i < ranges.size(); i++) {
        if (i > 0)
            text += ',';
        text += std::to_string((long long) ranges[i].offset) + "-" +
                std::to_string((long long) (ranges[i].offset + ranges[i].length - 1));
    }
    return text;
}

std::string byte_ranges_boundary(const std::string &content_type)
{
    static const char kType[] = "multipart/byteranges";
    if (!header_text::starts_with_nocase(content_type.c_str(), content_type.size(), kType))
        return "";
    // The search for parameters starts just past the type name.
    size_t at = sizeof kType - 1;
    // Parameters: "; name=value" with optional spaces; the boundary's value may be quoted.
    while (at < content_type.size()) {
        size_t semicolon = content_type.find(';', at);
        if (semicolon == std::string::npos)
            return "";
        at = semicolon + 1;
        while (at < content_type.size() && (content_type[at] == ' ' || content_type[at] == '\t'))
            at++;
        // Any other parameter, such as charset, is skipped by moving on to the next semicolon.
        if (!header_text::starts_with_nocase(content_type.c_str() + at, content_type.size() - at, "boundary="))
            continue;
        // 9 is the length of "boundary=".
        at += 9;
        std::string value;
        if (at < content_type.size() && content_type[at] == '"') {
            size_t close = content_type.find('"', at + 1);
            if (close == std::string::npos)
                return "";
            value = content_type.substr(at + 1, close - at - 1);
        } else {
            size_t stop = content_type.find_first_of("; \t\r\n", at);
            value = content_type.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
        }
        // A boundary is 1 to 70 characters.
        return value.size() <= 70 ? value : "";
    }
    // This is reached when the text ends right after a semicolon.
    return "";
}

// Skips any text before the first delimiter. Each part's header lines are read up to a blank line,
// then exactly the count of bytes its Content-Range names is taken. The delimiter must follow
// those bytes. Only a closing "--" delimiter makes the body readable.
byte_ranges_result byte_ranges_copy_parts(const std::string &body, const std::string &boundary,
                                          std::vector<wanted_bytes> &ranges)
{
    byte_ranges_result result;
    std::vector<stretches> covered(ranges.size());
    const std::string delimiter = "--" + boundary;
    size_t at = body.find(delimiter);
    bool closed = false;
    // An empty boundary never enters the loop, so the body is unreadable.
    while (!boundary.empty() && at != std::string::npos) {
        at += delimiter.size();
        if (body.compare(at, 2, "--") == 0) {
            closed = true;
            break;
        }
        at = line_end(body, at);
        // The part's header lines, up to an empty one.
        bool have_range = false;
        int64_t first = -1, last = -1, total = -1;
        while (at != std::string::npos) {
            size_t next = line_end(body, at);
            if (next == std::string::npos) {
                at = next;
                break;
            }
            size_t length = next - at;
            // A blank line is "\r\n" or "\n" alone.
            if (length <= 2 && (body[at] == '\n' || body[at] == '\r')) {
                at = next;
                break;
            }
            static const char kName[] = "content-range:";
            if (header_text::is_header_line(body.data() + at, length, kName)) {
                const std::string value = header_text::header_value(body.data() + at, length, sizeof kName - 1);
                have_range = content_range_parse(value, &first, &last, &total) && first >= 0;
            }
            at = next;
        }
        // The range is inclusive: first 0 and last 99 give 100 bytes.
        const int64_t count = last - first + 1;
        // For example, 50 bytes left at `at` with a count of 100 stops here.
        if (at == std::string::npos || !have_range || (int64_t) (body.size() - at) < count)
            break;  // a part without its place, or cut short
        // A part that gives no total leaves the one already seen. When two totals differ, the last
        // one is kept and the disagreement is flagged.
        if (total >= 0) {
            if (result.total >= 0 && result.total != total)
                result.totals_agree = false;
            result.total = total;
        }
        copy_stretch(body.data() + at, first, count, ranges, covered);
        at += (size_t) count;
        // The next delimiter follows the bytes on a line of its own.
        if (body.compare(at, 2, "\r\n") == 0)
            at += 2;
        else if (body.compare(at, 1, "\n") == 0)
            at += 1;
        if (body.compare(at, delimiter.size(), delimiter) != 0)
            break;
    }
    // Bytes already copied stay in the caller's buffers, but every range is marked -1.
    if (!closed) {
        // No closing delimiter: the body ended early, or is something else.
        result.readable = false;
        for (wanted_bytes &w : ranges)
            w.stored = -1;
        return result;
    }
    settle(ranges, covered);
    return result;
}

void byte_ranges_copy_single(const std::string &body, int64_t first, std::vector<wanted_bytes> &ranges)
{
    std::vector<stretches> covered(ranges.size());
    // A negative start or an empty body copies nothing, so settle marks every range -1.
    if (first >= 0 && !body.empty())
        copy_stretch(body.data(), first, (int64_t) body.size(), ranges, covered);
    settle(ranges, covered);
}
