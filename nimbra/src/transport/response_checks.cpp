// Validators, Content-Range, encodings and quoted bodies; the
// contract is in response_checks.h.
#include "transport/response_checks.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "transport/header_text.h"
#include "util/redact.h"

namespace {

using header_text::equal_nocase;
using header_text::header_value;
using header_text::lower_ascii;

/* The headers of the response now arriving; a status line starts it afresh. */
struct response_record {
    // Set from the status line, which also resets every other field of the record.
    int status = 0;
    // Kept apart from etag so that a present but empty header still counts as carried.
    bool has_etag = false;
    std::string etag;
    bool has_last_modified = false;
    std::string last_modified;
    std::string content_encoding;
    bool has_content_range = false;
    std::string content_range;
    // -1 when the header was absent or its value was not all digits.
    int64_t content_length = -1;
};

// "bytes FIRST-LAST/TOTAL" with TOTAL a number or '*'.
struct content_range {
    int64_t first = -1;
    int64_t last = -1;
    int64_t total = -1;  /* -1 for '*' */
};

/* A decimal number of at most 18 digits starting at text[*at]. */
bool read_number(const std::string &text, size_t *at, int64_t *value)
{
    // From at 0, "1234/5" gives 1234 and leaves at on '/'. A 19th digit fails, which keeps the
    // value inside int64_t; text with no digits returns false.
    size_t start = *at;
    int64_t v = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        if (*at - start >= 18)
            return false;
        v = v * 10 + (text[*at] - '0');
        (*at)++;
    }
    *value = v;
    return *at > start;
}

// Only the complete form counts for a 206: "bytes A-B/T" or "bytes A-B/*".
bool parse_content_range(const std::string &text, content_range *out)
{
    return content_range_parse(text, &out->first, &out->last, &out->total) && out->first >= 0;
}

bool strong_etag(const std::string &etag)
{
    // The tag is compared as received, quotes included. One starting "W/" is weak and is never
    // sent in If-Match.
    return !etag.empty() && etag.compare(0, 2, "W/") != 0;
}

void wipe(std::string &text)
{
    // OPENSSL_cleanse overwrites the bytes in place, since clear alone would leave them in the
    // buffer.
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

}  // namespace

// Per-object state shared by every request on it. response_checks_judge fills it from the first
// 200 or 206 it accepts and compares each later answer against it.
struct response_checks {
    // What the object was when first answered; fixed from then on.
    bool known = false;
    std::string etag;           /* "" when the object has none */
    std::string last_modified;  /* "" when the object has none */
    // Set by response_checks_set_size, or from the total of the first non-probe 206.
    int64_t size = -1;          /* -1 until known */
    bool range_ignored = false; /* a 200 brought more than the range asked for */
    std::string origin;         /* "scheme://host[:port]" the first answer came from */
    // A validator of the first answer that a later one lacked: said once.
    bool validator_lost = false;
    std::string notice;         /* the words for it, until taken */
};

// Per-request state. Begin picks the condition, signed notes the URL and secrets, take_line
// collects headers, and judge and quote read them.
struct response_check_request {
    // Records which condition was sent, so a 412 is read as a change only when this request asked
    // for one.
    enum condition { kNone, kIfMatch, kIfUnmodifiedSince } sent = kNone;
    std::string url;
    std::vector<std::string> secrets;

    response_record response;

    // The URL and secrets may hold tokens; they are wiped before their memory is released.
    ~response_check_request()
    {
        for (std::string &s : secrets)
            wipe(s);
        wipe(url);
    }
};

namespace {

/* A failure of kind other whose words follow the provider's name. */
void format(transfer_outcome *failure, const char *name, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void format(transfer_outcome *failure, const char *name, const char *fmt, ...)
{
    // vsnprintf cuts longer text to 4095 characters plus the terminator.
    char text[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    *failure = other_outcome(name, text);
}

void changed(transfer_outcome *failure, const char *name, const char *url, const std::string &why)
{
    // Writes into the existing record rather than building a new one, so fields not set here keep
    // what *failure already held.
    failure->kind = outcome_kind::changed;
    failure->provider = name;
    failure->url = redact_url(url);
    // Begins with a space because outcome_message writes it right after the quoted URL: "P: 'url'
    // changed on the server while it was open (...)".
    failure->detail = " changed on the server while it was open (" + why + "); open it again to read the new version";
}

/* "ETag "a" became "b"", in the words of whichever validator was kept. */
std::string validator_change(const response_checks &c, const response_record &r)
{
    // The ETag wins when one was kept, as in begin_request, which prefers If-Match.
    if (!c.etag.empty()) {
        if (r.has_etag)
            return "ETag " + c.etag + " became " + r.etag;
        return "ETag " + c.etag + " no longer matches";
    }
    if (r.has_last_modified)
        return "Last-Modified \"" + c.last_modified + "\" became \"" + r.last_modified + "\"";
    return "Last-Modified \"" + c.last_modified + "\" no longer holds";
}

/* "scheme://host[:port]" of a URL, without user information, path or
 * query: where its requests go. "" for text that is no "scheme://" URL. */
std::string origin_of(const std::string &url)
{
    // A "://" at position 0 means there is no scheme, so the result is "".
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0)
        return "";
    const size_t start = scheme_end + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    std::string authority = url.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string scheme = url.substr(0, scheme_end);
    for (char &c : scheme)
        c = lower_ascii(static_cast<unsigned char>(c));
    for (char &c : authority)
        c = lower_ascii(static_cast<unsigned char>(c));
    return scheme + "://" + authority;
}

std::string size_change(int64_t before, int64_t after)
{
    // 96 bytes hold the words plus two 64-bit numbers of up to 20 characters each.
    char text[96];
    snprintf(text, sizeof text, "its size %lld became %lld", (long long) before, (long long) after);
    return text;
}

}  // namespace

response_checks *response_checks_create()
{
    // std::nothrow makes an allocation failure return null rather than throw.
    return new (std::nothrow) response_checks();
}

void response_checks_free(response_checks *checks)
{
    delete checks;
}

response_check_request *response_check_request_create()
{
    return new (std::nothrow) response_check_request();
}

void response_check_request_free(response_check_request *req)
{
    delete req;
}

static int begin_request(const response_checks *checks, response_check_request *req, provider_request &request)
{
    // Clears the previous response and condition so that a reused request object starts fresh.
    req->response = response_record();
    req->sent = response_check_request::kNone;
    // Always sent, so the judge can refuse a body that arrives encoded.
    request.headers.push_back("Accept-Encoding: identity");
    // Until a first answer is accepted there is no validator to make the request conditional on.
    if (!checks->known)
        return 0;
    std::string line;
    // A strong ETag gives If-Match; with no ETag but a date, If-Unmodified-Since is sent.
    if (strong_etag(checks->etag)) {
        line = "If-Match: " + checks->etag;
        req->sent = response_check_request::kIfMatch;
    } else if (checks->etag.empty() && !checks->last_modified.empty()) {
        line = "If-Unmodified-Since: " + checks->last_modified;
        req->sent = response_check_request::kIfUnmodifiedSince;
    } else {
        // Also reached when neither validator was recorded.
        return 0;  // a weak ETag: compared on each answer instead
    }
    request.headers.push_back(line);
    return 0;
}

int response_checks_begin(const response_checks *checks, response_check_request *req, provider_request &request)
{
    try {
        return begin_request(checks, req, request);
    } catch (const std::bad_alloc &) {
        // After a failed allocation no condition is taken as sent, so a 412 is not read as a
        // change.
        req->sent = response_check_request::kNone;
        return -1;
    }
}

void response_checks_signed(response_check_request *checks, const provider_request &request)
{
    // The old secrets are wiped before being replaced, so re-signing leaves no stale copy.
    for (std::string &s : checks->secrets)
        wipe(s);
    checks->url = request.url;
    // Noted from the URL and headers as passed; response_checks_quote redacts these from quoted
    // error bodies.
    checks->secrets = request_secrets(checks->url, request.headers);
}

bool response_checks_take_line(response_check_request *checks, const char *line, size_t length)
{
    response_record &r = checks->response;
    int status = 0;
    // Each status line, such as one after a redirect or an interim answer, discards the earlier
    // headers, so only the last response's headers remain.
    if (header_text::status_line(line, length, &status)) {
        r = response_record();
        r.status = status;
        return true;
    }
    if (header_text::is_header_line(line, length, "etag:")) {
        r.has_etag = true;
        // 5, 14, 17, 14 and 15 are the lengths of the header names with their colons, where each
        // value starts.
        r.etag = header_value(line, length, 5);
    } else if (header_text::is_header_line(line, length, "last-modified:")) {
        r.has_last_modified = true;
        r.last_modified = header_value(line, length, 14);
    } else if (header_text::is_header_line(line, length, "content-encoding:")) {
        r.content_encoding = header_value(line, length, 17);
    } else if (header_text::is_header_line(line, length, "content-range:")) {
        r.has_content_range = true;
        r.content_range = header_value(line, length, 14);
    } else if (header_text::is_header_line(line, length, "content-length:")) {
        std::string value = header_value(line, length, 15);
        size_t at = 0;
        int64_t n = -1;
        // Only an all-digit value is kept: "1024" gives 1024, and any other character leaves -1.
        if (read_number(value, &at, &n) && at == value.size())
            r.content_length = n;
    }
    // Every line is accepted; only the recognised headers are recorded.
    return true;
}

// Checks run in a fixed order: 412, the 416 size, status, encoding, validators, then range and
// size. A first answer is recorded only after all pass. Returns -1 with *failure set at the first
// failure, else 0.
int response_checks_judge(response_checks *checks, const response_check_request *req,
                          const response_headers *headers, int64_t offset, int64_t length, int64_t used,
                          bool overflow, const char *name, const char *url, transfer_outcome *failure)
{
    const response_record &r = req->response;
    const int status = headers->status;
    // A 412 counts as a change only when begin_request sent If-Match or If-Unmodified-Since.
    if (status == 412 && req->sent != response_check_request::kNone) {
        changed(failure, name, url, validator_change(*checks, r));
        return -1;
    }
    if (status == 416 && checks->size >= 0 && r.has_content_range) {
        // "bytes */TOTAL": a range past the end of an object that has shrunk.
        int64_t first = -1, last = -1, total = -1;
        if (content_range_parse(r.content_range, &first, &last, &total) && first < 0 && total >= 0 &&
            total != checks->size) {
            changed(failure, name, url, size_change(checks->size, total));
            return -1;
        }
    }
    // Any other status returns 0 with no failure set, leaving it to the caller.
    if (status != 200 && status != 206)
        return 0;
    // Overflow on a 200 means the whole object came instead of the range;
    // response_checks_range_ignored reports it.
    if (status == 200 && overflow)
        checks->range_ignored = true;

    // Passes only when the header is absent or says "identity" in any case.
    if (!r.content_encoding.empty() && !equal_nocase(r.content_encoding, "identity")) {
        format(failure, name,
               "'%s' came with Content-Encoding '%s' although its bytes were asked for as stored "
               "(Accept-Encoding: identity); a server or proxy encoded them, so they are not the "
               "file's bytes",
               redact_url(url).c_str(), r.content_encoding.c_str());
        return -1;
    }

    // The object itself: the validators must be those of the first answer.
    // One that an answer lacks tells nothing (a proxy may remove it): the
    // others still count, and the size below, and the loss is said once.
    if (checks->known) {
        // A missing validator alone is never a change; it only leads to the notice below.
        const bool etag_missing = !checks->etag.empty() && !r.has_etag;
        const bool date_missing = !checks->last_modified.empty() && !r.has_last_modified;
        if (!checks->etag.empty() && r.has_etag && r.etag != checks->etag) {
            changed(failure, name, url, validator_change(*checks, r));
            return -1;
        }
        // A new date counts only when no ETag was kept or this answer lacks it; with a matching
        // ETag the date is ignored.
        if (!checks->last_modified.empty() && r.has_last_modified && r.last_modified != checks->last_modified &&
            (checks->etag.empty() || etag_missing)) {
            std::string why = "Last-Modified \"" + checks->last_modified + "\" became \"" + r.last_modified + "\"";
            if (etag_missing)
                why = "its answers no longer carry the ETag " + checks->etag + ", and " + why;
            changed(failure, name, url, why);
            return -1;
        }
        // Fires when the kept ETag is missing, or, with no ETag kept, when the date is missing.
        // validator_lost holds it to once.
        if ((etag_missing || (checks->etag.empty() && date_missing)) && !checks->validator_lost) {
            // Whatever still guards the object from here on.
            const bool date_left = !checks->last_modified.empty() && r.has_last_modified;
            checks->validator_lost = true;
            checks->notice = "'" + redact_url(url) + "': the server's answers no longer carry the " +
                             (etag_missing ? "ETag " + checks->etag : "Last-Modified date") +
                             " that the first one had (a proxy on the way may remove it), so a change of the "
                             "object while it is open is now detected by its " +
                             (date_left ? "Last-Modified date and size" : "size") + " only";
        }
    }

    content_range range;
    // A negative offset marks a probe, which has no range of its own to check.
    const bool probe = offset < 0;
    if (status == 206 && !probe) {
        // With offset 100 and length 50 this is 149.
        const long long asked_last = (long long) (offset + length - 1);
        if (!r.has_content_range) {
            format(failure, name,
                   "the server answered bytes %lld-%lld of '%s' with status 206 but no "
                   "Content-Range header, so where its bytes belong is unknown",
                   (long long) offset, asked_last, redact_url(url).c_str());
            return -1;
        }
        if (!parse_content_range(r.content_range, &range) || range.total < 0) {
            format(failure, name,
                   "the server answered bytes %lld-%lld of '%s' with an unusable Content-Range "
                   "header ('%s'; expected 'bytes FIRST-LAST/TOTAL')",
                   (long long) offset, asked_last, redact_url(url).c_str(), r.content_range.c_str());
            return -1;
        }
        if (range.first != offset) {
            format(failure, name,
                   "the server returned bytes starting at %lld instead of the requested offset %lld "
                   "('%s')",
                   (long long) range.first, (long long) offset, redact_url(url).c_str());
            return -1;
        }
        // "bytes 100-149/1000" describes 50 bytes.
        const int64_t described = range.last - range.first + 1;
        // A body longer than the buffer was cut to what was asked; the range
        // must still cover all that was kept.
        if (overflow ? described < used : described != used) {
            format(failure, name,
                   "the server's Content-Range for bytes %lld-%lld of '%s' ('%s') describes %lld "
                   "bytes, but its body held %s%lld",
                   (long long) offset, asked_last, redact_url(url).c_str(), r.content_range.c_str(),
                   (long long) described, overflow ? "more than " : "", (long long) used);
            return -1;
        }
        // The total must equal a known size; a 206 for an object that grew or shrank is a change.
        if (checks->size >= 0 && range.total != checks->size) {
            changed(failure, name, url, size_change(checks->size, range.total));
            return -1;
        }
    } else if (status == 206 && r.has_content_range && parse_content_range(r.content_range, &range)) {
        if (checks->size >= 0 && range.total >= 0 && range.total != checks->size) {
            changed(failure, name, url, size_change(checks->size, range.total));
            return -1;
        }
    } else if (status == 200 && checks->size >= 0 && r.content_length >= 0 &&
               r.content_length != checks->size) {
        // The whole object, sent for a request at offset 0 (or the probe).
        changed(failure, name, url, size_change(checks->size, r.content_length));
        return -1;
    }

    // The first accepted answer fixes the validators and origin; later answers never replace them.
    if (!checks->known) {
        checks->known = true;
        checks->etag = r.has_etag ? r.etag : "";
        checks->last_modified = r.has_last_modified ? r.last_modified : "";
        checks->origin = origin_of(req->url);
        // Only a non-probe 206 has passed the total >= 0 check. Elsewhere range may still hold
        // -1s, so the size is not taken from it.
        if (checks->size < 0 && status == 206 && !probe)
            checks->size = range.total;
    }
    return 0;
}

int response_checks_judge_total(const response_checks *checks, int64_t total, const char *name, const char *url,
                                transfer_outcome *failure)
{
    // A negative value on either side means unknown and is not compared.
    if (checks->size >= 0 && total >= 0 && total != checks->size) {
        changed(failure, name, url, size_change(checks->size, total));
        return -1;
    }
    return 0;
}

const char *response_checks_validator(const response_checks *checks)
{
    // "" for a null object or before any answer was accepted.
    if (checks == nullptr || !checks->known)
        return "";
    if (!checks->etag.empty())
        return "ETag";
    return checks->last_modified.empty() ? "" : "Last-Modified";
}

std::string response_checks_identity(const response_checks *checks)
{
    // ETag "\"a\"", Last-Modified "X" and size 10 give etag:"a" modified:X size:10. The size may
    // be -1 if it was never learned.
    if (checks == nullptr || !checks->known || (checks->etag.empty() && checks->last_modified.empty()))
        return std::string();
    std::string out;
    if (!checks->etag.empty())
        out += "etag:" + checks->etag + " ";
    if (!checks->last_modified.empty())
        out += "modified:" + checks->last_modified + " ";
    return out + "size:" + std::to_string(checks->size);
}

void response_checks_validators(const response_checks *checks, std::string *etag, std::string *last_modified)
{
    const bool known = checks != nullptr && checks->known;
    *etag = known ? checks->etag : std::string();
    *last_modified = known ? checks->last_modified : std::string();
}

std::string response_checks_origin(const response_checks *checks)
{
    return checks != nullptr ? checks->origin : std::string();
}

std::string response_checks_take_notice(response_checks *checks)
{
    if (checks == nullptr)
        return std::string();
    std::string notice;
    // The swap leaves the stored notice empty, so each notice is returned once.
    notice.swap(checks->notice);
    return notice;
}

bool response_checks_range_ignored(const response_checks *checks)
{
    return checks != nullptr && checks->range_ignored;
}

void response_checks_set_size(response_checks *checks, int64_t size)
{
    // Negative values are ignored; any other value replaces the size, even one learned from an
    // answer.
    if (size >= 0)
        checks->size = size;
}

std::string response_checks_quote(const response_check_request *checks, const unsigned char *body, int64_t used,
                                  int64_t capacity, bool *more)
{
    *more = false;
    // A null or empty body gives "" with *more false.
    if (body == nullptr || used <= 0)
        return std::string();
    const int64_t quoted = (int64_t) kQuotedBodyBytes;
    int64_t n = used < quoted ? used : quoted;
    // The quote ends at the first NUL within the cap.
    const void *nul = memchr(body, '\0', (size_t) n);
    bool ends_at_nul = nul != nullptr;
    if (ends_at_nul)
        n = static_cast<const unsigned char *>(nul) - body;
    std::string text(reinterpret_cast<const char *>(body), (size_t) n);
    // cut is true when no NUL ended the quote and either more than the cap was held or the buffer
    // was full (used >= capacity), so the body may have gone on.
    const bool cut = !ends_at_nul && (used > quoted || used >= capacity);
    // Redacts the secrets noted by response_checks_signed; the quote is capped again afterwards.
    std::string quote = redact_secrets(text, checks->secrets, cut);
    // A redaction marker may lengthen the text past what a message quotes.
    if ((int64_t) quote.size() > quoted)
        quote.resize((size_t) quoted);
    *more = used > quoted;
    return quote;
}

