// The credential routines of the R layer; the contract is in
// credential_routines.h.
#include "r_layer/credential_routines.h"

#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "credentials/aws_chain.h"
#include "providers/s3_provider.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/open_file.h"
#include "r_layer/open_routines.h"
#include "r_layer/r_args.h"

namespace {

using source_holder = std::shared_ptr<credential_source>;

void release_source(SEXP pointer)
{
    delete static_cast<source_holder *>(R_ExternalPtrAddr(pointer));
    R_ClearExternalPtr(pointer);
}

bool named_flag(SEXP list, const char *key)
{
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP)
        return false;
    for (R_xlen_t i = 0; i < Rf_xlength(list); i++) {
        if (strcmp(R_CHAR(STRING_ELT(names, i)), key) == 0) {
            SEXP value = VECTOR_ELT(list, i);
            return TYPEOF(value) == LGLSXP && Rf_xlength(value) >= 1 && LOGICAL(value)[0] == TRUE;
        }
    }
    return false;
}

}  // namespace

extern "C" {

SEXP nimbra_resolve_s3(SEXP args, SEXP env)
{
    aws_resolution resolved;
    std::string error;
    bool ok;
    {
        aws_inputs inputs;
        inputs.access_key = r_named_string_arg(args, "access_key");
        inputs.secret_key = r_named_string_arg(args, "secret_key");
        inputs.session_token = r_named_string_arg(args, "session_token");
        inputs.region = r_named_string_arg(args, "region");
        inputs.endpoint = r_named_string_arg(args, "endpoint");
        inputs.profile = r_named_string_arg(args, "profile");
        inputs.anonymous = named_flag(args, "anonymous");
        SEXP names = Rf_getAttrib(env, R_NamesSymbol);
        if (TYPEOF(env) == STRSXP && TYPEOF(names) == STRSXP) {
            for (R_xlen_t i = 0; i < Rf_xlength(env); i++) {
                if (STRING_ELT(env, i) != R_NaString && R_CHAR(STRING_ELT(env, i))[0] != '\0')
                    inputs.env[R_CHAR(STRING_ELT(names, i))] = R_CHAR(STRING_ELT(env, i));
            }
        }
        ok = aws_resolve(inputs, resolved, error);
    }
    return r_boundary([&]() -> SEXP {
        if (!ok)
            throw ErrNimbra(error);
        static const char *fields[] = {"access_key", "secret_key", "session_token", "region",
                                       "endpoint", "path_style", "profile", "origin", "source"};
        const int count = sizeof(fields) / sizeof(fields[0]);
        SEXP result = PROTECT(Rf_allocVector(VECSXP, count));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
        for (int i = 0; i < count; i++)
            SET_STRING_ELT(names, i, Rf_mkChar(fields[i]));
        Rf_setAttrib(result, R_NamesSymbol, names);
        SET_VECTOR_ELT(result, 0, Rf_mkString(resolved.credentials.id.c_str()));
        SET_VECTOR_ELT(result, 1, Rf_mkString(resolved.credentials.secret.c_str()));
        SET_VECTOR_ELT(result, 2, Rf_mkString(resolved.credentials.token.c_str()));
        SET_VECTOR_ELT(result, 3, Rf_mkString(resolved.region.c_str()));
        SET_VECTOR_ELT(result, 4, Rf_mkString(resolved.endpoint.c_str()));
        SEXP style = PROTECT(Rf_allocVector(LGLSXP, 1));
        LOGICAL(style)[0] = resolved.path_style < 0 ? NA_LOGICAL : resolved.path_style;
        SET_VECTOR_ELT(result, 5, style);
        SET_VECTOR_ELT(result, 6, Rf_mkString(resolved.profile.c_str()));
        const char *origin_names[] = {"credentials", "region", "endpoint", "path_style"};
        const std::string *origins[] = {&resolved.credentials_origin, &resolved.region_origin,
                                        &resolved.endpoint_origin, &resolved.path_style_origin};
        SEXP origin = PROTECT(Rf_allocVector(STRSXP, 4));
        SEXP origin_labels = PROTECT(Rf_allocVector(STRSXP, 4));
        for (int i = 0; i < 4; i++) {
            SET_STRING_ELT(origin, i, Rf_mkChar(origins[i]->c_str()));
            SET_STRING_ELT(origin_labels, i, Rf_mkChar(origin_names[i]));
        }
        Rf_setAttrib(origin, R_NamesSymbol, origin_labels);
        SET_VECTOR_ELT(result, 7, origin);
        if (resolved.source) {
            SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
            R_RegisterCFinalizerEx(pointer, release_source, TRUE);
            R_SetExternalPtrAddr(pointer, new source_holder(resolved.source));
            SET_VECTOR_ELT(result, 8, pointer);
            UNPROTECT(1);
        }
        UNPROTECT(5);
        return result;
    });
}

SEXP nimbra_open_s3_source(SEXP url_arg, SEXP source_arg, SEXP region_arg, SEXP endpoint_arg,
                           SEXP path_style_value, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        const char *url = r_string_arg(url_arg);
        if (url[0] == '\0')
            throw ErrNimbra("S3 URL is empty or missing");
        source_holder *holder = TYPEOF(source_arg) == EXTPTRSXP
            ? static_cast<source_holder *>(R_ExternalPtrAddr(source_arg))
            : nullptr;
        if (holder == nullptr || !*holder)
            throw ErrNimbra("the S3 credential source is gone; make the configuration again "
                            "with nimbraConfigS3()");
        char error[512];
        s3_config *config = s3_provider_create(url, "", "", r_string_arg(region_arg), "",
                                               r_string_arg(endpoint_arg),
                                               path_style_arg(r_string_arg(path_style_value)),
                                               error, sizeof(error));
        if (config == nullptr)
            throw ErrNimbra("Invalid S3 URL '%s': %s", url, error);
        if (!s3_provider_use_source(config, *holder)) {
            s3_provider.free(config);
            throw ErrNimbra("out of memory");
        }
        return open_cloud_file(url, &s3_provider, config, Rf_asReal(cache_size_mb));
    });
}

SEXP nimbra_source_now(SEXP source_arg)
{
    credential_set current;
    std::string error;
    credential_status status = CREDENTIALS_FAILED;
    {
        source_holder *holder = TYPEOF(source_arg) == EXTPTRSXP
            ? static_cast<source_holder *>(R_ExternalPtrAddr(source_arg))
            : nullptr;
        if (holder != nullptr && *holder)
            status = (*holder)->current(static_cast<int64_t>(time(nullptr)), current, error);
        else
            error = "no credential source";
    }
    return r_boundary([&]() -> SEXP {
        if (status == CREDENTIALS_FAILED)
            throw ErrNimbra(error);
        SEXP result = PROTECT(Rf_allocVector(STRSXP, 3));
        SET_STRING_ELT(result, 0, Rf_mkChar(current.id.c_str()));
        SET_STRING_ELT(result, 1, Rf_mkChar(current.secret.c_str()));
        SET_STRING_ELT(result, 2, Rf_mkChar(current.token.c_str()));
        UNPROTECT(1);
        return result;
    });
}

}  // extern "C"
