// Helpers shared by the simulator's tests: hex text to bytes, a simulator
// served on a thread, and a client end that reads with a deadline.
#ifndef OSTREVAN_SIM_TEST_SUPPORT_H
#define OSTREVAN_SIM_TEST_SUPPORT_H

#include "PlcSimulator.h"

#include <QByteArray>

#include <chrono>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simtest {

// "10 02 00 ..." -> bytes.
inline QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text)); }

// Worked requests shared by the tests: a word read of D100 x5 (sequence
// 0x21) and a word write of D200 x3 whose data hold two bytes 0x10 (0x23).
constexpr const char* kReadD100x5Text =
    "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
    " 04 01 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 41 36";
constexpr const char* kWriteD200x3Text =
    "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 20 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
    " 14 01 23 00 00 00 A8 00 C8 00 00 00 03 00 34 12 10 10 00 FF 10 10 10 03 38 35";
inline const QByteArray kReadD100x5 = hex(kReadD100x5Text);
inline const QByteArray kWriteD200x3 = hex(kWriteD200x3Text);

inline QString spaced(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

// Reads from fd until `want` bytes have come or `timeoutMs` has passed.
inline QByteArray readFor(int fd, int want, int timeoutMs)
{
    QByteArray got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, int(n));
    }
    return got;
}

inline bool writeAll(int fd, const QByteArray& bytes)
{
    int off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + off, size_t(bytes.size() - off));
        if (n <= 0)
            return false;
        off += int(n);
    }
    return true;
}

// A simulator serving one end of a socket pair on its own thread; the test
// talks through client().
class ServedSimulator {
public:
    explicit ServedSimulator(const plcsim::Options& options = plcsim::Options()) : sim_(options)
    {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
        thread_ = std::thread([this] { sim_.serve(fds_[1]); });
    }
    ~ServedSimulator()
    {
        sim_.stop();
        thread_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    plcsim::PlcSimulator& sim() { return sim_; }
    int client() const { return fds_[0]; }

    // Waits until the simulator has settled `requests` requests (answered,
    // dropped or silenced), at most timeoutMs.
    bool settle(quint64 requests, int timeoutMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const plcsim::Stats s = sim_.stats();
            if (s.requests >= requests && s.replies + s.dropped + s.silenced >= requests)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    plcsim::PlcSimulator sim_;
    int fds_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace simtest

#endif
