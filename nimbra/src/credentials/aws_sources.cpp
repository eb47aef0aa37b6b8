// The AWS token sources; the contract is in aws_sources.h.
#include "credentials/aws_sources.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "credentials/http_fetch.h"
#include "credentials/json_text.h"
#include "credentials/oauth.h"
#include "util/sigv4.h"
#include "util/text_utils.h"
#include "util/text.h"

// Spawned credential_process helpers get this environment, so they see the same variables as the R
// process.
extern char **environ;

namespace {

using json = nlohmann::json;

// Keys and tokens go into HTTP header lines (Authorization, X-Amz-Security-Token,
// X-aws-ec2-metadata-token), where a CR or LF would end the header early. Such values are
// therefore refused.
bool has_line_break(const std::string &text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// A text value of a JSON object, or "" when absent or not a string.
// Fills `out` from a JSON credential document: "AccessKeyId",
// "SecretAccessKey", `token_key`, "Expiration". `what` names the document.
bool credentials_from_json(const json &document, const std::string &what, const char *token_key,
                           credential_set &out, std::string &error)
{
    // Absent or non-string members come back as "", so one emptiness test covers both. The token
    // may be missing, for keys that need none.
    out.id = json_text(document, "AccessKeyId");
    out.secret = json_text(document, "SecretAccessKey");
    out.token = json_text(document, token_key);
    if (out.id.empty() || out.secret.empty()) {
        out.wipe();
        error = what + " has no AccessKeyId and SecretAccessKey";
        return false;
    }
    // A missing Expiration is accepted and leaves expires_at at 0. aws_read_sts_answer, by
    // contrast, requires both a token and an Expiration.
    std::string expiration = json_text(document, "Expiration");
    out.expires_at = 0;
    if (!expiration.empty()) {
        out.expires_at = aws_parse_time(expiration);
        if (out.expires_at < 0) {
            out.wipe();
            error = what + " has an Expiration that is not an ISO 8601 time";
            return false;
        }
    }
    // The secret is not checked for line breaks: in the code shown it only keys the HMAC and never
    // enters a header.
    if (has_line_break(out.id) || has_line_break(out.token)) {
        out.wipe();
        error = what + " holds a key with a line break";
        return false;
    }
    return true;
}

}  // namespace

// The token member is named by the caller: "Token" for the container and instance metadata
// answers, "SessionToken" for credential_process output.
bool aws_credentials_from_text(const std::string &text, const char *token_key,
                               const http_exchange &request, credential_set &out, std::string &error)
{
    // Parsing with exceptions disabled turns malformed text into a discarded value. Bad input
    // therefore takes the error path and does not throw.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        error = "the answer is not a JSON object: " + oauth_quote(text, request);
        return false;
    }
    return credentials_from_json(document, "the answer", token_key, out, error);
}

namespace {

// The host keeps a non-default port because sts_call signs it as the "host:" header, which must
// match the Host header the HTTP client sends. Clients leave out 443 and 80.
struct url_parts {
    std::string scheme, host, path;  // host with ":port" when the port is not the default
};

bool split_url(const std::string &url, url_parts &parts)
{
    CURLU *handle = curl_url();
    if (handle == nullptr)
        return false;
    // Parsing goes through libcurl's URL API, so the URL is read the same way the later request
    // will read it.
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr;
    if (ok) {
        ok = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
             curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
             curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK;
        // The result is ignored. With no port in the URL, libcurl reports an error and leaves
        // `port` null, which counts as "".
        curl_url_get(handle, CURLUPART_PORT, &port, 0);  // absent when the URL names none
    }
    if (ok) {
        parts.scheme = scheme;
        parts.host = host;
        parts.path = path;
        std::string p = port != nullptr ? port : "";
        bool default_port = (parts.scheme == "https" && p == "443") ||
                            (parts.scheme == "http" && p == "80");
        if (!p.empty() && !default_port)
            parts.host += ":" + p;
    }
    // curl_free accepts null, so parts that were never filled need no separate test.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
    curl_url_cleanup(handle);
    return ok;
}

// With "%Y%m%dT%H%M%SZ" the result has 16 characters, well inside the 32-byte buffer. Its first 8
// are the SigV4 date.
std::string utc_stamp(int64_t now, const char *format)
{
    struct tm calendar;
    memset(&calendar, 0, sizeof(calendar));
    cloud_utc_time(now, &calendar);
    char text[32] = "";
    strftime(text, sizeof(text), format, &calendar);
    return text;
}

// The text of the first element named `name` below `node`, or "".
std::string xml_text(xmlNode *node, const char *name)
{
    // The search is depth first. It checks each node from `node` along its siblings, and for each
    // element that does not match it searches the children before going on to the next sibling.
    for (xmlNode *n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (xmlStrcmp(n->name, reinterpret_cast<const xmlChar *>(name)) == 0) {
            xmlChar *content = xmlNodeGetContent(n);
            std::string text = content != nullptr ? reinterpret_cast<const char *>(content) : "";
            xmlFree(content);
            return trim_blanks(text);
        }
        // An empty inner result counts as "not found", so an element that is present but empty is
        // skipped in favour of a later one.
        std::string inner = xml_text(n->children, name);
        if (!inner.empty())
            return inner;
    }
    return std::string();
}

}  // namespace

// An STS query answer is XML. The answer's <Credentials> fill `out` only when status is 200 and
// all of the key, secret, token and Expiration are usable.
bool aws_read_sts_answer(long status, const std::string &body, const http_exchange &request,
                         credential_set &out, std::string &error)
{
    // Wiping first means every failure below leaves `out` empty.
    out.wipe();
    // xmlReadMemory takes an int length, so very large bodies are cut at INT_MAX. XML_PARSE_NONET
    // keeps the parser from loading anything over the network.
    xmlDoc *document = xmlReadMemory(body.data(), static_cast<int>(std::min<size_t>(body.size(), INT_MAX)),
                                     "sts.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                             XML_PARSE_NOWARNING);
    xmlNode *root = document != nullptr ? xmlDocGetRootElement(document) : nullptr;
    // For an error status, the STS <Error> Code and Message are quoted when the body parses.
    // Otherwise the raw body is quoted.
    if (status != 200) {
        std::string code = root != nullptr ? xml_text(root, "Code") : "";
        std::string message = root != nullptr ? xml_text(root, "Message") : "";
        xmlFreeDoc(document);
        error = "STS answered HTTP " + std::to_string(status) +
                (code.empty() ? ": " + oauth_quote(body, request)
                              : " " + oauth_quote(code + ": " + message, request));
        return false;
    }
    if (root == nullptr) {
        xmlFreeDoc(document);
        error = "STS answered with no XML document: " + oauth_quote(body, request);
        return false;
    }
    // The element text is taken before xmlFreeDoc, because `root` points into the document that
    // call frees.
    out.id = xml_text(root, "AccessKeyId");
    out.secret = xml_text(root, "SecretAccessKey");
    out.token = xml_text(root, "SessionToken");
    std::string expiration = xml_text(root, "Expiration");
    xmlFreeDoc(document);
    // STS answers always carry a session token, so one missing here means the answer is
    // incomplete.
    if (out.id.empty() || out.secret.empty() || out.token.empty() || has_line_break(out.token) ||
        has_line_break(out.id)) {
        out.wipe();
        error = "STS answered without complete <Credentials>";
        return false;
    }
    // An empty Expiration also lands here, because aws_parse_time returns -1 for it.
    out.expires_at = aws_parse_time(expiration);
    if (out.expires_at < 0) {
        out.wipe();
        error = "STS answered with an Expiration that is not an ISO 8601 time";
        return false;
    }
    return true;
}

namespace {

// Posts an STS query and reads its <Credentials>.
credential_status sts_call(const aws_sts_target &sts, const std::string &body,
                           const credential_set *signer, int64_t now, credential_set &out,
                           std::string &error)
{
    // The parsed host and path are needed only for signing, but a bad endpoint is refused before
    // any request is built.
    url_parts parts;
    if (!split_url(sts.endpoint, parts)) {
        error = "the STS endpoint '" + sts.endpoint + "' is not a URL";
        return CREDENTIALS_FAILED;
    }
    http_exchange request;
    request.method = "POST";
    request.url = sts.endpoint;
    request.body = body;
    const std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
    request.headers.push_back("Content-Type: " + content_type);
    request.headers.push_back("Accept: application/xml");
    // A null signer sends the query unsigned. AssumeRoleWithWebIdentity is sent this way: the web
    // identity token in the body is what STS checks.
    if (signer != nullptr) {
        const std::string stamp = utc_stamp(now, "%Y%m%dT%H%M%SZ");
        const std::string date = stamp.substr(0, 8);
        const bool with_token = !signer->token.empty();
        // SigV4 lists signed headers in lower case and sorted order, so x-amz-security-token can
        // only come last. The canonical header lines must follow the same order.
        std::string signed_headers = "content-type;host;x-amz-date";
        std::string canonical_headers = "content-type:" + content_type + "\nhost:" + parts.host +
                                        "\nx-amz-date:" + stamp + "\n";
        if (with_token) {
            signed_headers += ";x-amz-security-token";
            canonical_headers += "x-amz-security-token:" + signer->token + "\n";
        }
        // Each buffer holds 64 hex digits plus the terminating NUL.
        char body_hash[65], canonical_hash[65], signature[65];
        sigv4_hex_sha256(body.data(), body.size(), body_hash);
        // The canonical request is method, path ("/" when empty), an empty query string, the
        // headers, a blank line, the signed header list, and the body's hash.
        std::string canonical = "POST\n" + (parts.path.empty() ? std::string("/") : parts.path) +
                                "\n\n" + canonical_headers + "\n" + signed_headers + "\n" + body_hash;
        sigv4_hex_sha256(canonical.data(), canonical.size(), canonical_hash);
        // The credential scope ties the signature to the stamp's date, the STS region and service
        // "sts". The same date and region are passed to sigv4_signature.
        const std::string scope = date + "/" + sts.region + "/sts/aws4_request";
        const std::string to_sign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + canonical_hash;
        // The nonzero return is reported as a secret that is too long. On that path no request is
        // sent.
        if (sigv4_signature(signer->secret.c_str(), date.c_str(), sts.region.c_str(), "sts",
                            to_sign.c_str(), signature) != 0) {
            error = "the signing secret key is too long";
            return CREDENTIALS_FAILED;
        }
        // The headers sent must carry exactly the values signed above. Otherwise STS computes a
        // different signature.
        request.headers.push_back("X-Amz-Date: " + stamp);
        if (with_token)
            request.headers.push_back("X-Amz-Security-Token: " + signer->token);
        request.headers.push_back("Authorization: AWS4-HMAC-SHA256 Credential=" + signer->id + "/" +
                                  scope + ", SignedHeaders=" + signed_headers +
                                  ", Signature=" + signature);
    }
    http_answer answer;
    std::string why;
    if (!http_fetch(request, answer, why)) {
        error = "STS at " + sts.endpoint + " did not answer: " + why;
        return CREDENTIALS_FAILED;
    }
    // A transport failure and a refused answer both end as CREDENTIALS_FAILED. Only a complete STS
    // answer gives READY.
    return aws_read_sts_answer(answer.status, answer.body, request, out, error) ? CREDENTIALS_READY
                                                                                : CREDENTIALS_FAILED;
}

// Runs the profile's credential_process command on every fetch and reads version-1 JSON
// credentials from its standard output.
class process_source : public credential_source {
public:
    process_source(std::string origin, std::string command)
        : credential_source(std::move(origin)), command_(std::move(command)) {}

protected:
    credential_status fetch(int64_t, credential_set &out, std::string &error) override;

private:
    std::string command_;
};

// The most a credential_process may print: a credential document is a few
// hundred bytes; its messages are only quoted in part.
constexpr size_t kMaxProcessOutput = 1 << 20;
// Standard error is kept only up to this size. The rest is still read and dropped, so a chatty
// helper never blocks on a full pipe.
constexpr size_t kMaxProcessMessages = 64 << 10;

// Shared by every process_source. It is changed only through aws_set_process_timeout_s or the
// registered setting, both of which keep it at least 1.
long process_timeout_s = 60;

// Reads what `fd` holds now (it is non-blocking) into `into`, keeping at most
// `limit` bytes; false when more came. Closes it and sets it to -1 at its end.
bool drain(int &fd, std::string &into, size_t limit, bool keep_excess)
{
    // Each pass reads at most 4096 bytes. The loop runs until the pipe is empty for now (EAGAIN),
    // or reaches end of file or a read error.
    char buffer[4096];
    while (fd >= 0) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            // Example: limit 1 MiB (1048576), 1048000 bytes kept and 4096 read: room is 576. Those
            // 576 bytes are kept and the rest is dropped.
            const size_t room = into.size() < limit ? limit - into.size() : 0;
            into.append(buffer, std::min(room, static_cast<size_t>(got)));
            // Standard output stops at the first excess byte, while standard error (keep_excess)
            // goes on draining.
            if (static_cast<size_t>(got) > room && !keep_excess)
                return false;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // No data just now: the caller polls again later, so the fd stays open.
            break;
        } else {
            // A read of 0 bytes (end of file) or a hard error closes the pipe. Setting fd to -1
            // makes poll ignore it and stops later drains at once.
            close(fd);
            fd = -1;
        }
    }
    return true;
}

// The command is parsed, spawned and waited for on every call. The result depends only on its exit
// status and output; `now` is unused.
credential_status process_source::fetch(int64_t, credential_set &out, std::string &error)
{
    std::vector<std::string> words;
    if (!aws_split_command(command_, words) || words.empty()) {
        error = "the command has an unclosed quote or is empty";
        return CREDENTIALS_FAILED;
    }
    // argv points into the strings held by `words`, which must stay unchanged until posix_spawnp
    // has returned.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    // Close-on-exec: no other program started meanwhile keeps them open.
    int out_pipe[2], err_pipe[2];
    // If the second pipe cannot be made, the first is closed so that no descriptor leaks.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        error = std::string("no pipe: ") + strerror(errno);
        return CREDENTIALS_FAILED;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        error = std::string("no pipe: ") + strerror(errno);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return CREDENTIALS_FAILED;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a helper that reads input gets end of file and never waits
    // for a keyboard.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // A process group of its own, so that a deadline or an interrupt stops
    // the helper with everything it started; default signal handling and no
    // blocked signals, whatever R's own are.
    posix_spawnattr_t attributes;
    // Each spawn attribute takes effect only with its POSIX_SPAWN_* flag set below.
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // These signals are reset to their default action in the child, so settings the parent made
    // for them are not inherited.
    for (int signal_number : {SIGINT, SIGPIPE, SIGTERM, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, signal_number);
    // Process group 0 makes the child the leader of a new group whose id is its pid. This is what
    // kill(-child) relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    // posix_spawnp searches PATH when argv[0] has no slash. It returns an error number instead of
    // setting errno, hence strerror(spawned).
    int spawned = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends are closed at once, whether or not the spawn succeeded. Otherwise
    // the read ends would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        error = "'" + words[0] + "' could not be started (" + strerror(spawned) + ")";
        return CREDENTIALS_FAILED;
    }
    // drain depends on these read ends being non-blocking, so a poll wakeup with little data
    // cannot stall the loop.
    fcntl(out_pipe[0], F_SETFL, fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);

    // Waits in slices of 100 ms for the program to end, reading what it
    // prints, until it ends, prints too much, outlives its time or the user
    // interrupts. Once the program has ended, its output is what it wrote
    // until then: a background process it left holding the pipe is not
    // waited for.
    const long limit_s = process_timeout_s;
    // The deadline counts from the spawn on a monotonic clock, so changes to the wall clock cannot
    // stretch or cut it.
    const double deadline = monotonic_seconds() + static_cast<double>(limit_s);
    std::string output, messages, stopped;
    int fds[2] = {out_pipe[0], err_pipe[0]};
    int status = 0;
    bool ended = false;
    while (!ended) {
        // Pipes drained to end of file hold -1, and poll skips negative descriptors. With both
        // closed, the call only sleeps 100 ms before the next waitpid.
        struct pollfd watch[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // An interrupted poll (EINTR) is harmless: the loop just drains and checks again.
        if (poll(watch, 2, 100) < 0 && errno != EINTR) {
            stopped = std::string("its output could not be read (") + strerror(errno) + ")";
            break;
        }
        // Too much standard output aborts at once, and the helper is killed below.
        if (!drain(fds[0], output, kMaxProcessOutput, false)) {
            stopped = "it printed more than 1 MiB; a credential document is a few hundred bytes";
            break;
        }
        // The return value is ignored: standard error is only quoted, so its truncation is not an
        // error.
        drain(fds[1], messages, kMaxProcessMessages, true);
        pid_t waited = waitpid(child, &status, WNOHANG);
        // ECHILD counts as ended too, since no child is left to wait for.
        if (waited == child || (waited < 0 && errno == ECHILD)) {
            ended = true;
            // A final drain collects whatever the helper wrote between the last read and its exit.
            if (!drain(fds[0], output, kMaxProcessOutput, false))
                stopped = "it printed more than 1 MiB; a credential document is a few hundred bytes";
            drain(fds[1], messages, kMaxProcessMessages, true);
            break;
        }
        // The hook is optional; when it is set and reports an interrupt, the helper is stopped the
        // same way as at the deadline.
        if (credential_interrupt_hook != nullptr && credential_interrupt_hook() != 0) {
            stopped = "it was interrupted by the user";
            interrupted();
            break;
        }
        if (monotonic_seconds() >= deadline) {
            stopped = "it did not finish within " + std::to_string(limit_s) +
                      " s (nimbraOptions(credential_process_timeout =))";
            break;
        }
    }
    // The remaining read ends are closed. A background process still holding a pipe's write end
    // then no longer keeps it open on this side.
    for (int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
    // Only a helper that has not ended is killed. SIGKILL goes to its whole process group, and the
    // waitpid loop then reaps it, retrying on EINTR.
    if (!ended) {
        kill(-child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Output read before a stop may hold part of a secret, so it is wiped before the error is
    // returned.
    if (!stopped.empty()) {
        oauth_wipe(output);
        error = "'" + words[0] + "' was stopped: " + stopped;
        return CREDENTIALS_FAILED;
    }
    // A signal death or a nonzero exit fails, with an excerpt of the helper's standard error
    // appended when it wrote any.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        oauth_wipe(output);
        error = "'" + words[0] + "' failed (" +
                (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : std::string("killed by a signal")) +
                ")" + (messages.empty() ? "" : ": " + http_body_excerpt(trim_blanks(messages)));
        return CREDENTIALS_FAILED;
    }
    // The raw output is wiped right after parsing, so only the parsed document keeps the secret.
    json document = json::parse(output, nullptr, false);
    oauth_wipe(output);
    if (document.is_discarded() || !document.is_object()) {
        error = "the output of '" + words[0] + "' is not a JSON object";
        return CREDENTIALS_FAILED;
    }
    // Only an integer Version of exactly 1 is accepted: 1.0 or "1" fail.
    auto version = document.find("Version");
    if (version == document.end() || !version->is_number_integer() || version->get<int>() != 1) {
        error = "the output of '" + words[0] + "' has no \"Version\": 1";
        return CREDENTIALS_FAILED;
    }
    // The process format names its token "SessionToken", unlike the container and metadata
    // answers.
    return credentials_from_json(document, "the output of '" + words[0] + "'", "SessionToken", out,
                                 error)
               ? CREDENTIALS_READY
               : CREDENTIALS_FAILED;
}

// Gets credentials from a parent source and uses them to sign an STS AssumeRole query for the
// role's temporary credentials.
class assume_role_source : public credential_source {
public:
    assume_role_source(std::string origin, std::shared_ptr<credential_source> parent,
                       aws_sts_target sts, std::string role_arn, std::string session,
                       std::string external_id, long duration_s)
        : credential_source(std::move(origin)), parent_(std::move(parent)), sts_(std::move(sts)),
          role_arn_(std::move(role_arn)), session_(std::move(session)),
          external_id_(std::move(external_id)), duration_s_(duration_s) {}

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        // The parent is asked again on every fetch, so a parent that refreshes itself keeps this
        // role's signer current.
        credential_set signer;
        credential_status status = parent_->current(now, signer, error);
        // AssumeRole must be signed, so a parent with no credentials (anonymous) is an error here
        // and not NONE.
        if (status == CREDENTIALS_NONE) {
            error = "the credentials to assume it with (" + parent_->origin() + ") are missing";
            return CREDENTIALS_FAILED;
        }
        // Other non-ready statuses pass through unchanged, along with the error the parent wrote.
        if (status != CREDENTIALS_READY)
            return status;
        // Every value is form-encoded. An ARN's ':' and '/' would otherwise be read as form
        // syntax.
        std::string body = "Action=AssumeRole&RoleArn=" + oauth_form_encode(role_arn_) +
                           "&RoleSessionName=" + oauth_form_encode(session_) + "&Version=2011-06-15";
        if (!external_id_.empty())
            body += "&ExternalId=" + oauth_form_encode(external_id_);
        // With 0 or less, DurationSeconds is left out and STS uses its own default.
        if (duration_s_ > 0)
            body += "&DurationSeconds=" + std::to_string(duration_s_);
        return sts_call(sts_, body, &signer, now, out, error);
    }

private:
    std::shared_ptr<credential_source> parent_;
    aws_sts_target sts_;
    std::string role_arn_, session_, external_id_;
    long duration_s_;
};

// Exchanges the contents of a web identity token file for role credentials through STS
// AssumeRoleWithWebIdentity.
class web_identity_source : public credential_source {
public:
    web_identity_source(std::string origin, aws_sts_target sts, std::string token_file,
                        std::string role_arn, std::string session)
        : credential_source(std::move(origin)), sts_(std::move(sts)),
          token_file_(std::move(token_file)), role_arn_(std::move(role_arn)),
          session_(std::move(session)) {}

protected:
    // The token file is read again on every fetch, so a token that is rotated on disk is picked
    // up.
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        std::string token;
        if (!oauth_read_file(token_file_, true, token, error))
            return CREDENTIALS_FAILED;
        std::string body = "Action=AssumeRoleWithWebIdentity&RoleArn=" + oauth_form_encode(role_arn_) +
                           "&RoleSessionName=" + oauth_form_encode(session_) +
                           "&Version=2011-06-15&WebIdentityToken=" + oauth_form_encode(token);
        // Both the body and the token hold the token, so both are wiped after the call, whatever
        // its result.
        credential_status status = sts_call(sts_, body, nullptr, now, out, error);
        oauth_wipe(body);
        oauth_wipe(token);
        return status;
    }

private:
    aws_sts_target sts_;
    std::string token_file_, role_arn_, session_;
};

// Fetches credentials from the container credentials endpoint, sending an optional Authorization
// token.
class container_source : public credential_source {
public:
    container_source(std::string origin, std::string url, std::string token, std::string token_file)
        : credential_source(std::move(origin)), url_(std::move(url)), token_(std::move(token)),
          token_file_(std::move(token_file)) {}

protected:
    credential_status fetch(int64_t, credential_set &out, std::string &error) override
    {
        http_exchange request;
        request.url = url_;
        // A token file, when one is named, replaces the fixed token and is read again on each
        // fetch.
        std::string token = token_;
        if (!token_file_.empty() && !oauth_read_file(token_file_, true, token, error))
            return CREDENTIALS_FAILED;
        // The token becomes a header line, so a CR or LF would split it.
        if (has_line_break(token)) {
            error = "the authorization token holds a line break";
            return CREDENTIALS_FAILED;
        }
        if (!token.empty())
            request.headers.push_back("Authorization: " + token);
        http_answer answer;
        std::string why;
        const bool answered = http_fetch(request, answer, why);
        oauth_wipe(token);
        bool ok = false;
        if (!answered)
            error = "no answer: " + why;
        else if (answer.status != 200)
            error = "HTTP " + std::to_string(answer.status) + ": " + oauth_quote(answer.body, request);
        else
            ok = aws_credentials_from_text(answer.body, "Token", request, out, error);
        // The header lines hold the token, so they are wiped before `request` goes out of scope.
        for (std::string &line : request.headers)
            oauth_wipe(line);
        return ok ? CREDENTIALS_READY : CREDENTIALS_FAILED;
    }

private:
    std::string url_, token_, token_file_;
};

// Reads role credentials from EC2 instance metadata through an IMDSv2 session token, then the role
// name, then that role's credentials.
class aws_instance_metadata : public credential_source {
public:
    aws_instance_metadata(std::string origin, std::string endpoint, long timeout_s)
        : credential_source(std::move(origin)), endpoint_(std::move(endpoint)),
          timeout_s_(timeout_s) {}

protected:
    credential_status fetch(int64_t, credential_set &out, std::string &error) override;

private:
    std::string endpoint_;
    long timeout_s_;
    // Set after the first successful fetch. From then on the service is known to exist, and losing
    // it is an error.
    bool ever_ready_ = false;
};

credential_status aws_instance_metadata::fetch(int64_t, credential_set &out, std::string &error)
{
    // Not on EC2 (nothing answers): no credentials, and anonymous requests,
    // as long as the service never answered before.
    const credential_status absent = ever_ready_ ? CREDENTIALS_FAILED : CREDENTIALS_NONE;
    // IMDSv2: a PUT first obtains a session token, which each later GET sends in a header.
    http_exchange put;
    put.method = "PUT";
    put.url = endpoint_ + "/latest/api/token";
    // Asks for the longest session token life, 21600 s (6 hours).
    put.headers.push_back("X-aws-ec2-metadata-token-ttl-seconds: 21600");
    put.connect_timeout_s = timeout_s_;
    // The whole exchange gets one second beyond the connect timeout.
    put.timeout_s = timeout_s_ + 1;
    http_answer answer;
    std::string why;
    if (!http_fetch(put, answer, why)) {
        error = "no answer: " + why;
        return absent;
    }
    // The token is trimmed and must be non-empty and free of line breaks, since it goes into a
    // header.
    if (answer.status != 200 || trim_blanks(answer.body).empty() || has_line_break(trim_blanks(answer.body))) {
        error = "the session token request answered HTTP " + std::to_string(answer.status);
        return absent;
    }
    // The same header serves both GETs below.
    const std::string header = "X-aws-ec2-metadata-token: " + trim_blanks(answer.body);
    http_exchange get;
    get.url = endpoint_ + "/latest/meta-data/iam/security-credentials/";
    get.headers.push_back(header);
    get.connect_timeout_s = timeout_s_;
    get.timeout_s = timeout_s_ + 1;
    // Once the token service has answered, the service exists, so a GET that gets no answer is a
    // failure and not absence.
    if (!http_fetch(get, answer, why)) {
        error = "no answer: " + why;
        return CREDENTIALS_FAILED;
    }
    // 404 means the instance has no role attached, so its requests are treated like those of a
    // machine outside EC2.
    if (answer.status == 404) {
        error = "the instance has no role";
        return absent;
    }
    // Only the first line of the listing is used as the role name.
    std::string role = trim_blanks(answer.body.substr(0, answer.body.find('\n')));
    // A role name with '/' or ".." is refused, so the appended name stays a single segment under
    // security-credentials/.
    if (answer.status != 200 || role.empty() || role.find('/') != std::string::npos ||
        role.find("..") != std::string::npos) {
        error = "the role name request answered HTTP " + std::to_string(answer.status);
        return CREDENTIALS_FAILED;
    }
    // The role name is form-encoded before it becomes part of the path.
    get.url += oauth_form_encode(role);
    if (!http_fetch(get, answer, why)) {
        error = "no answer: " + why;
        return CREDENTIALS_FAILED;
    }
    if (answer.status != 200) {
        error = "the credentials of role '" + role + "' answered HTTP " + std::to_string(answer.status);
        return CREDENTIALS_FAILED;
    }
    // The metadata answer names its token "Token".
    if (!aws_credentials_from_text(answer.body, "Token", get, out, error))
        return CREDENTIALS_FAILED;
    // Marks the service as found. Later failures to reach it return CREDENTIALS_FAILED, so
    // expiring credentials are reported instead of turning into anonymous requests.
    ever_ready_ = true;
    return CREDENTIALS_READY;
}

}  // namespace

// The following functions build each source behind the credential_source interface. Nothing is
// fetched until the source is asked for credentials.
std::shared_ptr<credential_source> aws_process_source(std::string origin, std::string command)
{
    return std::make_shared<process_source>(std::move(origin), std::move(command));
}

std::shared_ptr<credential_source> aws_assume_role_source(
    std::string origin, std::shared_ptr<credential_source> parent, aws_sts_target sts,
    std::string role_arn, std::string session_name, std::string external_id, long duration_s)
{
    return std::make_shared<assume_role_source>(std::move(origin), std::move(parent), std::move(sts),
                                                std::move(role_arn), std::move(session_name),
                                                std::move(external_id), duration_s);
}

std::shared_ptr<credential_source> aws_web_identity_source(
    std::string origin, aws_sts_target sts, std::string token_file, std::string role_arn,
    std::string session_name)
{
    return std::make_shared<web_identity_source>(std::move(origin), std::move(sts),
                                                 std::move(token_file), std::move(role_arn),
                                                 std::move(session_name));
}

std::shared_ptr<credential_source> aws_container_source(std::string origin, std::string url,
                                                        std::string token, std::string token_file)
{
    return std::make_shared<container_source>(std::move(origin), std::move(url), std::move(token),
                                              std::move(token_file));
}

std::shared_ptr<credential_source> aws_imds_source(std::string origin, std::string endpoint,
                                                   long timeout_s)
{
    return std::make_shared<aws_instance_metadata>(std::move(origin), std::move(endpoint), timeout_s);
}

// An https URL is accepted for any host. A plain http URL is accepted only for the loopback and
// container-endpoint addresses tested below.
bool aws_container_url_allowed(const std::string &url)
{
    url_parts parts;
    if (!split_url(url, parts))
        return false;
    // The scheme from libcurl is compared as lower case, so "HTTPS" typed by the user matches as
    // well.
    if (parts.scheme == "https")
        return true;
    if (parts.scheme != "http")
        return false;
    std::string host = parts.host;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']') == std::string::npos)
        host = host.substr(0, colon);
    else if (host.size() > 1 && host[0] == '[')
        host = host.substr(0, host.find(']') + 1);
    // libcurl returns IPv6 hosts in brackets, so they are compared in that form.
    if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" ||
        host == "169.254.170.23" || host == "[fd00:ec2::23]")
        return true;
    // 127.0.0.0/8, written as four decimal numbers.
    unsigned a, b, c, d;
    char extra;
    return sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4 && a == 127 &&
           b < 256 && c < 256 && d < 256;
}

// The current timeout shared by every credential_process run.
long aws_process_timeout_s()
{
    return process_timeout_s;
}

// Values below 1 are ignored, so the timeout stays at least one second.
void aws_set_process_timeout_s(long seconds)
{
    if (seconds >= 1)
        process_timeout_s = seconds;
}

void aws_sources_register_settings(settings_registry &registry)
{
    // The setting is range-checked from 1 to 86400 before it writes the shared timeout.
    registry.add(whole_number_setting(
        "credential_process_timeout", "credentials", 1, 86400, "a whole number of seconds from 1 to 86400",
        [] { return (double) process_timeout_s; }, [](double seconds) { process_timeout_s = (long) seconds; }));
}

// The relative URI is appended to the fixed host 169.254.170.2. A backslash or '@' could be read
// as a separator or user info that moves the host, so they are refused, and the host is checked
// again after parsing.
bool aws_container_relative_uri_allowed(const std::string &relative)
{
    url_parts parts;
    return !relative.empty() && relative[0] == '/' &&
           relative.find_first_of("\\@") == std::string::npos &&
           split_url("http://169.254.170.2" + relative, parts) && parts.scheme == "http" &&
           parts.host == "169.254.170.2";
}

// Returns seconds since the epoch for an ISO 8601 time with a Z or a ±hh:mm offset, or -1 when the
// text does not parse.
int64_t aws_parse_time(const std::string &text)
{
    int year, month, day, hour, minute, second;
    int used = 0;
    // %n records how many characters the six fields used, so the rest of the text can be checked.
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
               &second, &used) != 6)
        return -1;
    const char *rest = text.c_str() + used;
    // Fractional seconds are skipped, so "…:00.123Z" gives the same second as "…:00Z".
    if (*rest == '.') {
        rest++;
        while (*rest >= '0' && *rest <= '9')
            rest++;
    }
    int64_t offset_s = 0;
    // The offset is required: a time with no zone returns -1.
    if (*rest == 'Z' || *rest == 'z') {
        rest++;
    } else if (*rest == '+' || *rest == '-') {
        int oh = 0, om = 0, n = 0;
        if (sscanf(rest + 1, "%2d:%2d%n", &oh, &om, &n) != 2)
            return -1;
        // Example: "+01:30" gives 5400 s, which is subtracted to reach UTC, while "-01:30" gives
        // -5400 s, which is added.
        offset_s = (oh * 3600 + om * 60) * (*rest == '+' ? 1 : -1);
        rest += 1 + n;
    } else {
        return -1;
    }
    // Text must end after the offset. A second of 60 is allowed for a leap second.
    if (*rest != '\0' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60)
        return -1;
    struct tm calendar;
    memset(&calendar, 0, sizeof(calendar));
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    // timegm reads the fields as UTC, independent of the local time zone.
    return static_cast<int64_t>(timegm(&calendar)) - offset_s;
}

// Splits a command line shell-style: blanks separate words, single quotes keep text literally, and
// double quotes allow backslash escapes. Example: helper --p 'a b' "x\"y" gives helper, --p, a b
// and x"y.
bool aws_split_command(const std::string &command, std::vector<std::string> &words)
{
    words.clear();
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < command.size(); i++) {
        char c = command[i];
        // Space, tab and newline end a word. Runs of them produce no empty words.
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            size_t close = command.find('\'', i + 1);
            if (close == std::string::npos)
                return false;
            word += command.substr(i + 1, close - i - 1);
            i = close;
            in_word = true;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < command.size() && command[j] != '"'; j++) {
                // Stepping j past the backslash drops it, and the loop appends the escaped
                // character.
                if (command[j] == '\\' && j + 1 < command.size() &&
                    strchr("\"\\$`\n", command[j + 1]) != nullptr) {
                    j++;
                }
                word += command[j];
            }
            if (j >= command.size())
                return false;
            i = j;
            in_word = true;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word is pushed only here, since no blank follows it.
    if (in_word)
        words.push_back(word);
    return true;
}
