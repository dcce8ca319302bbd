/*
 * Answers HTTP scrapes with figures gathered from a running loop. MetricsBoard takes snapshots of
 * the tally as exchanges settle or the line changes, and keeps the latest one under a mutex.
 * MetricsServer runs one thread that accepts a connection, reads one request, renders that
 * snapshot together with the gateway's own figures, and closes. The thread handles connections one
 * after another, and a pipe wakes it to stop. The gateway pointer is read without a lock, so
 * setGateway belongs before start.
 */
#include "metrics/Metrics.h"

#include "config/Options.h"

#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

constexpr auto kCopyPeriod = std::chrono::milliseconds(200);
constexpr int kRequestTimeoutMs = 2000;
constexpr int kMaxRequestBytes = 8192;

// A label value as the format escapes it.
QByteArray labelValue(const QString& text)
{
    // Working byte by byte is sound on UTF-8, as the bytes of a multi-byte character never equal a
    // quote, backslash or newline. For example, a"b becomes a\"b.
    QByteArray out;
    for (char c : text.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Collects the text of one scrape; the label set given at construction goes on every sample it
// writes.
class Writer {
public:
    explicit Writer(QByteArray labels) : labels_(std::move(labels)) {}
    void counter(const char* name, const char* help, double value) { one(name, "counter", help, value); }
    void gauge(const char* name, const char* help, double value) { one(name, "gauge", help, value); }
    QByteArray text;

private:
    void one(const char* name, const char* type, const char* help, double value)
    {
        text += QByteArray("# HELP ostrevan_") + name + ' ' + help + '\n';
        text += QByteArray("# TYPE ostrevan_") + name + ' ' + type + '\n';
        // Fifteen significant digits keep large counters exact: 1234567 is written as such, where
        // the default six digits would give 1.23457e+06.
        text += QByteArray("ostrevan_") + name + labels_ + ' ' + QByteArray::number(value, 'g', 15) + '\n';
    }
    QByteArray labels_;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that hung up into
// an error return; without it SIGPIPE could end the whole process.
bool sendAll(int fd, const QByteArray& data)
{
    int sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        sent += int(n);
    }
    return true;
}

}  // namespace

QByteArray renderMetrics(const StatsView& st, const QString& line, const GatewayView& gateway)
{
    Writer w("{line=\"" + labelValue(line) + "\"}");
    w.counter("exchanges_total", "Settled exchanges on the line (tries).", double(st.exchanges));
    w.counter("failures_total", "Failed tries: tried again or given up.", double(st.failures));
    w.counter("retries_total", "Failed tries tried again.", double(st.retries));
    w.counter("given_up_total", "Requests given up after their retries.", double(st.givenUp));
    w.counter("plc_errors_total", "Replies that carried a non-zero end code.", double(st.plcErrors));
    w.counter("passes_total", "Passes of the fast poll class over the read list.", double(st.cycles));
    w.counter("passes_answered_total", "Passes every block of which was answered good.", double(st.cyclesAnswered));
    w.gauge("pass_seconds", "Mean measured pass over the read list.", st.passMs / 1000.0);
    w.gauge("predicted_pass_seconds", "The line model's wire time of a pass.", st.predictedPassMs / 1000.0);
    w.gauge("exchanges_per_second", "Exchanges a second over the run.", st.exchangesPerS);
    w.gauge("line_up", "1 while the serial line is there, 0 while it is lost.", st.lineLost ? 0 : 1);
    w.counter("line_losses_total", "Times the serial line was lost.", double(st.outages));
    w.counter("line_outage_seconds_total", "Time without the serial line.", st.outageS);
    // Without a gateway these series are left out altogether, so a scrape can tell "no gateway"
    // from a gateway with zero counts.
    if (gateway.present) {
        const mqtt::GatewayFigures& g = gateway.figures;
        w.gauge("broker_connected", "1 while the gateway is connected to its broker.", g.connected ? 1 : 0);
        // The first connection is no reconnect: 3 connects give 2, and 0 connects give 0, not -1.
        w.counter("broker_reconnects_total", "Connections to the broker after the first.",
                  double(std::max(0LL, g.counters.connects - 1)));
        w.counter("broker_refused_publishes_total", "QoS 1 publishes the broker refused.", double(g.counters.brokerRefused));
        w.gauge("broker_echo_ok", "1 when the gateway's own echo came back through the broker.",
                std::strcmp(g.echo, "ok") == 0 ? 1 : 0);
        w.counter("mqtt_requests_total", "set/ and read messages received.", double(g.counters.requests));
        w.counter("mqtt_requests_refused_total", "Requests answered at once, never handed to the loop.",
                  double(g.counters.refused));
        w.counter("mqtt_values_published_total", "Value messages published.", double(g.counters.values));
        w.counter("mqtt_results_published_total", "Result messages published.", double(g.counters.results));
    }
    // Written by hand because this sample carries the version as its label, where Writer would add
    // the line.
    w.text += "# HELP ostrevan_build_info The program's version.\n# TYPE ostrevan_build_info gauge\n";
    w.text += "ostrevan_build_info{version=\"" + labelValue(QLatin1String(programVersion())) + "\"} 1\n";
    return w.text;
}

void MetricsBoard::copy(Clock::time_point now)
{
    // The figures are computed before the lock is taken, so a scrape waits at most for the
    // assignment.
    const StatsView st = tally_.stats(now);
    std::lock_guard<std::mutex> lock(m_);
    latest_ = st;
    next_ = now + kCopyPeriod;
}

void MetricsBoard::exchangeSettled(const SettledExchange& x)
{
    // next_ is read without the lock because only the loop's thread uses it. It starts at the
    // clock's epoch, so the first exchange copies at once; after a copy at 1000 ms, one at 1150 ms
    // is skipped and one at 1200 ms copies again.
    if (x.at >= next_)
        copy(x.at);
}

// Ignores the copy period, so a lost or returned line shows in the next scrape without waiting for
// another exchange to settle.
void MetricsBoard::lineChanged(bool, Clock::time_point at) { copy(at); }

StatsView MetricsBoard::latest() const
{
    std::lock_guard<std::mutex> lock(m_);
    return latest_;
}

MetricsServer::MetricsServer(const MetricsBoard& board, QString line) : board_(board), line_(std::move(line))
{
}

MetricsServer::~MetricsServer() { stop(); }

bool MetricsServer::start(const QString& address, int port, QString* error)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
        *error = QStringLiteral("--metrics-listen %1:%2: %3").arg(address).arg(port).arg(QString::fromLocal8Bit(std::strerror(errno)));
        // Closes whatever was opened before the failure. It comes after the message is built,
        // since close could overwrite errno.
        stop();
        return false;
    }
    // With port 0 the system picks a free port; reading the address back lets port() report the
    // real one.
    socklen_t len = sizeof sa;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, as serve uses both the listening socket and the pipe from its first turn.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void MetricsServer::stop()
{
    // Makes a second stop harmless, such as the destructor's after an explicit one: the thread is
    // no longer joinable and the descriptors are -1.
    if (thread_.joinable()) {
        const char c = 0;
        (void)!::write(wakeFd_[1], &c, 1);
        // Joined before the descriptors are closed, so the thread never polls a closed or reused
        // number. A request being answered is finished first.
        thread_.join();
    }
    for (int* fd : {&listenFd_, &wakeFd_[0], &wakeFd_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void MetricsServer::serve()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        // No timeout: the thread sleeps until a client connects or stop writes to the pipe. An
        // interrupted poll leaves both revents at zero and goes round again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(fd);
        ::close(fd);
    }
}

// One request a connection, read within a time and a size: a client that
// sends nothing holds the server two seconds at most.
void MetricsServer::answer(int fd)
{
    QByteArray request;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    while (!request.contains("\r\n\r\n") && !request.contains("\n\n") && request.size() < kMaxRequestBytes) {
        // Measured against one deadline for the whole request, so a client sending a byte at a
        // time gains nothing: after 1500 ms, 500 ms are left.
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return;
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        request.append(buf, int(n));
    }
    // Only the request line counts; trimming removes its carriage return. "GET /metrics HTTP/1.1"
    // gives GET and /metrics, and a missing word reads as empty, ending in a 405 or 404.
    const QList<QByteArray> first = request.left(request.indexOf('\n')).trimmed().split(' ');
    const QByteArray method = first.value(0), path = first.value(1);
    QByteArray status = "200 OK", type = "text/plain; version=0.0.4; charset=utf-8", body;
    if (method != "GET" && method != "HEAD") {
        status = "405 Method Not Allowed";
        type = "text/plain; charset=utf-8";
        body = "only GET\n";
    } else if (path != "/metrics" && !path.startsWith("/metrics?")) {
        status = "404 Not Found";
        type = "text/plain; charset=utf-8";
        body = "the metrics are at /metrics\n";
    } else {
        GatewayView g;
        if (gateway_)
            g.present = gateway_->figures(&g.figures);
        body = renderMetrics(board_.latest(), line_, g);
    }
    QByteArray head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    // HEAD gets the same headers as GET, Content-Length included, but no body.
    sendAll(fd, method == "HEAD" ? head : head + body);
}

}  // namespace host
