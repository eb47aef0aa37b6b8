/* Where Azure Blob requests get their account, endpoint and credentials when
 * the user types none into R: the places Azure's own tools read.
 *
 * Every setting is taken, first that gives it, from: the arguments; the
 * connection string (the connection_string argument, else
 * AZURE_STORAGE_CONNECTION_STRING); the single variables AZURE_STORAGE_ACCOUNT,
 * AZURE_STORAGE_BLOB_ENDPOINT, AZURE_STORAGE_ENDPOINT_SUFFIX. An account still
 * unnamed comes from the endpoint: "ACCOUNT.blob.SUFFIX", or an emulator's
 * "http://host:port/ACCOUNT".
 *
 * Credentials, first that yields wins:
 *   1. anonymous (the argument): none;
 *   2. account key, SAS token or access token given as arguments;
 *   3. the connection string's AccountKey, else its SharedAccessSignature;
 *   4. AZURE_STORAGE_KEY, AZURE_STORAGE_SAS_TOKEN, AZURE_STORAGE_ACCESS_TOKEN;
 *   5. Microsoft Entra ID, as Azure's SDKs search it: a client secret
 *      (AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET), a workload
 *      identity (AZURE_FEDERATED_TOKEN_FILE with AZURE_TENANT_ID and
 *      AZURE_CLIENT_ID), at AZURE_AUTHORITY_HOST (default
 *      https://login.microsoftonline.com); then a managed identity: the
 *      endpoint of IDENTITY_ENDPOINT with IDENTITY_HEADER, else the instance
 *      metadata service at AZURE_POD_IDENTITY_AUTHORITY_HOST (default
 *      http://169.254.169.254), for AZURE_CLIENT_ID when set; a machine
 *      without one gives anonymous requests. The metadata service is used
 *      only when that variable or AZURE_CLIENT_ID is set, or the entry
 *      "azure_vm" is "true" (the caller's reading of the machine's firmware);
 *      otherwise requests go anonymously without asking it.
 *
 * A connection string is "Name=value;Name=value" (names in any case, values
 * taken after the first '='): AccountName, AccountKey, SharedAccessSignature,
 * BlobEndpoint, EndpointSuffix (the blob host is "ACCOUNT.blob." SUFFIX),
 * DefaultEndpointsProtocol (http or https), UseDevelopmentStorage=true (the
 * emulator's development account, its published key and
 * http://127.0.0.1:10000/devstoreaccount1, host replaceable by
 * DevelopmentStorageProxyUri; any other name in the string overrides these).
 * Other names (QueueEndpoint, ...) are ignored.
 *
 * The library reads no environment itself: the caller passes the variables
 * that are set. */
#ifndef NIMBRA_CREDENTIALS_AZURE_CHAIN_H
#define NIMBRA_CREDENTIALS_AZURE_CHAIN_H

#include <map>
#include <memory>
#include <string>

#include "credentials/credential_source.h"

struct azure_inputs {
    /* Explicit arguments; "" means not given. */
    std::string account_name, account_key, sas_token, access_token, endpoint_suffix, endpoint;
    std::string connection_string;
    bool anonymous = false;
    std::map<std::string, std::string> env;
};

struct azure_resolution {
    std::string account_name, account_key, sas_token, access_token, endpoint_suffix, endpoint;
    /* Bearer tokens that change (Entra ID); null otherwise. */
    std::shared_ptr<credential_source> source;
    /* As a user reads them; "" when not set. */
    std::string credentials_origin, account_origin, endpoint_origin;
};

/* Parses a connection string into its settings, names in lower case.
 * False with `error` ("part 3 is not Name=value", "UseDevelopmentStorage must
 * be true", "DefaultEndpointsProtocol must be http or https") otherwise; no
 * message quotes a value but these two. */
bool azure_parse_connection_string(const std::string &text,
                                   std::map<std::string, std::string> &settings, std::string &error);

/* Resolves the settings. Returns true, or false with `error` naming where the
 * problem lies ("AZURE_STORAGE_CONNECTION_STRING: part 2 is not Name=value",
 * "AZURE_AUTHORITY_HOST 'http://x' is not allowed ...", "AZURE_TENANT_ID ...");
 * `out` is then unchanged. */
bool azure_resolve(const azure_inputs &inputs, azure_resolution &out, std::string &error);

#endif
