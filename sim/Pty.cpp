#include "PlcSimulator.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace plcsim {

int openPtyPair(QString* slavePath, QString* error)
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        if (error)
            *error = QStringLiteral("openpty: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    // Raw on both ends: no echo, no line editing, no CR/LF translation. The
    // setting stays with the pair after the slave is closed here, so a client
    // that opens the path without configuring it still gets raw bytes.
    termios t{};
    for (int fd : {slave, master}) {
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
    ::close(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    if (slavePath)
        *slavePath = QString::fromLocal8Bit(name);
    return master;
}

void waitForPtyDrained(const QString& slavePath, int timeoutMs)
{
    // Closing the master throws away what the client has not read yet. The
    // slave's input queue is seen through a descriptor of our own on it; the
    // first pause lets the kernel move the last reply into that queue.
    const int fd = ::open(slavePath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    ::usleep(20000);
    for (int waited = 20; waited < timeoutMs; waited += 2) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0)
            break;
        ::usleep(2000);
    }
    ::close(fd);
}

}  // namespace plcsim
