// SHA-256 against the FIPS 180-4 examples and HMAC-SHA256 against the RFC 4231
// test cases, as tables run by one loop; and the all-zero digest when the
// hashing facility fails.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "util/digest.h"

namespace {

std::string Hex(const unsigned char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; i++) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

std::string Repeat(unsigned char byte, size_t count) { return std::string(count, (char)byte); }

std::string Sequence(unsigned char first, unsigned char last)
{
    std::string bytes;
    for (unsigned c = first; c <= last; c++) bytes.push_back((char)c);
    return bytes;
}

struct ShaCase {
    const char *name;
    std::string message;
    const char *expected;
};

TEST(DigestSha256, KnownAnswers)
{
    const ShaCase cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"one million a", Repeat('a', 1000000),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const ShaCase &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char digest[DIGEST_SIZE];
        // An empty message is passed as null: nothing is fed for length 0.
        sha256_digest(c.message.empty() ? nullptr : c.message.data(), c.message.size(), digest);
        EXPECT_EQ(Hex(digest, DIGEST_SIZE), c.expected);
    }
}

struct HmacCase {
    const char *name;
    std::string key;
    std::string data;
    const char *expected; // hex; shorter than 64 digits compares a truncated output
};

TEST(DigestHmacSha256, KnownAnswers)
{
    const std::string long_key = Repeat(0xaa, 131); // longer than SHA-256's 64-byte block
    const HmacCase cases[] = {
        {"RFC 4231 case 1", Repeat(0x0b, 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 case 3", Repeat(0xaa, 20), Repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"RFC 4231 case 4", Sequence(0x01, 0x19), Repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"RFC 4231 case 5 (128-bit truncation)", Repeat(0x0c, 20), "Test With Truncation",
         "a3b6167473100ee06e0c796c2955552b"},
        {"RFC 4231 case 6", long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC 4231 case 7", long_key,
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key and data", "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const HmacCase &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char digest[DIGEST_SIZE];
        hmac_sha256(c.key.empty() ? nullptr : c.key.data(), (uint32_t)c.key.size(),
                    c.data.empty() ? nullptr : c.data.data(), c.data.size(), digest);
        std::string expected = c.expected;
        EXPECT_EQ(Hex(digest, DIGEST_SIZE).substr(0, expected.size()), expected);
    }
}

// Makes every algorithm fetch fail for the lifetime of the object, by asking
// the default library context for an implementation no provider offers.
class UnavailableAlgorithms {
public:
    UnavailableAlgorithms() { ok_ = EVP_set_default_properties(nullptr, "provider=nimbra-none") == 1; }
    ~UnavailableAlgorithms() { EVP_set_default_properties(nullptr, ""); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

TEST(DigestFailure, YieldsZeroBytes)
{
    const std::string zeros(2 * DIGEST_SIZE, '0');
    unsigned char digest[DIGEST_SIZE];
    {
        UnavailableAlgorithms unavailable;
        ASSERT_TRUE(unavailable.ok());
        for (int which = 0; which < 2; which++) {
            SCOPED_TRACE(which == 0 ? "sha256_digest" : "hmac_sha256");
            memset(digest, 0x5a, sizeof digest);
            if (which == 0) {
                sha256_digest("abc", 3, digest);
            } else {
                hmac_sha256("key", 3, "abc", 3, digest);
            }
            EXPECT_EQ(Hex(digest, DIGEST_SIZE), zeros);
        }
    }
    // Available again: the failure left nothing behind.
    sha256_digest("abc", 3, digest);
    EXPECT_EQ(Hex(digest, DIGEST_SIZE),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
