#include "loop/SerialLine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace host {

volatile std::sig_atomic_t g_stopRequested = 0;

namespace {

QSerialPort::Parity qtParity(Parity p)
{
    switch (p) {
    case Parity::None: return QSerialPort::NoParity;
    case Parity::Even: return QSerialPort::EvenParity;
    case Parity::Odd: return QSerialPort::OddParity;
    case Parity::Space: return QSerialPort::SpaceParity;
    case Parity::Mark: return QSerialPort::MarkParity;
    }
    return QSerialPort::NoParity;
}

QSerialPort::FlowControl qtFlow(FlowControl f)
{
    switch (f) {
    case FlowControl::None: return QSerialPort::NoFlowControl;
    case FlowControl::Hardware: return QSerialPort::HardwareControl;
    case FlowControl::Software: return QSerialPort::SoftwareControl;
    }
    return QSerialPort::NoFlowControl;
}

// Unix98 pty slaves (/dev/pts/N, or a link to one such as socat's).
bool isPseudoTerminal(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

}  // namespace

void SteadyClock::sleepUntil(Clock::time_point until)
{
    while (!g_stopRequested) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() < 0)
            return;
        // A signal cuts the wait short; a short slice bounds the delay in any case.
        ::poll(nullptr, 0, int(std::min<long long>(left.count() + 1, 100)));
        if (Clock::now() >= until)
            return;
    }
}

bool SerialLine::open(const SerialSettings& s, QString* error)
{
    settings_ = s;
    port_.setPortName(s.port);
    if (!port_.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open %1: %2").arg(s.port, port_.errorString());
        return false;
    }
    auto failed = [&](const char* what) {
        *error = QStringLiteral("%1: cannot set %2: %3").arg(s.port, QLatin1String(what), port_.errorString());
        port_.close();
        return false;
    };
    if (!port_.setBaudRate(s.baud))
        return failed("the baud rate");
    if (!port_.setDataBits(QSerialPort::DataBits(s.dataBits)))
        return failed("the data bits");
    limitation_.clear();
    pty_ = host::isPseudoTerminal(int(port_.handle()));
    if (pty_) {
        // A pty passes bytes, not characters: it has no parity to set (some
        // settings are even refused). The frames' check codes still hold.
        if (s.parity != Parity::None)
            limitation_ = QStringLiteral("%1 is a pseudo-terminal: it cannot carry parity; going on without it")
                              .arg(s.port);
    } else if (!port_.setParity(qtParity(s.parity))) {
        return failed("the parity");
    }
    if (!port_.setStopBits(s.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop))
        return failed("the stop bits");
    if (!port_.setFlowControl(qtFlow(s.flow)))
        return failed("the flow control");
    fd_ = int(port_.handle());
    baud_ = s.baud;
    bitsPerChar_ = bitsPerChar(s);
    return true;
}

bool SerialLine::reopen(QString* error)
{
    close();
    return open(settings_, error);
}

void SerialLine::close()
{
    if (port_.isOpen())
        port_.close();
    fd_ = -1;
}

int SerialLine::discardInput()
{
    // QSerialPort opened the descriptor non-blocking: read() empties what the
    // driver already holds and answers EAGAIN once nothing is left.
    char scratch[512];
    int dropped = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, scratch, sizeof scratch);
        if (n > 0) {
            dropped += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return dropped;
    }
}

bool SerialLine::writeAll(const QByteArray& bytes, int length)
{
    const char* p = bytes.constData();
    int left = std::min(length, int(bytes.size()));
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, size_t(left));
        if (n > 0) {
            p += n;
            left -= int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd_, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, 1000);
            if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                error_ = QStringLiteral("the device is gone");
                return false;
            }
            if (ready < 0 && errno != EINTR) {
                error_ = QString::fromLocal8Bit(std::strerror(errno));
                return false;
            }
            continue;
        }
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

SerialLine::ReadResult SerialLine::readSome(QByteArray* buffer, int maxBytes, Clock::time_point deadline)
{
    for (;;) {
        if (g_stopRequested)
            return Interrupted;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Round up so that a deadline a few microseconds away is not taken as passed.
        const int waitMs = left.count() < 0 ? 0 : int(left.count()) + 1;
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, Clock::now() >= deadline ? 0 : waitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            error_ = QString::fromLocal8Bit(std::strerror(errno));
            return Lost;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline)
                return TimedOut;
            continue;
        }
        if (pfd.revents & POLLNVAL) {
            error_ = QStringLiteral("the device is closed");
            return Lost;
        }
        const int old = buffer->size();
        buffer->resize(old + maxBytes);
        const ssize_t n = ::read(fd_, buffer->data() + old, size_t(maxBytes));
        buffer->resize(old + (n > 0 ? int(n) : 0));
        if (n > 0)
            return Data;
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && !(pfd.revents & (POLLERR | POLLHUP)))
            continue;
        // A pulled USB adapter reads as an error or end of file, a pty whose
        // other end is gone as EIO: the device will not answer again until
        // it is opened anew.
        error_ = n < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                       : QStringLiteral("the device reported a hang-up");
        return Lost;
    }
}

std::chrono::microseconds SerialLine::wireTime(int bytes) const
{
    return std::chrono::microseconds(std::int64_t(bytes) * bitsPerChar_ * 1000000 / std::max(baud_, 1));
}

}  // namespace host
