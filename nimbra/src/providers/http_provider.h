/* The HTTP provider: plain http:// and https:// URLs, sent as given, with an
 * optional Authorization header whose value the caller supplies. */
#ifndef NIMBRA_PROVIDERS_HTTP_PROVIDER_H
#define NIMBRA_PROVIDERS_HTTP_PROVIDER_H

#include <stddef.h>

#include "providers/cloud_provider.h"
#include "util/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct http_config http_config;

/* Creates the configuration for `url` (which must begin with "http://" or
 * "https://", case-sensitively, and have at most 16384 characters: "URL is too
 * long") and the Authorization value `auth` (null or "" for none; sent whole,
 * of any length; a CR or LF in it is refused). Returns null with the reason in `error`
 * (the caller passes at least one byte), or null with an empty `error` when
 * memory runs out. The caller owns the result and frees it through
 * http_provider.free (the backend does so once it owns it). */
NIMBRA_EXPORT http_config *http_provider_create(const char *url, const char *auth, char *error,
                                                size_t error_capacity);

/* name "HTTP"; sign writes the URL into the request's url and adds the
 * Authorization line (if any); it fails only for a URL that does not fit the
 * record (6159 characters), with a message saying so; no hint; url gives the URL
 * with any password, lone user name, query and fragment shown as "***"
 * (util/redact.h): messages never show the credentials a URL carries, while
 * the request goes to the URL as given (a user name and password in it as
 * the Basic header the transport builds: url_credentials_to_header). */
extern NIMBRA_EXPORT const cloud_provider http_provider;

#ifdef __cplusplus
}

#include "providers/provider_interface.h"

/* The library's own operations of http_provider: sign as the descriptor's,
 * the URL whole (up to 16384 characters); nothing else. */
extern const provider_ops http_provider_ops;

/* The store's entry in the provider table (provider_table.h): "http://" and
 * "https://", configured with the text "auth" (the Authorization header's
 * value); it cannot list. */
struct provider_entry;
extern const provider_entry http_provider_entry;
#endif

#endif
