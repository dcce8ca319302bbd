/*
 * Opens and sets up a serial device through QSerialPort, then moves the bytes with poll(), read()
 * and write() directly on its descriptor. open() resolves the name, configures the port and only
 * then publishes fd_, which the input and output methods need. reopen() repeats this from the
 * stored settings after a loss. open() reports failures through its error argument, readSome() and
 * writeAll() through error_. The stop flag ends the waits in sleepUntil() and readSome() early.
 */
#include "loop/SerialLine.h"

#include "platform/Tty.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace host {

// volatile sig_atomic_t is a type that a signal handler may write while the loops below read it.
volatile std::sig_atomic_t g_stopRequested = 0;

namespace {

QSerialPort::Parity qtParity(Parity p)
{
    // Without a default case, a compiler that checks enum switches can point out a missing
    // enumerator; a value outside the enum falls through to no parity.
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

}  // namespace

void SteadyClock::sleepUntil(Clock::time_point until)
{
    while (!g_stopRequested) {
        // The cast drops fractions of a millisecond, hence the + 1 below: with 0.4 ms left the
        // count is 0, and waiting 0 ms would spin. With 250 ms to go, the slices are 100, 100 and
        // about 50 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() < 0)
            return;
        // A signal cuts the wait short; a short slice bounds the delay in any case.
        ::poll(nullptr, 0, int(std::min<long long>(left.count() + 1, 100)));
        if (Clock::now() >= until)
            return;
    }
}

// An empty result means failure, and only then is *error written. For a bare name, an entry in the
// current directory wins over one in /dev.
QString resolvePortPath(const QString& name, QString* error)
{
    // A name with a slash is taken as it is; if nothing exists there, opening the port reports it.
    if (name.contains(QLatin1Char('/')))
        return name;
    // QSerialPort alone would take a bare name for /dev/NAME, never ./NAME.
    const QString here = QDir::current().absoluteFilePath(name);
    if (QFileInfo::exists(here))
        return here;
    const QString dev = QStringLiteral("/dev/") + name;
    if (QFileInfo::exists(dev))
        return dev;
    *error = QStringLiteral("cannot open %1: no such device (looked for ./%1 and %2)").arg(name, dev);
    return QString();
}

QStringList linksTo(const QString& device, const QString& dir)
{
    // Comparing canonical paths also finds a link that reaches the device through another link. A
    // device that does not exist has an empty canonical path and so no links.
    const QString target = QFileInfo(device).canonicalFilePath();
    QStringList links;
    if (target.isEmpty())
        return links;
    // QDir::System is needed because a link to a character device does not count as a regular
    // file.
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& e : entries)
        if (e.isSymLink() && e.canonicalFilePath() == target)
            links << e.absoluteFilePath();
    return links;
}

// Finds the processes that have the device open by comparing the targets of their descriptor links
// in /proc. A process whose fd directory we may not read yields no entries, so an empty list does
// not prove that the device is free.
QStringList holdersOf(const QString& device)
{
    const QString target = QFileInfo(device).canonicalFilePath();
    QStringList holders;
    if (target.isEmpty())
        return holders;
    const QString self = QString::number(::getpid());
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        // /proc also holds directories that are not processes; only those with a number for a name
        // are looked into.
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric || pid == self)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot);
        const bool holds = std::any_of(entries.begin(), entries.end(), [&](const QString& fd) {
            return QFileInfo(fds.filePath(fd)).symLinkTarget() == target;
        });
        if (!holds)
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        // The kernel ends comm with a newline, hence the trimming. If the process has exited
        // meanwhile, the name is empty and the pid stands alone.
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
        holders << (name.isEmpty() ? QStringLiteral("pid %1").arg(pid) : QStringLiteral("pid %1 (%2)").arg(pid, name));
    }
    return holders;
}

bool SerialLine::open(const SerialSettings& s, QString* error)
{
    // Kept before anything can fail, so that reopen() can try again with the same settings after a
    // failed open.
    settings_ = s;
    const QString path = resolvePortPath(s.port, error);
    if (path.isEmpty())
        return false;
    // By the device itself, not a link to it: QSerialPort's lock file is named
    // after the path, and two names of one device must meet at one lock.
    const QString device = QFileInfo(path).canonicalFilePath();
    port_.setPortName(device.isEmpty() ? path : device);
    if (!port_.open(QIODevice::ReadWrite)) {
        // QSerialPort says "permission" for a device another program holds
        // (its lock file, or an exclusive open); a device we may open is in use.
        const bool mayOpen = ::access(path.toLocal8Bit().constData(), R_OK | W_OK) == 0;
        if (port_.error() == QSerialPort::PermissionError && mayOpen) {
            const QStringList holders = holdersOf(path);
            *error = QStringLiteral("cannot open %1: in use by another program%2")
                         .arg(s.port, holders.isEmpty() ? QString() : QStringLiteral(" (") + holders.join(QStringLiteral(", ")) + QLatin1Char(')'));
        } else {
            *error = QStringLiteral("cannot open %1: %2").arg(s.port, port_.errorString());
        }
        return false;
    }
    // Closes the port again, so a half-configured one is not left open. The message is built
    // before close(), while errorString() still tells of the setting that failed.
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
    pty_ = platform::isPseudoTerminal(int(port_.handle()));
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
    // Reached only when every setting was accepted or, for parity on a pty, skipped.
    fd_ = int(port_.handle());
    baud_ = s.baud;
    bitsPerChar_ = bitsPerChar(s);
    return true;
}

// The stored settings hold the name as given, not the device it led to, so the name is resolved
// anew: a link that now points to another device is followed there.
bool SerialLine::reopen(QString* error)
{
    close();
    return open(settings_, error);
}

void SerialLine::close()
{
    if (port_.isOpen())
        port_.close();
    // The descriptor belonged to port_. Its number may soon be given to an unrelated file, so it
    // must not be kept.
    fd_ = -1;
}

int SerialLine::discardInput()
{
    // QSerialPort opened the descriptor non-blocking: read() empties what the
    // driver already holds and answers EAGAIN once nothing is left.
    char scratch[512];
    int dropped = 0;
    for (;;) {
        // 700 waiting bytes may come as 512 and 188, giving 700 in the end. End of file or an
        // error also ends the loop, so the result is a byte count and says nothing about a lost
        // device.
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

// Sends at most the first length bytes: for a 10-byte array, 4 sends four and 50 sends ten. True
// means that the kernel has taken them, not that they have left the wire.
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
            // The output queue is full: wait for room rather than spin. A second without room is
            // not an error; the write is tried again.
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

// Appends what one read() delivers, up to maxBytes, and returns at once, so a frame may take
// several calls. What the buffer already held stays in place.
SerialLine::ReadResult SerialLine::readSome(QByteArray* buffer, int maxBytes, Clock::time_point deadline)
{
    for (;;) {
        if (g_stopRequested)
            return Interrupted;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Round up so that a deadline a few microseconds away is not taken as passed.
        const int waitMs = left.count() < 0 ? 0 : int(left.count()) + 1;
        pollfd pfd{fd_, POLLIN, 0};
        // Past the deadline, poll() still looks once without waiting, so bytes that have already
        // arrived are returned as Data rather than lost to a timeout.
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
        // Grown to read straight into the buffer, then cut to what came: with 5 bytes held,
        // maxBytes 64 and 3 read, the size goes 5, 69, 8. A failed read restores 5.
        buffer->resize(old + maxBytes);
        const ssize_t n = ::read(fd_, buffer->data() + old, size_t(maxBytes));
        buffer->resize(old + (n > 0 ? int(n) : 0));
        if (n > 0)
            return Data;
        // Reading comes before judging a hang-up, so bytes still queued are delivered first. With
        // an error or hang-up flagged, EAGAIN must not loop, since poll() would return at once
        // each time.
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
    // 10 bytes of 10 bits at 9600 baud give 10416 µs, the fraction dropped. The 64-bit cast comes
    // first because 256 bytes of 11 bits, times 1000000, already exceed 32 bits; the lower bound
    // of 1 avoids dividing by zero.
    return std::chrono::microseconds(std::int64_t(bytes) * bitsPerChar_ * 1000000 / std::max(baud_, 1));
}

}  // namespace host
