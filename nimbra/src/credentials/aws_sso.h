/* Role credentials of AWS IAM Identity Center (single sign-on), for a
 * profile whose user signed in with `aws sso login`.
 *
 * The sign-in leaves a token in ~/.aws/sso/cache/<name>.json (accessToken,
 * expiresAt), where <name> is the hexadecimal SHA-1 of the sso-session's name,
 * or of the start URL for a profile that carries sso_start_url itself. Each
 * fetch reads that file anew (the user may sign in again while R runs) and
 * exchanges the token at the SSO portal for the credentials of one role in one
 * account: GET <portal>/federation/credentials?role_name=..&account_id=..
 * with the token in "x-amz-sso_bearer_token" (a header the transport's
 * redaction keeps out of every message), answered with JSON
 * {"roleCredentials": {accessKeyId, secretAccessKey, sessionToken,
 * expiration (milliseconds since 1970)}}. The credentials are renewed before
 * they expire like any temporary ones (credential_source.h).
 *
 * A token that is missing or expired, or that the portal refuses, fails with
 * a message that ends "run `aws sso login --profile <name>`"; such a failure
 * starts no back-off, so the request after the user signed in again succeeds.
 * The token itself is never quoted, and is wiped after use. */
#ifndef NIMBRA_CREDENTIALS_AWS_SSO_H
#define NIMBRA_CREDENTIALS_AWS_SSO_H

#include <memory>
#include <string>

#include "credentials/credential_source.h"

struct aws_sso_target {
    std::string cache_file;     /* the token file's path */
    std::string cache_display;  /* how messages name it: "~/.aws/sso/cache/<sha1>.json" */
    std::string portal;         /* "https://portal.sso.<region>.amazonaws.com", or an override
                                 * that oauth_url_allowed accepts; no trailing '/' */
    std::string account_id, role_name;
    std::string login_profile;  /* the profile `aws sso login --profile` is told */
};

/* The file name of the cached token for `key` (the sso-session's name, or
 * the legacy start URL): the lower-case hexadecimal SHA-1 of its bytes and
 * ".json". */
std::string aws_sso_cache_name(const std::string &key);

/* Whether `region` may be put into the portal's host name: lower-case
 * letters, digits and '-', as AWS region names are. */
bool aws_sso_region_valid(const std::string &region);

std::shared_ptr<credential_source> aws_sso_source(std::string origin, aws_sso_target target);

#endif
