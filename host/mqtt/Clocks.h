// The clocks the gateway's two threads read.
#ifndef OSTREVAN_HOST_MQTT_CLOCKS_H
#define OSTREVAN_HOST_MQTT_CLOCKS_H

#include <chrono>
#include <cstdint>
#include <ctime>

namespace host {
namespace mqtt {

// Wall-clock time, for the ts in payloads.
inline std::int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

// The CPU the calling thread has used: each thread adds its own as it ends.
inline long long threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace mqtt
}  // namespace host

#endif
