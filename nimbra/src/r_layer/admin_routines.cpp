// Administration: settings (assembled here from every owner's entries), cache
// statistics, stream listing.
#include "r_layer/admin_routines.h"

#include <string.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "credentials/aws_sources.h"
#include "credentials/credential_source.h"
#include "disk_cache/disk_cache.h"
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
#include "util/settings_registry.h"

namespace {

// A time-out in whole seconds: finite values above 0 truncated; anything
// else 0, which the setter ignores.
int seconds_setting(SEXP value)
{
    // Rf_asReal yields NA for NA or non-numeric input, and R_finite refuses NA. The bound
    // 2147483648 (2^31) keeps the cast inside int. For example, 2.9 becomes 2, while 0.5 truncates
    // to 0 and is therefore ignored like a refused value.
    double x = Rf_asReal(value);
    if (!R_finite(x) || x <= 0 || x >= 2147483648.0)
        return 0;
    return static_cast<int>(x);
}

// The retry limit: finite values of 0 or more truncated; anything else -1,
// which the setter ignores.
int retries_setting(SEXP value)
{
    // The checks mirror seconds_setting, but 0 is accepted here, so 0.7 truncates to 0 retries and
    // is applied, while -0.5 gives -1 and is ignored.
    double x = Rf_asReal(value);
    if (!R_finite(x) || x < 0 || x >= 2147483648.0)
        return -1;
    return static_cast<int>(x);
}

// Returns the list unprotected, so every caller must protect it or store it into a protected
// object before R allocates again. `names` must hold at least n strings.
SEXP named_list(int n, const char *const *names)
{
    SEXP list = Rf_protect(Rf_allocVector(VECSXP, n));
    // The names vector is protected too, because each Rf_mkChar call allocates and could otherwise
    // collect the list or its names.
    SEXP list_names = Rf_protect(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++)
        SET_STRING_ELT(list_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    Rf_unprotect(2);
    return list;
}

// The R layer's own settings. `progress` is the user's choice; the line
// shows only where someone watches the console, which the R code decides
// (nimbra_set_progress). nimbraList() stops after max_list_pages pages: a
// service that never stops handing out continuation tokens must not page
// forever (1e5 pages of 1000 names is 1e8 objects).
bool progress_wanted = true;
// A double because the whole_number setting's getter and setter exchange doubles; the registered
// range of 1 to 1e9 keeps it whole.
double max_list_pages = 1e5;

// Every user setting, each entered by the subsystem that keeps it; the order
// is the one nimbraOptions() shows.
settings_registry build_user_settings()
{
    // Each subsystem adds its own entries here; arrange then sets the shown order by name,
    // independent of the order of these calls.
    settings_registry registry;
    transfer_policy_register_settings(registry);
    s3_provider_register_settings(registry);
    aws_sources_register_settings(registry);
    disk_cache_register_settings(registry);
    registry.add(flag_setting("progress", "r_layer", [] { return progress_wanted; },
                              [](bool on) { progress_wanted = on; }));
    registry.add(flag_setting("require_validator", "r_layer", [] { return require_validator(); },
                              [](bool on) { set_require_validator(on); }));
    // The range text is what nimbra_settings quotes on refusal, giving "'max_list_pages' must be a
    // whole number from 1 to 1e9".
    registry.add(whole_number_setting("max_list_pages", "r_layer", 1, 1e9, "a whole number from 1 to 1e9",
                                      [] { return max_list_pages; },
                                      [](double pages) { max_list_pages = pages; }));
    registry.arrange({"connect_timeout", "stall_timeout", "min_rate", "deadline_rate", "max_retries",
                      "cache_size_mb", "total_cache_mb", "max_connections", "max_small_connections",
                      "max_ranges_per_request", "readahead_mb", "ca_bundle", "user_agent", "progress",
                      "follow_bucket_region", "require_validator", "credential_process_timeout",
                      "max_list_pages", "disk_cache", "disk_cache_mb", "disk_cache_unvalidated"});
    return registry;
}

const settings_registry &user_settings()
{
    // A function-local static, built on the first call and shared by every later one. If building
    // throws, for example bad_alloc, the language retries the initialisation on the next call.
    static const settings_registry registry = build_user_settings();
    return registry;
}

// The value an R object gives a setting of this entry's kind: one number
// (integer or double), one logical that is not NA, or one string that is not
// NA. False when `value` is none of these; the range is checked apart.
bool setting_from_r(const setting_entry &entry, SEXP value, setting_value *out)
{
    // Refuses NULL and vectors of two or more values, so only a scalar of the right type passes.
    if (Rf_xlength(value) != 1)
        return false;
    switch (entry.kind) {
    case setting_kind::whole_number:
        if (TYPEOF(value) != REALSXP && TYPEOF(value) != INTSXP)
            return false;
        // Integers are widened to double, so 5L becomes 5.0. Whether the number is whole and in
        // range is left to entry.accepts.
        out->number = Rf_asReal(value);
        return true;
    case setting_kind::flag:
        if (TYPEOF(value) != LGLSXP || LOGICAL(value)[0] == NA_LOGICAL)
            return false;
        // NA was refused just above, so only TRUE and FALSE remain and map to true and false.
        out->flag = LOGICAL(value)[0] == TRUE;
        return true;
    case setting_kind::path:
    case setting_kind::folder:
    case setting_kind::text:
        if (TYPEOF(value) != STRSXP || STRING_ELT(value, 0) == NA_STRING)
            return false;
        out->text = r_string_arg(value);
        return true;
    }
    // Reached only for a kind value outside the enumerators listed in the switch.
    return false;
}

SEXP setting_to_r(const setting_entry &entry, const setting_value &value)
{
    // Text kinds break out of the switch and share the string return after it, so every path
    // returns a value.
    switch (entry.kind) {
    case setting_kind::whole_number:
        return Rf_ScalarReal(value.number);
    case setting_kind::flag:
        return Rf_ScalarLogical(value.flag ? TRUE : FALSE);
    case setting_kind::path:
    case setting_kind::folder:
    case setting_kind::text:
        break;
    }
    return Rf_mkString(value.text.c_str());
}

// These names fill the "kind" field of nimbra_setting_rules. Path and any unlisted value fall
// through to "path".
const char *kind_name(setting_kind kind)
{
    switch (kind) {
    case setting_kind::whole_number:
        return "whole_number";
    case setting_kind::flag:
        return "flag";
    case setting_kind::folder:
        return "folder";
    case setting_kind::text:
        return "text";
    case setting_kind::path:
        break;
    }
    return "path";
}

}  // namespace

extern "C" {

// Starts from the current transfer settings so that only these three fields change. A refused
// value becomes the sentinel (0 or -1) that cloud_apply_settings ignores, which keeps the old
// value of that field.
SEXP nimbra_set_options(SEXP connect_timeout, SEXP stall_timeout, SEXP max_retries)
{
    transfer_settings wanted = cloud_settings();
    wanted.connect_timeout_s = seconds_setting(connect_timeout);
    wanted.stall_time_s = seconds_setting(stall_timeout);
    wanted.max_retries = retries_setting(max_retries);
    cloud_apply_settings(wanted);
    return R_NilValue;
}

// Returns every setting with its value after the changes. An empty list changes nothing and only
// reads the settings.
SEXP nimbra_settings(SEXP changes)
{
    return r_boundary([&]() -> SEXP {
        const settings_registry &registry = user_settings();
        // Every change is checked before any is made, so a refused one changes nothing.
        SEXP names = Rf_getAttrib(changes, R_NamesSymbol);
        const R_xlen_t n = Rf_xlength(changes);
        // Names may be missing only for an empty list, so list() is a read and any other unnamed
        // list is refused.
        if (TYPEOF(changes) != VECSXP || (n > 0 && TYPEOF(names) != STRSXP))
            throw ErrNimbra("the changes of settings must be a named list");
        std::vector<std::pair<const setting_entry *, setting_value>> wanted;
        for (R_xlen_t i = 0; i < n; i++) {
            const char *name = R_CHAR(STRING_ELT(names, i));
            const setting_entry *entry = registry.find(name);
            if (entry == nullptr)
                throw ErrNimbra("there is no setting called '%s'", name);
            setting_value value;
            // The entry's own range text explains the refusal, whether the value had the wrong
            // type or was out of range.
            if (!setting_from_r(*entry, VECTOR_ELT(changes, i), &value) || !entry->accepts(value))
                throw ErrNimbra("'%s' must be %s", name, entry->range.c_str());
            wanted.emplace_back(entry, std::move(value));
        }
        // The second pass applies the checked values in list order. If a set runs out of memory,
        // the changes before it in the list stay applied.
        for (const auto &change : wanted) {
            try {
                change.first->set(change.second);
            } catch (const std::bad_alloc &) {
                if (change.first->kind == setting_kind::path || change.first->kind == setting_kind::folder ||
                    change.first->kind == setting_kind::text)
                    throw ErrNimbra("no memory to keep the text of '%s'", change.first->name.c_str());
                // Other kinds rethrow bad_alloc unchanged, so r_boundary reports it.
                throw;
            }
        }
        // This runs only when at least one change was made; a read with list() never triggers a
        // retry of the credential sources.
        if (n > 0)
            credential_sources_retry_now();  // what a failed token fetch lacked may be here now

        const std::vector<setting_entry> &entries = registry.entries();
        // Both vectors stay protected while Rf_mkChar and setting_to_r allocate inside the loop.
        SEXP settings = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(entries.size())));
        SEXP setting_names = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(entries.size())));
        for (size_t i = 0; i < entries.size(); i++) {
            SET_STRING_ELT(setting_names, static_cast<R_xlen_t>(i), Rf_mkChar(entries[i].name.c_str()));
            // get() is read after the changes, so the result shows the values now in force, not
            // the ones requested.
            SET_VECTOR_ELT(settings, static_cast<R_xlen_t>(i), setting_to_r(entries[i], entries[i].get()));
        }
        Rf_setAttrib(settings, R_NamesSymbol, setting_names);
        Rf_unprotect(2);
        return settings;
    });
}

SEXP nimbra_setting_rules(void)
{
    return r_boundary([&]() -> SEXP {
        const std::vector<setting_entry> &entries = user_settings().entries();
        // The field order matches the indices 0 to 4 used in the loop below.
        static const char *const fields[] = {"owner", "kind", "min", "max", "range"};
        SEXP rules = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(entries.size())));
        SEXP rule_names = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(entries.size())));
        for (size_t i = 0; i < entries.size(); i++) {
            const setting_entry &entry = entries[i];
            SET_STRING_ELT(rule_names, static_cast<R_xlen_t>(i), Rf_mkChar(entry.name.c_str()));
            // The unprotected rule is stored into the protected rules list before any further
            // allocation, which keeps it reachable for the Rf_mkString calls that follow.
            SEXP rule = named_list(5, fields);
            SET_VECTOR_ELT(rules, static_cast<R_xlen_t>(i), rule);
            SET_VECTOR_ELT(rule, 0, Rf_mkString(entry.owner.c_str()));
            SET_VECTOR_ELT(rule, 1, Rf_mkString(kind_name(entry.kind)));
            SET_VECTOR_ELT(rule, 2, Rf_ScalarReal(entry.min));
            SET_VECTOR_ELT(rule, 3, Rf_ScalarReal(entry.max));
            SET_VECTOR_ELT(rule, 4, Rf_mkString(entry.range.c_str()));
        }
        Rf_setAttrib(rules, R_NamesSymbol, rule_names);
        Rf_unprotect(2);
        return rules;
    });
}

// An unknown serial gives NULL rather than an error, so R can ask about a stream that is already
// closed.
SEXP nimbra_stream_status(SEXP serial)
{
    const cloud_stream *stream = cloud_stream_by_serial(Rf_asInteger(serial));
    if (stream == nullptr)
        return R_NilValue;
    static const char *const names[] = {"url",        "file_size",    "cache_blocks", "cache_bytes",
                                        "cache_capacity_bytes", "cache_hits", "cache_misses", "validator",
                                        "origin"};
    // named_list returns its result unprotected, so it is protected here across the allocations
    // that fill it.
    SEXP status = Rf_protect(named_list(9, names));
    // The URL is shown through redact_url, the same form nimbra_list_streams uses.
    SET_VECTOR_ELT(status, 0, Rf_mkString(redact_url(stream->url).c_str()));
    SET_VECTOR_ELT(status, 1, Rf_ScalarReal(static_cast<double>(stream->file_size)));
    SET_VECTOR_ELT(status, 2, Rf_ScalarInteger(stream->cache.block_count));
    // Blocks count at one block size each (the last block of the object may hold less).
    double held = static_cast<double>(cloud_stream_cached_bytes(stream));
    // With 1 MiB blocks, three cached blocks of a 2.5 MiB object count 3 MiB, which is clamped to
    // 2.5 MiB. A negative size skips the clamp.
    if (stream->file_size >= 0 && held > static_cast<double>(stream->file_size))
        held = static_cast<double>(stream->file_size);
    SET_VECTOR_ELT(status, 3, Rf_ScalarReal(held));
    // The product is computed in double, so a large block count times a large block size cannot
    // overflow an integer.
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

// For an ETag of x1, no Last-Modified and 1024 bytes, the result is "etag:x1 modified: size:1024".
SEXP nimbra_stream_identity(SEXP serial)
{
    const cloud_stream *stream = cloud_stream_by_serial(Rf_asInteger(serial));
    if (stream == nullptr)
        return R_NilValue;
    const curl_backend *backend = static_cast<const curl_backend *>(stream->ctx);
    // Every part, even an empty validator: an object without one is pinned
    // by its size at least.
    std::string etag, last_modified;
    response_checks_validators(backend->checks, &etag, &last_modified);
    const std::string identity = "etag:" + etag + " modified:" + last_modified +
                                 " size:" + std::to_string(stream->file_size);
    return Rf_mkString(identity.c_str());
}

// Empties the memory cache of every open stream and replaces its planned-read counters with
// value-initialised ones, so nimbra_planned_info starts again from zero.
SEXP nimbra_cache_clear(void)
{
    for (cloud_stream *stream : cloud_stream_open_list()) {
        cache_clear_all(&stream->cache);
        cloud_stream_planned_counts(stream) = cloud_planned_counts();
    }
    return R_NilValue;
}

SEXP nimbra_disk_cache_clear(void)
{
    return r_boundary([&]() -> SEXP {
        disk_cache_clear();
        return R_NilValue;
    });
}

SEXP nimbra_disk_cache_info(void)
{
    return r_boundary([&]() -> SEXP {
        const disk_cache_usage usage = disk_cache_scan();
        const disk_cache_counters counts = disk_cache_counts();
        static const char *const names[] = {"folder", "limit_mb", "bytes", "entries", "hits",
                                            "misses", "hit_bytes", "stored_bytes", "bad_entries"};
        const std::string folder = disk_cache_folder();
        SEXP info = Rf_protect(named_list(9, names));
        SET_VECTOR_ELT(info, 0, Rf_mkString(folder.c_str()));
        // The limit in bytes is shifted by 20 to give whole MiB, truncating, so 1610612736 bytes
        // shows as 1536.
        SET_VECTOR_ELT(info, 1, Rf_ScalarReal(static_cast<double>(disk_cache_limit() >> 20)));
        // The seven values fill positions 2 to 8, in the order of `names` from "bytes" to
        // "bad_entries".
        const double values[] = {double(usage.bytes), double(usage.entries), double(counts.hits),
                                 double(counts.misses), double(counts.hit_bytes),
                                 double(counts.stored_bytes), double(counts.bad_entries)};
        for (int i = 0; i < 7; i++)
            SET_VECTOR_ELT(info, i + 2, Rf_ScalarReal(values[i]));
        Rf_unprotect(1);
        return info;
    });
}

SEXP nimbra_disk_cache_warning(void)
{
    return r_boundary([&]() -> SEXP {
        const std::string warning = disk_cache_take_warning();
        // An empty warning gives NULL, so R can test the result with is.null.
        return warning.empty() ? R_NilValue : Rf_mkString(warning.c_str());
    });
}

// Sums only the streams open now, so a closed stream's hits and misses no longer count; retries
// come from cloud_total_retries.
SEXP nimbra_cache_info(void)
{
    // 64-bit sums keep many streams' counters from overflowing before the conversion to double.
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

SEXP nimbra_planned_info(void)
{
    // Planned reads fetch around the cache: without their own counts a
    // selection of many megabytes would show as no lookups at all, and a
    // plan that merged far more than was selected would go unseen.
    cloud_planned_counts planned;
    // Adds the reads, wanted bytes and moved bytes of every open stream into one total.
    for (const cloud_stream *stream : cloud_stream_open_list()) {
        const cloud_planned_counts &counts = cloud_stream_planned_counts(stream);
        planned.reads += counts.reads;
        planned.wanted_bytes += counts.wanted_bytes;
        planned.moved_bytes += counts.moved_bytes;
    }
    static const char *const names[] = {"planned_reads", "planned_bytes", "moved_bytes", "amplification"};
    SEXP info = Rf_protect(named_list(4, names));
    SET_VECTOR_ELT(info, 0, Rf_ScalarReal(static_cast<double>(planned.reads)));
    SET_VECTOR_ELT(info, 1, Rf_ScalarReal(static_cast<double>(planned.wanted_bytes)));
    SET_VECTOR_ELT(info, 2, Rf_ScalarReal(static_cast<double>(planned.moved_bytes)));
    // For 10 MB selected and 15 MB fetched, the amplification is 1.5. When nothing was selected it
    // is NA instead of a division by zero.
    SET_VECTOR_ELT(info, 3, Rf_ScalarReal(planned.wanted_bytes > 0
                                              ? static_cast<double>(planned.moved_bytes) /
                                                    static_cast<double>(planned.wanted_bytes)
                                              : R_NaReal));
    Rf_unprotect(1);
    return info;
}

// Builds the data.frame directly as a list of five equal-length columns with class and compact row
// names, one row per open stream.
SEXP nimbra_list_streams(void)
{
    const std::vector<cloud_stream *> open_streams = cloud_stream_open_list();
    R_xlen_t n = static_cast<R_xlen_t>(open_streams.size());
    static const char *const names[] = {"url", "file_size", "cache_blocks", "cache_hits",
                                        "cache_misses"};
    SEXP frame = Rf_protect(Rf_allocVector(VECSXP, 5));
    // Each column is stored into the protected frame as soon as it is allocated, so it stays
    // reachable during the next allocation.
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
    // For three streams the row names are c(NA, -3), which R expands to rows 1 to 3.
    INTEGER(row_names)[1] = -static_cast<int>(n);
    Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
    // Unprotects the three objects protected here: frame, column_names and row_names.
    Rf_unprotect(3);
    return frame;
}

SEXP nimbra_redact_url(SEXP url)
{
    return r_boundary([&]() -> SEXP {
        // Refuses anything other than one non-NA string before redact_url is called.
        if (TYPEOF(url) != STRSXP || XLENGTH(url) != 1 || STRING_ELT(url, 0) == NA_STRING)
            throw ErrNimbra("the URL must be one string");
        // The input is translated to UTF-8, and the result is marked CE_UTF8 with its explicit
        // length, so R knows its encoding.
        const std::string shown = redact_url(Rf_translateCharUTF8(STRING_ELT(url, 0)));
        return Rf_ScalarString(Rf_mkCharLenCE(shown.data(), static_cast<int>(shown.size()), CE_UTF8));
    });
}

}  // extern "C"
