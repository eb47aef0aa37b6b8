// The .Call routine that opens a TARN file on a plain HTTP(S) server, a thin
// forwarder to open_location (its store takes "http://" and "https://").
#include "r_layer/open_routines.h"

#include <utility>

#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/open_file.h"
#include "r_layer/r_args.h"

extern "C" {

SEXP nimbra_open_http(SEXP url_arg, SEXP auth_arg, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        provider_configuration c;
        c.text = routine_texts({{"auth", auth_arg}});
        return open_location("http://", url_arg, nullptr, std::move(c), cache_size_mb);
    });
}

}  // extern "C"
