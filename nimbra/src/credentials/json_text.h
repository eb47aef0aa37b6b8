/* Reading string members of the JSON documents that token services and
 * credential files answer with (C++ only; nlohmann's DOM). */
#ifndef NIMBRA_CREDENTIALS_JSON_TEXT_H
#define NIMBRA_CREDENTIALS_JSON_TEXT_H

#include <string>

#include <nlohmann/json.hpp>

/* The member `key` of `object` when it is a string, else "" (absent, another
 * type, or `object` not an object). */
inline std::string json_text(const nlohmann::json &object, const char *key)
{
    if (!object.is_object())
        return std::string();
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

#endif
