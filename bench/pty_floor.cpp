// ostrevan-pty-floor: the fastest a host and a PLC simulator can exchange over
// a pseudo-terminal on this machine. No protocol at all: one side writes a
// request of 50 bytes (a 64-word read), the other answers 172 bytes (its
// reply) as soon as the last request byte is in, and again, for some seconds.
//
// Arranged as ostrevan-host and ostrevan-plcsim are: the responder creates the
// pty and keeps the master end, the host opens /dev/pts/N by its name; two
// processes (--threads: two threads of one). Both ends raw, poll() + read().
//
// Prints one line in the form bench/run and ../shared/peers/run.sh read:
//   pty-floor req=50 rep=172 mode=fork: exchanges/s=N rtt_median_us=N ...
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    double seconds = 3;
    int request = 50;
    int reply = 172;
    bool threads = false;
};

[[noreturn]] void usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--seconds S (3)] [--request BYTES (50)] [--reply BYTES (172)] "
                 "[--threads]\n",
                 program);
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue)
            o.seconds = std::atof(argv[++i]);
        else if (a == "--request" && hasValue)
            o.request = std::atoi(argv[++i]);
        else if (a == "--reply" && hasValue)
            o.reply = std::atoi(argv[++i]);
        else if (a == "--threads")
            o.threads = true;
        else
            usage(argv[0]);
    }
    if (o.seconds <= 0 || o.seconds > 60 || o.request < 1 || o.request > 4096 || o.reply < 1 ||
        o.reply > 4096)
        usage(argv[0]);
    return o;
}

double cpuMicros(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

bool makeRaw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// 0 done, 1 time-out, -1 hang-up or error.
int readAll(int fd, unsigned char* buffer, int n, int timeoutMs)
{
    int got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, timeoutMs);
        if (ready == 0)
            return 1;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        const ssize_t r = read(fd, buffer + got, std::size_t(n - got));
        if (r > 0)
            got += int(r);
        else if (r == 0 || (errno != EAGAIN && errno != EINTR))
            return -1;
    }
    return 0;
}

bool writeAll(int fd, const unsigned char* bytes, int n)
{
    int put = 0;
    while (put < n) {
        const ssize_t w = write(fd, bytes + put, std::size_t(n - put));
        if (w > 0) {
            put += int(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (w < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::atomic<bool> g_stop{false};

// The simulator's part: a request in, the reply out, until told or hung up.
long respond(int fd, const Options& o)
{
    std::vector<unsigned char> request(std::size_t(o.request)), reply(std::size_t(o.reply));
    for (std::size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<unsigned char>(i * 13 + 5);
    long served = 0;
    while (!g_stop.load(std::memory_order_relaxed)) {
        const int rc = readAll(fd, request.data(), o.request, 100);
        if (rc == 1)
            continue;
        if (rc < 0 || !writeAll(fd, reply.data(), o.reply))
            break;
        ++served;
    }
    return served;
}

double percentile(std::vector<double>& v, double p)
{
    if (v.empty())
        return 0;
    const auto k = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    alarm(static_cast<unsigned>(o.seconds) + 15);

    int master = -1;
    int slaveKeep = -1;
    char name[128] = {};
    if (openpty(&master, &slaveKeep, name, nullptr, nullptr) != 0 || !makeRaw(master)) {
        std::perror("openpty");
        return 2;
    }
    const int host = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (host < 0 || !makeRaw(host)) {
        std::perror(name);
        return 2;
    }

    // The responder's CPU time comes back through a pipe in fork mode.
    int pipeFds[2] = {-1, -1};
    pid_t child = -1;
    std::thread responder;
    if (o.threads) {
        responder = std::thread([&] { respond(master, o); });
    } else {
        if (pipe(pipeFds) != 0 || (child = fork()) < 0) {
            std::perror("fork");
            return 2;
        }
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(pipeFds[0]);
            close(host);
            close(slaveKeep);
            const double cpu0 = cpuMicros(RUSAGE_SELF);
            const long served = respond(master, o);
            const double report[2] = {double(served), cpuMicros(RUSAGE_SELF) - cpu0};
            const ssize_t w = write(pipeFds[1], report, sizeof report);
            _exit(w == ssize_t(sizeof report) ? 0 : 3);
        }
        close(pipeFds[1]);
        close(master);
        // The responder sees the hang-up, and stops, when the host closes its end.
        close(slaveKeep);
    }

    using Clock = std::chrono::steady_clock;
    std::vector<unsigned char> request(std::size_t(o.request), 0xA5), reply(std::size_t(o.reply));
    std::vector<double> rtt;
    rtt.reserve(1 << 20);
    long errors = 0;
    const auto warmEnd = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < warmEnd) {  // both sides scheduled and their caches warm
        if (!writeAll(host, request.data(), o.request) ||
            readAll(host, reply.data(), o.reply, 500) != 0) {
            std::fprintf(stderr, "pty-floor: no reply during warm-up\n");
            return 2;
        }
    }

    const double cpu0 = cpuMicros(RUSAGE_SELF);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    auto now = t0;
    while (now < end) {
        const auto sent = now;
        if (!writeAll(host, request.data(), o.request)) {
            ++errors;
            break;
        }
        const int rc = readAll(host, reply.data(), o.reply, 500);
        now = Clock::now();
        if (rc != 0 || reply[std::size_t(o.reply - 1)] != static_cast<unsigned char>((o.reply - 1) * 13 + 5)) {
            ++errors;
            if (rc < 0)
                break;
            continue;
        }
        rtt.push_back(std::chrono::duration<double, std::micro>(now - sent).count());
    }
    const double seconds = std::chrono::duration<double>(now - t0).count();
    double cpu = cpuMicros(RUSAGE_SELF) - cpu0;

    g_stop = true;
    if (o.threads) {
        responder.join();
    } else {
        close(host);
        double report[2] = {0, 0};
        if (read(pipeFds[0], report, sizeof report) == ssize_t(sizeof report))
            cpu += report[1] * double(rtt.size()) / std::max(report[0], 1.0);
        int status = 0;
        waitpid(child, &status, 0);
    }

    const auto n = double(rtt.size());
    if (rtt.empty()) {
        std::fprintf(stderr, "pty-floor: no exchange completed\n");
        return 2;
    }
    std::vector<double> sorted = rtt;
    const double median = percentile(sorted, 0.5);
    const double p99 = percentile(sorted, 0.99);
    std::printf("pty-floor req=%d rep=%d mode=%s: exchanges/s=%.0f rtt_median_us=%.1f "
                "rtt_p99_us=%.1f cpu_us_per_exchange=%.2f line_bytes/s=%.0f exchanges=%.0f "
                "secs=%.2f errors=%ld\n",
                o.request, o.reply, o.threads ? "thread" : "fork", n / seconds, median, p99,
                cpu / n, n * (o.request + o.reply) / seconds, n, seconds, errors);
    return errors == 0 ? 0 : 1;
}
