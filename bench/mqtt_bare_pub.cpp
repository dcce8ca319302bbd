// The yardstick of the MQTT gateway's figures: bare libmosquitto publishing
// the same kind of messages in the same threaded mode as the gateway (a
// network thread of its own runs mosquitto_loop; messages are queued from
// another thread), with no driver, no hand-off, no JSON of its own.
//
//   mqtt-bare-pub --port P --prefix ostrevan/bench --topics N --payload-bytes B
//                 --qos Q --seconds S [--rate R] [--latency-us U]
//
// Throughput (default): N topics "<prefix>/value/D<i>:1" in turn, R messages
// a second (0: as fast as the window of 2,000 unwritten messages allows, as
// the gateway's). Latency (--latency-us U): one message on
// "<prefix>/value/changing" every U microseconds, carrying the time it was
// made ("ts", as the gateway's do). Either way it prints one line:
//   mqtt-bare-pub: messages=N seconds=S cpu_ns_per_value=N
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long long> g_inFlight{0};
std::atomic<bool> g_connected{false};

long long cpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// "2026-12-30T10:46:59.626575Z" as the gateway writes it; the date and time
// of day made once a second, the microseconds each time.
int isoNow(char* out, std::size_t size)
{
    static thread_local time_t second = -1;
    static thread_local char head[32];
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != second) {
        second = ts.tv_sec;
        tm utc{};
        gmtime_r(&ts.tv_sec, &utc);
        std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    if (size < 28)
        return 0;
    std::memcpy(out, head, 20);
    long us = ts.tv_nsec / 1000;
    for (int i = 25; i >= 20; --i, us /= 10)
        out[i] = char('0' + us % 10);
    out[26] = 'Z';
    out[27] = '\0';
    return 27;
}

const char* arg(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string host = arg(argc, argv, "--host", "127.0.0.1");
    const int port = std::atoi(arg(argc, argv, "--port", "1883"));
    const std::string prefix = arg(argc, argv, "--prefix", "ostrevan/bench");
    const int topics = std::max(1, std::atoi(arg(argc, argv, "--topics", "10000")));
    const int payloadBytes = std::max(64, std::atoi(arg(argc, argv, "--payload-bytes", "200")));
    const int qos = std::atoi(arg(argc, argv, "--qos", "0"));
    const double seconds = std::atof(arg(argc, argv, "--seconds", "2"));
    const double rate = std::atof(arg(argc, argv, "--rate", "0"));
    const long latencyUs = std::atol(arg(argc, argv, "--latency-us", "0"));
    const long tickUs = std::max(100L, std::atol(arg(argc, argv, "--tick-us", "1000")));

    mosquitto_lib_init();
    mosquitto* m = mosquitto_new("ostrevan-bare-pub", true, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_threaded_set(m, true);
    mosquitto_connect_v5_callback_set(m, [](mosquitto*, void*, int rc, int, const mosquitto_property*) {
        g_connected = rc == 0;
    });
    mosquitto_publish_v5_callback_set(m, [](mosquitto*, void*, int, int, const mosquitto_property*) {
        --g_inFlight;
    });
    if (mosquitto_connect_bind_async(m, host.c_str(), port, 30, nullptr) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt-bare-pub: cannot reach %s:%d\n", host.c_str(), port);
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread network([&] {
        while (!stop)
            mosquitto_loop(m, 100, 1);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_connected && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_connected) {
        std::fprintf(stderr, "mqtt-bare-pub: no connection\n");
        stop = true;
        network.join();
        return 1;
    }

    std::vector<std::string> names;
    if (latencyUs > 0)
        names.push_back(prefix + "/value/changing");
    else
        for (int i = 0; i < topics; ++i)
            names.push_back(prefix + "/value/D" + std::to_string(i) + ":1");
    // A payload of the gateway's size, its time and value filled in per message.
    std::string payload = "{\"ts\":\"2026-12-30T10:46:59.626575Z\",\"values\":[00000],\"pad\":\"";
    while (int(payload.size()) < payloadBytes - 2)
        payload += 'x';
    payload += "\"}";
    const std::size_t tsAt = 7, valueAt = payload.find("[0") + 1;

    const long long cpu0 = cpuNs();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::microseconds(long(seconds * 1e6));
    long long sent = 0;
    std::size_t next = 0;
    auto publishOne = [&] {
        char ts[40];
        isoNow(ts, sizeof ts);
        std::memcpy(&payload[tsAt], ts, 27);
        std::snprintf(&payload[valueAt], 6, "%5lld", sent % 100000);
        payload[valueAt + 5] = ']';
        if (mosquitto_publish_v5(m, nullptr, names[next].c_str(), int(payload.size()), payload.data(), qos, true,
                                 nullptr) == MOSQ_ERR_SUCCESS) {
            ++g_inFlight;
            ++sent;
        }
        next = (next + 1) % names.size();
    };
    if (latencyUs > 0) {
        for (auto at = t0; at < end; at += std::chrono::microseconds(latencyUs)) {
            std::this_thread::sleep_until(at);
            publishOne();
        }
    } else {
        while (std::chrono::steady_clock::now() < end) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const long long due = rate > 0 ? (long long)(rate * elapsed) : sent + 256;
            while (sent < due && g_inFlight < 2000)
                publishOne();
            if (g_inFlight >= 2000 || rate > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(rate > 0 ? tickUs : 100));
        }
    }
    // Until what was queued is written, so that its cost is counted.
    const auto drain = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_inFlight > 0 && std::chrono::steady_clock::now() < drain)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long long cpu = cpuNs() - cpu0;
    mosquitto_disconnect_v5(m, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    network.join();
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    std::printf("mqtt-bare-pub: messages=%lld seconds=%.3f cpu_ns_per_value=%.0f\n", sent, took,
                sent ? double(cpu) / double(sent) : 0.0);
    return 0;
}
