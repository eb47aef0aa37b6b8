// SHA-256 and HMAC-SHA256 on OpenSSL 3's libcrypto (EVP digests and EVP MACs);
// the contract is in digest.h. Each call fetches the algorithm, creates one
// context, feeds the data, finishes, and releases both on the one way out.
#include "util/digest.h"

#include <string.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

// Feeds `length` bytes in pieces of at most DIGEST_MAX_PIECE, stopping at the
// first failure. Bounded pieces keep every call's length within what a 32-bit
// count can carry, whichever OpenSSL provider does the hashing. Returns 1 when
// every piece was taken.
static int feed_digest(EVP_MD_CTX *context, const unsigned char *data, size_t length)
{
    while (length > 0) {
        size_t piece = length < DIGEST_MAX_PIECE ? length : DIGEST_MAX_PIECE;
        if (EVP_DigestUpdate(context, data, piece) != 1) {
            return 0;
        }
        data += piece;
        length -= piece;
    }
    return 1;
}

static int feed_mac(EVP_MAC_CTX *context, const unsigned char *data, size_t length)
{
    while (length > 0) {
        size_t piece = length < DIGEST_MAX_PIECE ? length : DIGEST_MAX_PIECE;
        if (EVP_MAC_update(context, data, piece) != 1) {
            return 0;
        }
        data += piece;
        length -= piece;
    }
    return 1;
}

// The digest is written only whole: a failure at any step leaves 32 zero
// bytes rather than whatever a half-finished context produced.
static void store_result(int ok, const unsigned char *result, unsigned char *digest)
{
    if (ok) {
        memcpy(digest, result, DIGEST_SIZE);
    } else {
        memset(digest, 0, DIGEST_SIZE);
    }
}

extern "C" void sha256_digest(const void *data, size_t length, unsigned char *digest)
{
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int result_length = 0;
    EVP_MD *algorithm = EVP_MD_fetch(NULL, "SHA256", NULL);
    EVP_MD_CTX *context = algorithm != NULL ? EVP_MD_CTX_new() : NULL;

    int ok = context != NULL && EVP_DigestInit_ex(context, algorithm, NULL) == 1;
    ok = ok && feed_digest(context, (const unsigned char *)data, length);
    ok = ok && EVP_DigestFinal_ex(context, result, &result_length) == 1;
    ok = ok && result_length == DIGEST_SIZE;

    EVP_MD_CTX_free(context); // both accept null
    EVP_MD_free(algorithm);
    store_result(ok, result, digest);
}

extern "C" void hmac_sha256(const void *key, uint32_t key_length, const void *data, size_t length,
                            unsigned char *digest)
{
    // A null key tells EVP_MAC_init to keep a previous key, which a fresh
    // context does not have; an empty key is given as a valid empty buffer.
    static const unsigned char empty_key[1] = {0};
    const unsigned char *key_bytes = key_length > 0 ? (const unsigned char *)key : empty_key;
    char digest_name[] = "SHA256";
    OSSL_PARAM parameters[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };

    unsigned char result[EVP_MAX_MD_SIZE];
    size_t result_length = 0;
    EVP_MAC *algorithm = EVP_MAC_fetch(NULL, "HMAC", NULL);
    EVP_MAC_CTX *context = algorithm != NULL ? EVP_MAC_CTX_new(algorithm) : NULL;

    int ok = context != NULL && EVP_MAC_init(context, key_bytes, key_length, parameters) == 1;
    ok = ok && feed_mac(context, (const unsigned char *)data, length);
    ok = ok && EVP_MAC_final(context, result, &result_length, sizeof result) == 1;
    ok = ok && result_length == DIGEST_SIZE;

    EVP_MAC_CTX_free(context); // both accept null
    EVP_MAC_free(algorithm);
    store_result(ok, result, digest);
}
