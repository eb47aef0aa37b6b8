/* The provider table: one entry per store the library knows (plain HTTP(S),
 * S3, GCS, Azure), and the one place that picks a store for a location.
 *
 * An entry holds all a routine needs to know of its store: the schemes it
 * takes, its documented descriptor (cloud_provider.h) and its own operations
 * beyond it (provider_ops: signing of range reads and of other calls, hint,
 * retarget), how a configuration is made from the texts of a configuration
 * function (with an optional credential source), and the readers of its
 * answers: listings, error bodies, the size a metadata answer tells. Each store defines its entry in its own unit; the table
 * (provider_table.cpp) lists them. The R layer asks provider_for once per
 * routine and names no store; the transport finds the operations of a
 * descriptor through provider_entry_of, by its address, so a caller's own
 * descriptor (even a copy of one of these) has no entry and is used through
 * its documented slots alone.
 *
 * Ownership: entries are constant and live for the process; a
 * provider_instance owns its configuration and frees it through the
 * descriptor. Errors: creation refuses with a message in `error`; out of
 * memory throws std::bad_alloc. Threads: none; R's main thread calls it. */
#ifndef NIMBRA_PROVIDERS_PROVIDER_TABLE_H
#define NIMBRA_PROVIDERS_PROVIDER_TABLE_H

#include <functional>
#include <memory>
#include <string>

#include "providers/answers.h"
#include "providers/cloud_provider.h"
#include "providers/listing.h"
#include "providers/provider_interface.h"

class credential_source;

/* What a store is configured with: the texts of a configuration by the names
 * its configuration function gives them ("access_key", "region", "endpoint",
 * "path_style" as "TRUE"/"FALSE"/anything else for automatic, ...), and the
 * credential source that function found. */
struct provider_configuration {
    /* The text called `name`; "" when not set. Never null. The pointer lives
     * as long as the routine that made the configuration. */
    std::function<const char *(const char *name)> text;
    /* Null: the credentials are among the texts. Otherwise the source signs
     * every request, and the texts' own credentials are not read. */
    std::shared_ptr<credential_source> source;
    /* True: a store that remembers what its services answered earlier in the
     * process (an S3 bucket's region) starts from it. False for a request
     * preview, which depends on its inputs alone. */
    bool recall = true;
};

struct provider_entry {
    /* The URL prefixes the store takes ("s3://"), null-terminated. */
    const char *const *prefixes;
    const cloud_provider *descriptor;  /* its name is the store's display name */
    const provider_ops *ops;
    /* The R function that makes the store's configuration, which messages
     * about a lost credential source name; "" when the store has none. */
    const char *configure_function;
    /* Opens the message of an open whose location the store refused
     * ("Invalid S3 URL", "Cannot open"). */
    const char *open_lead;
    /* The configuration for `url`; null with a message in `error` when the
     * store refuses the location or the configuration. Throws std::bad_alloc. */
    void *(*create)(const char *url, const provider_configuration &configuration, std::string &error);
    /* Reads one page of the store's listing answer ("" or a message, as the
     * readers in listing.h); null when the store cannot list. */
    std::string (*parse_listing)(const std::string &body, listing_page *page);
    /* The store's error body reduced to the words a person reads
     * (providers/answers.h). */
    std::string (*reduce_error_body)(const std::string &body);
    /* The object's size from a metadata answer (providers/answers.h); -1 when
     * the answer tells none. */
    int64_t (*answer_size)(const metadata_answer &answer);
};

/* A configured store: its entry and the configuration it owns. */
struct provider_instance {
    const provider_entry *entry = nullptr;
    void *config = nullptr;

    provider_instance() = default;
    ~provider_instance()
    {
        if (entry != nullptr && config != nullptr)
            entry->descriptor->free(config);
    }
    provider_instance(const provider_instance &) = delete;
    provider_instance &operator=(const provider_instance &) = delete;
    /* The configuration, which the caller then owns. */
    void *release()
    {
        void *taken = config;
        config = nullptr;
        return taken;
    }
};

/* The entry whose prefix begins `url`; null when no store takes it. */
const provider_entry *provider_for(const char *url);

/* The store of `url`, configured: sets out.entry (left null when no store
 * takes the URL, with `error` empty) and out.config (null with the store's
 * refusal in `error`). Throws std::bad_alloc. */
void provider_for(const char *url, const provider_configuration &configuration, provider_instance &out,
                  std::string &error);

/* The entry of one of the library's own descriptors, by address; null for
 * any other. */
const provider_entry *provider_entry_of(const cloud_provider *descriptor);

/* The entry whose descriptor's display name is `name` ("S3"); null for none,
 * such as a caller's own descriptor of another name. */
const provider_entry *provider_entry_named(const char *name);

/* The entry whose first prefix is `prefix` ("s3://"); null for none. For the
 * documented open routines, each of which serves one store. */
const provider_entry *provider_entry_for_prefix(const char *prefix);

#endif
