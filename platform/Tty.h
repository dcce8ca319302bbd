// What the reference host and the simulator both need to know of a serial
// device. POSIX, so it stays out of the library, which must build anywhere.
#ifndef OSTREVAN_PLATFORM_TTY_H
#define OSTREVAN_PLATFORM_TTY_H

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace platform {

// Unix98 pty slaves (/dev/pts/N, or a link to one such as socat's).
inline bool isPseudoTerminal(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

}  // namespace platform

#endif
