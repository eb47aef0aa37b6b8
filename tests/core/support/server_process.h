// A real HTTP server for a test suite: tests/servers/launch.py started as a
// child process, serving a fresh temporary directory on 127.0.0.1.
//
//   nginx  plain files with Range support
//   fault  the same files, with faults chosen by the query (tests/servers/fault_server.py)
//   s3, gcs, azurite, proxy  the other kinds of launch.py (see there)
//
// Suites take the run's shared server of a kind (support/shared_servers.h)
// and check ok() in SetUp: a failed start leaves error() saying why (the
// launcher's own output included).
// Stop() or the destructor sends SIGTERM and reaps the launcher, which stops
// what it started; the temporary directories are then removed.
//
// The access log holds one JSON line per request; requests() parses it.
// The fault server writes a line before it answers, nginx after; for nginx,
// wait_for_requests() waits (bounded) until the expected lines are there.
#ifndef TESTS_CORE_SUPPORT_SERVER_PROCESS_H
#define TESTS_CORE_SUPPORT_SERVER_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef NIMBRA_REPO_DIR
#error "NIMBRA_REPO_DIR (the repository's path) must be defined by the build"
#endif

extern char **environ;

namespace testserver {

/* One line of the access log. */
struct request_record {
    std::string method;
    std::string target;  /* path and query as sent */
    std::string range;   /* Range header value, "" when absent */
    bool auth = false;   /* an Authorization header came (its value is never logged) */
    size_t auth_length = 0; /* the length of that value (fault server only) */
    std::string user_agent;
    int status = 0;
    long long bytes = 0; /* body bytes of the answer */
    /* The fault server only: */
    int in_flight = 0;   /* the most requests of the target in flight at once so far */
    std::vector<std::string> headers; /* names of the request's headers, lower case */
    std::string accept_encoding;      /* values of those headers, "" when absent */
    std::string if_match;
    std::string if_unmodified_since;
};

/* The strings of `"key":[...]` in a flat JSON object line (plain names, no
 * escapes inside); empty when absent. */
inline std::vector<std::string> json_string_list(const std::string &line, const std::string &key)
{
    std::vector<std::string> out;
    std::string needle = "\"" + key + "\":[";
    size_t at = line.find(needle);
    if (at == std::string::npos)
        return out;
    size_t end = line.find(']', at);
    std::string inner = line.substr(at + needle.size(), end - at - needle.size());
    for (size_t i = inner.find('"'); i != std::string::npos; i = inner.find('"', i)) {
        size_t close = inner.find('"', i + 1);
        if (close == std::string::npos)
            break;
        out.push_back(inner.substr(i + 1, close - i - 1));
        i = close + 1;
    }
    return out;
}

/* The raw text of `"key":` in a flat JSON object line, unescaped when it is a
 * string; "" when absent. Enough for the launcher's logs, nothing more. */
inline std::string json_field(const std::string &line, const std::string &key)
{
    std::string needle = "\"" + key + "\":";
    size_t at = line.find(needle);
    if (at == std::string::npos)
        return "";
    size_t i = at + needle.size();
    while (i < line.size() && line[i] == ' ')
        i++;
    if (i >= line.size())
        return "";
    if (line[i] != '"') {
        size_t end = line.find_first_of(",}", i);
        return line.substr(i, end - i);
    }
    std::string out;
    for (i++; i < line.size() && line[i] != '"'; i++) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            char c = line[++i];
            if (c == 'u' && i + 4 < line.size()) {
                out += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                i += 4;
            } else {
                out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            }
        } else {
            out += line[i];
        }
    }
    return out;
}

class server_process {
public:
    /* `extra_args` go to the launcher after the common ones (such as
     * {"--tls-dir", DIR} for nginx over TLS, or {"--host", "127.0.0.2"} for
     * the fault server on a second loopback address, which url() then names). */
    explicit server_process(const std::string &kind, std::vector<std::string> extra_args = {})
        : kind_(kind), extra_args_(std::move(extra_args))
    {
        for (size_t i = 0; i + 1 < extra_args_.size(); i++) {
            if (extra_args_[i] == "--host")
                host_ = extra_args_[i + 1];
        }
        start();
    }
    ~server_process() { stop(); }
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;

    bool ok() const { return port_ > 0; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    /* "http://127.0.0.1:PORT" (or the --host given) followed by `path` (which begins with '/'). */
    std::string url(const std::string &path) const
    {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }
    const std::string &root() const { return root_; }
    const std::string &log_path() const { return log_; }

    /* Writes `bytes` to `name` under the served directory. */
    void write_file(const std::string &name, const std::vector<unsigned char> &bytes) const
    {
        std::ofstream out(root_ + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<request_record> requests() const
    {
        std::vector<request_record> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty())
                continue;
            request_record r;
            r.method = json_field(line, "method");
            r.target = json_field(line, "target");
            r.range = json_field(line, "range");
            r.auth = json_field(line, "auth") == "true";
            r.auth_length = static_cast<size_t>(std::atoll(json_field(line, "auth_length").c_str()));
            r.user_agent = json_field(line, "user_agent");
            r.status = std::atoi(json_field(line, "status").c_str());
            r.bytes = std::atoll(json_field(line, "bytes").c_str());
            r.in_flight = std::atoi(json_field(line, "in_flight").c_str());
            r.headers = json_string_list(line, "headers");
            r.accept_encoding = json_field(line, "accept_encoding");
            r.if_match = json_field(line, "if_match");
            r.if_unmodified_since = json_field(line, "if_unmodified_since");
            out.push_back(r);
        }
        return out;
    }

    /* The logged requests whose target contains `needle`. */
    std::vector<request_record> requests_for(const std::string &needle) const
    {
        std::vector<request_record> out;
        for (const request_record &r : requests()) {
            if (r.target.find(needle) != std::string::npos)
                out.push_back(r);
        }
        return out;
    }

    /* Waits up to 10 s until at least `count` lines contain `needle`. */
    std::vector<request_record> wait_for_requests(const std::string &needle, size_t count) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<request_record> found = requests_for(needle);
        while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            found = requests_for(needle);
        }
        return found;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        port_ = 0;
        std::error_code ignored;
        if (!base_.empty())
            std::filesystem::remove_all(base_, ignored);
        base_.clear();
    }

private:
    void start()
    {
        char pattern[] = "/tmp/nimbra-server-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error_ = "cannot create a temporary directory";
            return;
        }
        base_ = pattern;
        root_ = base_ + "/root";
        state_ = base_ + "/state";
        log_ = base_ + "/access.log";
        std::filesystem::create_directory(root_);
        std::filesystem::create_directory(state_);
        const std::string output = base_ + "/launcher.out";

        const std::string script = std::string(NIMBRA_REPO_DIR) + "/tests/servers/launch.py";
        std::vector<std::string> args = {"/usr/bin/python3", script, kind_, "--root", root_,
                                         "--state-dir", state_, "--log", log_};
        args.insert(args.end(), extra_args_.begin(), extra_args_.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            error_ = "cannot start " + args[0] + ": " + std::to_string(rc);
            return;
        }
        pid_ = pid;

        // The launcher writes `port` last, atomically, once the server answers.
        const std::string port_file = state_ + "/port";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(port_file);
            int port = 0;
            if (in >> port && port > 0) {
                port_ = port;
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "launch.py " + kind_ + " exited before it was ready: " + slurp(output);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "launch.py " + kind_ + " wrote no port within 60 s: " + slurp(output);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string kind_;
    std::vector<std::string> extra_args_;
    std::string host_ = "127.0.0.1";
    std::string base_, root_, state_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
};

}  // namespace testserver

#endif
