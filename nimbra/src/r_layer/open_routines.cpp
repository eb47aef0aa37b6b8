// The .Call routine that opens a TARN file on a plain HTTP(S) server.
#include "r_layer/open_routines.h"

#include "providers/http_provider.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/open_file.h"
#include "r_layer/r_args.h"
#include "util/redact.h"

extern "C" {

SEXP nimbra_open_http(SEXP url_arg, SEXP auth_arg, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        const char *url = r_string_arg(url_arg);
        if (url[0] == '\0')
            throw ErrNimbra("HTTP URL is empty or missing");
        const char *auth = r_string_arg(auth_arg);
        char error[256];
        http_config *config = http_provider_create(url, auth, error, sizeof(error));
        if (config == nullptr)
            throw ErrNimbra("Invalid HTTP URL '%s': %s", redact_url(url).c_str(), error);
        return open_cloud_file(url, &http_provider, config, Rf_asReal(cache_size_mb));
    });
}

}  // extern "C"
