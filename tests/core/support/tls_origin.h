// An HTTPS file server on loopback for a test: nginx started through
// tests/servers/launch.py (`nginx --tls-dir`) on a free port of 127.0.0.1,
// serving a fresh temporary directory with a server certificate from a
// throwaway test CA made for this object. The certificate names both
// 127.0.0.1 and localhost, so either URL verifies once libcurl trusts
// ca_path() (hand it to cloud_set_ca_bundle).
//
// Unlike sandbox::public_host it needs no namespaces and no fixed port: it
// suits tests that only need TLS, not a particular public name. A failed
// start leaves ok() false and error() saying why. stop() or the destructor
// sends SIGTERM to the launcher, which stops nginx; the directory is removed.
// Needs the openssl command and nginx.
#ifndef TESTS_CORE_SUPPORT_TLS_ORIGIN_H
#define TESTS_CORE_SUPPORT_TLS_ORIGIN_H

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
#include <vector>

#ifndef NIMBRA_REPO_DIR
#error "NIMBRA_REPO_DIR (the repository's path) must be defined by the build"
#endif

extern char **environ;

namespace testserver {

class tls_origin {
public:
    tls_origin() { start(); }
    ~tls_origin() { stop(); }
    tls_origin(const tls_origin &) = delete;
    tls_origin &operator=(const tls_origin &) = delete;

    bool ok() const { return port_ > 0; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    /* "https://127.0.0.1:PORT" followed by `path` (which begins with '/'). */
    std::string url(const std::string &path) const
    {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    /* The test CA's certificate (PEM). */
    std::string ca_path() const { return tls_ + "/ca.pem"; }

    /* Writes `bytes` to `name` under the served directory. */
    void write_file(const std::string &name, const std::vector<unsigned char> &bytes) const
    {
        std::ofstream out(root_ + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        port_ = 0;
        std::error_code ignored;
        if (!base_.empty())
            std::filesystem::remove_all(base_, ignored);
        base_.clear();
    }

private:
    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool make_certificates()
    {
        // EC keys: quick to make. One CA, one server certificate for both
        // names a loopback URL may use.
        {
            std::ofstream ext(tls_ + "/server.ext", std::ios::trunc);
            ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
        }
        const std::string commands =
            "cd '" + tls_ + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 2 -subj '/CN=nimbra throwaway test CA' && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout server.key -out server.csr -subj '/CN=localhost' && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out server.pem -days 2 -extfile server.ext";
        const std::string full = "(" + commands + ") >'" + tls_ + "/openssl.log' 2>&1";
        if (system(full.c_str()) != 0) {
            error_ = "cannot make the test certificates with openssl: " + slurp(tls_ + "/openssl.log");
            return false;
        }
        return true;
    }

    void start()
    {
        char pattern[] = "/tmp/nimbra-tls-origin-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error_ = "cannot create a temporary directory";
            return;
        }
        base_ = pattern;
        root_ = base_ + "/root";
        tls_ = base_ + "/tls";
        const std::string state = base_ + "/state";
        std::filesystem::create_directory(root_);
        std::filesystem::create_directory(tls_);
        std::filesystem::create_directory(state);
        if (!make_certificates())
            return;
        const std::string output = base_ + "/launcher.out";

        const std::string script = std::string(NIMBRA_REPO_DIR) + "/tests/servers/launch.py";
        std::vector<std::string> args = {"/usr/bin/python3", script, "nginx", "--root", root_, "--state-dir",
                                         state, "--log", base_ + "/access.log", "--tls-dir", tls_};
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

        // The launcher writes `port` last, atomically, once nginx answers.
        const std::string port_file = state + "/port";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(port_file);
            int port = 0;
            if (in >> port && port > 0) {
                port_ = port;
                return;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "launch.py nginx --tls-dir exited before it was ready: " + slurp(output) +
                         slurp(state + "/error.log");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "launch.py nginx --tls-dir wrote no port within 20 s: " + slurp(output);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string base_, root_, tls_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
};

}  // namespace testserver

#endif
