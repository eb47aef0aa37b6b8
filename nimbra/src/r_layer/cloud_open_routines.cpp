// The .Call routines that open a TARN file: nimbra_open_location, for any
// store the provider table knows, and the documented routines of cloud
// object storage, each a thin forwarder that names its store's arguments.
// All hand them to open_location, which configures the store through the
// provider table, like the HTTP routine.
#include <string.h>

#include <new>
#include <utility>
#include <vector>

#include "providers/provider_table.h"
#include "r_layer/boundary.h"
#include "r_layer/errors.h"
#include "r_layer/failure.h"
#include "r_layer/open_file.h"
#include "r_layer/open_routines.h"
#include "r_layer/r_args.h"

// Records the failure so the R code can read it, and returns the error for the caller to throw.
// Without a URL the failure is a usage one whose message is `lead` alone; with a URL,
// describe_refused_location words it from the lead, the URL and the store's reason.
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

// `pointer` must be an external pointer whose address holds a non-empty shared_ptr; anything else,
// including a pointer whose address has been cleared, is refused with a message naming the entry's
// configure function. The shared_ptr is returned by value, so the caller shares ownership of the
// source.
std::shared_ptr<credential_source> routine_source(SEXP pointer, const provider_entry &entry)
{
    using source_holder = std::shared_ptr<credential_source>;
    const source_holder *holder =
        TYPEOF(pointer) == EXTPTRSXP ? static_cast<source_holder *>(R_ExternalPtrAddr(pointer)) : nullptr;
    if (holder == nullptr || !*holder) {
        const char *name = entry.descriptor->name;
        throw refused_location(name, (std::string("the ") + name + " credential source is gone; " +
                                      "make the configuration again with " + entry.configure_function + "()")
                                         .c_str());
    }
    return *holder;
}

// The pairs are captured by value, so the returned lookup still works after the caller's braced
// list is gone. Each lookup scans the pairs in order, and the first whose name matches is read
// with r_string_arg. A name not in the list gives "": with only {"region", x}, asking for
// "endpoint" returns "".
std::function<const char *(const char *)> routine_texts(std::vector<std::pair<const char *, SEXP>> args)
{
    return [args](const char *name) -> const char * {
        for (const auto &arg : args) {
            if (strcmp(arg.first, name) == 0)
                return r_string_arg(arg.second);
        }
        return "";
    };
}

// Only a successful create sets *entry_out, so the caller may use the entry only when this
// returns. An unknown prefix throws a plain ErrNimbra and records no failure, unlike the refusals
// below.
void *location_config(const char *prefix, SEXP url_arg, SEXP source_arg, provider_configuration configuration,
                      const provider_entry **entry_out)
{
    const provider_entry *entry = provider_entry_for_prefix(prefix);
    if (entry == nullptr)
        throw ErrNimbra("no store takes '%s' locations", prefix);
    const char *name = entry->descriptor->name;
    const char *url = r_string_arg(url_arg);
    if (url[0] == '\0')
        throw refused_location(name, (std::string(name) + " URL is empty or missing").c_str());
    // A credential source, when given, replaces whatever the configuration already held.
    if (source_arg != nullptr)
        configuration.source = routine_source(source_arg, *entry);
    // The routine's own store configures any URL given to it: one of another
    // scheme is refused by that store, in its words.
    std::string error;
    void *config = nullptr;
    // A failed allocation inside the store's create becomes an ordinary error, so the boundary
    // reports "out of memory" rather than the allocator's own text.
    try {
        config = entry->create(url, configuration, error);
    } catch (const std::bad_alloc &) {
        throw ErrNimbra("out of memory");
    }
    // The store signals refusal by returning null and leaving its reason in `error`.
    if (config == nullptr)
        throw refused_location(name, entry->open_lead, url, error.c_str());
    *entry_out = entry;
    return config;
}

SEXP open_location(const char *prefix, SEXP url_arg, SEXP source_arg, provider_configuration configuration,
                   SEXP cache_size_mb)
{
    const provider_entry *entry = nullptr;
    void *config = location_config(prefix, url_arg, source_arg, std::move(configuration), &entry);
    // Rf_asReal converts the cache size whatever numeric type R passed. The URL is read again here
    // because location_config does not return its text.
    return open_cloud_file(r_string_arg(url_arg), entry->descriptor, config, Rf_asReal(cache_size_mb));
}

extern "C" {

SEXP nimbra_open_location(SEXP url_arg, SEXP config, SEXP source_arg, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        // The store is chosen from the URL itself, so an unknown scheme is refused with no
        // provider name and no URL, which makes it a usage failure.
        const provider_entry *entry = provider_for(r_string_arg(url_arg));
        if (entry == nullptr)
            throw refused_location("", "Unsupported location");
        provider_configuration c;
        // Settings are looked up by name in the `config` list only when the store asks for them.
        c.text = [config](const char *name) { return r_named_string_arg(config, name); };
        // Any source argument that is not an external pointer is treated as no source. prefixes[0]
        // lets location_config find this same entry again by its prefix.
        return open_location(entry->prefixes[0], url_arg, TYPEOF(source_arg) == EXTPTRSXP ? source_arg : nullptr,
                             std::move(c), cache_size_mb);
    });
}

SEXP nimbra_open_s3(SEXP url_arg, SEXP access_key_arg, SEXP secret_key_arg, SEXP region_arg,
                    SEXP session_token_arg, SEXP endpoint_arg, SEXP path_style_value,
                    SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        provider_configuration c;
        c.text = routine_texts({{"access_key", access_key_arg},
                                {"secret_key", secret_key_arg},
                                {"region", region_arg},
                                {"session_token", session_token_arg},
                                {"endpoint", endpoint_arg},
                                {"path_style", path_style_value}});
        return open_location("s3://", url_arg, nullptr, std::move(c), cache_size_mb);
    });
}

SEXP nimbra_open_gcs(SEXP url_arg, SEXP access_token_arg, SEXP cache_size_mb)
{
    // The endpoint is passed as R_NilValue, and the r_boundary in nimbra_open_gcs_endpoint handles
    // any failure for this routine too.
    return nimbra_open_gcs_endpoint(url_arg, access_token_arg, R_NilValue, cache_size_mb);
}

SEXP nimbra_open_gcs_endpoint(SEXP url_arg, SEXP access_token_arg, SEXP endpoint_arg,
                              SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        provider_configuration c;
        c.text = routine_texts({{"access_token", access_token_arg}, {"endpoint", endpoint_arg}});
        return open_location("gs://", url_arg, nullptr, std::move(c), cache_size_mb);
    });
}

SEXP nimbra_open_azure(SEXP url_arg, SEXP account_name_arg, SEXP account_key_arg,
                       SEXP sas_token_arg, SEXP access_token_arg, SEXP endpoint_suffix_arg,
                       SEXP endpoint_arg, SEXP cache_size_mb)
{
    return r_boundary([&]() -> SEXP {
        provider_configuration c;
        c.text = routine_texts({{"account_name", account_name_arg},
                                {"account_key", account_key_arg},
                                {"sas_token", sas_token_arg},
                                {"access_token", access_token_arg},
                                {"endpoint_suffix", endpoint_suffix_arg},
                                {"endpoint", endpoint_arg}});
        return open_location("az://", url_arg, nullptr, std::move(c), cache_size_mb);
    });
}

}  // extern "C"
