// A tiny HTTP server on 127.0.0.1 for tests that need a real response on a real
// socket. The request path chooses the answer:
//   /status/NNN   answers with status NNN and an empty body
//   /stall        sends the headers and one byte of a longer body, then goes quiet
// It serves one request per connection, on its own thread, until destroyed.
#ifndef TESTS_CORE_SUPPORT_STATUS_SERVER_H
#define TESTS_CORE_SUPPORT_STATUS_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

class StatusServer {
public:
    StatusServer()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        listen(listen_fd_, 16);
        socklen_t len = sizeof(addr);
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }

    ~StatusServer()
    {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }

    std::string Url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            Answer(fd);
            close(fd);
        }
    }

    void Answer(int fd)
    {
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            request.append(buf, static_cast<size_t>(n));
            if (request[0] < 'A' || request[0] > 'Z')
                return;  // not HTTP (a TLS hello, say): hang up at once
        }
        size_t start = request.find(' ') + 1;
        std::string path = request.substr(start, request.find(' ', start) - start);
        std::string reply;
        if (path.rfind("/status/", 0) == 0) {
            int status = std::atoi(path.c_str() + 8);
            reply = "HTTP/1.1 " + std::to_string(status) +
                    " Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            Send(fd, reply);
        } else if (path == "/stall") {
            Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nx");
            // Quiet until the client gives up or the server stops.
            for (int i = 0; i < 100 && !stop_; i++) {
                pollfd p {fd, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof(buf), 0) <= 0)
                    break;
            }
        } else {
            Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }

    static void Send(int fd, const std::string &s)
    {
        (void) !send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

#endif
