/* Where GCS requests get their access token when the user types none into R:
 * the places, and the order, that Google's own client libraries use.
 *
 * First that yields wins:
 *   1. anonymous (the argument): none at all;
 *   2. an access token given as argument;
 *   3. GOOGLE_OAUTH_ACCESS_TOKEN, then GCS_ACCESS_TOKEN (a token as it is);
 *   4. the JSON file GOOGLE_APPLICATION_CREDENTIALS names (it must exist);
 *   5. gcloud's application_default_credentials.json in CLOUDSDK_CONFIG, else
 *      in ~/.config/gcloud (used when it exists);
 *   6. the metadata server at GCE_METADATA_HOST (default 169.254.169.254),
 *      unless NO_GCE_CHECK=true; a machine without one gives anonymous
 *      requests, which public buckets accept.
 * A credentials file is a service account key ("type": "service_account",
 * with client_email, private_key, private_key_id, token_uri) or an authorized
 * user ("type": "authorized_user", with client_id, client_secret,
 * refresh_token, token_uri optional). Its token_uri must be https (plain http
 * only to a loopback host): the grant carries a secret.
 *
 * The library reads no environment itself: the caller passes the variables
 * (`env`, only the set ones, and HOME). Files are read during google_resolve;
 * token services are contacted only when a request is signed, through the
 * returned source. */
#ifndef NIMBRA_CREDENTIALS_GOOGLE_CHAIN_H
#define NIMBRA_CREDENTIALS_GOOGLE_CHAIN_H

#include <map>
#include <memory>
#include <string>

#include "credentials/credential_source.h"

struct google_inputs {
    std::string access_token;  /* "" means not given */
    bool anonymous = false;
    std::map<std::string, std::string> env;
};

struct google_resolution {
    /* A fixed token: `access_token` set and `source` null. A token that
     * changes: `source` set. Anonymous: both empty. */
    std::string access_token;
    std::shared_ptr<credential_source> source;
    std::string origin;  /* as a user reads it; "" when anonymous */
};

/* Resolves the setting. Returns true, or false with `error` naming the file
 * and the problem ("/path/key.json: the file is not valid JSON",
 * "GOOGLE_APPLICATION_CREDENTIALS names /x.json, which cannot be read (...)",
 * "...: credentials of type 'external_account' are not supported", ...);
 * `out` is then unchanged. */
bool google_resolve(const google_inputs &inputs, google_resolution &out, std::string &error);

#endif
