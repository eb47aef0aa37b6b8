// The request preview: the URL and header lines a location's request would
// carry for a given range and time, built by the location's provider without
// sending anything.
#include "r_layer/preview_routine.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "providers/provider_interface.h"
#include "providers/provider_table.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/open_routines.h"
#include "r_layer/r_args.h"
#include "util/redact.h"

namespace {

// The provider's configuration for `url` from the credentials list, in
// `out`. Throws when no store takes the URL or the provider refuses the
// location or the credentials. What the process learned earlier (a bucket's
// region) is not recalled: a preview depends on its inputs alone.
void create_config(const char *url, SEXP credentials, provider_instance &out)
{
    provider_configuration c;
    c.text = [&](const char *name) { return r_named_string_arg(credentials, name); };
    c.recall = false;
    std::string error;
    provider_for(url, c, out, error);
    if (out.entry == nullptr)
        throw ErrNimbra("Unsupported URL '%s'", redact_url(url).c_str());
    // The URL as messages show it: a password or token it carries is hidden.
    if (out.config == nullptr)
        throw ErrNimbra("Invalid URL '%s': %s", redact_url(url).c_str(), error.c_str());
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
        provider_instance c;
        create_config(url, credentials, c);
        const cloud_provider *provider = c.entry->descriptor;

        // A time that is not a finite number of seconds within 64 bits has no
        // calendar date to sign with.
        double when = Rf_asReal(time_arg);
        if (!R_finite(when) || !(when > -9223372036854775808.0 && when < 9223372036854775808.0))
            throw ErrNimbra("the request time must be a finite number of seconds since 1970-01-01 UTC");

        std::string error;
        provider_request request;
        provider_refresh(provider, c.config, static_cast<int64_t>(when));
        int signed_ok = provider_sign(provider, c.config, r_string_arg(range_arg), static_cast<int64_t>(when),
                                      request, error);

        if (signed_ok != 0)
            throw ErrNimbra("%s: %s", provider->name, error.c_str());
        return preview_list(request.url, request.headers);
    });
}
