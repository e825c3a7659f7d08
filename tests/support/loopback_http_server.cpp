#include "support/loopback_http_server.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/socket_compat.h"

namespace koru::testing {
namespace {

// Folds only ASCII A to Z, for header names and the Expect value; all other bytes compare exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Only the phrase after the status code; unlisted codes get the placeholder "Status".
const char* reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Loops because one send may write only part of the data; EINTR retries, and any other failure
// returns false with the rest unsent.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const long n = sockets::send_some(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Scans in arrival order, so a repeated header yields its first value.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

HttpResponse HttpResponse::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

// Content-Type goes first in headers, before any the test adds.
HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

// Port 0 lets the OS pick a free port, read back with getsockname; a failed open, bind or listen
// throws before any thread starts.
LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = sockets::open_stream();
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        sockets::close_socket(listen_fd_);
        throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    }
    sockets::length_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so accept_loop only runs on a listening socket with a known port.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before the connection list is taken, so no serve thread can be added
// after the swap; each serve thread sees stopping_ within about 50 ms and returns.
LoopbackHttpServer::~LoopbackHttpServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    sockets::close_socket(listen_fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// The port is free only when released; nothing stops another socket from taking it afterwards.
std::uint16_t LoopbackHttpServer::unused_port() {
    const int fd = sockets::open_stream();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    sockets::length_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    sockets::close_socket(fd);
    return ntohs(addr.sin_port);
}

// Waits at most 50 ms at a time so stopping_ is rechecked; new threads are added under mutex_, the
// lock the destructor takes to collect them.
void LoopbackHttpServer::accept_loop() {
    while (!stopping_) {
        if (sockets::wait_readable(listen_fd_, 50) <= 0) continue;
        const int fd = sockets::accept_on(listen_fd_);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackHttpServer::serve(int fd) {
    std::string buffer;
    char chunk[16384];
    // Appends one received chunk to buffer; false on peer close, a receive error, a wait error
    // other than EINTR, or stop.
    auto read_more = [&]() -> bool {
        while (!stopping_) {
            const int r = sockets::wait_readable(fd, 50);
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            const long n = sockets::receive(fd, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    };
    // Sleeps in 5 ms steps so a long delay never holds up the destructor.
    auto sleep_unless_stopping = [&](std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };

    std::size_t head_end;
    // Reads until the blank line that ends the head; a peer that closes earlier gets no answer and
    // is not recorded.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more()) { sockets::close_socket(fd); return; }
    }
    HttpRequest req;
    {
        std::string_view head(buffer.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        // The last space precedes the version, so the target is everything between the first and
        // last spaces.
        const auto sp2 = request_line.rfind(' ');
        req.method = std::string(request_line.substr(0, sp1));
        req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        // Header lines follow the request line; each splits at its first colon, the value loses
        // leading spaces and tabs but not trailing ones, and lines without a colon are dropped.
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string_view::npos) e = head.size();
            std::string_view line = head.substr(pos, e - pos);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            }
            pos = e + 2;
        }
    }
    // Bytes read past the head are already the start of the body.
    buffer.erase(0, head_end + 4);
    std::size_t length = 0;
    // Without Content-Length the body is taken as empty.
    if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
    // A client that waits for 100 Continue before sending the body is told to go ahead.
    if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue"))
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    while (buffer.size() < length) {
        if (!read_more()) { sockets::close_socket(fd); return; }
    }
    // Bytes beyond Content-Length are dropped.
    req.body = buffer.substr(0, length);

    // The handler runs on this connection's thread before the request is recorded, so requests()
    // called inside it omits the current request.
    HttpResponse res = handler_(req);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
    }
    // Both flags apply after recording, so the test still sees the request; delay and headers play
    // no part for them.
    if (res.close_silently) { sockets::close_socket(fd); return; }
    if (res.never_reply) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sockets::close_socket(fd);
        return;
    }
    sleep_unless_stopping(res.delay);

    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
    // With chunks, the length is their total times repeat: chunks of 3 and 5 bytes repeated 4
    // times give 32.
    std::size_t total = res.body.size();
    if (!res.chunks.empty()) {
        total = 0;
        for (const auto& c : res.chunks) total += c.size();
        total *= res.repeat;
    }
    if (res.send_length) head += "Content-Length: " + std::to_string(total) + "\r\n";
    head += "Connection: close\r\n\r\n";
    bool ok = send_all(fd, head);
    if (res.chunks.empty()) {
        // HEAD gets the head and its length but no body; the chunked path does not check the
        // method.
        if (ok && req.method != "HEAD") send_all(fd, res.body);
    } else {
        for (std::size_t round = 0; ok && round < res.repeat; ++round) {
            for (std::size_t i = 0; ok && i < res.chunks.size() && !stopping_; ++i) {
                // The delay falls between pieces, never before the first; a stop or failed send
                // ends the stream early.
                if (round > 0 || i > 0) sleep_unless_stopping(res.chunk_delay);
                ok = send_all(fd, res.chunks[i]);
            }
        }
    }
    ::shutdown(fd, sockets::kShutdownWrite);
    // The write side was shut down first, so the client has seen the end of the response before
    // the socket closes.
    sockets::close_socket(fd);
}

}  // namespace koru::testing
