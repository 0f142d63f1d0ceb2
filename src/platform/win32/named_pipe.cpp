// Named pipes with overlapped I/O. Every read, write and connect is issued with an OVERLAPPED
// whose event joins the stop (and wake) events in one WaitForMultipleObjects; an abandoned
// operation is cancelled with CancelIoEx and its completion awaited before the OVERLAPPED goes
// out of scope. Byte mode both ways; the server refuses remote clients. io_event is a kernel
// event (CreateEventW), so its waits are the system's own.
#include "platform/named_pipe.h"

#include <windows.h>

#include "platform/error_codes.h"
#include "platform/win32/wide.h"

namespace nimbo::platform {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t as_native(HANDLE h) { return reinterpret_cast<intptr_t>(h); }
bool live(intptr_t h) { return h != -1 && h != 0; }

DWORD to_wait(uint32_t timeout_ms) { return timeout_ms == kWaitInfinite ? INFINITE : timeout_ms; }

// The milliseconds left of a wait that began at `start`.
DWORD left_of(ULONGLONG start, uint32_t timeout_ms) {
    if (timeout_ms == kWaitInfinite) return INFINITE;
    const ULONGLONG spent = ::GetTickCount64() - start;
    return spent >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - spent);
}

// One overlapped operation's OVERLAPPED and event.
struct overlapped_op {
    OVERLAPPED ov{};
    win32::unique_handle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    overlapped_op() { ov.hEvent = done.get(); }
    // Cancels the operation and waits for it to end; the bytes it moved anyway, if any.
    DWORD cancel(HANDLE h, bool *completed = nullptr) {
        ::CancelIoEx(h, &ov);
        DWORD n = 0;
        const bool ok = ::GetOverlappedResult(h, &ov, &n, TRUE) != 0;
        if (completed) *completed = ok;
        return ok ? n : 0;
    }
};

HANDLE create_instance(const std::u16string &name, bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    return ::CreateNamedPipeW(win32::wide(name), open_mode,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr);
}

bool valid_name(const std::u16string &name) {
    return name.size() > 9 && name.rfind(u"\\\\.\\pipe\\", 0) == 0 && name.find(u'\0') == std::u16string::npos;
}

}  // namespace

// ---- io_event ----

io_event::io_event(reset_mode mode) : mode_(mode) {
    HANDLE h = ::CreateEventW(nullptr, mode == reset_mode::manual ? TRUE : FALSE, FALSE, nullptr);
    native_ = h ? as_native(h) : -1;
}

io_event::~io_event() {
    if (valid()) ::CloseHandle(as_handle(native_));
}

bool io_event::valid() const { return live(native_); }

void io_event::set() {
    if (valid()) ::SetEvent(as_handle(native_));
}

void io_event::reset() {
    if (valid()) ::ResetEvent(as_handle(native_));
}

bool io_event::try_consume() { return valid() && ::WaitForSingleObject(as_handle(native_), 0) == WAIT_OBJECT_0; }

bool io_event::wait(uint32_t timeout_ms) {
    return valid() && ::WaitForSingleObject(as_handle(native_), to_wait(timeout_ms)) == WAIT_OBJECT_0;
}

// ---- pipe_stream ----

pipe_stream::~pipe_stream() { close(); }

void pipe_stream::close() {
    if (live(native_)) ::CloseHandle(as_handle(native_));
    native_ = -1;
}

uint32_t pipe_stream::open_client(const std::u16string &name, std::unique_ptr<pipe_stream> &out) {
    out.reset();
    if (!valid_name(name)) return kErrInvalidParameter;
    HANDLE h = ::CreateFileW(win32::wide(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        return e == ERROR_PATH_NOT_FOUND ? kErrFileNotFound : static_cast<uint32_t>(e);
    }
    DWORD mode = PIPE_READMODE_BYTE;
    ::SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    out.reset(new pipe_stream(as_native(h)));
    return kErrSuccess;
}

io_status pipe_stream::read_some(void *buf, size_t len, size_t &got, io_event &stop, io_event *wake,
                                 const std::function<bool()> &on_wake, uint32_t timeout_ms) {
    got = 0;
    if (!live(native_) || len == 0) return io_status::failed;
    HANDLE h = as_handle(native_);
    overlapped_op op;
    if (!op.done.valid()) return io_status::failed;
    const DWORD want = len > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(len);
    DWORD n = 0;
    if (::ReadFile(h, buf, want, &n, &op.ov)) {
        got = n;
        return n ? io_status::ok : io_status::closed;
    }
    DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) return io_status::closed;
    if (e != ERROR_IO_PENDING) return io_status::failed;

    const ULONGLONG start = ::GetTickCount64();
    HANDLE waits[3] = {op.done.get(), as_handle(stop.native()), nullptr};
    DWORD count = 2;
    if (wake && wake->valid()) waits[count++] = as_handle(wake->native());
    for (;;) {
        const DWORD r = ::WaitForMultipleObjects(count, waits, FALSE, left_of(start, timeout_ms));
        if (r == WAIT_OBJECT_0) break;
        if (r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT || r == WAIT_FAILED ||
            (r == WAIT_OBJECT_0 + 2 && on_wake && !on_wake())) {
            // Bytes that arrived while cancelling are not lost: the read then succeeded.
            got = op.cancel(h);
            if (got) return io_status::ok;
            if (r == WAIT_OBJECT_0 + 1) return io_status::stopped;
            return r == WAIT_TIMEOUT ? io_status::timeout : io_status::failed;
        }
    }
    if (!::GetOverlappedResult(h, &op.ov, &n, FALSE)) {
        e = ::GetLastError();
        return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED ? io_status::closed : io_status::failed;
    }
    got = n;
    return n ? io_status::ok : io_status::closed;
}

io_status pipe_stream::write_some(const void *buf, size_t len, size_t &wrote, io_event &stop) {
    wrote = 0;
    if (!live(native_) || len == 0) return io_status::failed;
    HANDLE h = as_handle(native_);
    overlapped_op op;
    if (!op.done.valid()) return io_status::failed;
    const DWORD want = len > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(len);
    DWORD n = 0;
    if (!::WriteFile(h, buf, want, &n, &op.ov)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED) return io_status::closed;
        if (e != ERROR_IO_PENDING) return io_status::failed;
        HANDLE waits[2] = {op.done.get(), as_handle(stop.native())};
        const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0) {
            wrote = op.cancel(h);
            if (wrote) return io_status::ok;
            return r == WAIT_OBJECT_0 + 1 ? io_status::stopped : io_status::failed;
        }
        if (!::GetOverlappedResult(h, &op.ov, &n, FALSE)) {
            const DWORD e2 = ::GetLastError();
            return e2 == ERROR_BROKEN_PIPE || e2 == ERROR_NO_DATA ? io_status::closed : io_status::failed;
        }
    }
    if (n == 0) return io_status::failed;
    wrote = n;
    return io_status::ok;
}

// ---- pipe_server ----

pipe_server::~pipe_server() {
    if (live(native_)) ::CloseHandle(as_handle(native_));
}

uint32_t pipe_server::listen(const std::u16string &name, std::unique_ptr<pipe_server> &out) {
    out.reset();
    if (!valid_name(name)) return kErrInvalidParameter;
    // FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name that has instances on Windows; Wine 8 ignores
    // the flag, so a pipe of that name is looked for first (the flag still closes the race).
    if (::WaitNamedPipeW(win32::wide(name), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT) return kErrPipeBusy;
    HANDLE h = create_instance(name, true);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // A first instance of a name that has instances is refused with ERROR_ACCESS_DENIED.
        return e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY ? kErrPipeBusy : static_cast<uint32_t>(e);
    }
    out.reset(new pipe_server(as_native(h), name));
    return kErrSuccess;
}

io_status pipe_server::accept(std::unique_ptr<pipe_stream> &out, io_event &stop, uint32_t timeout_ms) {
    out.reset();
    if (!live(native_)) return io_status::failed;
    HANDLE h = as_handle(native_);
    overlapped_op op;
    if (!op.done.valid()) return io_status::failed;
    bool connected = false;
    if (!::ConnectNamedPipe(h, &op.ov)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
            connected = true;  // the client came before the call
        } else if (e == ERROR_NO_DATA) {
            // A client connected and left before the call: make the instance listen again.
            ::DisconnectNamedPipe(h);
            return accept(out, stop, timeout_ms);
        } else if (e != ERROR_IO_PENDING) {
            return io_status::failed;
        }
    } else {
        connected = true;
    }
    if (!connected) {
        HANDLE waits[2] = {op.done.get(), as_handle(stop.native())};
        const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, to_wait(timeout_ms));
        if (r != WAIT_OBJECT_0) {
            bool completed = false;
            op.cancel(h, &completed);
            // A client that connected while the wait was abandoned is let go.
            if (completed) ::DisconnectNamedPipe(h);
            if (r == WAIT_OBJECT_0 + 1) return io_status::stopped;
            return r == WAIT_TIMEOUT ? io_status::timeout : io_status::failed;
        }
        DWORD n = 0;
        if (!::GetOverlappedResult(h, &op.ov, &n, FALSE)) return io_status::failed;
    }
    // The connected instance becomes the stream; a fresh one waits for the next client.
    HANDLE next = create_instance(name_, false);
    out.reset(new pipe_stream(as_native(h)));
    native_ = next == INVALID_HANDLE_VALUE ? -1 : as_native(next);
    return io_status::ok;
}

}  // namespace nimbo::platform
