/* Microsoft Entra ID's sources of bearer tokens for Azure Storage, each a
 * credential_source (credential_source.h) whose set carries only `token`:
 *
 *   client secret      POST AUTHORITY/TENANT/oauth2/v2.0/token with the
 *                      client_credentials grant (client id and secret) for
 *                      the scope AZURE_STORAGE_SCOPE.
 *   workload identity  the same grant with a client assertion: the federated
 *                      token the platform writes to a file, read at every
 *                      fetch (it is rotated).
 *   managed identity   the instance metadata service (GET
 *                      BASE/metadata/identity/oauth2/token, "Metadata: true")
 *                      or, where the platform sets IDENTITY_ENDPOINT and
 *                      IDENTITY_HEADER (App Service, Functions, Arc), that
 *                      endpoint with "X-IDENTITY-HEADER". An instance metadata
 *                      service that does not answer (not on Azure) gives
 *                      CREDENTIALS_NONE, as long as it never answered before.
 *
 * Every URL that receives a secret has been checked with oauth_url_allowed
 * by the caller. No message quotes a secret or a token. */
#ifndef NIMBRA_CREDENTIALS_AZURE_SOURCES_H
#define NIMBRA_CREDENTIALS_AZURE_SOURCES_H

#include <memory>
#include <string>

#include "credentials/credential_source.h"

/* The scope asked of Entra ID, and the resource asked of managed identity. */
#define AZURE_STORAGE_SCOPE "https://storage.azure.com/.default"
#define AZURE_STORAGE_RESOURCE "https://storage.azure.com/"

/* `token_url` is AUTHORITY "/" TENANT "/oauth2/v2.0/token". */
std::shared_ptr<credential_source> azure_client_secret_source(std::string origin,
                                                              std::string token_url,
                                                              std::string client_id,
                                                              std::string client_secret);

std::shared_ptr<credential_source> azure_workload_identity_source(std::string origin,
                                                                  std::string token_url,
                                                                  std::string client_id,
                                                                  std::string token_file);

/* The instance metadata service at `base_url` ("http://169.254.169.254");
 * `client_id` picks a user-assigned identity ("" for the system one). */
std::shared_ptr<credential_source> azure_imds_source(std::string origin, std::string base_url,
                                                     std::string client_id, long timeout_s);

/* The endpoint of IDENTITY_ENDPOINT with the secret of IDENTITY_HEADER. */
std::shared_ptr<credential_source> azure_identity_endpoint_source(std::string origin,
                                                                  std::string endpoint,
                                                                  std::string header,
                                                                  std::string client_id);

#endif
