// Administration: settings, cache statistics, stream listing.
#include "r_layer/admin_routines.h"

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "credentials/aws_sources.h"
#include "credentials/credential_source.h"
#include "providers/s3_provider.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/open_file.h"
#include "r_layer/r_args.h"
#include "stream/stream_registry.h"
#include "transport/curl_backend.h"
#include "transport/response_checks.h"
#include "transport/transfer_policy.h"
#include "util/redact.h"

namespace {

// A time-out in whole seconds: finite values above 0 truncated; anything
// else 0, which the setter ignores.
int seconds_setting(SEXP value)
{
    double x = Rf_asReal(value);
    if (!R_finite(x) || x <= 0 || x >= 2147483648.0)
        return 0;
    return static_cast<int>(x);
}

// The retry limit: finite values of 0 or more truncated; anything else -1,
// which the setter ignores.
int retries_setting(SEXP value)
{
    double x = Rf_asReal(value);
    if (!R_finite(x) || x < 0 || x >= 2147483648.0)
        return -1;
    return static_cast<int>(x);
}

// A rate in bytes per second: finite whole values from `least` up to
// 2^31 - 1; anything else -1, which the transport ignores.
int64_t rate_setting(SEXP value, int64_t least)
{
    double x = Rf_asReal(value);
    if (!R_finite(x) || x < static_cast<double>(least) || x > 2147483647.0 || x != static_cast<double>(static_cast<int64_t>(x)))
        return -1;
    return static_cast<int64_t>(x);
}

SEXP named_list(int n, const char *const *names)
{
    SEXP list = Rf_protect(Rf_allocVector(VECSXP, n));
    SEXP list_names = Rf_protect(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++)
        SET_STRING_ELT(list_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    Rf_unprotect(2);
    return list;
}

// The element of a named list called `key`, or null when there is none.
SEXP named_element(SEXP list, const char *key)
{
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP)
        return nullptr;
    for (R_xlen_t i = 0; i < XLENGTH(list) && i < XLENGTH(names); i++) {
        if (strcmp(R_CHAR(STRING_ELT(names, i)), key) == 0)
            return VECTOR_ELT(list, i);
    }
    return nullptr;
}

}  // namespace

extern "C" {

SEXP nimbra_set_options(SEXP connect_timeout, SEXP stall_timeout, SEXP max_retries)
{
    transfer_settings wanted = cloud_settings();
    wanted.connect_timeout_s = seconds_setting(connect_timeout);
    wanted.stall_time_s = seconds_setting(stall_timeout);
    wanted.max_retries = retries_setting(max_retries);
    cloud_apply_settings(wanted);
    return R_NilValue;
}

SEXP nimbra_settings(SEXP changes)
{
    return r_boundary([&]() -> SEXP {
        // Every change goes into one value, which the transport takes at
        // once; a value it does not accept leaves that setting as it is.
        transfer_settings wanted = cloud_settings();
        SEXP value = named_element(changes, "ca_bundle");
        if (value != nullptr)
            wanted.ca_bundle = r_string_arg(value);
        value = named_element(changes, "cache_size_mb");
        if (value != nullptr)
            wanted.default_cache_bytes = cache_budget_bytes(Rf_asReal(value));
        value = named_element(changes, "max_connections");
        if (value != nullptr)
            wanted.max_connections = Rf_asInteger(value) >= 1 ? Rf_asInteger(value) : 0;
        value = named_element(changes, "max_small_connections");
        if (value != nullptr)
            wanted.max_small_connections = Rf_asInteger(value) >= 1 ? Rf_asInteger(value) : 0;
        value = named_element(changes, "readahead_mb");
        if (value != nullptr)
            wanted.readahead_bytes = cache_budget_bytes(Rf_asReal(value));
        value = named_element(changes, "total_cache_mb");
        if (value != nullptr)
            wanted.total_cache_bytes = cache_budget_bytes(Rf_asReal(value));
        value = named_element(changes, "min_rate");
        if (value != nullptr)
            wanted.min_rate_bytes_per_s = rate_setting(value, 1);
        value = named_element(changes, "deadline_rate");
        if (value != nullptr)
            wanted.deadline_rate_bytes_per_s = rate_setting(value, 0);
        try {
            cloud_apply_settings(wanted);
        } catch (const std::bad_alloc &) {
            throw ErrNimbra("no memory to keep the CA bundle's path");
        }

        value = named_element(changes, "follow_bucket_region");
        if (value != nullptr)
            s3_provider_set_follow_region(Rf_asLogical(value) == TRUE);
        value = named_element(changes, "require_validator");
        if (value != nullptr && Rf_asLogical(value) != NA_LOGICAL)
            set_require_validator(Rf_asLogical(value) == TRUE);

        if (Rf_xlength(changes) > 0)
            credential_sources_retry_now();  // what a failed token fetch lacked may be here now

        value = named_element(changes, "credential_process_timeout");
        if (value != nullptr && R_finite(Rf_asReal(value)) && Rf_asReal(value) >= 1 &&
            Rf_asReal(value) <= 86400)
            aws_set_process_timeout_s(static_cast<long>(Rf_asReal(value)));

        const transfer_settings &now = cloud_settings();
        static const char *const names[] = {"connect_timeout", "stall_timeout", "max_retries",
                                            "cache_size_mb",   "ca_bundle",     "follow_bucket_region",
                                            "max_connections", "readahead_mb",  "total_cache_mb",
                                            "credential_process_timeout", "max_small_connections",
                                            "min_rate",        "deadline_rate", "require_validator"};
        SEXP settings = Rf_protect(named_list(14, names));
        SET_VECTOR_ELT(settings, 0, Rf_ScalarReal(now.connect_timeout_s));
        SET_VECTOR_ELT(settings, 1, Rf_ScalarReal(now.stall_time_s));
        SET_VECTOR_ELT(settings, 2, Rf_ScalarReal(now.max_retries));
        SET_VECTOR_ELT(settings, 3,
                       Rf_ScalarReal(static_cast<double>(now.default_cache_bytes) / 1048576.0));
        SET_VECTOR_ELT(settings, 4, Rf_mkString(now.ca_bundle.c_str()));
        SET_VECTOR_ELT(settings, 5, Rf_ScalarLogical(s3_provider_follow_region()));
        SET_VECTOR_ELT(settings, 6, Rf_ScalarReal(now.max_connections));
        SET_VECTOR_ELT(settings, 7,
                       Rf_ScalarReal(static_cast<double>(now.readahead_bytes) / 1048576.0));
        SET_VECTOR_ELT(settings, 8,
                       Rf_ScalarReal(static_cast<double>(now.total_cache_bytes) / 1048576.0));
        SET_VECTOR_ELT(settings, 9, Rf_ScalarReal(static_cast<double>(aws_process_timeout_s())));
        SET_VECTOR_ELT(settings, 10, Rf_ScalarReal(now.max_small_connections));
        SET_VECTOR_ELT(settings, 11, Rf_ScalarReal(static_cast<double>(now.min_rate_bytes_per_s)));
        SET_VECTOR_ELT(settings, 12, Rf_ScalarReal(static_cast<double>(now.deadline_rate_bytes_per_s)));
        SET_VECTOR_ELT(settings, 13, Rf_ScalarLogical(require_validator()));
        Rf_unprotect(1);
        return settings;
    });
}

SEXP nimbra_stream_status(SEXP serial)
{
    const cloud_stream *stream = cloud_stream_by_serial(Rf_asInteger(serial));
    if (stream == nullptr)
        return R_NilValue;
    static const char *const names[] = {"url",        "file_size",    "cache_blocks", "cache_bytes",
                                        "cache_capacity_bytes", "cache_hits", "cache_misses", "validator",
                                        "origin"};
    SEXP status = Rf_protect(named_list(9, names));
    SET_VECTOR_ELT(status, 0, Rf_mkString(redact_url(stream->url).c_str()));
    SET_VECTOR_ELT(status, 1, Rf_ScalarReal(static_cast<double>(stream->file_size)));
    SET_VECTOR_ELT(status, 2, Rf_ScalarInteger(stream->cache.block_count));
    // Blocks count at one block size each (the last block of the object may hold less).
    double held = static_cast<double>(cloud_stream_cached_bytes(stream));
    if (stream->file_size >= 0 && held > static_cast<double>(stream->file_size))
        held = static_cast<double>(stream->file_size);
    SET_VECTOR_ELT(status, 3, Rf_ScalarReal(held));
    SET_VECTOR_ELT(status, 4, Rf_ScalarReal(static_cast<double>(stream->cache.max_blocks) *
                                            static_cast<double>(stream->cache.block_size)));
    SET_VECTOR_ELT(status, 5, Rf_ScalarReal(static_cast<double>(stream->cache.hits)));
    SET_VECTOR_ELT(status, 6, Rf_ScalarReal(static_cast<double>(stream->cache.misses)));
    // What guards the object against a change while it is open, and where
    // its answers come from (the R code warns once per server without one).
    const curl_backend *backend = static_cast<const curl_backend *>(stream->ctx);
    SET_VECTOR_ELT(status, 7, Rf_mkString(response_checks_validator(backend->checks)));
    SET_VECTOR_ELT(status, 8, Rf_mkString(response_checks_origin(backend->checks).c_str()));
    Rf_unprotect(1);
    return status;
}

SEXP nimbra_cache_clear(void)
{
    for (cloud_stream *stream : cloud_stream_open_list())
        cache_clear_all(&stream->cache);
    return R_NilValue;
}

SEXP nimbra_cache_info(void)
{
    int64_t hits = 0;
    int64_t misses = 0;
    const std::vector<cloud_stream *> open_streams = cloud_stream_open_list();
    for (const cloud_stream *stream : open_streams) {
        hits += stream->cache.hits;
        misses += stream->cache.misses;
    }
    static const char *const names[] = {"num_streams", "hits", "misses", "retries"};
    SEXP info = Rf_protect(named_list(4, names));
    SET_VECTOR_ELT(info, 0, Rf_ScalarInteger(static_cast<int>(open_streams.size())));
    SET_VECTOR_ELT(info, 1, Rf_ScalarReal(static_cast<double>(hits)));
    SET_VECTOR_ELT(info, 2, Rf_ScalarReal(static_cast<double>(misses)));
    SET_VECTOR_ELT(info, 3, Rf_ScalarReal(static_cast<double>(cloud_total_retries())));
    Rf_unprotect(1);
    return info;
}

SEXP nimbra_list_streams(void)
{
    const std::vector<cloud_stream *> open_streams = cloud_stream_open_list();
    R_xlen_t n = static_cast<R_xlen_t>(open_streams.size());
    static const char *const names[] = {"url", "file_size", "cache_blocks", "cache_hits",
                                        "cache_misses"};
    SEXP frame = Rf_protect(Rf_allocVector(VECSXP, 5));
    SEXP url = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(frame, 0, url);
    SEXP size = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(frame, 1, size);
    SEXP blocks = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(frame, 2, blocks);
    SEXP hits = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(frame, 3, hits);
    SEXP misses = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(frame, 4, misses);
    for (R_xlen_t i = 0; i < n; i++) {
        const cloud_stream *stream = open_streams[static_cast<size_t>(i)];
        SET_STRING_ELT(url, i, Rf_mkChar(redact_url(stream->url).c_str()));
        REAL(size)[i] = static_cast<double>(stream->file_size);
        INTEGER(blocks)[i] = stream->cache.block_count;
        REAL(hits)[i] = static_cast<double>(stream->cache.hits);
        REAL(misses)[i] = static_cast<double>(stream->cache.misses);
    }

    SEXP column_names = Rf_protect(Rf_allocVector(STRSXP, 5));
    for (int i = 0; i < 5; i++)
        SET_STRING_ELT(column_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(frame, R_NamesSymbol, column_names);
    Rf_setAttrib(frame, R_ClassSymbol, Rf_mkString("data.frame"));
    // R's compact row names: c(NA, -n).
    SEXP row_names = Rf_protect(Rf_allocVector(INTSXP, 2));
    INTEGER(row_names)[0] = R_NaInt;
    INTEGER(row_names)[1] = -static_cast<int>(n);
    Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
    Rf_unprotect(3);
    return frame;
}

SEXP nimbra_redact_url(SEXP url)
{
    return r_boundary([&]() -> SEXP {
        if (TYPEOF(url) != STRSXP || XLENGTH(url) != 1 || STRING_ELT(url, 0) == NA_STRING)
            throw ErrNimbra("the URL must be one string");
        const std::string shown = redact_url(Rf_translateCharUTF8(STRING_ELT(url, 0)));
        return Rf_ScalarString(Rf_mkCharLenCE(shown.data(), static_cast<int>(shown.size()), CE_UTF8));
    });
}

}  // extern "C"
