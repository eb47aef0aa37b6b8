/* Google's sources of OAuth2 access tokens for Cloud Storage, each a
 * credential_source (credential_source.h) whose set carries only `token`:
 *
 *   service account  a JWT (RFC 7523) signed RS256 with the account's private
 *                    key, with claims iss = the account's e-mail, scope =
 *                    GOOGLE_STORAGE_SCOPE, aud = the token URI, iat = now,
 *                    exp = now + 1 hour, exchanged at the token URI
 *                    (grant_type jwt-bearer) for an access token.
 *   authorized user  the refresh-token grant of `gcloud auth
 *                    application-default login` (client id, client secret,
 *                    refresh token) at the token URI.
 *   metadata server  GET http://HOST/computeMetadata/v1/instance/
 *                    service-accounts/default/token with the header
 *                    "Metadata-Flavor: Google". A server that does not answer
 *                    (not on Google Cloud) gives CREDENTIALS_NONE, as long as
 *                    it never answered before.
 *
 * The private key is parsed when the source is made (a broken key fails
 * then, not at the first request) and kept in OpenSSL's form, freed with the
 * source. No message quotes a key, a secret or a token. */
#ifndef NIMBRA_CREDENTIALS_GOOGLE_SOURCES_H
#define NIMBRA_CREDENTIALS_GOOGLE_SOURCES_H

#include <stdint.h>

#include <memory>
#include <string>

#include "credentials/credential_source.h"

/* Read-only access to Cloud Storage: all that reading objects needs. */
#define GOOGLE_STORAGE_SCOPE "https://www.googleapis.com/auth/devstorage.read_only"
/* Where tokens are issued when a key file names no token_uri. */
#define GOOGLE_TOKEN_URI "https://oauth2.googleapis.com/token"

struct google_service_account {
    std::string email;        /* client_email */
    std::string key_id;       /* private_key_id; "" leaves "kid" out of the JWT header */
    std::string private_key;  /* PEM text of an RSA private key (PKCS#8 or PKCS#1) */
    std::string token_uri;
};

/* The source of a service account, or null with `error` naming the problem
 * of the key ("the private_key is not a PEM private key", "... is not an RSA
 * key"). */
std::shared_ptr<credential_source> google_service_account_source(std::string origin,
                                                                 const google_service_account &account,
                                                                 std::string &error);

std::shared_ptr<credential_source> google_authorized_user_source(std::string origin,
                                                                 std::string client_id,
                                                                 std::string client_secret,
                                                                 std::string refresh_token,
                                                                 std::string token_uri);

/* `base_url` is "http://HOST[:PORT]" without a trailing slash. */
std::shared_ptr<credential_source> google_metadata_source(std::string origin, std::string base_url,
                                                          long timeout_s);

/* The signed JWT a service account source sends at time `now` (seconds since
 * 1970 UTC); for the tests. False with `error` when the key cannot sign. */
bool google_signed_assertion(const google_service_account &account, int64_t now,
                             std::string &assertion, std::string &error);

#endif
