/* The S3 provider: objects of Amazon S3 and of S3-compatible servers, named
 * `s3://bucket/key`, read with GET requests signed by AWS Signature Version 4
 * (service "s3") when credentials are configured, and sent anonymously when
 * they are not.
 *
 * Everything that does not depend on the request (endpoint, addressing style,
 * host, canonical URI, URL, region, credentials) is settled once by
 * s3_provider_create; afterwards only retarget changes the record. s3_provider.sign
 * then signs each range request with the time it is given, and with the keys
 * current at that time when a credential source is attached
 * (s3_provider_use_source, below).
 *
 * Secrets (the secret key and the session token) appear in no message, hint
 * or display URL. The secret key never leaves the record except as the HMAC
 * key of one signing call, whose buffers are zeroed before the call returns.
 *
 * Threads: none of its own; the record is read-only after creation and
 * signing uses only call-local storage. */
#ifndef NIMBRA_PROVIDERS_S3_PROVIDER_H
#define NIMBRA_PROVIDERS_S3_PROVIDER_H

#include <stddef.h>

#include "providers/cloud_provider.h"
#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record of one S3 object; opaque outside the provider (s3_provider.cpp). */
typedef struct s3_config s3_config;

/* Creates the record for `location` ("s3://bucket/key"). The location and the
 * endpoint are split, checked and built into the URL by providers/location.h;
 * every value is kept whole, never cut.
 *
 * Every text may be null; null and "" both mean absent.
 *   access_key, secret_key, session_token: the credentials, of any length.
 *       Without an access key or without a secret key, requests
 *       go out anonymously (and a session token is then neither sent nor
 *       signed).
 *   region: the region named in the signing scope; "us-east-1" when absent.
 *   endpoint: "[http[s]://]host[:port][/prefix]" of an S3-compatible server
 *       (no scheme means https; a query is ignored; the scheme's default
 *       port is left out, as libcurl leaves it out of the Host header that
 *       the signature covers); absent means "https://s3.<region>.amazonaws.com".
 *   path_style: > 0 path-style (`host/prefix/bucket/key`), 0 virtual-hosted
 *       (`bucket.host/prefix/key`), < 0 automatic: path-style when an
 *       endpoint is given, virtual-hosted otherwise.
 * The key is everything after the bucket's "/" (further slashes included) and
 * is percent-encoded into the path, "/" kept; dot segments stay, so
 * "s3://b/a/../x" requests, and signs, the object "a/../x".
 *
 * `error` (the caller passes at least one byte; the R routines pass 512) is
 * set to "" on entry. Returns the record, or null with the reason in `error`:
 *   "must start with 's3://'"
 *   "missing object key (expected 's3://bucket/key')"
 *   "bucket name is too long"                      (256 characters or more)
 *   "invalid bucket name '<bucket>' (only letters, digits, '.', '-' and '_' are allowed)"
 *   "invalid S3 endpoint '<endpoint>' (expected 'https://host[:port][/prefix]')"
 *                                                  (no host, or one of 1024 characters or more;
 *                                                  quoted without its query)
 *   "invalid region '<region>' (only letters, digits, '.', '-' and '_' are allowed)"
 *   "the access key must not contain a line break (CR or LF)"
 *   "the session token must not contain a line break (CR or LF)"
 *   "the resolved request URL is too long"         (a host of 1024 characters or more, or
 *                                                  a URL of more than 16384)
 * or null with an empty `error` when memory runs out. No message quotes a
 * credential. The caller owns the record and releases it through
 * s3_provider.free (the curl backend does so once it owns it). */
NIMBRA_EXPORT s3_config *s3_provider_create(const char *location, const char *access_key,
                                            const char *secret_key, const char *region,
                                            const char *session_token, const char *endpoint,
                                            int path_style, char *error, size_t error_capacity);

/* name "S3".
 * sign  writes the request URL into the request's url (a URL that does not
 *       fit the record is refused: -1 with a message saying so) and, with
 *       both keys present,
 *       appends in this order "Authorization: AWS4-HMAC-SHA256 ...",
 *       "x-amz-date: <yyyymmddThhmmssZ>", "x-amz-content-sha256: <hash of no
 *       bytes>" and, with a session token, "x-amz-security-token: <token>".
 *       The signature covers host, range (exactly the given text),
 *       x-amz-content-sha256, x-amz-date and the token. Returns 0; -1 with
 *       "failed to sign the request" only when memory runs out (the URL is
 *       written then, and no header).
 * hint  appends to a failed request's message, at most once: the bucket's
 *       region when the response named one that differs from the record's
 *       (whatever the status), else for 401 and 403 that the request went
 *       out anonymously when a key is missing. Cut to fit; a full message is
 *       left as it is.
 * url   the request URL (no credential is ever part of it).
 * free  releases the record after zeroing it; null is ignored. */
extern NIMBRA_EXPORT const cloud_provider s3_provider;

/* The process-wide setting of retarget: on (1, the default) a bucket's region
 * is followed and remembered; off (0) a wrong region only brings the hint,
 * and remembered regions are not recalled from then on. */
void s3_provider_set_follow_region(int on);
int s3_provider_follow_region(void);

#ifdef __cplusplus
}

#include <memory>

#include "credentials/credential_source.h"
#include "providers/provider_interface.h"
#include "util/settings_registry.h"

/* Adds follow_bucket_region, the setting of retarget above (a flag), to the
 * user settings (util/settings_registry.h). */
void s3_provider_register_settings(settings_registry &registry);

/* The library's own operations of s3_provider (providers/provider_interface.h):
 * sign     as the descriptor's, the URL whole.
 * sign_call  signs as sign does, without a Range header (neither sent nor
 *       signed) and with the call's method in the canonical request: the
 *       object's URL, or for a listing the bucket's own URL in the record's
 *       style ("host/prefix/bucket" or "bucket.host/prefix/") with the
 *       ListObjectsV2 query (list-type=2, prefix, and delimiter,
 *       continuation-token, max-keys when set), encoded and sorted as SigV4's
 *       canonical query, sent in that same order.
 * hint     as the descriptor's, the bucket's region read whole.
 * retarget  for a 301, 400 or 403 whose x-amz-bucket-region names another
 *       region than the record's (a plain name): settles region, host (on
 *       AWS's own endpoint, "s3.<region>.amazonaws.com") and URL anew for
 *       it, remembers it for the bucket (and endpoint) for the rest of the
 *       process, and returns 1; otherwise (also for an unsigned request whose
 *       URL would not change, and while following is turned off) changes
 *       nothing and returns 0. */
extern const provider_ops s3_provider_ops;

/* The store's entry in the provider table (provider_table.h): "s3://",
 * configured with the texts "access_key", "secret_key", "session_token" (not
 * read with a credential source), "region", "endpoint" and "path_style"; a
 * record whose creation named no region starts from its bucket's remembered
 * one (s3_provider_recall_region) unless the configuration says not to
 * recall. */
struct provider_entry;
extern const provider_entry s3_provider_entry;

/* Makes the record sign with whatever `source` holds at the moment of each
 * request (credentials that a role or a token service issues and renews, as
 * the provider's refresh before requests asks it: signing never fetches),
 * instead of its fixed keys. The record shares the source and releases it in
 * free. A source failure fails sign with the source's message ("credentials
 * from <origin> could not be refreshed: ..."); a source with no credentials
 * makes requests go anonymously. Returns false (nothing changed) when
 * `config` or `source` is null or memory runs out. */
bool s3_provider_use_source(s3_config *config, std::shared_ptr<credential_source> source);

/* For a record whose creation named no region: settles it in the region its
 * bucket (behind the same endpoint) answered with earlier in the process, so
 * that the requests of a new open go there at once. A region the caller gave
 * always stands (the bucket's answer then moves the record only through
 * retarget, on a failed request), and s3_provider_create alone never looks
 * at what was remembered: a request preview depends on its inputs only.
 * True when the record changed; nothing changes while following is off. */
bool s3_provider_recall_region(s3_config *config);
#endif

#endif
