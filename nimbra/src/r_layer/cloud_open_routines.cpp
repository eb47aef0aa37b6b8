// The .Call routines that open a TARN file in cloud object storage. Each reads
// its arguments, builds its provider's configuration and hands it to
// open_cloud_file, like the HTTP routine.
#include <string.h>

#include "providers/azure_provider.h"
#include "providers/gcs_provider.h"
#include "providers/s3_provider.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/open_file.h"
#include "r_layer/open_routines.h"
#include "r_layer/r_args.h"

int path_style_arg(const char *text)
{
    if (strcmp(text, "TRUE") == 0)
        return 1;
    if (strcmp(text, "FALSE") == 0)
        return 0;
    return -1;  // automatic
}

ErrNimbra refused_location(const char *provider, const char *lead, const char *url,
                           const char *reason)
{
    nimbra_failure failure;
    if (url == nullptr) {
        failure.kind = "usage";
        failure.provider = provider;
        failure.message = lead;
    } else {
        failure = describe_refused_location(provider, lead, url, reason);
    }
    remember_failure(failure);
    return ErrNimbra(failure.message);
}

extern "C" {

SEXP nimbra_open_s3(SEXP url_arg, SEXP access_key_arg, SEXP secret_key_arg, SEXP region_arg,
                    SEXP session_token_arg, SEXP endpoint_arg, SEXP path_style_value,
                    SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        forget_failure();
        const char *url = r_string_arg(url_arg);
        if (url[0] == '\0')
            throw refused_location("S3", "S3 URL is empty or missing");
        int path_style = path_style_arg(r_string_arg(path_style_value));
        char error[512];
        s3_config *config = s3_provider_create(
            url, r_string_arg(access_key_arg), r_string_arg(secret_key_arg),
            r_string_arg(region_arg), r_string_arg(session_token_arg),
            r_string_arg(endpoint_arg), path_style, error, sizeof(error));
        if (config == nullptr)
            throw refused_location("S3", "Invalid S3 URL", url, error);
        s3_provider_recall_region(config);
        return open_cloud_file(url, &s3_provider, config, Rf_asReal(cache_size_mb));
    });
}

SEXP nimbra_open_gcs(SEXP url_arg, SEXP access_token_arg, SEXP cache_size_mb)
{
    return nimbra_open_gcs_endpoint(url_arg, access_token_arg, R_NilValue, cache_size_mb);
}

SEXP nimbra_open_gcs_endpoint(SEXP url_arg, SEXP access_token_arg, SEXP endpoint_arg,
                              SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        forget_failure();
        const char *url = r_string_arg(url_arg);
        if (url[0] == '\0')
            throw refused_location("GCS", "GCS URL is empty or missing");
        char error[512];
        gcs_config *config = gcs_provider_create_with_endpoint(
            url, r_string_arg(access_token_arg), r_string_arg(endpoint_arg), error, sizeof(error));
        if (config == nullptr)
            throw refused_location("GCS", "Invalid GCS URL", url, error);
        return open_cloud_file(url, &gcs_provider, config, Rf_asReal(cache_size_mb));
    });
}

SEXP nimbra_open_azure(SEXP url_arg, SEXP account_name_arg, SEXP account_key_arg,
                       SEXP sas_token_arg, SEXP access_token_arg, SEXP endpoint_suffix_arg,
                       SEXP endpoint_arg, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        forget_failure();
        const char *url = r_string_arg(url_arg);
        if (url[0] == '\0')
            throw refused_location("Azure", "Azure URL is empty or missing");
        char error[512];
        azure_config *config = azure_provider_create(
            url, r_string_arg(account_name_arg), r_string_arg(account_key_arg),
            r_string_arg(sas_token_arg), r_string_arg(access_token_arg),
            r_string_arg(endpoint_suffix_arg), r_string_arg(endpoint_arg), error, sizeof(error));
        if (config == nullptr)
            throw refused_location("Azure", "Cannot open", url, error);
        return open_cloud_file(url, &azure_provider, config, Rf_asReal(cache_size_mb));
    });
}

}  // extern "C"
