// The gateway's threads yield to the serial loop: when they and the loop
// want the same core, the loop's exchange goes first (a value published a
// little later is still the latest; an exchange held up slows every value).
#ifndef OSTREVAN_HOST_MQTT_THREADS_H
#define OSTREVAN_HOST_MQTT_THREADS_H

#include <cerrno>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host {
namespace mqtt {

// Lowers the calling thread's scheduling priority by a few nice levels (on
// Linux the nice value is per thread). Best effort: nothing is said if the
// system refuses.
inline void yieldToTheLoop()
{
    constexpr int kNiceSteps = 10;
    const auto self = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, self, now + kNiceSteps > 19 ? 19 : now + kNiceSteps);
}

}  // namespace mqtt
}  // namespace host

#endif
