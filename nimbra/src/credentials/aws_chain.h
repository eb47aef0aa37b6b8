/* Where S3 requests get their credentials, region and endpoint when the user
 * types none into R: the places, and the order, that AWS's own tools use.
 *
 * Credentials, first that yields wins:
 *   1. anonymous (the argument, or AWS_NO_SIGN_REQUEST=true): none at all;
 *   2. access key and secret key given as arguments;
 *   3. AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (skipped
 *      when a profile is named by argument: the named profile is meant);
 *   4. the profile (argument, else AWS_PROFILE, else "default") of the shared
 *      files AWS_CONFIG_FILE (~/.aws/config, sections "[profile name]" and
 *      "[default]") and AWS_SHARED_CREDENTIALS_FILE (~/.aws/credentials,
 *      sections "[name]"), merged key by key with the credentials file
 *      winning: a role (role_arn with source_profile or credential_source,
 *      via STS AssumeRole), then a web identity (AWS_WEB_IDENTITY_TOKEN_FILE
 *      and AWS_ROLE_ARN, or the profile's web_identity_token_file and
 *      role_arn), then IAM Identity Center (sso_session naming an
 *      "[sso-session x]" section, or the profile's own sso_start_url and
 *      sso_region; with sso_account_id and sso_role_name: aws_sso.h, its
 *      portal moved only by AWS_ENDPOINT_URL_SSO or the services section's
 *      sso = endpoint_url), then keys in the credentials file, then
 *      credential_process, then keys in the config file;
 *   5. the container credentials endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI
 *      or _FULL_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE));
 *   6. EC2 instance metadata (IMDSv2) unless AWS_EC2_METADATA_DISABLED=true,
 *      at AWS_EC2_METADATA_SERVICE_ENDPOINT or the profile's
 *      ec2_metadata_service_endpoint; a machine without it gives no
 *      credentials (anonymous requests), not an error.
 * Region: argument, AWS_REGION, AWS_DEFAULT_REGION, the profile's region.
 * Endpoint: argument, AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, the profile's
 * services section (s3 = endpoint_url = ...), the profile's endpoint_url.
 * Addressing: the profile's s3 = addressing_style = path | virtual | auto.
 *
 * The library reads no environment itself: the caller passes the variables
 * (`env`, only the set ones) and the home directory. Files are read during
 * aws_resolve; token services are contacted only when a request is signed,
 * through the returned source. */
#ifndef NIMBRA_CREDENTIALS_AWS_CHAIN_H
#define NIMBRA_CREDENTIALS_AWS_CHAIN_H

#include <map>
#include <memory>
#include <string>

#include "credentials/credential_source.h"

struct aws_inputs {
    /* Explicit arguments; "" means not given. */
    std::string access_key, secret_key, session_token, region, endpoint, profile;
    bool anonymous = false;
    std::map<std::string, std::string> env;  /* environment variables that are set */
};

struct aws_resolution {
    /* Fixed credentials (arguments, environment, keys in a file): filled, and
     * `source` null. Credentials that change: `source` set, `credentials`
     * empty. Anonymous: both empty. */
    credential_set credentials;
    std::shared_ptr<credential_source> source;
    std::string credentials_origin;  /* as a user reads it; "" when anonymous */
    std::string region, region_origin;
    std::string endpoint, endpoint_origin;
    int path_style = -1;             /* 1 path, 0 virtual-hosted, -1 automatic */
    std::string path_style_origin;
    std::string profile;             /* the profile used, "" when none was */
};

/* Resolves the settings. Returns true, or false with `error` naming the file
 * and the problem ("~/.aws/config: line 3: ...", "the profile 'x' is in
 * neither ~/.aws/config nor ~/.aws/credentials", "source_profile loop:
 * a -> b -> a in ~/.aws/config", ...); `out` is then unchanged. */
bool aws_resolve(const aws_inputs &inputs, aws_resolution &out, std::string &error);

#endif
