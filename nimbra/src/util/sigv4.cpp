// SigV4's signing key and signature; the contract is in util/sigv4.h.
#include "util/sigv4.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include <openssl/crypto.h>

static void to_hex(const unsigned char *bytes, size_t length, char *out)
{
    // Writes the high nibble first, in lowercase, then a terminator, so `out` needs 2*length+1
    // bytes: 32 bytes give 64 digits plus NUL.
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * length] = '\0';
}

extern "C" {

int sigv4_signature_of_length(const char *secret, size_t secret_length, const char *date,
                              const char *region, const char *service, const char *string_to_sign,
                              char *signature_hex)
{
    // "AWS4" + secret, in a buffer of its own so that it can be wiped.
    const size_t key_length = secret_length + 4;
    // nothrow, so a failed allocation returns -1 with signature_hex untouched instead of throwing
    // across the C interface.
    std::unique_ptr<char[]> key(new (std::nothrow) char[key_length]);
    if (!key)
        return -1;
    memcpy(key.get(), "AWS4", 4);
    memcpy(key.get() + 4, secret, secret_length);
    unsigned char k_date[DIGEST_SIZE], k_region[DIGEST_SIZE], k_service[DIGEST_SIZE];
    unsigned char k_signing[DIGEST_SIZE], signature[DIGEST_SIZE];
    // Each key is the HMAC of the next field under the key before it (date, region, service, then
    // "aws4_request"), and the final HMAC over string_to_sign is the signature.
    hmac_sha256(key.get(), static_cast<uint32_t>(key_length), date, strlen(date), k_date);
    // The prefixed secret is needed only for this first HMAC, so it is wiped at once.
    OPENSSL_cleanse(key.get(), key_length);
    hmac_sha256(k_date, DIGEST_SIZE, region, strlen(region), k_region);
    hmac_sha256(k_region, DIGEST_SIZE, service, strlen(service), k_service);
    hmac_sha256(k_service, DIGEST_SIZE, "aws4_request", 12, k_signing);
    hmac_sha256(k_signing, DIGEST_SIZE, string_to_sign, strlen(string_to_sign), signature);
    OPENSSL_cleanse(k_date, sizeof(k_date));
    OPENSSL_cleanse(k_region, sizeof(k_region));
    OPENSSL_cleanse(k_service, sizeof(k_service));
    OPENSSL_cleanse(k_signing, sizeof(k_signing));
    // 32 bytes become 64 hex digits and a NUL, so signature_hex needs 65 bytes.
    to_hex(signature, DIGEST_SIZE, signature_hex);
    return 0;
}

int sigv4_signature(const char *secret, const char *date, const char *region,
                    const char *service, const char *string_to_sign, char *signature_hex)
{
    const size_t secret_length = strlen(secret);
    // Keeps the prefixed key at most 1027 bytes; a longer secret returns -1 without signing.
    if (secret_length > 1023)
        return -1;
    return sigv4_signature_of_length(secret, secret_length, date, region, service, string_to_sign,
                                     signature_hex);
}

void sigv4_hex_sha256(const void *data, size_t length, char *hex)
{
    unsigned char digest[DIGEST_SIZE];
    // `hex` needs 65 bytes; data of any length goes to sha256_digest as it is.
    sha256_digest(data, length, digest);
    to_hex(digest, DIGEST_SIZE, hex);
}

}  // extern "C"
