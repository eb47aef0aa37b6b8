/* Digests for request signing: SHA-256 (FIPS 180-4) and HMAC-SHA256
 * (RFC 2104), as AWS Signature Version 4 and Azure SharedKey use them.
 *
 * Internal to the library (not exported from the shared object). Each call
 * creates and releases its own hash objects, so the functions are reentrant
 * and keep no state. Data of any length is hashed in pieces of at most
 * DIGEST_MAX_PIECE bytes.
 *
 * Errors: none reach the caller. When the underlying facility fails, the
 * digest is 32 zero bytes; the request is then signed with that value and
 * the service refuses it, which the provider reports. */
#ifndef NIMBRA_UTIL_DIGEST_H
#define NIMBRA_UTIL_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size in bytes of every digest written here. */
#define DIGEST_SIZE 32
/* Largest piece of data handed to the facility in one call (1 GiB). */
#define DIGEST_MAX_PIECE ((size_t)1073741824)

/* Writes the SHA-256 of the `length` bytes at `data` into the DIGEST_SIZE
 * bytes at `digest`. `data` may be null when length is 0. */
void sha256_digest(const void *data, size_t length, unsigned char *digest);

/* Writes the HMAC-SHA256 of the `length` bytes at `data` under the
 * `key_length` bytes at `key` into the DIGEST_SIZE bytes at `digest`.
 * Keys longer than 64 bytes are hashed first, as RFC 2104 says; an empty key
 * is valid. `key` or `data` may be null when its length is 0. */
void hmac_sha256(const void *key, uint32_t key_length, const void *data, size_t length,
                 unsigned char *digest);

#ifdef __cplusplus
}
#endif

#endif
