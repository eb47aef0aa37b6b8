// An HTTPS file server on loopback for a test: nginx (or, when asked, the
// fault server, whose answers the query chooses) started through
// tests/servers/launch.py (`KIND --tls-dir`, by server_process) on a free
// port of 127.0.0.1, serving a fresh temporary directory with a server
// certificate from a throwaway test CA made for this object. The certificate
// names both 127.0.0.1 and localhost, so either URL verifies once libcurl
// trusts ca_path() (hand it to cloud_set_ca_bundle).
//
// It needs no namespaces and no fixed port; a provider that talks to a
// public host is pointed at it through its endpoint setting. A failed
// start leaves ok() false and error() saying why. The destructor stops the server
// and removes the directories. Needs the openssl command and nginx.
#ifndef TESTS_CORE_SUPPORT_TLS_ORIGIN_H
#define TESTS_CORE_SUPPORT_TLS_ORIGIN_H

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_certificates.h"

namespace testserver {

class tls_origin {
public:
    explicit tls_origin(const std::string &kind = "nginx")
    {
        char pattern[] = "/tmp/nimbra-tls-origin-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error_ = "cannot create a temporary directory";
            return;
        }
        tls_ = pattern;
        if (!make_certificates())
            return;
        server_ = std::make_unique<server_process>(kind, std::vector<std::string> {"--tls-dir", tls_});
        if (!server_->ok())
            error_ = server_->error();
    }
    ~tls_origin()
    {
        server_.reset();
        std::error_code ignored;
        if (!tls_.empty())
            std::filesystem::remove_all(tls_, ignored);
    }
    tls_origin(const tls_origin &) = delete;
    tls_origin &operator=(const tls_origin &) = delete;

    bool ok() const { return server_ != nullptr && server_->ok(); }
    const std::string &error() const { return error_; }
    int port() const { return server_ != nullptr ? server_->port() : 0; }
    /* "https://127.0.0.1:PORT" followed by `path` (which begins with '/'). */
    std::string url(const std::string &path) const
    {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }
    /* The test CA's certificate (PEM). */
    std::string ca_path() const { return tls_ + "/ca.pem"; }

    /* Writes `bytes` to `name` under the served directory, making its folders. */
    void write_file(const std::string &name, const std::vector<unsigned char> &bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(server_->root() + "/" + name).parent_path());
        server_->write_file(name, bytes);
    }

private:
    bool make_certificates()
    {
        // One certificate for both names a loopback URL may use.
        error_ = make_test_certificates(tls_, "IP:127.0.0.1,DNS:localhost", "localhost");
        return error_.empty();
    }

    std::string tls_;
    std::unique_ptr<server_process> server_;
    std::string error_;
};

}  // namespace testserver

#endif
