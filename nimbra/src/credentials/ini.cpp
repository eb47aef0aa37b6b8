// INI parsing for the cloud tools' settings files; the rules are in ini.h.
#include "credentials/ini.h"

#include <sstream>

#include "credentials/oauth.h"
#include "util/text.h"

namespace {

const char kBlank[] = " \t\r\f\v";


std::string at_line(int line, const std::string &problem)
{
    return "line " + std::to_string(line) + ": " + problem;
}

// A word a message may name as the key of a broken line: it looks like a
// setting's name (letters, digits, '_', '-', '.'; not in mixed case, as
// encoded secrets are; short). Anything else may be a secret and is not shown.
bool key_like(const std::string &word)
{
    if (word.empty() || word.size() > 64)
        return false;
    bool lower_case = false, upper_case = false;
    for (char c : word) {
        if (c >= 'a' && c <= 'z')
            lower_case = true;
        else if (c >= 'A' && c <= 'Z')
            upper_case = true;
        else if (!((c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
            return false;
    }
    return !(lower_case && upper_case);
}

// "the line", or "the line of 'key'" when the line's first word (up to a
// blank, '=' or ':') can be shown as a key. The rest of a broken line is never
// quoted: it is likely to be a value, and values are secrets.
std::string line_of(const std::string &content)
{
    const std::string word = content.substr(0, content.find_first_of(" \t=:"));
    return word.size() < content.size() && key_like(word) ? "the line of '" + lower_ascii(word) + "'"
                                                           : std::string("the line");
}

// A value that starts on the line after its key holds "name = value" lines.
bool parse_nested(ini_value &value, std::string &error)
{
    if (value.text.empty() || value.text[0] != '\n')
        return true;
    std::istringstream lines(value.text);
    std::string line;
    int offset = 0;
    while (std::getline(lines, line)) {
        std::string item = trim_blanks(line);
        if (!item.empty()) {
            size_t equals = item.find('=');
            if (equals == std::string::npos) {
                error = at_line(value.line + offset,
                                "the nested " + line_of(item).substr(4) + " is not 'name = value'");
                return false;
            }
            value.nested.emplace_back(lower_ascii(trim_blanks(item.substr(0, equals))),
                                      trim_blanks(item.substr(equals + 1)));
        }
        offset++;
    }
    return true;
}

}  // namespace

const std::string *ini_value::nested_value(const std::string &key) const
{
    for (const auto &pair : nested) {
        if (pair.first == key)
            return &pair.second;
    }
    return nullptr;
}

const ini_value *ini_section::find(const std::string &key) const
{
    for (const auto &entry : entries) {
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}

const std::string *ini_section::text(const std::string &key) const
{
    const ini_value *value = find(key);
    return value == nullptr ? nullptr : &value->text;
}

const ini_section *ini_file::find(const std::string &name) const
{
    for (const auto &section : sections) {
        if (section.name == name)
            return &section;
    }
    return nullptr;
}

bool ini_parse(const std::string &text, ini_file &out, std::string &error)
{
    ini_file parsed;
    ini_section *section = nullptr;
    ini_value *value = nullptr;   // the value that an indented line continues
    size_t pending_blank = 0;     // blank lines inside a value, kept if it goes on
    size_t indent_level = 0;      // indentation of the line that started `value`
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        number++;
        std::string content = trim_blanks(line);
        if (content.empty()) {
            if (value != nullptr)
                pending_blank++;
            continue;
        }
        if (content[0] == '#' || content[0] == ';')
            continue;
        size_t indent = line.find_first_not_of(kBlank);
        if (value != nullptr && indent > indent_level) {
            value->text.append(pending_blank + 1, '\n');
            value->text += content;
            pending_blank = 0;
            continue;
        }
        indent_level = indent;
        value = nullptr;
        pending_blank = 0;
        if (content[0] == '[') {
            size_t close = content.rfind(']');
            if (close == std::string::npos || close == 1) {
                error = at_line(number, "the section header is not '[name]'");
                return false;
            }
            std::string name = content.substr(1, close - 1);
            if (parsed.find(name) != nullptr) {
                error = at_line(number, "the section [" + name + "] appears twice");
                return false;
            }
            parsed.sections.emplace_back();
            section = &parsed.sections.back();
            section->name = name;
            section->line = number;
            continue;
        }
        size_t split = content.find_first_of("=:");
        if (split == std::string::npos || split == 0) {
            error = at_line(number, line_of(content) + " is neither '[section]' nor 'name = value'");
            return false;
        }
        if (section == nullptr) {
            error = at_line(number, line_of(content) + " stands before the first [section]");
            return false;
        }
        std::string key = lower_ascii(trim_blanks(content.substr(0, split)));
        if (section->find(key) != nullptr) {
            error = at_line(number, "'" + key + "' appears twice in [" + section->name + "]");
            return false;
        }
        section->entries.emplace_back(key, ini_value());
        value = &section->entries.back().second;
        value->text = trim_blanks(content.substr(split + 1));
        value->line = number;
    }
    for (auto &s : parsed.sections) {
        for (auto &entry : s.entries) {
            if (!parse_nested(entry.second, error))
                return false;
        }
    }
    out = std::move(parsed);
    return true;
}

ini_read_status ini_read_file(const std::string &path, ini_file &out, std::string &error)
{
    std::string content;
    bool missing = false;
    if (!read_small_file(path, INI_MAX_FILE_BYTES, content, error, &missing))
        return missing ? INI_READ_MISSING : INI_READ_ERROR;
    const bool parsed = ini_parse(content, out, error);
    oauth_wipe(content);
    return parsed ? INI_READ_OK : INI_READ_ERROR;
}
