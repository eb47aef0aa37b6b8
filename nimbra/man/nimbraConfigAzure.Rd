\name{nimbraConfigAzure}
\alias{nimbraConfigAzure}
\title{Credentials for Azure Blob Storage}
\description{
Sets the session's Azure Blob Storage configuration, used by
\code{\link{nimbraOpen}} for \code{az://container/blob} locations. The account
name is always needed. Requests are authorised by the first of: a SAS token, an
OAuth2 access token, the account key (SharedKey); with none of them they are
sent anonymously (containers with public access).
}
\usage{
nimbraConfigAzure(account_name = Sys.getenv("AZURE_STORAGE_ACCOUNT"),
                  account_key = Sys.getenv("AZURE_STORAGE_KEY"),
                  sas_token = Sys.getenv("AZURE_STORAGE_SAS_TOKEN"),
                  access_token = Sys.getenv("AZURE_STORAGE_ACCESS_TOKEN"),
                  endpoint_suffix = Sys.getenv("AZURE_STORAGE_ENDPOINT_SUFFIX"),
                  endpoint = Sys.getenv("AZURE_STORAGE_BLOB_ENDPOINT"),
                  set = TRUE)
}
\arguments{
  \item{account_name}{the storage account.}
  \item{account_key}{the account key (base64), for SharedKey signing.}
  \item{sas_token}{a shared access signature, with or without its leading \code{?}.}
  \item{access_token}{an OAuth2 access token for Azure Storage (for example from
    \code{az account get-access-token --resource https://storage.azure.com/}).}
  \item{endpoint_suffix}{the blob service's domain for another Azure cloud;
    empty for the public one.}
  \item{endpoint}{a custom blob endpoint, such as an emulator's
    \code{"http://127.0.0.1:10000/devstoreaccount1"}.}
  \item{set}{whether to make this the session's configuration.}
}
\details{
Defaults come from the environment variables named in the usage, read when the
function is called. Printing a configuration never shows a secret.
}
\value{The configuration, invisibly.}
\examples{
nimbraConfigAzure(account_name = "myaccount", sas_token = "sv=2020-10-02&sig=not-real",
                  set = FALSE)
}
