// The request preview: the URL and header lines a location's request would
// carry for a given range and time, built by the location's provider without
// sending anything.
#include "r_layer/preview_routine.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "providers/azure_provider.h"
#include "providers/gcs_provider.h"
#include "providers/http_provider.h"
#include "providers/provider_interface.h"
#include "providers/s3_provider.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/open_routines.h"
#include "r_layer/r_args.h"
#include "util/redact.h"

namespace {

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The provider's configuration for `url` from the credentials list, with the
// descriptor that goes with it. Throws when no scheme matches or the provider
// refuses the location or the credentials.
void *create_config(const char *url, SEXP credentials, const cloud_provider **provider)
{
    char error[512] = "";
    void *config = nullptr;
    auto key = [&](const char *name) { return r_named_string_arg(credentials, name); };
    if (starts_with(url, "http://") || starts_with(url, "https://")) {
        *provider = &http_provider;
        config = http_provider_create(url, key("auth"), error, sizeof(error));
    } else if (starts_with(url, "s3://")) {
        *provider = &s3_provider;
        config = s3_provider_create(url, key("access_key"), key("secret_key"), key("region"),
                                    key("session_token"), key("endpoint"),
                                    path_style_arg(key("path_style")), error, sizeof(error));
    } else if (starts_with(url, "gs://")) {
        *provider = &gcs_provider;
        config = gcs_provider_create_with_endpoint(url, key("access_token"), key("endpoint"), error,
                                                   sizeof(error));
    } else if (starts_with(url, "az://")) {
        *provider = &azure_provider;
        config = azure_provider_create(url, key("account_name"), key("account_key"),
                                       key("sas_token"), key("access_token"),
                                       key("endpoint_suffix"), key("endpoint"), error,
                                       sizeof(error));
    } else {
        throw ErrNimbra("Unsupported URL '%s'", redact_url(url).c_str());
    }
    // The URL as messages show it: a password or token it carries is hidden.
    if (config == nullptr)
        throw ErrNimbra("Invalid URL '%s': %s", redact_url(url).c_str(), error);
    return config;
}

SEXP preview_list(const std::string &url, const std::vector<std::string> &headers)
{
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, Rf_mkString(url.c_str()));
    SEXP lines = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(headers.size()));
    SET_VECTOR_ELT(result, 1, lines);
    for (size_t i = 0; i < headers.size(); i++)
        SET_STRING_ELT(lines, static_cast<R_xlen_t>(i), Rf_mkChar(headers[i].c_str()));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("url"));
    SET_STRING_ELT(names, 1, Rf_mkChar("headers"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    Rf_unprotect(2);
    return result;
}

}  // namespace

extern "C" SEXP nimbra_prepare_request(SEXP url_arg, SEXP credentials, SEXP range_arg,
                                       SEXP time_arg)
{
    return r_boundary([&]() -> SEXP {
        const char *url = r_string_arg(url_arg);
        const cloud_provider *provider = nullptr;
        void *config = create_config(url, credentials, &provider);

        // A time that is not a finite number of seconds within 64 bits has no
        // calendar date to sign with.
        double when = Rf_asReal(time_arg);
        if (!R_finite(when) || !(when > -9223372036854775808.0 && when < 9223372036854775808.0)) {
            provider->free(config);
            throw ErrNimbra("the request time must be a finite number of seconds since 1970-01-01 UTC");
        }

        std::string error;
        provider_request request;
        int signed_ok = provider_sign(provider, config, r_string_arg(range_arg), static_cast<int64_t>(when),
                                      request, error);
        provider->free(config);

        if (signed_ok != 0)
            throw ErrNimbra("%s: %s", provider->name, error.c_str());
        return preview_list(request.url, request.headers);
    });
}
