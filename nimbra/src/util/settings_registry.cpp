// The one description of each user setting (see the header).
#include "util/settings_registry.h"

#include <math.h>

#include <stdexcept>
#include <utility>

// Text is read as unsigned bytes, so bytes from 0x80 up (UTF-8) pass and only C0 controls and DEL
// fail; flags, paths and folders take any value here.
bool setting_entry::accepts(const setting_value &value) const
{
    if (kind == setting_kind::text) {
        for (unsigned char c : value.text) {
            if (c < 0x20 || c == 0x7f)
                return false;
        }
        return true;
    }
    if (kind != setting_kind::whole_number)
        return true;
    // Example: with min 1 and max 10, 3 passes, 2.5 fails the trunc test, 11 fails max, and
    // infinity fails isfinite.
    const double x = value.number;
    // isfinite first: NaN fails every comparison and must not pass as "not below min".
    return isfinite(x) && x >= min && x <= max && x == trunc(x);
}

void settings_registry::add(setting_entry entry)
{
    // A linear search by exact name; a duplicate throws before the vector changes.
    if (find(entry.name) != nullptr)
        throw std::logic_error("the setting '" + entry.name + "' is registered twice");
    entries_.push_back(std::move(entry));
}

void settings_registry::arrange(const std::vector<std::string> &names)
{
    // The copies are built aside, so a throw leaves entries_ as it was.
    std::vector<setting_entry> ordered;
    ordered.reserve(entries_.size());
    for (const std::string &name : names) {
        const setting_entry *entry = find(name);
        if (entry == nullptr)
            throw std::logic_error("the setting '" + name + "' is shown but not registered");
        for (const setting_entry &taken : ordered) {
            if (taken.name == name)
                throw std::logic_error("the setting '" + name + "' is shown twice");
        }
        ordered.push_back(*entry);
    }
    // A registered setting left out of the order would be settable but never shown.
    if (ordered.size() != entries_.size())
        throw std::logic_error("a registered setting has no place in the order shown");
    entries_ = std::move(ordered);
}

// A linear scan; the pointer lasts until the next add or arrange, because either may move or
// replace the entries.
const setting_entry *settings_registry::find(const std::string &name) const
{
    for (const setting_entry &entry : entries_) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

setting_entry whole_number_setting(const char *name, const char *owner, double min, double max,
                                   const char *range, std::function<double()> get,
                                   std::function<void(double)> set)
{
    setting_entry entry;
    entry.name = name;
    entry.owner = owner;
    entry.kind = setting_kind::whole_number;
    entry.min = min;
    entry.max = max;
    entry.range = range;
    // The getter and setter are captured by copy and wrapped so that the double travels in
    // setting_value's number field; min, max and range are stored without checks.
    entry.get = [get]() {
        setting_value value;
        value.number = get();
        return value;
    };
    entry.set = [set](const setting_value &value) { set(value.number); };
    return entry;
}

setting_entry flag_setting(const char *name, const char *owner, std::function<bool()> get,
                           std::function<void(bool)> set)
{
    setting_entry entry;
    entry.name = name;
    entry.owner = owner;
    entry.kind = setting_kind::flag;
    // min and max stay 0, since accepts ignores them for flags.
    entry.range = "TRUE or FALSE";
    entry.get = [get]() {
        setting_value value;
        value.flag = get();
        return value;
    };
    entry.set = [set](const setting_value &value) { set(value.flag); };
    return entry;
}
