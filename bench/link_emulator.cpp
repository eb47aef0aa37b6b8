// A link emulator for the benchmarks: a TCP proxy on 127.0.0.1 that delays
// every byte by half the round trip in each direction and caps each
// connection's rate in each direction, so that loopback servers look like
// object storage in another zone. bench/run_bench.py starts and stops it.
//
//   link_emulator --target-port PORT [--rtt-ms 30] [--rate-mbs 100]
//                 [--port-file FILE] [--max-lifetime-s 3600]
//
// It listens on a free port of 127.0.0.1 (written to --port-file), and
// connects every accepted connection to 127.0.0.1:PORT. Rates are in MB/s
// (10^6 bytes); 0 means no cap. Two threads per direction of a connection:
// one reads and stamps chunks, one writes each at its stamp plus half the
// round trip, no faster than the rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
    int target_port = 0;
    double rtt_ms = 30;
    double rate_bytes_per_s = 100e6;
    std::string port_file;
    int max_lifetime_s = 3600;
};

struct chunk {
    clock_type::time_point due;
    std::vector<char> bytes;  // empty: the sender closed its side
};

// One direction of one connection.
class pipe_direction {
public:
    pipe_direction(int from, int to, const settings &s) : from_(from), to_(to), s_(s) {}

    void run()
    {
        std::thread writer([this] { write_loop(); });
        read_loop();
        writer.join();
    }

private:
    void read_loop()
    {
        const auto delay = std::chrono::microseconds((long long) (s_.rtt_ms * 500.0));
        for (;;) {
            std::vector<char> buffer(64 * 1024);
            ssize_t n = recv(from_, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                buffer.clear();
            else
                buffer.resize((size_t) n);
            bool end = buffer.empty();
            {
                // Backpressure past a few MiB in flight, as a real link's
                // buffers would give.
                std::unique_lock<std::mutex> lock(mutex_);
                room_.wait(lock, [this] { return queued_ < kMaxQueued; });
                queued_ += buffer.size();
                queue_.push_back(chunk {clock_type::now() + delay, std::move(buffer)});
            }
            ready_.notify_one();
            if (end)
                return;
        }
    }

    void write_loop()
    {
        clock_type::time_point free_at = clock_type::now();
        for (;;) {
            chunk c;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                c = std::move(queue_.front());
                queue_.pop_front();
                queued_ -= c.bytes.size();
            }
            room_.notify_one();
            std::this_thread::sleep_until(std::max(c.due, free_at));
            if (c.bytes.empty()) {
                shutdown(to_, SHUT_WR);
                return;
            }
            size_t done = 0;
            while (done < c.bytes.size()) {
                ssize_t n = send(to_, c.bytes.data() + done, c.bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    shutdown(from_, SHUT_RD);  // the other side is gone: stop reading too
                    drain();
                    return;
                }
                done += (size_t) n;
            }
            auto start = std::max(c.due, free_at);
            if (s_.rate_bytes_per_s > 0)
                free_at = start + std::chrono::nanoseconds((long long) (c.bytes.size() * 1e9 / s_.rate_bytes_per_s));
        }
    }

    // After a failed write: consume chunks until the reader's end mark.
    void drain()
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty(); });
            bool end = queue_.front().bytes.empty();
            queued_ -= queue_.front().bytes.size();
            queue_.pop_front();
            room_.notify_one();
            if (end)
                return;
        }
    }

    int from_, to_;
    const settings &s_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<chunk> queue_;
    size_t queued_ = 0;
    static constexpr size_t kMaxQueued = 8u << 20;
};

void serve_connection(int client, settings s)
{
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t) s.target_port);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(client);
        if (server >= 0)
            close(server);
        return;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pipe_direction up(client, server, s), down(server, client, s);
    std::thread t([&up] { up.run(); });
    down.run();
    t.join();
    close(client);
    close(server);
}

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "link_emulator: %s\n(see the comment at the top of bench/link_emulator.cpp)\n", why);
    exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    settings s;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage(("missing value after " + a).c_str());
        std::string v = argv[++i];
        if (a == "--target-port") s.target_port = atoi(v.c_str());
        else if (a == "--rtt-ms") s.rtt_ms = atof(v.c_str());
        else if (a == "--rate-mbs") s.rate_bytes_per_s = atof(v.c_str()) * 1e6;
        else if (a == "--port-file") s.port_file = v;
        else if (a == "--max-lifetime-s") s.max_lifetime_s = atoi(v.c_str());
        else usage(("unknown argument " + a).c_str());
    }
    if (s.target_port <= 0)
        usage("--target-port is required");
    signal(SIGPIPE, SIG_IGN);
    alarm((unsigned) s.max_lifetime_s);  // never outlives a forgotten benchmark

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 128) != 0) {
        perror("link_emulator");
        return 1;
    }
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length);
    int port = ntohs(addr.sin_port);
    if (!s.port_file.empty()) {
        std::string tmp = s.port_file + ".tmp";
        FILE *f = fopen(tmp.c_str(), "w");
        if (f == nullptr)
            return 1;
        fprintf(f, "%d", port);
        fclose(f);
        rename(tmp.c_str(), s.port_file.c_str());
    } else {
        printf("%d\n", port);
        fflush(stdout);
    }
    for (;;) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        std::thread(serve_connection, client, s).detach();
    }
}
