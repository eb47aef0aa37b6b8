\name{nimbraConfigAzure}
\alias{nimbraConfigAzure}
\title{Credentials for Azure Blob Storage}
\description{
Sets the session's Azure Blob Storage configuration, used by
\code{\link{nimbraOpen}} for \code{az://container/blob} locations. The account
name is always needed. Requests are authorised by the first of: a SAS token, an
OAuth2 access token, the account key (SharedKey); with none of them they are
sent anonymously (containers with public access). What is not given as an
argument is found where Azure's own tools find it: a connection string, the
\env{AZURE_STORAGE_*} variables, and Microsoft Entra ID (an application's
client secret, a workload identity, a managed identity), whose tokens are
renewed a few minutes before they expire, also in the middle of a long read.
}
\usage{
nimbraConfigAzure(account_name = NULL, account_key = NULL, sas_token = NULL,
                  access_token = NULL, endpoint_suffix = NULL, endpoint = NULL,
                  set = TRUE, connection_string = NULL, anonymous = FALSE)
}
\arguments{
  \item{account_name}{the storage account; else the connection string's
    \code{AccountName}, else \env{AZURE_STORAGE_ACCOUNT}.}
  \item{account_key}{the account key (base64), for SharedKey signing.}
  \item{sas_token}{a shared access signature, with or without its leading \code{?}.}
  \item{access_token}{an OAuth2 access token for Azure Storage (for example from
    \code{az account get-access-token --resource https://storage.azure.com/});
    not renewed.}
  \item{endpoint_suffix}{the blob service's domain for another Azure cloud;
    else the connection string's \code{EndpointSuffix} (with \code{blob.} in
    front), else \env{AZURE_STORAGE_ENDPOINT_SUFFIX}; empty for the public one.}
  \item{endpoint}{a custom blob endpoint, such as an emulator's
    \code{"http://127.0.0.1:10000/devstoreaccount1"}; else the connection
    string's \code{BlobEndpoint}, else \env{AZURE_STORAGE_BLOB_ENDPOINT}.}
  \item{set}{whether to make this the session's configuration.}
  \item{connection_string}{a storage connection string; else
    \env{AZURE_STORAGE_CONNECTION_STRING}.}
  \item{anonymous}{\code{TRUE} sends every request without credentials.}
}
\details{
A connection string is \code{Name=value} parts separated by \code{;}, names in
any case: \code{AccountName} (without it, as in the portal's SAS connection
strings, the account is taken from \code{BlobEndpoint}: its host
\code{ACCOUNT.blob...}, or an emulator's first path segment),
\code{AccountKey}, \code{SharedAccessSignature},
\code{BlobEndpoint}, \code{EndpointSuffix}, \code{DefaultEndpointsProtocol}
and \code{UseDevelopmentStorage=true} (the storage emulator's development
account and key at \code{http://127.0.0.1:10000/devstoreaccount1}; any other
part of the string overrides these). Other parts are ignored.

Credentials are searched in this order, the first that yields wins:
\enumerate{
  \item the arguments \code{account_key}, \code{sas_token}, \code{access_token};
  \item the connection string's \code{AccountKey}, else its
    \code{SharedAccessSignature};
  \item \env{AZURE_STORAGE_KEY}, \env{AZURE_STORAGE_SAS_TOKEN},
    \env{AZURE_STORAGE_ACCESS_TOKEN};
  \item Microsoft Entra ID at \env{AZURE_AUTHORITY_HOST} (default
    \code{https://login.microsoftonline.com}): an application's client secret
    (\env{AZURE_TENANT_ID}, \env{AZURE_CLIENT_ID}, \env{AZURE_CLIENT_SECRET}),
    else a workload identity (\env{AZURE_FEDERATED_TOKEN_FILE} with
    \env{AZURE_TENANT_ID} and \env{AZURE_CLIENT_ID});
  \item a managed identity: the endpoint of \env{IDENTITY_ENDPOINT} with
    \env{IDENTITY_HEADER}, else the instance metadata service (at
    \env{AZURE_POD_IDENTITY_AUTHORITY_HOST}, default
    \code{http://169.254.169.254}, for \env{AZURE_CLIENT_ID} when set). The
    metadata service is asked only where something says this is Azure: one of
    these two variables is set, or the machine is an Azure virtual machine (as
    its firmware's asset tag says); it is asked at the first request, and a
    machine without an identity, or that answers with an error, gives
    anonymous requests. Elsewhere requests go anonymously without asking.
}
Printing a configuration says where the credentials, the account and the
endpoint came from and never shows a secret. A malformed connection string
fails with a message naming it and the problem, and sets nothing; a token that
cannot be renewed fails the read with a message naming its source.
}
\value{The configuration, invisibly.}
\examples{
nimbraConfigAzure(account_name = "myaccount", sas_token = "sv=2020-10-02&sig=not-real",
                  set = FALSE)
nimbraConfigAzure(connection_string = "UseDevelopmentStorage=true", set = FALSE)
}
