// nimbraStat and nimbraList: the contract is in object_routines.h.
#include "r_layer/object_routines.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <R_ext/Arith.h>

#include "credentials/credential_source.h"
#include "providers/listing.h"
#include "providers/provider_interface.h"
#include "providers/provider_table.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/open_routines.h"
#include "r_layer/r_args.h"
#include "transport/object_request.h"
#include "util/redact.h"
#include "util/text.h"

namespace {

/* The listing's request needs only the container: the providers describe one
 * object, so the location given to them names this stand-in below it. It
 * never reaches a request. */
const char kStandInObject[] = "listing";

/* Configures `location` from the R configuration through the provider table;
 * `lead` opens the message of a refusal, which quotes `shown`. Throws the
 * refusal, remembered for the R code. */
void configure(const std::string &location, const std::string &shown, SEXP config, SEXP source,
               const char *lead, provider_instance &out)
{
    // The entry is looked up first only so an unknown scheme is refused before any configuration
    // is read.
    const provider_entry *entry = provider_for(location.c_str());
    if (entry == nullptr)
        throw refused_location("", "Unsupported location");
    provider_configuration c;
    // Each setting is read by name from the R list when the provider asks for it; missing names
    // come back empty.
    c.text = [&](const char *name) { return r_named_string_arg(config, name); };
    // The credentials that change, which the configuration function found.
    if (TYPEOF(source) == EXTPTRSXP)
        c.source = routine_source(source, *entry);
    std::string error;
    // This overload fills `out` and, on refusal, `error`; a null out.config is the only sign of
    // refusal checked here.
    provider_for(location.c_str(), c, out, error);
    // The refusal quotes what the user gave, not the stand-in (the
    // providers' reasons name a container or endpoint, never the location).
    if (out.config == nullptr)
        throw refused_location(entry->descriptor->name, lead, shown.c_str(), error.c_str());
}

/* The transfer's failure, worded for R and remembered. */
ErrNimbra transfer_failure(const transfer_outcome &outcome)
{
    // The message is the one describe_outcome already built and cut, and the record is remembered
    // before the throw.
    nimbra_failure failure = describe_outcome(outcome);
    remember_failure(failure);
    return ErrNimbra(failure.message);
}

/* An answer that came but cannot be used. */
ErrNimbra answer_failure(const char *provider, const std::string &url, const std::string &why)
{
    nimbra_failure failure;
    // The message is cut to kMaxMessageBytes after assembly, so a long reason from the parser
    // cannot push the whole error past R's limit.
    failure.kind = "answer";
    failure.provider = provider;
    failure.url = redact_url(url);
    failure.message = std::string(provider) + ": the listing from '" + failure.url + "' cannot be read: " + why;
    if (failure.message.size() > kMaxMessageBytes)
        failure.message.resize(kMaxMessageBytes);
    remember_failure(failure);
    return ErrNimbra(failure.message);
}

double number_or_na(int64_t value)
{
    // A negative value means the answer gave no size and becomes NA; zero stays a real size.
    return value >= 0 ? static_cast<double>(value) : NA_REAL;
}

double time_or_na(double seconds)
{
    // NaN marks an unknown time; it is mapped to R's NA so the R side sees a missing value rather
    // than NaN.
    return isnan(seconds) ? NA_REAL : seconds;
}

// Holds one object's metadata as read from an answer; size -1 and a NaN time mean unknown until
// mapped to NA.
struct stat_result {
    std::string url;
    int64_t size = -1;
    double modified = NAN;
    std::string etag;
    std::string content_type;
};

// The size is read by the provider entry's own answer_size, which sees only the status and headers
// through the lambda.
stat_result describe(const provider_entry &entry, const object_answer &answer)
{
    stat_result r;
    metadata_answer read;
    read.status = answer.status;
    read.header = [&answer](const char *name) { return answer.header(name); };
    r.size = entry.answer_size(read);
    // A missing or unreadable Last-Modified leaves the time NaN, which becomes NA.
    if (!parse_http_date(answer.header("last-modified"), &r.modified))
        r.modified = NAN;
    // For a 416 answer (range not satisfiable) the ETag and Content-Type are left empty, so only
    // size and date are taken from it.
    if (answer.status != 416) {
        r.etag = answer.header("etag");
        r.content_type = answer.header("content-type");
    }
    return r;
}

// Both vectors are protected while the names are made; the list is returned unprotected, so each
// caller protects it at once.
SEXP named_list(const char *const *names, int count)
{
    SEXP list = Rf_protect(Rf_allocVector(VECSXP, count));
    SEXP list_names = Rf_protect(Rf_allocVector(STRSXP, count));
    for (int i = 0; i < count; i++)
        SET_STRING_ELT(list_names, i, Rf_mkCharCE(names[i], CE_UTF8));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    Rf_unprotect(2);
    return list;
}

SEXP utf8_string(const std::string &text)
{
    return Rf_ScalarString(Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8));
}

}  // namespace

extern "C" SEXP nimbra_stat(SEXP url_arg, SEXP config, SEXP source)
{
    return r_boundary([&]() -> SEXP {
        const std::string url = r_string_arg(url_arg);
        // An empty URL is refused here, before the provider table is consulted.
        if (url.empty())
            throw refused_location("", "The URL is empty or missing");
        provider_instance c;
        configure(url, url, config, source, "Invalid URL", c);
        const cloud_provider *provider = c.entry->descriptor;
        provider_call call = {"HEAD", 0, "", "", "", 0};
        object_answer answer;
        transfer_outcome failure;
        if (!object_request(provider, c.config, call, &answer, &failure))
            throw transfer_failure(failure);
        stat_result r = describe(*c.entry, answer);
        // The URL shown is the provider's own form of the location, redacted, not the text the
        // user passed.
        r.url = redact_url(provider->url(c.config));

        static const char *const names[] = {"url", "size", "last_modified", "etag", "content_type"};
        // The result is protected before its elements are allocated, since each allocation can
        // trigger garbage collection.
        SEXP result = Rf_protect(named_list(names, 5));
        SET_VECTOR_ELT(result, 0, utf8_string(r.url));
        SET_VECTOR_ELT(result, 1, Rf_ScalarReal(number_or_na(r.size)));
        SET_VECTOR_ELT(result, 2, Rf_ScalarReal(time_or_na(r.modified)));
        SET_VECTOR_ELT(result, 3, utf8_string(r.etag));
        SET_VECTOR_ELT(result, 4, utf8_string(r.content_type));
        Rf_unprotect(1);
        return result;
    });
}

extern "C" SEXP nimbra_list_page(SEXP container_arg, SEXP config, SEXP source, SEXP prefix_arg,
                                 SEXP delimiter_arg, SEXP token_arg, SEXP page_size_arg)
{
    return r_boundary([&]() -> SEXP {
        const std::string container = r_string_arg(container_arg);
        // NA and values outside 1 to 1000 are refused, e.g. 0 or 1001, before any configuration or
        // request.
        const int page_size = Rf_asInteger(page_size_arg);
        if (page_size == NA_INTEGER || page_size < 1 || page_size > 1000)
            throw refused_location("", "the page size must be a whole number from 1 to 1000");
        provider_instance c;
        configure(container + "/" + kStandInObject, container, config, source, "Cannot list", c);
        const cloud_provider *provider = c.entry->descriptor;
        // Listing needs a provider with a listing parser that also signs its calls, so plain HTTP
        // locations are refused here.
        if (c.entry->parse_listing == nullptr || !provider_signs_calls(provider))
            throw refused_location(provider->name, "Only s3://, gs:// and az:// locations can be listed");
        const std::string prefix = r_string_arg(prefix_arg);
        const std::string delimiter = r_string_arg(delimiter_arg);
        const std::string token = r_string_arg(token_arg);
        provider_call call = {"GET", 1, prefix.c_str(), delimiter.c_str(), token.c_str(), page_size};
        object_answer answer;
        transfer_outcome failure;
        if (!object_request(provider, c.config, call, &answer, &failure))
            throw transfer_failure(failure);

        listing_page page;
        // An empty reason means the body parsed; any other text is the parser's account of why it
        // could not.
        const std::string why = c.entry->parse_listing(answer.body, &page);
        if (!why.empty())
            throw answer_failure(provider->name, container, why);

        const R_xlen_t n = static_cast<R_xlen_t>(page.entries.size());
        static const char *const names[] = {"name", "is_prefix", "size", "last_modified", "etag", "next_token"};
        SEXP result = Rf_protect(named_list(names, 6));
        // Each column is stored in the protected result as soon as it is allocated, which keeps it
        // alive through the allocations that follow.
        SEXP name = Rf_allocVector(STRSXP, n);
        SET_VECTOR_ELT(result, 0, name);
        SEXP is_prefix = Rf_allocVector(LGLSXP, n);
        SET_VECTOR_ELT(result, 1, is_prefix);
        SEXP size = Rf_allocVector(REALSXP, n);
        SET_VECTOR_ELT(result, 2, size);
        SEXP modified = Rf_allocVector(REALSXP, n);
        SET_VECTOR_ELT(result, 3, modified);
        SEXP etag = Rf_allocVector(STRSXP, n);
        SET_VECTOR_ELT(result, 4, etag);
        for (R_xlen_t i = 0; i < n; i++) {
            const listing_entry &e = page.entries[static_cast<size_t>(i)];
            SET_STRING_ELT(name, i, Rf_mkCharLenCE(e.name.data(), static_cast<int>(e.name.size()), CE_UTF8));
            LOGICAL(is_prefix)[i] = e.is_prefix ? TRUE : FALSE;
            REAL(size)[i] = number_or_na(e.size);
            REAL(modified)[i] = time_or_na(e.modified);
            SET_STRING_ELT(etag, i, Rf_mkCharLenCE(e.etag.data(), static_cast<int>(e.etag.size()), CE_UTF8));
        }
        // An empty next_token tells the R code this was the last page.
        SET_VECTOR_ELT(result, 5, utf8_string(page.next_token));
        Rf_unprotect(1);
        return result;
    });
}

extern "C" SEXP nimbra_list_index(SEXP url_arg, SEXP config, SEXP source)
{
    return r_boundary([&]() -> SEXP {
        const std::string url = r_string_arg(url_arg);
        if (url.empty())
            throw refused_location("", "The URL is empty or missing");
        provider_instance c;
        configure(url, url, config, source, "Cannot list", c);
        const cloud_provider *provider = c.entry->descriptor;
        // Signed providers have real listings, so only unsigned (plain HTTP) locations are read
        // from an index page.
        if (provider_signs_calls(provider))
            throw refused_location(provider->name, "Only web directories are listed from their index page");
        provider_call call = {"GET", 1, "", "", "", 0};
        object_answer answer;
        transfer_outcome failure;
        if (!object_request(provider, c.config, call, &answer, &failure))
            throw transfer_failure(failure);
        // Anything but a page (a file the URL names after all, a JSON
        // answer) would list the links it happens to contain, or nothing.
        const std::string type = lower_ascii(trim_blanks(answer.header("content-type")));
        // Only the start is compared after lowering and trimming, so "Text/HTML; charset=utf-8"
        // passes; a refused type is quoted at most 64 characters long, or as "missing".
        if (type.compare(0, 9, "text/html") != 0 && type.compare(0, 21, "application/xhtml+xml") != 0) {
            throw answer_failure(provider->name, url,
                                 "it is not a directory index page (its Content-Type is " +
                                     (type.empty() ? std::string("missing") : "'" + type.substr(0, 64) + "'") +
                                     ", not text/html)");
        }
        std::vector<index_entry> entries;
        const std::string why = parse_html_index(answer.body, url, &entries);
        if (!why.empty())
            throw answer_failure(provider->name, url, why);

        // The columns are filled the same way as for a listing page, each stored in the protected
        // result right after allocation.
        const R_xlen_t n = static_cast<R_xlen_t>(entries.size());
        static const char *const names[] = {"name", "href", "is_prefix", "size"};
        SEXP result = Rf_protect(named_list(names, 4));
        SEXP name = Rf_allocVector(STRSXP, n);
        SET_VECTOR_ELT(result, 0, name);
        SEXP href = Rf_allocVector(STRSXP, n);
        SET_VECTOR_ELT(result, 1, href);
        SEXP is_prefix = Rf_allocVector(LGLSXP, n);
        SET_VECTOR_ELT(result, 2, is_prefix);
        SEXP size = Rf_allocVector(REALSXP, n);
        SET_VECTOR_ELT(result, 3, size);
        for (R_xlen_t i = 0; i < n; i++) {
            const index_entry &e = entries[static_cast<size_t>(i)];
            SET_STRING_ELT(name, i, Rf_mkCharLenCE(e.name.data(), static_cast<int>(e.name.size()), CE_UTF8));
            SET_STRING_ELT(href, i, Rf_mkCharLenCE(e.href.data(), static_cast<int>(e.href.size()), CE_UTF8));
            LOGICAL(is_prefix)[i] = e.is_directory ? TRUE : FALSE;
            REAL(size)[i] = number_or_na(e.size);
        }
        Rf_unprotect(1);
        return result;
    });
}
