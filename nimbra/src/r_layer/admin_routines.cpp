// Administration: settings, cache statistics, stream listing.
#include "r_layer/admin_routines.h"

#include "r_layer/open_file.h"
#include "transport/transfer_policy.h"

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

// A count of connections: finite values of 1 or more within int, truncated;
// anything else 0, which the setter ignores.
int connections_setting(SEXP value)
{
    double x = Rf_asReal(value);
    if (!R_finite(x) || x < 1 || x >= 2147483648.0)
        return 0;
    return static_cast<int>(x);
}

// MiB to bytes for a setting; `minimum_mb` is the smallest value taken.
// Anything else, or a product beyond 64 bits, gives -1 (ignored).
int64_t mib_setting(SEXP value, double minimum_mb)
{
    double x = Rf_asReal(value);
    if (!R_finite(x) || x < minimum_mb)
        return -1;
    return cache_budget_bytes(x);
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

}  // namespace

extern "C" {

SEXP nimbra_set_options(SEXP connect_timeout, SEXP stall_timeout, SEXP max_retries)
{
    cloud_set_timeouts(seconds_setting(connect_timeout), seconds_setting(stall_timeout));
    cloud_set_max_retries(retries_setting(max_retries));
    return R_NilValue;
}

SEXP nimbra_set_transfer_options(SEXP max_connections, SEXP readahead_mb, SEXP total_cache_mb)
{
    int64_t total = mib_setting(total_cache_mb, 0);
    nimbra_set_transfer_settings(connections_setting(max_connections), mib_setting(readahead_mb, 0),
                                 total > 0 ? total : -1);
    SEXP now = Rf_protect(Rf_allocVector(REALSXP, 3));
    REAL(now)[0] = static_cast<double>(nimbra_get_max_connections());
    REAL(now)[1] = static_cast<double>(nimbra_get_readahead_limit()) / 1048576.0;
    REAL(now)[2] = static_cast<double>(nimbra_get_total_cache_limit()) / 1048576.0;
    Rf_unprotect(1);
    return now;
}

SEXP nimbra_cache_clear(void)
{
    for (cloud_stream *stream : open_streams)
        cache_clear_all(&stream->cache);
    return R_NilValue;
}

SEXP nimbra_cache_info(void)
{
    int64_t hits = 0;
    int64_t misses = 0;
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
        SET_STRING_ELT(url, i, Rf_mkChar(stream->url));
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

}  // extern "C"
