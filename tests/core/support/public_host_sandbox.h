// A public service host, played on loopback: for a provider that always
// addresses the same public name over HTTPS (GCS's storage host), this runs a
// piece of test code in a child process that has
//
//   - a network namespace of its own, with only the loopback interface up, so
//     nothing it sends can leave the machine;
//   - a mount namespace of its own, in which /etc/hosts maps the service's
//     name to 127.0.0.1;
//   - nginx serving a directory over TLS on 127.0.0.1:443, with a server
//     certificate for that name from a throwaway test CA made for this run
//     (ca_path(): hand it to cloud_set_ca_bundle in the child).
//
// The parent prepares the files (certificates, nginx configuration, served
// directory); run() forks, sets the namespaces up, starts nginx, calls the
// test code, stops nginx, and returns what the test code wrote (one text) or
// the reason the sandbox could not be made. Nothing changes in the parent
// process. Needs root (or CAP_SYS_ADMIN), the openssl command and nginx.
#ifndef TESTS_CORE_SUPPORT_PUBLIC_HOST_SANDBOX_H
#define TESTS_CORE_SUPPORT_PUBLIC_HOST_SANDBOX_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certificates.h"

extern char **environ;

namespace sandbox {

class public_host {
public:
    /* `host`: the public name to play; `locations`: nginx `location` blocks
     * for the server (rules such as a required Authorization value). */
    public_host(const std::string &host, const std::string &locations) : host_(host)
    {
        char pattern[] = "/tmp/nimbra-public-host-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error_ = "cannot create a temporary directory";
            return;
        }
        dir_ = pattern;
        root_ = dir_ + "/root";
        std::filesystem::create_directories(root_);
        std::filesystem::create_directories(dir_ + "/tmp");
        if (!make_certificates())
            return;
        write_text(dir_ + "/hosts", "127.0.0.1 localhost\n127.0.0.1 " + host_ + "\n");
        write_text(dir_ + "/nginx.conf", nginx_conf(locations));
    }
    ~public_host()
    {
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }
    public_host(const public_host &) = delete;
    public_host &operator=(const public_host &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    /* The test CA's certificate (PEM), for cloud_set_ca_bundle. */
    std::string ca_path() const { return dir_ + "/ca.pem"; }

    /* Writes `bytes` to `path` (below the served root, directories created). */
    void write_file(const std::string &path, const std::vector<unsigned char> &bytes) const
    {
        const std::filesystem::path full = root_ + "/" + path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    /* Runs `test` in the sandboxed child and returns the text it returned.
     * On a failure of the sandbox itself, `ok` is false and the text says why. */
    std::string run(const std::function<std::string()> &test, bool &ok) const
    {
        ok = false;
        if (!error_.empty())
            return error_;
        const std::string result_path = dir_ + "/result";
        const std::string failure_path = dir_ + "/sandbox-failure";
        std::filesystem::remove(result_path);
        std::filesystem::remove(failure_path);
        fflush(nullptr);
        pid_t child = fork();
        if (child < 0)
            return "fork failed";
        if (child == 0) {
            std::string failure = enter_and_run(test, result_path);
            if (!failure.empty()) {
                write_text(failure_path, failure);
                _exit(2);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (std::filesystem::exists(failure_path))
            return "sandbox: " + read_text(failure_path) + read_text(dir_ + "/error.log");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "sandbox: the child process ended abnormally (status " + std::to_string(status) + ")";
        ok = true;
        return read_text(result_path);
    }

private:
    static void write_text(const std::string &path, const std::string &text)
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    static std::string read_text(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool make_certificates()
    {
        // The certificate names the public host.
        error_ = testserver::make_test_certificates(dir_, "DNS:" + host_, host_);
        return error_.empty();
    }

    std::string nginx_conf(const std::string &locations) const
    {
        const std::string d = dir_;
        // As root, nginx would hand its workers to `nobody`; keep them as root
        // so they can read the private temporary directory.
        return "daemon off;\nmaster_process on;\nworker_processes 1;\n" +
               std::string(geteuid() == 0 ? "user root root;\n" : "") +
               "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n"
               "events { worker_connections 64; }\n"
               "http {\n"
               "  access_log " + d + "/access.log;\n"
               "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d + "/tmp/proxy;\n"
               "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
               "  scgi_temp_path " + d + "/tmp/scgi;\n"
               "  default_type application/octet-stream;\n"
               "  server {\n"
               "    listen 127.0.0.1:443 ssl;\n"
               "    server_name " + host_ + ";\n"
               "    ssl_certificate " + d + "/server.pem;\n"
               "    ssl_certificate_key " + d + "/server.key;\n"
               "    root " + root_ + ";\n" +
               locations +
               "  }\n}\n";
    }

    static bool loopback_up()
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0)
            return false;
        struct ifreq request;
        memset(&request, 0, sizeof(request));
        strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
        if (ok) {
            request.ifr_flags |= IFF_UP | IFF_RUNNING;
            ok = ioctl(s, SIOCSIFFLAGS, &request) == 0;
        }
        close(s);
        return ok;
    }

    static bool answers_on_443()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0)
            return false;
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(443);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0;
        close(s);
        return ok;
    }

    /* In the child: namespaces, hosts file, loopback, nginx, the test.
     * Returns "" when the test ran (its text is in `result_path`). */
    std::string enter_and_run(const std::function<std::string()> &test,
                              const std::string &result_path) const
    {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWNET | CLONE_NEWNS) failed: ") + strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + strerror(errno);
        const std::string hosts = dir_ + "/hosts";
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot bind the hosts file over /etc/hosts: ") + strerror(errno);
        if (!loopback_up())
            return std::string("cannot bring the loopback interface up: ") + strerror(errno);

        const std::string conf = dir_ + "/nginx.conf";
        const std::string log = dir_ + "/error.log";
        std::vector<std::string> args = {"/usr/sbin/nginx", "-p", dir_, "-e", log, "-c", conf};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/nginx.out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t nginx = -1;
        int rc = posix_spawn(&nginx, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return "cannot start nginx: " + std::string(strerror(rc));

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(nginx, nullptr, WNOHANG) == nginx)
                return "nginx exited before it answered: " + read_text(dir_ + "/nginx.out");
            ready = answers_on_443();
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string failure;
        if (ready)
            write_text(result_path, test());
        else
            failure = "nginx did not answer on 127.0.0.1:443 within 15 s";
        kill(nginx, SIGTERM);
        waitpid(nginx, nullptr, 0);
        return failure;
    }

    std::string host_;
    std::string dir_, root_;
    std::string error_;
};

}  // namespace sandbox

#endif
