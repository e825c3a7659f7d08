// The few socket calls the loopback HTTP server needs, the same on Linux (BSD sockets)
// and on Windows (Winsock, started on first use). Used by loopback_http_server.cpp only.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace koru::testing::sockets {

#ifdef _WIN32
using length_t = int;
constexpr int kNoSignal = 0;
constexpr int kShutdownWrite = SD_SEND;

inline void start() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
// Socket handles are small numbers in practice; the server keeps them as int.
inline int open_stream() {
    start();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int accept_on(int fd) {
    const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline int wait_readable(int fd, int timeout_ms) {
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeout_ms);
}
inline long send_some(int fd, const char* data, std::size_t size) {
    return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
}
inline long receive(int fd, char* buffer, std::size_t size) {
    return ::recv(static_cast<SOCKET>(fd), buffer, static_cast<int>(size), 0);
}
#else
using length_t = socklen_t;
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutdownWrite = SHUT_WR;

inline int open_stream() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline int accept_on(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
inline void close_socket(int fd) { ::close(fd); }
inline int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}
inline long send_some(int fd, const char* data, std::size_t size) { return ::send(fd, data, size, kNoSignal); }
inline long receive(int fd, char* buffer, std::size_t size) { return ::recv(fd, buffer, size, 0); }
#endif

}  // namespace koru::testing::sockets
