// Named pipes as Unix-domain stream sockets. On Linux the socket lives in the abstract
// namespace (it vanishes with its server, like a pipe), elsewhere under /tmp. The name is
// "nimbo.<session tag>.<pipe name without \\.\pipe\>". Events are eventfds (a pipe pair would
// do elsewhere).
#include "platform/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/session_tag.h"
#include "platform/text.h"

namespace nimbo::platform {
namespace {

bool socket_address(const std::u16string &name, sockaddr_un &addr, socklen_t &len) {
    std::u16string rest = name;
    if (rest.rfind(u"\\\\.\\pipe\\", 0) == 0) rest = rest.substr(9);
    if (rest.find(u'\0') != std::u16string::npos) return false;  // no Windows name holds one
    std::string n = utf16_to_utf8(rest);
    if (n.empty()) return false;
    for (char &c : n)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    const std::string full = "nimbo." + session_tag() + "." + n;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
#if defined(__linux__)
    if (full.size() + 1 > sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path + 1, full.data(), full.size());  // abstract namespace
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
#else
    const std::string path = "/tmp/" + full;
    if (path.size() + 1 > sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
#endif
    return true;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline, uint32_t timeout_ms) {
    if (timeout_ms == kWaitInfinite) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::chrono::steady_clock::time_point deadline_after(uint32_t timeout_ms) {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(timeout_ms == kWaitInfinite ? 0 : timeout_ms);
}

bool event_signalled(io_event &ev, short revents) {
    if (!(revents & POLLIN)) return false;
    return ev.manual() ? true : ev.try_consume();
}

}  // namespace

// ---- io_event ----

io_event::io_event(reset_mode mode) : mode_(mode) {
    native_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

io_event::~io_event() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
}

bool io_event::valid() const { return native_ >= 0; }

void io_event::set() {
    if (native_ < 0) return;
    const uint64_t one = 1;
    ssize_t r = ::write(static_cast<int>(native_), &one, sizeof(one));
    (void)r;
}

void io_event::reset() {
    if (native_ < 0) return;
    uint64_t v;
    while (::read(static_cast<int>(native_), &v, sizeof(v)) > 0) {
    }
}

bool io_event::try_consume() {
    if (native_ < 0) return false;
    uint64_t v;
    return ::read(static_cast<int>(native_), &v, sizeof(v)) > 0;
}

bool io_event::wait(uint32_t timeout_ms) {
    if (native_ < 0) return false;
    const auto deadline = deadline_after(timeout_ms);
    for (;;) {
        pollfd p{static_cast<int>(native_), POLLIN, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline, timeout_ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (mode_ == reset_mode::manual) return true;
        if (try_consume()) return true;
        // Another waiter took the signal; keep waiting.
        if (remaining_ms(deadline, timeout_ms) == 0) return false;
    }
}

// ---- pipe_stream ----

pipe_stream::~pipe_stream() { close(); }

void pipe_stream::close() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

uint32_t pipe_stream::open_client(const std::u16string &name, std::unique_ptr<pipe_stream> &out) {
    out.reset();
    sockaddr_un addr;
    socklen_t len = 0;
    if (!socket_address(name, addr, len)) return kErrInvalidParameter;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error_from_errno(errno);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == ECONNREFUSED || e == ENOENT) return kErrFileNotFound;
        if (e == EAGAIN) return kErrPipeBusy;
        return error_from_errno(e);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    out.reset(new pipe_stream(fd));
    return kErrSuccess;
}

io_status pipe_stream::read_some(void *buf, size_t len, size_t &got, io_event &stop, io_event *wake,
                                 const std::function<bool()> &on_wake, uint32_t timeout_ms) {
    got = 0;
    if (native_ < 0 || len == 0) return io_status::failed;
    const auto deadline = deadline_after(timeout_ms);
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(native_), buf, len, 0);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return io_status::ok;
        }
        if (n == 0) return io_status::closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return io_status::failed;
        // Pending: wait for the data, the stop event and the wake-up.
        for (;;) {
            pollfd p[3] = {{static_cast<int>(native_), POLLIN, 0}, {static_cast<int>(stop.native()), POLLIN, 0}, {-1, 0, 0}};
            nfds_t count = 2;
            if (wake && wake->valid()) {
                p[2] = {static_cast<int>(wake->native()), POLLIN, 0};
                count = 3;
            }
            const int r = ::poll(p, count, remaining_ms(deadline, timeout_ms));
            if (r < 0) {
                if (errno == EINTR) continue;
                return io_status::failed;
            }
            if (r == 0) return io_status::timeout;
            if (event_signalled(stop, p[1].revents)) return io_status::stopped;
            if (count == 3 && event_signalled(*wake, p[2].revents)) {
                if (on_wake && !on_wake()) return io_status::failed;
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) break;  // try the read again
        }
    }
}

io_status pipe_stream::write_some(const void *buf, size_t len, size_t &wrote, io_event &stop) {
    wrote = 0;
    if (native_ < 0 || len == 0) return io_status::failed;
    for (;;) {
        const ssize_t n = ::send(static_cast<int>(native_), buf, len, MSG_NOSIGNAL);
        if (n > 0) {
            wrote = static_cast<size_t>(n);
            return io_status::ok;
        }
        if (n == 0) return io_status::failed;
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET) return io_status::closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return io_status::failed;
        for (;;) {
            pollfd p[2] = {{static_cast<int>(native_), POLLOUT, 0}, {static_cast<int>(stop.native()), POLLIN, 0}};
            const int r = ::poll(p, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return io_status::failed;
            }
            if (event_signalled(stop, p[1].revents)) return io_status::stopped;
            if (p[0].revents & (POLLOUT | POLLHUP | POLLERR)) break;
        }
    }
}

// ---- pipe_server ----

pipe_server::~pipe_server() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
}

uint32_t pipe_server::listen(const std::u16string &name, std::unique_ptr<pipe_server> &out) {
    out.reset();
    sockaddr_un addr;
    socklen_t len = 0;
    if (!socket_address(name, addr, len)) return kErrInvalidParameter;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return error_from_errno(errno);
#if !defined(__linux__)
    ::unlink(addr.sun_path);
#endif
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
        const int e = errno;
        ::close(fd);
        return e == EADDRINUSE ? kErrPipeBusy : error_from_errno(e);
    }
    out.reset(new pipe_server(fd, name));
    return kErrSuccess;
}

io_status pipe_server::accept(std::unique_ptr<pipe_stream> &out, io_event &stop, uint32_t timeout_ms) {
    out.reset();
    const auto deadline = deadline_after(timeout_ms);
    for (;;) {
        const int c = ::accept4(static_cast<int>(native_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            out.reset(new pipe_stream(c));
            return io_status::ok;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return io_status::failed;
        pollfd p[2] = {{static_cast<int>(native_), POLLIN, 0}, {static_cast<int>(stop.native()), POLLIN, 0}};
        const int r = ::poll(p, 2, remaining_ms(deadline, timeout_ms));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return io_status::failed;
        if (r == 0) return io_status::timeout;
        if (event_signalled(stop, p[1].revents)) return io_status::stopped;
    }
}

}  // namespace nimbo::platform
