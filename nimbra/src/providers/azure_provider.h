/* The Azure Blob provider: blobs named `az://container/blob`, on Azure Blob
 * Storage or on a server that speaks its protocol behind a custom endpoint.
 * The location is split, checked and built into the URL by
 * providers/location.h; every value is kept whole, never cut.
 *
 * Creation resolves, once, the request URL
 *     BASE "/" container "/" encoded-blob
 * where BASE is the custom endpoint (scheme "://" host prefix) or
 * "https://" account "." suffix (AZURE_BLOB_ENDPOINT_SUFFIX by default), the
 * container written as it is (the system containers "$root", "$logs" and
 * "$web" with their '$'), and
 * the SharedKey canonicalized resource
 *     "/" account prefix "/" container "/" encoded-blob
 * (the blob name percent-encoded, "/" kept), and decodes the account key.
 *
 * Each request is authorised by the first credential configured:
 *   1. SAS token     appended to the URL's query ("?" or "&"; a leading "?" of
 *                    the token dropped); no header at all.
 *   2. access token  "Authorization: Bearer TOKEN", "x-ms-version: 2020-10-02"; the
 *                    token fixed, or current from an attached source
 *                    (azure_provider_use_source).
 *   3. no key        anonymous: no header.
 *   4. account key   SharedKey: "Authorization: SharedKey ACCOUNT:SIGNATURE",
 *                    "x-ms-date: DATE", "x-ms-version: 2020-10-02", where the
 *                    signature is the base64 HMAC-SHA256 under the key of
 *                        "GET" + 11 "\n" + RANGE "\n" "x-ms-date:" DATE "\n"
 *                        "x-ms-version:2020-10-02" "\n" CANONICAL-RESOURCE
 *                    and DATE is the request time in the RFC 1123 form
 *                    ("Thu, 01 Jan 1970 00:00:00 GMT"), in English whatever
 *                    the process's locale.
 * The backend appends "Range: RANGE" after these lines.
 *
 * The configuration is immutable after creation (but for the cache of an
 * attached credential source); signing keeps its scratch
 * text in owned strings it frees before returning, besides the header lines. No message,
 * hint or URL (azure_provider.url) ever carries the account key, the SAS token
 * or the access token. */
#ifndef NIMBRA_PROVIDERS_AZURE_PROVIDER_H
#define NIMBRA_PROVIDERS_AZURE_PROVIDER_H

#include <stddef.h>

#include "providers/cloud_provider.h"
#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Endpoint suffix of the public Azure Blob service ("https://ACCOUNT.SUFFIX"). */
#define AZURE_BLOB_ENDPOINT_SUFFIX "blob.core.windows.net"
/* OAuth2 resource URI of Azure Storage, named in the token-expiry hint. */
#define AZURE_STORAGE_RESOURCE_URI "https://storage.azure.com/"
/* Service version sent and signed as x-ms-version. */
#define AZURE_SERVICE_VERSION "2020-10-02"

typedef struct azure_config azure_config;

/* Creates the configuration for `location` ("az://container/blob"). Every
 * other argument may be null; null and "" both mean absent:
 *   account_name     required, also with a custom endpoint
 *   account_key      base64 text of 1 to 512 bytes (SharedKey)
 *   sas_token        SAS query text, a leading "?" allowed (whole, any length)
 *   access_token     OAuth2 bearer token (whole, any length)
 *   endpoint_suffix  replaces AZURE_BLOB_ENDPOINT_SUFFIX
 *   endpoint         custom endpoint "[http[s]://]host[:port][/prefix]"; the
 *                    suffix is then not used
 * Checks, in this order, the first failing one writing its message into
 * `error` (cleared on entry; at least one byte) and returning null:
 *   not "az://..." (case-sensitive)
 *       "must start with 'az://'"
 *   no '/', empty container or empty blob name
 *       "missing blob name (expected 'az://container/blob')"
 *   no account name
 *       "the Azure storage account name is required (see ?nimbraConfigAzure or
 *        the AZURE_STORAGE_ACCOUNT environment variable)"
 *   container of 256 characters or more
 *       "container name is too long"
 *   account name or container with a character other than a letter, a digit,
 *   '.', '-' or '_' (both go into the URL unescaped), the container not being
 *   one of "$root", "$logs" and "$web" (which reach only the path)
 *       "invalid Azure storage account name '<name>' (only letters, digits, '.', '-' and '_' are allowed)"
 *       "invalid container name '<name>' (only letters, digits, '.', '-' and '_' are allowed,
 *        besides '$root', '$logs' and '$web')"
 *   a CR or LF in a value that becomes part of a header line or the URL
 *       "the SAS token must not contain a line break (CR or LF)", and likewise
 *       "the access token ...", "the Azure endpoint suffix ...", "the Azure endpoint ..."
 *   (memory runs out: null with an empty `error`)
 *   account key not decodable into 1 to 512 bytes
 *       "the Azure storage account key is not valid base64 (or is too long)"
 *   endpoint with an empty host or a host of 1024 characters or more
 *       "invalid Azure endpoint '%s' (expected 'https://host[:port][/prefix]')",
 *       quoting the endpoint without its query part
 *   host (account "." suffix) of 1024 characters or more, or a URL (without
 *   the SAS token) of more than 16384
 *       "the resolved request URL is too long"
 * The caller owns the result and frees it through azure_provider.free (the
 * backend does so once it owns it). */
NIMBRA_EXPORT azure_config *azure_provider_create(const char *location, const char *account_name,
                                                  const char *account_key, const char *sas_token,
                                                  const char *access_token,
                                                  const char *endpoint_suffix,
                                                  const char *endpoint, char *error,
                                                  size_t error_capacity);

/* name "Azure"; sign as described above, writing the URL into the request's
 * url (one that does not fit the record is refused with a message): returns
 * 0, or -1 with "failed to sign the request" when the signature cannot be
 * encoded; hint advises on 401 with
 * an access token (expired token) and on 401, 403 and 404 without any
 * credential (anonymous request); url never carries the SAS token. */
extern NIMBRA_EXPORT const cloud_provider azure_provider;

#ifdef __cplusplus
}

#include <memory>

#include "credentials/credential_source.h"
#include "providers/provider_interface.h"

/* The library's own operations of azure_provider: sign and hint as the
 * descriptor's, the URL whole (a SharedKey signature also covers the
 * If-Match and If-Unmodified-Since lines the transport put on the request);
 * sign_call authorises as sign does, without a Range line: SharedKey signs
 * the call's method with an empty range field; a listing goes to
 * BASE "/" container with the List Blobs query (restype=container, comp=list,
 * and prefix, delimiter, marker, maxresults when set; the SAS token after it),
 * whose parameters SharedKey signs as "\nname:value" lines, sorted, after the
 * container's canonical resource. No retarget. */
extern const provider_ops azure_provider_ops;

/* The store's entry in the provider table (provider_table.h): "az://",
 * configured with the texts "account_name", "account_key", "sas_token",
 * "access_token" (these three not read with a credential source),
 * "endpoint_suffix" and "endpoint". */
struct provider_entry;
extern const provider_entry azure_provider_entry;

/* Makes the configuration authorise each request with the bearer token
 * `source` holds at that moment (Entra ID tokens, renewed shortly before they
 * expire by the provider's refresh, which whoever sends requests calls before
 * them: signing never fetches), in place of a fixed access token, which is
 * dropped; a SAS token
 * still comes first. The configuration shares the source and releases it in
 * free. A source failure fails sign with the source's message ("credentials
 * from <origin> could not be refreshed: ..."); a source with no token makes
 * requests go anonymously. Returns false (nothing changed) when `config` or
 * `source` is null. */
bool azure_provider_use_source(azure_config *config, std::shared_ptr<credential_source> source);
#endif

#endif
