/* The registry of the process-wide settings a user changes (nimbraOptions()):
 * one entry per setting, with the subsystem that keeps its value, the rule of
 * the values it accepts and that rule in words, and the getter and setter of
 * the value where its owner keeps it. The listing, the checks and their
 * messages, and the native reading and changing of settings are all made from
 * these entries, so a setting is described once.
 *
 * The type lives here, below every owner: each subsystem adds its own entries
 * (transport/transfer_policy.h, providers/s3_provider.h,
 * credentials/aws_sources.h, and the R layer's own), and the R layer, which
 * may reach all of them, assembles the one registry and fixes the order in
 * which settings are shown. Entries are added once and never removed; the
 * registry lives for the process. Used on R's thread only.
 *
 * add() and arrange() throw std::logic_error on a registry that would not
 * describe each setting exactly once; set() throws what the owner's setter
 * throws (std::bad_alloc while copying a path). */
#ifndef NIMBRA_UTIL_SETTINGS_REGISTRY_H
#define NIMBRA_UTIL_SETTINGS_REGISTRY_H

#include <functional>
#include <string>
#include <vector>

enum class setting_kind {
    whole_number,  /* a whole number from min to max (inclusive), carried in a double */
    flag,          /* TRUE or FALSE */
    path,          /* a file that exists; "" for none */
    folder,        /* a folder, made by the setter when missing; "" for none */
    text           /* one line of printable text (no control characters); "" for the default */
};

/* A value of a setting; the field its kind names is the one that counts. */
struct setting_value {
    double number = 0;
    bool flag = false;
    std::string text;
};

struct setting_entry {
    std::string name;     /* as the user spells it */
    std::string owner;    /* the subsystem that keeps the value */
    setting_kind kind = setting_kind::whole_number;
    double min = 0;       /* whole_number only */
    double max = 0;
    std::string range;    /* the values it accepts, in words: "'<name>' must be <range>" */
    std::function<setting_value()> get;
    /* Called with accepted values only (accepts()). */
    std::function<void(const setting_value &)> set;

    /* Whether `value` is one this setting takes: for a number, finite, whole
     * and within [min, max]; for text, no control character (a line break
     * would start a header of its own); any flag or path. */
    bool accepts(const setting_value &value) const;
};

class settings_registry {
public:
    /* Adds one setting; a second entry of the same name throws. */
    void add(setting_entry entry);
    /* Puts the entries in the order of `names` (the order users see them),
     * which must name every entry exactly once. */
    void arrange(const std::vector<std::string> &names);
    const std::vector<setting_entry> &entries() const { return entries_; }
    /* The entry called `name`, or null. */
    const setting_entry *find(const std::string &name) const;

private:
    std::vector<setting_entry> entries_;
};

/* A whole-number entry, for the owners' lists. */
setting_entry whole_number_setting(const char *name, const char *owner, double min, double max,
                                   const char *range, std::function<double()> get,
                                   std::function<void(double)> set);
/* A flag entry ("TRUE or FALSE"). */
setting_entry flag_setting(const char *name, const char *owner, std::function<bool()> get,
                           std::function<void(bool)> set);

#endif
