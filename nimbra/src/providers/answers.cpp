// How the stores' answers are read; the contract is in answers.h.
#include "providers/answers.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "util/content_range.h"

namespace {

// Only called with `at` inside `text`; compare clamps the compared length there, so a prefix that
// runs past the end of `text` just fails to match.
bool starts_with_at(const std::string &text, const std::string &prefix, size_t at)
{
    return text.compare(at, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Cuts `text` to at most `limit` bytes, never inside a UTF-8 sequence, and
// marks the cut with "...".
std::string cut_text(const std::string &text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    // Three bytes are kept for the "..." mark, so the result is at most `limit` bytes; the caller
    // passes kReducedBodyBytes, so `limit - 3` does not wrap.
    size_t end = limit - 3;
    // Backs up over UTF-8 continuation bytes (10xxxxxx) so the cut falls before a lead byte.
    // Example: with limit 200, end starts at 197; if bytes 196 and 197 are continuations of a
    // character starting at 195, end becomes 195.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        end--;
    return text.substr(0, end) + "...";
}

std::string collapse_whitespace(const std::string &text)
{
    std::string out;
    bool space = false;
    for (char c : text) {
        if (isspace(static_cast<unsigned char>(c))) {
            space = true;
            continue;
        }
        // A space is written only before a later non-space character and never at the start. So
        // leading and trailing whitespace vanish and each run becomes one space: "  a \n b  "
        // gives "a b".
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::string decode_entities(const std::string &text)
{
    static const struct { const char *entity; char c; } table[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''},
        {"&#39;", '\''}, {"&nbsp;", ' '}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool matched = false;
        if (text[i] == '&') {
            for (const auto &row : table) {
                // An '&' that starts no entity in the table is copied as it is. Decoded text is
                // not scanned again, so "&amp;lt;" gives "&lt;", not "<".
                if (starts_with_at(text, row.entity, i)) {
                    out += row.c;
                    i += strlen(row.entity);
                    matched = true;
                    break;
                }
            }
        }
        if (!matched)
            out += text[i++];
    }
    return out;
}

// The text inside the first <name>...</name>, or "".
std::string element_text(const std::string &xml, const std::string &name)
{
    size_t open = xml.find("<" + name + ">");
    if (open == std::string::npos)
        return "";
    // Skips past "<name>", whose length is the name plus its two angle brackets.
    size_t start = open + name.size() + 2;
    size_t close = xml.find("</" + name + ">", start);
    if (close == std::string::npos)
        close = xml.size();  // a body cut short by the backend
    return xml.substr(start, close - start);
}

// Removes `<open ...>...</close>` sections whose content is no text for
// people: scripts, styles, an HTML head (its title repeats the heading).
std::string drop_sections(std::string text, const char *open, const char *close)
{
    for (;;) {
        size_t start = text.find(open);
        if (start == std::string::npos)
            return text;
        size_t end = text.find(close, start);
        // A section that is opened but never closed takes the rest of the text with it.
        if (end == std::string::npos)
            return text.substr(0, start);
        text.erase(start, end + strlen(close) - start);
    }
}

std::string strip_markup(std::string text)
{
    text = drop_sections(text, "<!--", "-->");
    text = drop_sections(text, "<head", "</head>");
    text = drop_sections(text, "<script", "</script>");
    text = drop_sections(text, "<style", "</style>");
    std::string out;
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') {
            in_tag = true;
            // Each tag becomes a space so words on either side of it stay apart;
            // collapse_whitespace later merges the extra spaces.
            out += ' ';
        } else if (c == '>' && in_tag) {
            in_tag = false;
        } else if (!in_tag) {
            out += c;
        }
    }
    return out;
}

// The value of the first "message" member of a JSON error (GCS), or "".
std::string json_message(const std::string &json)
{
    size_t key = json.find("\"message\"");
    if (key == std::string::npos)
        return "";
    // Adding 9 skips the quoted key. When no ':' follows, find returns npos, and searching from
    // npos also gives npos, so the result is "".
    size_t quote = json.find('"', json.find(':', key + 9));
    if (quote == std::string::npos)
        return "";
    std::string out;
    for (size_t i = quote + 1; i < json.size() && json[i] != '"'; i++) {
        // A backslash keeps the next character as it stands: \" yields a quote, while \n yields
        // the letter n.
        if (json[i] == '\\' && i + 1 < json.size())
            i++;
        out += json[i];
    }
    return out;
}

}  // namespace

std::string reduce_error_body(const std::string &body)
{
    std::string text = body;
    // The mark comes off before anything else, so it can neither hide a closing tag nor reach the
    // reduced text.
    if (ends_with(text, "... [truncated]"))
        text.erase(text.size() - strlen("... [truncated]"));
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    // The first non-blank character picks the shape. Anything other than '<' or '{' goes on as
    // plain text.
    if (text[first] == '<') {
        // Error documents of the object stores: <Error><Code>..</Code><Message>..</Message>.
        std::string message = element_text(text, "Message");
        // Azure appends "\nRequestId:...\nTime:..." to its message.
        message = message.substr(0, message.find('\n'));
        std::string code = element_text(text, "Code");
        // Example: Code "BlobNotFound" with Message "The specified blob does not exist." becomes
        // "BlobNotFound: The specified blob does not exist.".
        if (!message.empty())
            text = code.empty() ? message : code + ": " + message;
        else if (!code.empty())
            text = code;
        else
            text = strip_markup(text);
        text = decode_entities(text);
    } else if (text[first] == '{') {
        std::string message = json_message(text);
        if (!message.empty())
            text = message;
    }
    // Whitespace is collapsed before the cut, so the limit counts readable text rather than
    // indentation.
    return cut_text(collapse_whitespace(text), kReducedBodyBytes);
}

int64_t decimal_header(const std::string &text)
{
    // At most 18 digits stays below the 19-digit int64 maximum, so strtoll cannot overflow. Signs,
    // spaces and an empty value all give -1.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return strtoll(text.c_str(), nullptr, 10);
}

int64_t content_length_size(const metadata_answer &answer)
{
    return decimal_header(answer.header("content-length"));
}

int64_t blob_size(const metadata_answer &answer)
{
    const int64_t size = decimal_header(answer.header("x-ms-blob-content-length"));
    // Azure's own size header comes first; Content-Length is used only when that header is absent
    // or not decimal.
    return size >= 0 ? size : content_length_size(answer);
}

int64_t range_probe_size(const metadata_answer &answer)
{
    // A 200 means the range was ignored and the whole object came back, so its length headers give
    // the size.
    if (answer.status == 200)
        return blob_size(answer);
    // A 206 names the total after its range, as does the 416 of an empty object.
    int64_t first = -1, last = -1, total = -1;
    content_range_parse(answer.header("content-range"), &first, &last, &total);
    // total starts at -1 and is returned as the parse leaves it; "bytes 0-0/1234" names a total of
    // 1234.
    return total;
}
