// Every source of credentials/ as one translation unit, for the R package (Makevars) and the
// core's unity build (cmake/batches.cmake):
// they share most of their headers, so one compile replaces ten. File-local
// names must be unique across them (scripts/check-layering checks it).

#include "credentials/aws_chain.cpp"
#include "credentials/aws_sources.cpp"
#include "credentials/aws_sso.cpp"
#include "credentials/azure_chain.cpp"
#include "credentials/azure_sources.cpp"
#include "credentials/credential_source.cpp"
#include "credentials/google_chain.cpp"
#include "credentials/google_sources.cpp"
#include "credentials/http_fetch.cpp"
#include "credentials/ini.cpp"
#include "credentials/oauth.cpp"
