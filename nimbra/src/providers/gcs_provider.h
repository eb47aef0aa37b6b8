/* The GCS provider: objects of Google Cloud Storage named `gs://bucket/key`.
 *
 * The request URL is resolved once, at creation, path-style: on the service's
 * public host ("https://storage.googleapis.com/BUCKET/ENCODED-KEY", the key
 * percent-encoded with "/" kept), or on a custom endpoint such as an emulator
 * ("SCHEME://HOST[:PORT][/PREFIX]/BUCKET/ENCODED-KEY"). Each request carries,
 * besides the Range line the backend appends, at most one header of this
 * provider: the OAuth2 access token as "Authorization: Bearer TOKEN"; without
 * a token the request goes out anonymously. No date, version or content-hash header is sent.
 *
 * The configuration is immutable after creation (but for the cache of an
 * attached credential source); sign, hint and url keep no state, and no
 * message, hint or URL ever carries the token. */
#ifndef NIMBRA_PROVIDERS_GCS_PROVIDER_H
#define NIMBRA_PROVIDERS_GCS_PROVIDER_H

#include <stddef.h>

#include "providers/cloud_provider.h"
#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host of the service's public endpoint, used in every request URL unless a
 * custom endpoint is given. */
#define GCS_SERVICE_HOST "storage.googleapis.com"

typedef struct gcs_config gcs_config;

/* Creates the configuration for `location` ("gs://bucket/key") and an OAuth2
 * `access_token` (null or "" for anonymous requests; kept whole, of any
 * length). The location is split, checked and built into the URL by
 * providers/location.h. Checks, in this order, each with its message in
 * `error` (cleared on entry; at least one byte):
 *   not "gs://..." (case-sensitive)      "must start with 'gs://'"
 *   no '/', empty bucket or empty key    "missing object key (expected 'gs://bucket/key')"
 *   bucket of 256 characters or more     "bucket name is too long"
 *   bucket characters outside letters, digits, '.', '-' and '_' (the bucket
 *   goes into the URL's path unescaped)  "invalid bucket name '<bucket>' (only letters, digits, '.', '-'
 *                                         and '_' are allowed)"
 *   a CR or LF in the token (it becomes a header line)
 *                                        "the access token must not contain a line break (CR or LF)"
 *   a URL of more than 16384 characters  "the resolved request URL is too long"
 * Returns null with an empty `error` when memory runs out. The key is taken
 * whole after the bucket's '/', further slashes and dot segments included. The caller owns the
 * result and frees it through gcs_provider.free (the backend does so once it
 * owns it). */
NIMBRA_EXPORT gcs_config *gcs_provider_create(const char *location, const char *access_token,
                                              char *error, size_t error_capacity);

/* As gcs_provider_create, on `endpoint`: null or "" means the public host;
 * otherwise "[http[s]://]host[:port][/prefix]" (no scheme means https; a query
 * is ignored; trailing slashes of the prefix are dropped), as S3 and Azure
 * endpoints are written. After the checks above, in this order:
 *   a CR or LF in the endpoint           "the GCS endpoint must not contain a line break (CR or LF)"
 *   an empty host, or one of 1024 characters or more
 *                                        "invalid GCS endpoint '<endpoint up to its query>'
 *                                         (expected 'https://host[:port][/prefix]')"
 *   a URL of more than 16384 characters  "the resolved request URL is too long"
 * gcs_provider_create is this function with no endpoint. The library's own
 * (the R layer's endpoint setting): not exported. */
gcs_config *gcs_provider_create_with_endpoint(const char *location, const char *access_token,
                                              const char *endpoint, char *error, size_t error_capacity);

/* name "GCS"; sign writes the URL into the request's url (refusing one that
 * does not fit the record) and adds the bearer line when a token is
 * configured, and fails only when an attached source (gcs_provider_use_source)
 * fails or the URL does not fit; hint advises on 401 (expired token, or
 * anonymous request) and on 403 without a token; url is the request URL. */
extern NIMBRA_EXPORT const cloud_provider gcs_provider;

#ifdef __cplusplus
}

#include <memory>

#include "credentials/credential_source.h"
#include "providers/provider_interface.h"

/* The library's own operations of gcs_provider: sign and hint as the
 * descriptor's, the URL whole; sign_call sends the object's URL for any
 * method, or for a listing the JSON API's "BASE/storage/v1/b/BUCKET/o" with
 * prefix, and delimiter, pageToken, maxResults when set, with the bearer line
 * as sign adds it; fails only when memory runs out or an attached source
 * fails. No retarget. */
extern const provider_ops gcs_provider_ops;

/* The store's entry in the provider table (provider_table.h): "gs://",
 * configured with the texts "access_token" (not read with a credential
 * source) and "endpoint". */
struct provider_entry;
extern const provider_entry gcs_provider_entry;

/* Makes the configuration send, with each request, the token `source` holds
 * at that moment (a service account's, the metadata server's: tokens that
 * expire within the hour and are renewed shortly before, by the provider's
 * refresh that precedes requests: signing never fetches), instead of a fixed
 * token, which is dropped. The configuration shares the source and releases
 * it in free. A source failure fails sign with the source's message
 * ("credentials from <origin> could not be refreshed: ..."); a source with
 * no token makes requests go anonymously. Returns false (nothing changed)
 * when `config` or `source` is null. */
bool gcs_provider_use_source(gcs_config *config, std::shared_ptr<credential_source> source);
#endif

#endif
