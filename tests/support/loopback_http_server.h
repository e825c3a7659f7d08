// LoopbackHttpServer: a small HTTP/1.1 server on 127.0.0.1 (port chosen by the OS)
// that stands in for the language-model services, the download hosts and the report
// service in tests. It records every request (method, target, headers, exact body
// bytes) and answers each one through a handler. One connection per request
// ("Connection: close"); every connection runs on its own thread; the destructor stops
// and joins them all, also those that were told never to answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace koru::testing {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is sent in these pieces with `chunk_delay` between them
    // (and `body` is ignored). Without a Content-Length when `send_length` is false.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // The list of chunks is sent this many times (large bodies without large memory).
    std::size_t repeat = 1;
    bool send_length = true;
    // Waits this long before answering.
    std::chrono::milliseconds delay{0};
    // Keeps the connection open without answering until the server stops.
    bool never_reply = false;
    // Closes the connection without a word.
    bool close_silently = false;

    static HttpResponse json(int status, std::string body);
    static HttpResponse text(int status, std::string body, std::string content_type = "text/plain");
};

class LoopbackHttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path = "") const;

    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;

    // A port on 127.0.0.1 on which nothing listens (bound, then released).
    static std::uint16_t unused_port();

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace koru::testing
