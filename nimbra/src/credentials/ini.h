/* The INI files that cloud tools keep their settings in (~/.aws/config,
 * ~/.aws/credentials), read the way the AWS command line reads them, so a
 * file that works there means the same here:
 *   - "[name]" starts a section; the name is what stands between the first
 *     "[" and the last "]", taken as it is (case kept, inner blanks kept);
 *   - "key = value" or "key: value" (the first "=" or ":" splits); the key is
 *     lower-cased, key and value are trimmed; an empty value is allowed;
 *   - a line indented deeper than its key continues that key's value (the
 *     lines are joined with "\n"); a value that starts on the next line
 *     ("s3 =" followed by indented "name = value" lines) is a nested section;
 *   - lines whose first non-blank character is "#" or ";" are comments; a
 *     "#" later in a line is part of the value;
 *   - a key outside any section, a line that is neither a section, a key nor
 *     a continuation, a section or a key given twice are errors.
 * Everything is owned by the returned records; nothing is shared or cached. */
#ifndef NIMBRA_CREDENTIALS_INI_H
#define NIMBRA_CREDENTIALS_INI_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

struct ini_value {
    std::string text;  /* the value; continuation lines joined with "\n" */
    /* The pairs of a nested value ("s3 =" then indented "key = value" lines),
     * keys lower-cased; empty for a plain value. */
    std::vector<std::pair<std::string, std::string>> nested;
    int line = 0;      /* 1-based line of the key, for messages */

    /* The nested value of `key`, or null. */
    const std::string *nested_value(const std::string &key) const;
};

struct ini_section {
    std::string name;
    int line = 0;
    std::vector<std::pair<std::string, ini_value>> entries;  /* in file order */

    /* The entry of `key` (lower case), or null. */
    const ini_value *find(const std::string &key) const;
    /* The text of `key`, or null. */
    const std::string *text(const std::string &key) const;
};

struct ini_file {
    std::vector<ini_section> sections;  /* in file order */

    /* The section named exactly `name`, or null. */
    const ini_section *find(const std::string &name) const;
};

/* Parses `text`. Returns true, or false with `error` set to
 * "line N: <problem>" and `out` left unchanged. A message names the key of a
 * broken line ("line 3: the line of 'aws_secret_access_key' is neither
 * '[section]' nor 'name = value'") but never quotes a value: a line that lost
 * its "=" may hold a secret. */
bool ini_parse(const std::string &text, ini_file &out, std::string &error);

enum ini_read_status { INI_READ_OK, INI_READ_MISSING, INI_READ_ERROR };

/* The largest settings file read: far above any real one, far below what
 * would strain the session. */
constexpr size_t INI_MAX_FILE_BYTES = 16 << 20;

/* Reads and parses the file at `path`. A file that does not exist is
 * INI_READ_MISSING (not an error: every such file is optional); a file that
 * cannot be read or parsed, that is not a regular file (a FIFO, a device) or
 * that is larger than INI_MAX_FILE_BYTES is INI_READ_ERROR with `error`
 * naming the problem (without the path; the caller names the file as the user
 * knows it). */
ini_read_status ini_read_file(const std::string &path, ini_file &out, std::string &error);

#endif
