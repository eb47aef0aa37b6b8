// The provider table; the contract is in provider_table.h.
#include "providers/provider_table.h"

#include <string.h>

#include "providers/azure_provider.h"
#include "providers/gcs_provider.h"
#include "providers/http_provider.h"
#include "providers/s3_provider.h"

namespace {

// Every store the library knows, each defined in its own unit. A new store
// is one more line here.
const provider_entry *const kStores[] = {
    &http_provider_entry,
    &s3_provider_entry,
    &gcs_provider_entry,
    &azure_provider_entry,
};

bool begins_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

const provider_entry *provider_for(const char *url)
{
    for (const provider_entry *entry : kStores) {
        for (const char *const *prefix = entry->prefixes; *prefix != nullptr; prefix++) {
            if (begins_with(url, *prefix))
                return entry;
        }
    }
    return nullptr;
}

void provider_for(const char *url, const provider_configuration &configuration, provider_instance &out,
                  std::string &error)
{
    error.clear();
    out.entry = provider_for(url);
    if (out.entry != nullptr)
        out.config = out.entry->create(url, configuration, error);
}

const provider_entry *provider_entry_of(const cloud_provider *descriptor)
{
    // By address only: a caller's descriptor may be a copy of one of these,
    // and has the documented slots and nothing more.
    for (const provider_entry *entry : kStores) {
        if (entry->descriptor == descriptor)
            return entry;
    }
    return nullptr;
}

const provider_entry *provider_entry_named(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const provider_entry *entry : kStores) {
        if (strcmp(entry->descriptor->name, name) == 0)
            return entry;
    }
    return nullptr;
}

const provider_entry *provider_entry_for_prefix(const char *prefix)
{
    for (const provider_entry *entry : kStores) {
        if (strcmp(entry->prefixes[0], prefix) == 0)
            return entry;
    }
    return nullptr;
}
