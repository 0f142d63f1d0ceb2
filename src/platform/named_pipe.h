// Local named pipes (byte streams) and the events their waits include. Handles belong to one
// thread at a time; io_event::set may be called from any thread.
//
// Names keep their Windows form ("\\.\pipe\name"). On posix a pipe is a Unix-domain stream
// socket inside the session namespace of session_tag.h, and the waits use poll on the socket
// plus the events' descriptors. On Windows it is a byte-mode named pipe with overlapped I/O, and
// the waits are WaitForMultipleObjects on the I/O's event and ours. A name with an embedded NUL is
// refused (87). Results are Windows error codes (error_codes.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace nimbo::platform {

constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

// An event object: manual reset stays signalled until reset; automatic reset is consumed by
// the wait that sees it.
class io_event {
public:
    enum class reset_mode { manual, automatic };
    explicit io_event(reset_mode mode);
    ~io_event();
    io_event(const io_event &) = delete;
    io_event &operator=(const io_event &) = delete;

    bool valid() const;
    void set();
    void reset();
    // true when signalled within `timeout_ms` (kWaitInfinite: no limit).
    bool wait(uint32_t timeout_ms);

    // Backend detail for the pipe waits.
    intptr_t native() const { return native_; }
    bool manual() const { return mode_ == reset_mode::manual; }
    // Consumes the signal of an automatic-reset event; true when it was signalled.
    bool try_consume();

private:
    reset_mode mode_;
    intptr_t native_ = -1;
};

enum class io_status {
    ok,       // bytes moved (or a client accepted)
    closed,   // the other end closed the pipe (a read of 0 bytes)
    failed,   // an I/O error, or a callback asked to stop
    stopped,  // the stop event was signalled; pending I/O was cancelled
    timeout,  // the time limit passed
};

class pipe_stream {
public:
    ~pipe_stream();
    pipe_stream(const pipe_stream &) = delete;
    pipe_stream &operator=(const pipe_stream &) = delete;

    // CreateFileW on an existing pipe for reading and writing, byte read mode. 0, or 2 when no
    // server exists, 231 when the server has no free instance.
    static uint32_t open_client(const std::u16string &name, std::unique_ptr<pipe_stream> &out);

    // Reads 1..len bytes. Waits for the data, `stop` and, when given, `wake`: each time `wake`
    // is signalled `on_wake` runs while the read stays pending; when it returns false the read
    // fails.
    io_status read_some(void *buf, size_t len, size_t &got, io_event &stop, io_event *wake = nullptr,
                        const std::function<bool()> &on_wake = {}, uint32_t timeout_ms = kWaitInfinite);
    // Writes 1..len bytes, waiting on the completion and `stop` only.
    io_status write_some(const void *buf, size_t len, size_t &wrote, io_event &stop);
    // write_some until everything is written.
    io_status write_all(const void *buf, size_t len, io_event &stop);
    void close();

private:
    friend class pipe_server;
    explicit pipe_stream(intptr_t native) : native_(native) {}
    intptr_t native_ = -1;  // posix: the socket; win32: the pipe HANDLE
};

// The server end (used by the helper side: the stand-in and tests).
class pipe_server {
public:
    ~pipe_server();
    pipe_server(const pipe_server &) = delete;
    pipe_server &operator=(const pipe_server &) = delete;

    // Creates the named pipe. 0, or 231 when a server of that name already exists.
    static uint32_t listen(const std::u16string &name, std::unique_ptr<pipe_server> &out);
    // Waits for the next client.
    io_status accept(std::unique_ptr<pipe_stream> &out, io_event &stop, uint32_t timeout_ms = kWaitInfinite);

private:
    pipe_server(intptr_t native, std::u16string name) : native_(native), name_(std::move(name)) {}
    // posix: the listening socket; win32: the pipe instance that waits for the next client
    // (a new one is made for every accepted client).
    intptr_t native_ = -1;
    std::u16string name_;
};

}  // namespace nimbo::platform
