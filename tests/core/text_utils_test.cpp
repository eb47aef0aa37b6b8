// The request text utilities against tables of known answers. Every output
// buffer is exactly the capacity under test followed by guard bytes, so a
// write past the capacity fails the test (and trips AddressSanitizer's
// neighbours in the sanitizer build); untouched bytes keep the fill value.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "util/text_utils.h"

namespace {

const char fill = '#';
const size_t guard = 8;

// A buffer of `capacity` bytes plus guard bytes, all set to `fill`.
std::vector<char> Buffer(size_t capacity) { return std::vector<char>(capacity + guard, fill); }

bool GuardIntact(const std::vector<char> &buffer, size_t capacity)
{
    for (size_t i = capacity; i < buffer.size(); i++) {
        if (buffer[i] != fill) return false;
    }
    return true;
}

bool Untouched(const std::vector<char> &buffer)
{
    for (char c : buffer) {
        if (c != fill) return false;
    }
    return true;
}

std::string Bytes0To31()
{
    std::string bytes;
    for (int i = 0; i < 32; i++) bytes.push_back((char)i);
    return bytes;
}

struct EncodePathCase {
    const char *text;
    size_t capacity;
    const char *expected; // null: nothing may be written
};

TEST(TextUtilsUrlEncode, KnownAnswers)
{
    const EncodePathCase cases[] = {
        {"a b/c~d", 4096, "a%20b/c~d"},
        {"\xC3\xA9", 4096, "%C3%A9"},                            // UTF-8 bytes escaped one by one
        {"-._~/AZaz09", 4096, "-._~/AZaz09"},                    // every unescaped class
        {"a+b=c?d#e%f&g", 4096, "a%2Bb%3Dc%3Fd%23e%25f%26g"},  // reserved characters
        {"\x01\x7F\xFF", 4096, "%01%7F%FF"},
        {"", 4096, ""},
        {"abcdefgh", 8, "abcde"},      // cut at capacity - 3 even for plain bytes
        {"a b", 8, "a%20b"},
        {"ab c", 6, "ab%20"},          // the escape fits with its terminator
        {"a\xC3\xA9", 6, "a%C3"},      // the next escape would not: no partial escape
        {"ab", 4, "a"},
        {"abc", 3, ""},
        {"abc", 1, ""},
        {"abc", 0, nullptr},
    };
    for (const EncodePathCase &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\", capacity " + std::to_string(c.capacity));
        std::vector<char> out = Buffer(c.capacity);
        cloud_url_encode_path(c.text, out.data(), c.capacity);
        if (c.expected == nullptr) {
            EXPECT_TRUE(Untouched(out));
        } else {
            EXPECT_STREQ(out.data(), c.expected);
        }
        EXPECT_TRUE(GuardIntact(out, c.capacity));
    }
}

struct EncodeCase {
    std::string data;
    size_t capacity;
    int result;
    const char *expected; // on -1 nothing may be written
};

TEST(TextUtilsBase64, EncodeKnownAnswers)
{
    const std::string bytes32 = Bytes0To31();
    const EncodeCase cases[] = {
        {"abc", 5, 0, "YWJj"},
        {"ab", 5, 0, "YWI="},
        {"a", 5, 0, "YQ=="},
        {"", 1, 0, ""},
        {"foobar", 9, 0, "Zm9vYmFy"},  // RFC 4648 section 10
        {"fooba", 9, 0, "Zm9vYmE="},
        {"foob", 9, 0, "Zm9vYg=="},
        {std::string("\xFB\xFF", 2), 5, 0, "+/8="},  // the two symbols of 62 and 63
        {std::string(3, '\0'), 5, 0, "AAAA"},
        {bytes32, 45, 0, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
        {bytes32, 44, -1, nullptr},  // no room for the terminator
        {"abc", 4, -1, nullptr},
        {"a", 4, -1, nullptr},
        {"", 0, -1, nullptr},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.data.size()) + ", capacity " +
                     std::to_string(c.capacity));
        std::vector<char> out = Buffer(c.capacity);
        int result = cloud_base64_encode((const unsigned char *)c.data.data(), c.data.size(),
                                         out.data(), c.capacity);
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_STREQ(out.data(), c.expected);
        } else {
            EXPECT_TRUE(Untouched(out));
        }
        EXPECT_TRUE(GuardIntact(out, c.capacity));
    }
}

// For 3 * 2^62 bytes, 4 * ceil(length / 3) + 1 computed in size_t wraps
// around to 1; the length must still be refused, before any byte is read.
TEST(TextUtilsBase64, EncodeRefusesLengthWhoseSizeWouldWrap)
{
    const size_t length = (SIZE_MAX / 4 + 1) * 3;
    std::vector<char> out = Buffer(8);
    const unsigned char byte = 0;
    EXPECT_EQ(cloud_base64_encode(&byte, length, out.data(), 8), -1);
    EXPECT_EQ(cloud_base64_encode(&byte, length, out.data(), SIZE_MAX), -1);
    EXPECT_TRUE(Untouched(out));
}

struct DecodeCase {
    const char *text;
    size_t capacity;
    int result;
    std::string expected; // checked only when result >= 0
};

TEST(TextUtilsBase64, DecodeKnownAnswers)
{
    const DecodeCase cases[] = {
        {"YWJj", 16, 3, "abc"},
        {"YW\r\nJj", 16, 3, "abc"},
        {"YW Jj", 16, 3, "abc"},
        {"YWI=", 16, 2, "ab"},
        {"YQ==", 16, 1, "a"},
        {"YQ", 16, 1, "a"},       // padding is optional
        {"Y", 16, 0, ""},         // six bits make no byte
        {"=Y=Q=", 16, 1, "a"},    // "=" is skipped wherever it stands
        {"+/8=", 16, 2, std::string("\xFB\xFF", 2)},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 32, 32, Bytes0To31()},
        {"", 16, 0, ""},
        {"", 0, 0, ""},
        {"YWJj", 3, 3, "abc"},
        {"YWJj", 2, -1, ""},
        {"YQ", 0, -1, ""},
        {"YW\tJj", 16, -1, ""},
        {"YW-J", 16, -1, ""},     // URL-safe alphabet is not accepted
        {"YW_J", 16, -1, ""},
        {"YW\xC3\xA9", 16, -1, ""},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\", capacity " + std::to_string(c.capacity));
        std::vector<char> out = Buffer(c.capacity);
        int result = cloud_base64_decode(c.text, (unsigned char *)out.data(), c.capacity);
        EXPECT_EQ(result, c.result);
        if (c.result >= 0 && result == c.result) {
            EXPECT_EQ(std::string(out.data(), (size_t)result), c.expected);
        }
        EXPECT_TRUE(GuardIntact(out, c.capacity));
    }
}

struct UtcCase {
    int64_t seconds;
    int year, month, day, hour, minute, second, weekday, yearday; // month 1-12 here
};

TEST(TextUtilsUtcTime, KnownAnswers)
{
    const UtcCase cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4, 0},
        {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},           // leap day of a century year
        {1709210096, 2024, 2, 29, 12, 34, 56, 4, 59},       // leap day
        {32503680000, 3000, 1, 1, 0, 0, 0, 3, 0},           // beyond 32-bit seconds
        {253402300799, 9999, 12, 31, 23, 59, 59, 5, 364},
        {-1, 1969, 12, 31, 23, 59, 59, 3, 364},             // before 1970
        {-2203891200, 1900, 3, 1, 0, 0, 0, 4, 59},          // 1900 was no leap year
    };
    for (const UtcCase &c : cases) {
        SCOPED_TRACE("seconds " + std::to_string(c.seconds));
        struct tm calendar = {};
        ASSERT_EQ(cloud_utc_time(c.seconds, &calendar), 0);
        EXPECT_EQ(calendar.tm_year, c.year - 1900);
        EXPECT_EQ(calendar.tm_mon, c.month - 1);
        EXPECT_EQ(calendar.tm_mday, c.day);
        EXPECT_EQ(calendar.tm_hour, c.hour);
        EXPECT_EQ(calendar.tm_min, c.minute);
        EXPECT_EQ(calendar.tm_sec, c.second);
        EXPECT_EQ(calendar.tm_wday, c.weekday);
        EXPECT_EQ(calendar.tm_yday, c.yearday);
        EXPECT_EQ(calendar.tm_isdst, 0);
    }
}

// Years that do not fit the record's int are an error with a non-zero code.
TEST(TextUtilsUtcTime, OutOfRangeIsAnError)
{
    const int64_t cases[] = {INT64_MAX, INT64_MIN};
    for (int64_t seconds : cases) {
        SCOPED_TRACE("seconds " + std::to_string(seconds));
        struct tm calendar = {};
        EXPECT_NE(cloud_utc_time(seconds, &calendar), 0);
    }
}

struct SplitCase {
    const char *endpoint;
    size_t scheme_capacity, host_capacity, prefix_capacity;
    int result;
    // Expected outputs; null: that output must be untouched.
    const char *scheme, *host, *prefix;
};

TEST(TextUtilsSplitEndpoint, KnownAnswers)
{
    const std::string host1023(1023, 'h');
    const std::string host1024(1024, 'h');
    const SplitCase cases[] = {
        {"HTTP://store:9000/a/b/?x=1", 8, 1024, 4096, 0, "http", "store:9000", "/a/b"},
        {"store", 8, 1024, 4096, 0, "https", "store", ""},
        {"https://store/", 8, 1024, 4096, 0, "https", "store", ""},
        {"https://store?x", 8, 1024, 4096, 0, "https", "store", ""},
        {"hTtPs://Store.Example/base//x///", 8, 1024, 4096, 0, "https", "Store.Example", "/base//x"},
        {"http://h//?a/b", 8, 1024, 4096, 0, "http", "h", ""},
        {"ftp://h/p", 8, 1024, 4096, 0, "https", "ftp:", "//h/p"},  // only http(s) is a scheme
        {"https://", 8, 1024, 4096, -1, nullptr, nullptr, nullptr},
        {"https:///x", 8, 1024, 4096, -1, nullptr, nullptr, nullptr},
        {"http://?x", 8, 1024, 4096, -1, nullptr, nullptr, nullptr},
        {"", 8, 1024, 4096, -1, nullptr, nullptr, nullptr},
        {"/x", 8, 1024, 4096, -1, nullptr, nullptr, nullptr},
        {host1023.c_str(), 8, 1024, 4096, 0, "https", host1023.c_str(), ""},
        {host1024.c_str(), 8, 1024, 4096, -1, nullptr, nullptr, nullptr},
        {"h", 8, 0, 4096, -1, nullptr, nullptr, nullptr},
        {"https://h", 5, 1024, 4096, -1, nullptr, nullptr, nullptr},  // "https" needs 6
        {"http://h", 5, 1024, 4096, 0, "http", "h", ""},
        {"h/abc", 8, 1024, 5, 0, "https", "h", "/abc"},
        {"h/abc", 8, 1024, 4, -1, "https", "h", ""},  // only the prefix too long
        {"h/abc", 8, 1024, 0, -1, nullptr, nullptr, nullptr},  // no room even for ""
        {"h", 8, 1024, 0, -1, nullptr, nullptr, nullptr},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(std::string("endpoint \"") + c.endpoint + "\", capacities " +
                     std::to_string(c.scheme_capacity) + "/" + std::to_string(c.host_capacity) +
                     "/" + std::to_string(c.prefix_capacity));
        std::vector<char> scheme = Buffer(c.scheme_capacity);
        std::vector<char> host = Buffer(c.host_capacity);
        std::vector<char> prefix = Buffer(c.prefix_capacity);
        int result = cloud_split_endpoint(c.endpoint, scheme.data(), c.scheme_capacity, host.data(),
                                          c.host_capacity, prefix.data(), c.prefix_capacity);
        EXPECT_EQ(result, c.result);
        const struct {
            const std::vector<char> &buffer;
            size_t capacity;
            const char *expected;
        } outputs[] = {{scheme, c.scheme_capacity, c.scheme},
                       {host, c.host_capacity, c.host},
                       {prefix, c.prefix_capacity, c.prefix}};
        for (const auto &output : outputs) {
            if (output.expected == nullptr) {
                EXPECT_TRUE(Untouched(output.buffer));
            } else {
                EXPECT_STREQ(output.buffer.data(), output.expected);
            }
            EXPECT_TRUE(GuardIntact(output.buffer, output.capacity));
        }
    }
}

} // namespace
