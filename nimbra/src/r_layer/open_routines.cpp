// The .Call routine that opens a TARN file on a plain HTTP(S) server.
#include "r_layer/open_routines.h"

#include "providers/http_provider.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/open_file.h"
#include "r_layer/r_args.h"

extern "C" {

SEXP nimbra_open_http(SEXP url_arg, SEXP auth_arg, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        forget_failure();
        const char *url = r_string_arg(url_arg);
        if (url[0] == '\0')
            throw refused_location("HTTP", "HTTP URL is empty or missing");
        const char *auth = r_string_arg(auth_arg);
        char error[256];
        http_config *config = http_provider_create(url, auth, error, sizeof(error));
        if (config == nullptr)
            throw refused_location("HTTP", "Invalid HTTP URL", url, error);
        return open_cloud_file(url, &http_provider, config, Rf_asReal(cache_size_mb));
    });
}

}  // extern "C"
