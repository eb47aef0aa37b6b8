/* The key derivation and signature of AWS Signature Version 4, shared by
 * every request that nimbra signs for AWS (S3 reads, STS calls):
 *   kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request")
 *   signature = hex(HMAC(kSigning, string to sign))
 * Stateless and reentrant; the derived keys are wiped before returning.
 * Internal to the library (not exported from the shared object). */
#ifndef NIMBRA_UTIL_SIGV4_H
#define NIMBRA_UTIL_SIGV4_H

#include <stddef.h>

#include "util/digest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the 64 lower-case hex digits of the signature and a terminator into
 * `signature_hex` (65 bytes). `date` is "yyyymmdd". Returns 0, or -1 when the
 * secret is longer than 1023 bytes or memory runs out (nothing is written then). */
int sigv4_signature(const char *secret, const char *date, const char *region,
                    const char *service, const char *string_to_sign, char *signature_hex);

/* As sigv4_signature, for a secret of `secret_length` bytes and any length
 * (the S3 signer accepts whatever key it is given). Returns 0, or -1 when
 * memory runs out (nothing is written then). */
int sigv4_signature_of_length(const char *secret, size_t secret_length, const char *date,
                              const char *region, const char *service, const char *string_to_sign,
                              char *signature_hex);

/* Writes the 64 lower-case hex digits of the SHA-256 of data[0, length) and a
 * terminator into `hex` (65 bytes). */
void sigv4_hex_sha256(const void *data, size_t length, char *hex);

#ifdef __cplusplus
}
#endif

#endif
