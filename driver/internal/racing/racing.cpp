/*
 * Moves bytes through non-blocking descriptors in the caller's thread. FdStream makes one try per
 * call and reports the bytes moved, an error, or the poll events to wait for. drive repeats a try
 * callback with poll waits in between and, under a deadline, also polls an eventfd that the
 * context's cancellation writes to. The reader and writer callbacks keep their byte counts across
 * tries, so a partial transfer resumes where it stopped.
 */
#include "driver/internal/racing/racing.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "driver/internal/errorutil/errors.h"

namespace vyrna::internal::racing {

namespace {

platform::Error sysError(const char* op, int err) {
    bool timeout = err == ETIMEDOUT;
    return platform::MakeError<errorutil::NetError>(op, std::strerror(err), timeout);
}

// An eventfd that a context's cancellation writes to. Shared with the cancel callback, so the
// descriptor stays open until the callback is done with it.
class Waker {
public:
    // Non-blocking, so wake() never waits. A failure leaves fd_ at -1, which drive checks before
    // using it.
    Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Waker() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    void wake() const {
        uint64_t one = 1;
        // Adding 1 makes the eventfd readable, which ends the ppoll in drive. Nothing reads the
        // counter back, so it stays readable after the first cancellation.
        ssize_t r = ::write(fd_, &one, sizeof one);
        (void)r;
    }

private:
    int fd_;
};

// Runs `attempt` until it reports done, waiting in poll() between tries; under a deadline the
// wait ends at the deadline or at cancellation and the context's error is returned.
template <class F>
platform::Error drive(const platform::Context& ctx, Stream& s, F attempt) {
    auto deadline = ctx.Deadline();
    if (!deadline && !ctx.Err()) {
        // No deadline: the I/O is not raced, and a cancellation does not interrupt it.
        for (;;) {
            short ev = 0;
            if (attempt(ev)) return nullptr;
            pollfd p{s.Fd(), ev, 0};
            int r = ::poll(&p, 1, -1);
            if (r < 0 && errno != EINTR) return sysError("poll", errno);
        }
    }
    if (auto e = ctx.Err()) return e;
    // Example: with a deadline one second in the past, DeadlineExceeded is returned here without
    // touching the stream, so no bytes are consumed.
    if (platform::Clock::now() >= *deadline) return platform::DeadlineExceeded();

    std::shared_ptr<Waker> waker;
    uint64_t watch = 0;
    platform::Error result;
    for (;;) {
        short ev = 0;
        if (attempt(ev)) break;
        // The eventfd and the cancel callback are set up only after the first try would block, so
        // a call that completes at once costs no descriptor.
        if (!waker) {
            waker = std::make_shared<Waker>();
            if (waker->fd() < 0) {
                result = sysError("eventfd", errno);
                break;
            }
            // Registered before the ctx.Err() check below, so a cancellation that lands between
            // that check and ppoll still leaves the eventfd readable.
            watch = ctx.OnCancel([w = waker] { w->wake(); });
        }
        if (auto e = ctx.Err()) {
            result = e;
            break;
        }
        // The remaining time is recomputed each round, so a wake on the stream that gives no
        // progress does not stretch the total wait past the deadline.
        auto left = *deadline - platform::Clock::now();
        if (left <= platform::Clock::duration::zero()) {
            result = platform::DeadlineExceeded();
            break;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Example: 1.5 s left gives ns = 1500000000, which splits into 1 second and 500000000
        // nanoseconds for ppoll.
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p[2] = {{s.Fd(), ev, 0}, {waker->fd(), POLLIN, 0}};
        int r = ::ppoll(p, 2, &ts, nullptr);
        if (r < 0 && errno != EINTR) {
            result = sysError("poll", errno);
            break;
        }
    }
    if (watch) ctx.Unwatch(watch);
    return result;
}

}  // namespace

FdStream::FdStream(int fd) : fd_(fd) {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    int type;
    socklen_t len = sizeof type;
    // SO_TYPE succeeds only on a socket, so a pipe gets plain write() and no shutdown.
    socket_ = ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

FdStream::~FdStream() { (void)Close(); }

platform::Error FdStream::Close() {
    if (fd_ < 0) return nullptr;
    if (socket_) ::shutdown(fd_, SHUT_RDWR);
    int r = ::close(fd_);
    // fd_ is reset even when close fails, so later calls and the destructor stop at the first
    // check.
    fd_ = -1;
    if (r != 0) return sysError("close", errno);
    return nullptr;
}

Attempt FdStream::TryRead(std::span<uint8_t> buf) {
    Attempt a;
    if (fd_ < 0) {
        a.err = sysError("read", EBADF);
        return a;
    }
    for (;;) {
        ssize_t r = ::read(fd_, buf.data(), buf.size());
        if (r > 0) {
            a.n = static_cast<size_t>(r);
        } else if (r == 0) {
            // A zero-byte read into an empty buffer is not end of stream, so no error is set.
            if (!buf.empty()) a.err = errorutil::EndOfStream();
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            a.waitFor = POLLIN;
        } else {
            a.err = sysError("read", errno);
        }
        return a;
    }
}

Attempt FdStream::TryWrite(std::span<const uint8_t> buf) {
    Attempt a;
    if (fd_ < 0) {
        a.err = sysError("write", EBADF);
        return a;
    }
    for (;;) {
        // send with MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        ssize_t r = socket_ ? ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL) : ::write(fd_, buf.data(), buf.size());
        if (r >= 0) {
            a.n = static_cast<size_t>(r);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            a.waitFor = POLLOUT;
        } else {
            a.err = sysError("write", errno);
        }
        return a;
    }
}

platform::Result<size_t> racingReader::Read(const platform::Context& ctx, std::span<uint8_t> buf) {
    size_t got = 0;
    platform::Error ioErr;
    auto e = drive(ctx, reader, [&](short& ev) {
        if (buf.empty()) return true;
        Attempt a = reader.TryRead(buf);
        if (a.waitFor) {
            ev = a.waitFor;
            return false;
        }
        got = a.n;
        ioErr = a.err;
        return true;
    });
    if (e) return e;
    if (ioErr) return ioErr;
    return got;
}

platform::Result<size_t> racingReader::ReadFull(const platform::Context& ctx, std::span<uint8_t> buf) {
    size_t got = 0;
    platform::Error ioErr;
    auto e = drive(ctx, reader, [&](short& ev) {
        while (got < buf.size()) {
            Attempt a = reader.TryRead(buf.subspan(got));
            if (a.waitFor) {
                ev = a.waitFor;
                return false;
            }
            got += a.n;
            if (a.err) {
                // End of stream after some bytes becomes UnexpectedEndOfStream. With none read, it
                // stays EndOfStream. Example: 1 byte and then a close, read into a 2-byte buffer,
                // gives UnexpectedEndOfStream.
                ioErr = a.err == errorutil::EndOfStream() && got > 0 ? errorutil::UnexpectedEndOfStream() : a.err;
                return true;
            }
        }
        return true;
    });
    if (e) return e;
    if (ioErr) return ioErr;
    return got;
}

platform::Result<size_t> racingWriter::Write(const platform::Context& ctx, std::span<const uint8_t> buf) {
    size_t put = 0;
    platform::Error ioErr;
    auto e = drive(ctx, writer, [&](short& ev) {
        while (put < buf.size()) {
            Attempt a = writer.TryWrite(buf.subspan(put));
            if (a.waitFor) {
                ev = a.waitFor;
                return false;
            }
            if (a.err) {
                ioErr = a.err;
                return true;
            }
            put += a.n;
        }
        return true;
    });
    if (e) return e;
    if (ioErr) return ioErr;
    return put;
}

platform::Error Sleep(const platform::Context& ctx, std::chrono::nanoseconds d) {
    if (ctx.WaitFor(d)) return ctx.Err();
    return nullptr;
}

}  // namespace vyrna::internal::racing
