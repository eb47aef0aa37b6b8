// The credential routines of the R layer; the contract is in
// credential_routines.h.
#include "r_layer/credential_routines.h"

#include <string.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "credentials/aws_chain.h"
#include "credentials/azure_chain.h"
#include "credentials/google_chain.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/open_routines.h"
#include "r_layer/r_args.h"

namespace {

using source_holder = std::shared_ptr<credential_source>;

// Finalizer of every pointer made by source_pointer: deleting the heap holder drops that pointer's
// share of the source, which lives on while any other owner keeps it. Clearing the address
// afterwards makes holder_of report the source as gone, and a second run deletes a null pointer,
// which does nothing.
void release_source(SEXP pointer)
{
    delete static_cast<source_holder *>(R_ExternalPtrAddr(pointer));
    R_ClearExternalPtr(pointer);
}

// True only when `list` is a named list whose first element called `key` is a logical vector
// starting with TRUE; FALSE, NA, an empty vector, another type or a missing name all give false.
// The search stops at the first match, so a duplicated name is read from its first occurrence.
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

// The set variables of a named character vector, as the resolvers take them.
std::map<std::string, std::string> environment_of(SEXP env)
{
    // NA and empty values are skipped, so a variable set to "" counts as unset. A repeated name
    // keeps its last value because later assignments overwrite. Anything other than a named
    // character vector gives an empty map.
    std::map<std::string, std::string> out;
    SEXP names = Rf_getAttrib(env, R_NamesSymbol);
    if (TYPEOF(env) == STRSXP && TYPEOF(names) == STRSXP) {
        for (R_xlen_t i = 0; i < Rf_xlength(env); i++) {
            if (STRING_ELT(env, i) != R_NaString && R_CHAR(STRING_ELT(env, i))[0] != '\0')
                out[R_CHAR(STRING_ELT(names, i))] = R_CHAR(STRING_ELT(env, i));
        }
    }
    return out;
}

// An external pointer that shares `source`, or NULL; the caller protects it.
SEXP source_pointer(const std::shared_ptr<credential_source> &source)
{
    // No source (the resolver found only fixed credentials, or none) comes back as R's NULL.
    if (!source)
        return R_NilValue;
    // The pointer is made with a null address and its finalizer registered before the holder is
    // allocated. If that allocation fails, the finalizer later deletes a null pointer. The final
    // TRUE runs the finalizer at R's exit as well.
    SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(pointer, release_source, TRUE);
    R_SetExternalPtrAddr(pointer, new source_holder(source));
    UNPROTECT(1);
    return pointer;
}

// The holder behind a pointer made by source_pointer, or null when the
// argument is no such pointer or its source is gone.
source_holder *holder_of(SEXP pointer)
{
    // A pointer whose address was cleared by release_source, or a holder with an empty shared_ptr,
    // both give null.
    source_holder *holder = TYPEOF(pointer) == EXTPTRSXP
        ? static_cast<source_holder *>(R_ExternalPtrAddr(pointer))
        : nullptr;
    return holder != nullptr && *holder ? holder : nullptr;
}

// A list of texts with the given names; the caller protects it.
SEXP named_texts(const std::vector<std::pair<const char *, const std::string *>> &items)
{
    // Each pair is a name and a text, e.g. {"region", &origin} with origin "env" gives c(region =
    // "env"). The texts are copied into R strings, so the pointed-to std::strings only need to
    // outlive this call.
    const R_xlen_t count = static_cast<R_xlen_t>(items.size());
    SEXP values = PROTECT(Rf_allocVector(STRSXP, count));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
    for (R_xlen_t i = 0; i < count; i++) {
        SET_STRING_ELT(values, i, Rf_mkChar(items[i].second->c_str()));
        SET_STRING_ELT(names, i, Rf_mkChar(items[i].first));
    }
    Rf_setAttrib(values, R_NamesSymbol, names);
    UNPROTECT(2);
    return values;
}

// A list of `count` elements (all NULL) named `fields`; the caller protects it.
SEXP named_list(const char *const *fields, int count)
{
    // The elements start as NULL because a new list is filled with R_NilValue; callers then set
    // them by index, so each index must match its place in `fields`.
    SEXP result = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
    for (int i = 0; i < count; i++)
        SET_STRING_ELT(names, i, Rf_mkChar(fields[i]));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(2);
    return result;
}

}  // namespace

extern "C" {

// The resolver runs before r_boundary and its failure is kept in `ok` and `error`. Only inside the
// boundary is it thrown as ErrNimbra, which the boundary turns into an R error.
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
        inputs.env = environment_of(env);
        ok = aws_resolve(inputs, resolved, error);
    }
    return r_boundary([&]() -> SEXP {
        if (!ok)
            throw ErrNimbra(error);
        // Indices 0 to 8 below follow this order; a new field means changing both.
        static const char *fields[] = {"access_key", "secret_key", "session_token", "region",
                                       "endpoint", "path_style", "profile", "origin", "source"};
        const int count = sizeof(fields) / sizeof(fields[0]);
        SEXP result = PROTECT(named_list(fields, count));
        SET_VECTOR_ELT(result, 0, Rf_mkString(resolved.credentials.id.c_str()));
        SET_VECTOR_ELT(result, 1, Rf_mkString(resolved.credentials.secret.c_str()));
        SET_VECTOR_ELT(result, 2, Rf_mkString(resolved.credentials.token.c_str()));
        SET_VECTOR_ELT(result, 3, Rf_mkString(resolved.region.c_str()));
        SET_VECTOR_ELT(result, 4, Rf_mkString(resolved.endpoint.c_str()));
        SEXP style = PROTECT(Rf_allocVector(LGLSXP, 1));
        // A negative path_style means not set and becomes NA; otherwise 0 or 1 become FALSE or
        // TRUE.
        LOGICAL(style)[0] = resolved.path_style < 0 ? NA_LOGICAL : resolved.path_style;
        SET_VECTOR_ELT(result, 5, style);
        SET_VECTOR_ELT(result, 6, Rf_mkString(resolved.profile.c_str()));
        // Each value is stored straight into the protected result, so it needs no protection of
        // its own.
        SET_VECTOR_ELT(result, 7, named_texts({{"credentials", &resolved.credentials_origin},
                                               {"region", &resolved.region_origin},
                                               {"endpoint", &resolved.endpoint_origin},
                                               {"path_style", &resolved.path_style_origin}}));
        SET_VECTOR_ELT(result, 8, source_pointer(resolved.source));
        // Releases both `result` and `style`.
        UNPROTECT(2);
        return result;
    });
}

// Region, endpoint and path style go to open_location as configuration texts, with the source
// argument naming the credentials to sign with. Any throw from it becomes an R error at the
// boundary.
SEXP nimbra_open_s3_source(SEXP url_arg, SEXP source_arg, SEXP region_arg, SEXP endpoint_arg,
                           SEXP path_style_value, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        provider_configuration c;
        c.text = routine_texts({{"region", region_arg}, {"endpoint", endpoint_arg}, {"path_style", path_style_value}});
        return open_location("s3://", url_arg, source_arg, std::move(c), cache_size_mb);
    });
}

// The lookup runs before the boundary, and only CREDENTIALS_FAILED is raised; any other status
// returns the three texts. An argument that is not a live source gives the error "no credential
// source".
SEXP nimbra_source_now(SEXP source_arg)
{
    credential_set current;
    std::string error;
    credential_status status = CREDENTIALS_FAILED;
    {
        source_holder *holder = holder_of(source_arg);
        // The current time is passed in whole seconds since the epoch, from which the source
        // decides whether its credentials are due for renewal.
        if (holder != nullptr)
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

extern "C" {

// Same order as the S3 resolver, with one text, an origin for the credentials and the source
// pointer.
SEXP nimbra_resolve_gcs(SEXP args, SEXP env)
{
    google_resolution resolved;
    std::string error;
    bool ok;
    {
        google_inputs inputs;
        inputs.access_token = r_named_string_arg(args, "access_token");
        inputs.anonymous = named_flag(args, "anonymous");
        inputs.env = environment_of(env);
        ok = google_resolve(inputs, resolved, error);
    }
    return r_boundary([&]() -> SEXP {
        if (!ok)
            throw ErrNimbra(error);
        // A local array is enough: named_list copies each name into R at once.
        const char *fields[] = {"access_token", "origin", "source"};
        SEXP result = PROTECT(named_list(fields, 3));
        SET_VECTOR_ELT(result, 0, Rf_mkString(resolved.access_token.c_str()));
        SET_VECTOR_ELT(result, 1, named_texts({{"credentials", &resolved.origin}}));
        SET_VECTOR_ELT(result, 2, source_pointer(resolved.source));
        UNPROTECT(1);
        return result;
    });
}

// GCS takes only an endpoint as configuration.
SEXP nimbra_open_gcs_source(SEXP url_arg, SEXP source_arg, SEXP endpoint_arg, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        provider_configuration c;
        c.text = routine_texts({{"endpoint", endpoint_arg}});
        return open_location("gs://", url_arg, source_arg, std::move(c), cache_size_mb);
    });
}

// The connection string goes into the resolver but is not returned. The list holds six texts, then
// the origins and the source.
SEXP nimbra_resolve_azure(SEXP args, SEXP env)
{
    azure_resolution resolved;
    std::string error;
    bool ok;
    {
        azure_inputs inputs;
        inputs.account_name = r_named_string_arg(args, "account_name");
        inputs.account_key = r_named_string_arg(args, "account_key");
        inputs.sas_token = r_named_string_arg(args, "sas_token");
        inputs.access_token = r_named_string_arg(args, "access_token");
        inputs.endpoint_suffix = r_named_string_arg(args, "endpoint_suffix");
        inputs.endpoint = r_named_string_arg(args, "endpoint");
        inputs.connection_string = r_named_string_arg(args, "connection_string");
        inputs.anonymous = named_flag(args, "anonymous");
        inputs.env = environment_of(env);
        ok = azure_resolve(inputs, resolved, error);
    }
    return r_boundary([&]() -> SEXP {
        if (!ok)
            throw ErrNimbra(error);
        const char *fields[] = {"account_name", "account_key", "sas_token", "access_token",
                                "endpoint_suffix", "endpoint", "origin", "source"};
        const int count = sizeof(fields) / sizeof(fields[0]);
        SEXP result = PROTECT(named_list(fields, count));
        // The order of these six texts must match the first six fields; the loop bound of 6 counts
        // them.
        const std::string *texts[] = {&resolved.account_name, &resolved.account_key,
                                      &resolved.sas_token, &resolved.access_token,
                                      &resolved.endpoint_suffix, &resolved.endpoint};
        for (int i = 0; i < 6; i++)
            SET_VECTOR_ELT(result, i, Rf_mkString(texts[i]->c_str()));
        SET_VECTOR_ELT(result, 6, named_texts({{"credentials", &resolved.credentials_origin},
                                               {"account_name", &resolved.account_origin},
                                               {"endpoint", &resolved.endpoint_origin}}));
        SET_VECTOR_ELT(result, 7, source_pointer(resolved.source));
        UNPROTECT(1);
        return result;
    });
}

SEXP nimbra_open_azure_source(SEXP url_arg, SEXP source_arg, SEXP account_name_arg,
                              SEXP endpoint_suffix_arg, SEXP endpoint_arg, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        provider_configuration c;
        c.text = routine_texts({{"account_name", account_name_arg},
                                {"endpoint_suffix", endpoint_suffix_arg},
                                {"endpoint", endpoint_arg}});
        return open_location("az://", url_arg, source_arg, std::move(c), cache_size_mb);
    });
}

}  // extern "C"
