// The AWS token sources; the contract is in aws_sources.h.
#include "credentials/aws_sources.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "credentials/http_fetch.h"
#include "credentials/oauth.h"
#include "util/sigv4.h"
#include "util/text_utils.h"

extern char **environ;

namespace {

using json = nlohmann::json;

std::string trim(const std::string &text)
{
    const char *blank = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

bool has_line_break(const std::string &text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// Reads a whole small file (a token); false with `error` when it cannot.
bool read_file(const std::string &path, std::string &content, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "the file " + path + " cannot be read (" + strerror(errno) + ")";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    content = trim(text.str());
    if (content.empty()) {
        error = "the file " + path + " is empty";
        return false;
    }
    return true;
}

// A text value of a JSON object, or "" when absent or not a string.
std::string json_text(const json &object, const char *key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::string();
    return found->get<std::string>();
}

// Fills `out` from a JSON credential document: "AccessKeyId",
// "SecretAccessKey", `token_key`, "Expiration". `what` names the document.
bool credentials_from_json(const json &document, const std::string &what, const char *token_key,
                           credential_set &out, std::string &error)
{
    out.id = json_text(document, "AccessKeyId");
    out.secret = json_text(document, "SecretAccessKey");
    out.token = json_text(document, token_key);
    if (out.id.empty() || out.secret.empty()) {
        out.wipe();
        error = what + " has no AccessKeyId and SecretAccessKey";
        return false;
    }
    std::string expiration = json_text(document, "Expiration");
    out.expires_at = 0;
    if (!expiration.empty()) {
        out.expires_at = aws_parse_time(expiration);
        if (out.expires_at < 0) {
            out.wipe();
            error = what + " has the Expiration '" + expiration + "', which is not an ISO 8601 time";
            return false;
        }
    }
    if (has_line_break(out.id) || has_line_break(out.token)) {
        out.wipe();
        error = what + " holds a key with a line break";
        return false;
    }
    return true;
}

// The same from the text of an HTTP answer.
bool credentials_from_text(const std::string &text, const char *token_key, credential_set &out,
                           std::string &error)
{
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        error = "the answer is not a JSON object: " + http_body_excerpt(text);
        return false;
    }
    return credentials_from_json(document, "the answer", token_key, out, error);
}

struct url_parts {
    std::string scheme, host, path;  // host with ":port" when the port is not the default
};

bool split_url(const std::string &url, url_parts &parts)
{
    CURLU *handle = curl_url();
    if (handle == nullptr)
        return false;
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr;
    if (ok) {
        ok = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
             curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
             curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK;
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
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
    curl_url_cleanup(handle);
    return ok;
}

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
    for (xmlNode *n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (xmlStrcmp(n->name, reinterpret_cast<const xmlChar *>(name)) == 0) {
            xmlChar *content = xmlNodeGetContent(n);
            std::string text = content != nullptr ? reinterpret_cast<const char *>(content) : "";
            xmlFree(content);
            return trim(text);
        }
        std::string inner = xml_text(n->children, name);
        if (!inner.empty())
            return inner;
    }
    return std::string();
}

// Posts an STS query and reads its <Credentials>.
credential_status sts_call(const aws_sts_target &sts, const std::string &body,
                           const credential_set *signer, int64_t now, credential_set &out,
                           std::string &error)
{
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
    if (signer != nullptr) {
        const std::string stamp = utc_stamp(now, "%Y%m%dT%H%M%SZ");
        const std::string date = stamp.substr(0, 8);
        const bool with_token = !signer->token.empty();
        std::string signed_headers = "content-type;host;x-amz-date";
        std::string canonical_headers = "content-type:" + content_type + "\nhost:" + parts.host +
                                        "\nx-amz-date:" + stamp + "\n";
        if (with_token) {
            signed_headers += ";x-amz-security-token";
            canonical_headers += "x-amz-security-token:" + signer->token + "\n";
        }
        char body_hash[65], canonical_hash[65], signature[65];
        sigv4_hex_sha256(body.data(), body.size(), body_hash);
        std::string canonical = "POST\n" + (parts.path.empty() ? std::string("/") : parts.path) +
                                "\n\n" + canonical_headers + "\n" + signed_headers + "\n" + body_hash;
        sigv4_hex_sha256(canonical.data(), canonical.size(), canonical_hash);
        const std::string scope = date + "/" + sts.region + "/sts/aws4_request";
        const std::string to_sign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + canonical_hash;
        if (sigv4_signature(signer->secret.c_str(), date.c_str(), sts.region.c_str(), "sts",
                            to_sign.c_str(), signature) != 0) {
            error = "the signing secret key is too long";
            return CREDENTIALS_FAILED;
        }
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
    xmlDoc *document = xmlReadMemory(answer.body.data(), static_cast<int>(answer.body.size()),
                                     "sts.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                             XML_PARSE_NOWARNING);
    xmlNode *root = document != nullptr ? xmlDocGetRootElement(document) : nullptr;
    if (answer.status != 200) {
        std::string code = root != nullptr ? xml_text(root, "Code") : "";
        std::string message = root != nullptr ? xml_text(root, "Message") : "";
        xmlFreeDoc(document);
        error = "STS answered HTTP " + std::to_string(answer.status) +
                (code.empty() ? ": " + http_body_excerpt(answer.body) : " " + code + ": " + message);
        return CREDENTIALS_FAILED;
    }
    if (root == nullptr) {
        xmlFreeDoc(document);
        error = "STS answered with no XML document: " + http_body_excerpt(answer.body);
        return CREDENTIALS_FAILED;
    }
    out.id = xml_text(root, "AccessKeyId");
    out.secret = xml_text(root, "SecretAccessKey");
    out.token = xml_text(root, "SessionToken");
    std::string expiration = xml_text(root, "Expiration");
    xmlFreeDoc(document);
    if (out.id.empty() || out.secret.empty() || out.token.empty() || has_line_break(out.token)) {
        out.wipe();
        error = "STS answered without complete <Credentials>";
        return CREDENTIALS_FAILED;
    }
    out.expires_at = aws_parse_time(expiration);
    if (out.expires_at < 0) {
        out.wipe();
        error = "STS answered with the Expiration '" + expiration + "', which is not a time";
        return CREDENTIALS_FAILED;
    }
    return CREDENTIALS_READY;
}

class process_source : public credential_source {
public:
    process_source(std::string origin, std::string command)
        : credential_source(std::move(origin)), command_(std::move(command)) {}

protected:
    credential_status fetch(int64_t, credential_set &out, std::string &error) override;

private:
    std::string command_;
};

credential_status process_source::fetch(int64_t, credential_set &out, std::string &error)
{
    std::vector<std::string> words;
    if (!aws_split_command(command_, words) || words.empty()) {
        error = "the command has an unclosed quote or is empty";
        return CREDENTIALS_FAILED;
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0) {
        error = std::string("no pipe: ") + strerror(errno);
        return CREDENTIALS_FAILED;
    }
    if (pipe(err_pipe) != 0) {
        error = std::string("no pipe: ") + strerror(errno);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return CREDENTIALS_FAILED;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        error = "'" + words[0] + "' could not be started (" + strerror(spawned) + ")";
        return CREDENTIALS_FAILED;
    }
    std::string output, messages;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                std::string &into = i == 0 ? output : messages;
                if (into.size() < (1 << 20))
                    into.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (auto &fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        oauth_wipe(output);
        error = "'" + words[0] + "' failed (" +
                (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : std::string("killed by a signal")) +
                ")" + (messages.empty() ? "" : ": " + http_body_excerpt(trim(messages)));
        return CREDENTIALS_FAILED;
    }
    json document = json::parse(output, nullptr, false);
    oauth_wipe(output);
    if (document.is_discarded() || !document.is_object()) {
        error = "the output of '" + words[0] + "' is not a JSON object";
        return CREDENTIALS_FAILED;
    }
    auto version = document.find("Version");
    if (version == document.end() || !version->is_number_integer() || version->get<int>() != 1) {
        error = "the output of '" + words[0] + "' has no \"Version\": 1";
        return CREDENTIALS_FAILED;
    }
    return credentials_from_json(document, "the output of '" + words[0] + "'", "SessionToken", out,
                                 error)
               ? CREDENTIALS_READY
               : CREDENTIALS_FAILED;
}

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
        credential_set signer;
        credential_status status = parent_->current(now, signer, error);
        if (status == CREDENTIALS_NONE) {
            error = "the credentials to assume it with (" + parent_->origin() + ") are missing";
            return CREDENTIALS_FAILED;
        }
        if (status != CREDENTIALS_READY)
            return status;
        std::string body = "Action=AssumeRole&RoleArn=" + oauth_form_encode(role_arn_) +
                           "&RoleSessionName=" + oauth_form_encode(session_) + "&Version=2011-06-15";
        if (!external_id_.empty())
            body += "&ExternalId=" + oauth_form_encode(external_id_);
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

class web_identity_source : public credential_source {
public:
    web_identity_source(std::string origin, aws_sts_target sts, std::string token_file,
                        std::string role_arn, std::string session)
        : credential_source(std::move(origin)), sts_(std::move(sts)),
          token_file_(std::move(token_file)), role_arn_(std::move(role_arn)),
          session_(std::move(session)) {}

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        std::string token;
        if (!read_file(token_file_, token, error))
            return CREDENTIALS_FAILED;
        std::string body = "Action=AssumeRoleWithWebIdentity&RoleArn=" + oauth_form_encode(role_arn_) +
                           "&RoleSessionName=" + oauth_form_encode(session_) +
                           "&Version=2011-06-15&WebIdentityToken=" + oauth_form_encode(token);
        credential_status status = sts_call(sts_, body, nullptr, now, out, error);
        oauth_wipe(body);
        oauth_wipe(token);
        return status;
    }

private:
    aws_sts_target sts_;
    std::string token_file_, role_arn_, session_;
};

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
        std::string token = token_;
        if (!token_file_.empty() && !read_file(token_file_, token, error))
            return CREDENTIALS_FAILED;
        if (has_line_break(token)) {
            error = "the authorization token holds a line break";
            return CREDENTIALS_FAILED;
        }
        if (!token.empty())
            request.headers.push_back("Authorization: " + token);
        http_answer answer;
        std::string why;
        bool answered = http_fetch(request, answer, why);
        oauth_wipe(token);
        for (std::string &line : request.headers)
            oauth_wipe(line);
        if (!answered) {
            error = "no answer: " + why;
            return CREDENTIALS_FAILED;
        }
        if (answer.status != 200) {
            error = "HTTP " + std::to_string(answer.status) + ": " + http_body_excerpt(answer.body);
            return CREDENTIALS_FAILED;
        }
        return credentials_from_text(answer.body, "Token", out, error) ? CREDENTIALS_READY
                                                                       : CREDENTIALS_FAILED;
    }

private:
    std::string url_, token_, token_file_;
};

class imds_source : public credential_source {
public:
    imds_source(std::string origin, std::string endpoint, long timeout_s)
        : credential_source(std::move(origin)), endpoint_(std::move(endpoint)),
          timeout_s_(timeout_s) {}

protected:
    credential_status fetch(int64_t, credential_set &out, std::string &error) override;

private:
    std::string endpoint_;
    long timeout_s_;
    bool ever_ready_ = false;
};

credential_status imds_source::fetch(int64_t, credential_set &out, std::string &error)
{
    // Not on EC2 (nothing answers): no credentials, and anonymous requests,
    // as long as the service never answered before.
    const credential_status absent = ever_ready_ ? CREDENTIALS_FAILED : CREDENTIALS_NONE;
    http_exchange put;
    put.method = "PUT";
    put.url = endpoint_ + "/latest/api/token";
    put.headers.push_back("X-aws-ec2-metadata-token-ttl-seconds: 21600");
    put.connect_timeout_s = timeout_s_;
    put.timeout_s = timeout_s_ + 1;
    http_answer answer;
    std::string why;
    if (!http_fetch(put, answer, why)) {
        error = "no answer: " + why;
        return absent;
    }
    if (answer.status != 200 || trim(answer.body).empty() || has_line_break(trim(answer.body))) {
        error = "the session token request answered HTTP " + std::to_string(answer.status);
        return absent;
    }
    const std::string header = "X-aws-ec2-metadata-token: " + trim(answer.body);
    http_exchange get;
    get.url = endpoint_ + "/latest/meta-data/iam/security-credentials/";
    get.headers.push_back(header);
    get.connect_timeout_s = timeout_s_;
    get.timeout_s = timeout_s_ + 1;
    if (!http_fetch(get, answer, why)) {
        error = "no answer: " + why;
        return CREDENTIALS_FAILED;
    }
    if (answer.status == 404) {
        error = "the instance has no role";
        return absent;
    }
    std::string role = trim(answer.body.substr(0, answer.body.find('\n')));
    if (answer.status != 200 || role.empty() || role.find('/') != std::string::npos ||
        role.find("..") != std::string::npos) {
        error = "the role name request answered HTTP " + std::to_string(answer.status);
        return CREDENTIALS_FAILED;
    }
    get.url += oauth_form_encode(role);
    if (!http_fetch(get, answer, why)) {
        error = "no answer: " + why;
        return CREDENTIALS_FAILED;
    }
    if (answer.status != 200) {
        error = "the credentials of role '" + role + "' answered HTTP " + std::to_string(answer.status);
        return CREDENTIALS_FAILED;
    }
    if (!credentials_from_text(answer.body, "Token", out, error))
        return CREDENTIALS_FAILED;
    ever_ready_ = true;
    return CREDENTIALS_READY;
}

}  // namespace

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
    return std::make_shared<imds_source>(std::move(origin), std::move(endpoint), timeout_s);
}

bool aws_container_url_allowed(const std::string &url)
{
    url_parts parts;
    if (!split_url(url, parts))
        return false;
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
    if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" ||
        host == "169.254.170.23" || host == "[fd00:ec2::23]")
        return true;
    // 127.0.0.0/8, written as four decimal numbers.
    unsigned a, b, c, d;
    char extra;
    return sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4 && a == 127 &&
           b < 256 && c < 256 && d < 256;
}

int64_t aws_parse_time(const std::string &text)
{
    int year, month, day, hour, minute, second;
    int used = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
               &second, &used) != 6)
        return -1;
    const char *rest = text.c_str() + used;
    if (*rest == '.') {
        rest++;
        while (*rest >= '0' && *rest <= '9')
            rest++;
    }
    int64_t offset_s = 0;
    if (*rest == 'Z' || *rest == 'z') {
        rest++;
    } else if (*rest == '+' || *rest == '-') {
        int oh = 0, om = 0, n = 0;
        if (sscanf(rest + 1, "%2d:%2d%n", &oh, &om, &n) != 2)
            return -1;
        offset_s = (oh * 3600 + om * 60) * (*rest == '+' ? 1 : -1);
        rest += 1 + n;
    } else {
        return -1;
    }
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
    return static_cast<int64_t>(timegm(&calendar)) - offset_s;
}

bool aws_split_command(const std::string &command, std::vector<std::string> &words)
{
    words.clear();
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < command.size(); i++) {
        char c = command[i];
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
    if (in_word)
        words.push_back(word);
    return true;
}
