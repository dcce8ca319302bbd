/*
 * Answers framed requests from a simulated device memory and serves them over a file descriptor,
 * bending replies with faults on demand. serve() is the loop: it gathers bytes, lets
 * wire::scanRequest cut them into requests, builds a reply through answerLocked() under
 * State::mutex, applies the drawn faults and sends the result with the lock released. answer()
 * takes the same path to a reply for one request, without drawn faults or pacing. Memory,
 * counters, random numbers and observers are shared under that mutex, while stop() relies on an
 * atomic flag and a pipe so that it can break into a wait.
 */
#include "PlcSimulator.h"

#include "SimFrames.h"
#include "SimMemory.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace plcsim {

using Clock = std::chrono::steady_clock;
using wire::ScanKind;

namespace {

// A partial request that sees no new byte for this long is dropped, so that
// a cut-off frame cannot swallow the requests after it.
constexpr auto kIdleResync = std::chrono::milliseconds(500);
// Waiting for a client on a pty master: it reports a hang-up until one opens the other end.
constexpr auto kNoClientPoll = std::chrono::milliseconds(2);
// animate() counts how many of these steps have passed since serving began, so a late wake-up
// catches up instead of drifting.
constexpr auto kAnimateTick = std::chrono::milliseconds(100);
constexpr auto kBlinkHalfPeriod = std::chrono::milliseconds(500);
// A failed compact read is answered at the length the host waits for, zeros
// for data, unless that is absurdly long (a garbled count).
constexpr long long kMaxCompactErrorData = 4LL * 11136;

// What planFaults() decided for one reply. A number means something only when the flag it belongs
// to is set, and corruptIndex counts in the reply as already truncated.
struct FaultPlan {
    bool drop = false, corrupt = false, truncate = false, late = false;
    int corruptIndex = 0;
    quint8 corruptXor = 1;
    int truncateTo = 0;
    int lateMs = 0;
};

// The numbers the faults of one request are drawn from, all drawn before it
// is answered: a refusal decides whether a write is applied.
struct FaultDraws {
    bool off = true;  // no fault can fire on this request
    // Each is compared as U < rate, so the default 1 cannot fire for a rate up to 1.
    double dropU = 1, corruptU = 1, truncateU = 1, lateU = 1;
    // Raw 64-bit draws, brought into range by a modulo once the length of the reply is known.
    quint64 corruptAt = 0, corruptBy = 0, cutAt = 0;
    bool lineFaults = false;  // the faults below were drawn
    double loseU = 1, insertU = 1, duplicateU = 1, echoU = 1, refuseWriteU = 1, refuseReadU = 1;
    double doubleAckU = 1, extraU = 1;
    quint64 loseAt = 0, insertAt = 0, duplicateAt = 0, echoHow = 0, extraBytes = 0;
};

// The top 53 bits of the draw scaled by 2 to the power -53: a value from 0 up to but not including
// 1, exact in a double. Under U < rate a rate of 0 therefore never fires and a rate of 1 always
// does.
double unitInterval(std::mt19937_64& rng) { return double(rng() >> 11) * 0x1.0p-53; }

// The i-th (modulo their number) 0x10 of bytes, or -1 when there is none.
int nthDle(const QByteArray& bytes, quint64 i)
{
    const int n = int(std::count(bytes.begin(), bytes.end(), char(wire::kDle)));
    if (n == 0)
        return -1;
    // For the bytes 41 10 42 10 and i = 3, n is 2 and k is 1: the 0x10 at index 1 takes k down to
    // 0 and the one at index 3 is returned.
    int k = int(i % quint64(n));
    for (int at = 0; at < bytes.size(); ++at)
        if (quint8(bytes[at]) == wire::kDle && k-- == 0)
            return at;
    return -1;
}

// Waits for input on the served descriptor or a stop() through the wake pipe.
// Both stay registered in one epoll descriptor, so a request costs one wait on
// one descriptor; poll() on both is the fallback where epoll cannot watch the
// descriptor.
class InputWait {
public:
    struct Ready {
        bool input = false;   // bytes to read
        bool hangUp = false;  // no peer (a pty master without a client reports this)
        bool invalid = false; // the descriptor is not usable
        bool failed = false;  // the wait itself failed
    };

    // If either registration fails, ep_ goes back to -1, which is how wait() knows to use poll().
    // Both descriptors stay the caller's: the destructor closes the epoll descriptor alone.
    InputWait(int fd, int wake) : fd_(fd), wake_(wake)
    {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0)
            return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        bool ok = ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
        if (ok && wake >= 0) {
            ev.data.fd = wake;
            ok = ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake, &ev) == 0;
        }
        if (!ok) {
            ::close(ep_);
            ep_ = -1;
        }
    }
    ~InputWait()
    {
        if (ep_ >= 0)
            ::close(ep_);
    }
    // A copy would close the same epoll descriptor a second time.
    InputWait(const InputWait&) = delete;
    InputWait& operator=(const InputWait&) = delete;

    // A timeoutMs of -1 waits without limit. A timeout, a signal (EINTR) and a byte in the wake
    // pipe all come back with the four flags false, so the caller has to look at its stop flag
    // after each wait.
    Ready wait(int timeoutMs)
    {
        Ready r;
        if (ep_ >= 0) {
            epoll_event events[2];
            const int n = ::epoll_wait(ep_, events, 2, timeoutMs);
            r.failed = n < 0 && errno != EINTR;
            for (int i = 0; i < n; ++i) {
                // The wake byte is not read: left in the pipe, it keeps ending later waits at once
                // after stop().
                if (events[i].data.fd != fd_)
                    continue;
                r.input = events[i].events & EPOLLIN;
                r.hangUp = events[i].events & (EPOLLHUP | EPOLLERR);
            }
            return r;
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int n = ::poll(p, wake_ >= 0 ? 2 : 1, timeoutMs);
        r.failed = n < 0 && errno != EINTR;
        if (n > 0) {
            r.input = p[0].revents & POLLIN;
            r.hangUp = p[0].revents & (POLLHUP | POLLERR);
            r.invalid = p[0].revents & POLLNVAL;
        }
        return r;
    }

private:
    int fd_, wake_;
    int ep_ = -1;
};

}  // namespace

// Writes *out only on success and *error only on failure; error must not be null. Base 0 lets the
// number be hexadecimal or octal: constant:0x10 gives 16 and constant:010 gives 8. Without a colon
// ok stays false, so constant and stop-after are refused unless their number is there.
bool parseSeqEcho(const QString& text, SeqEcho* out, QString* error)
{
    const QString t = text.trimmed();
    SeqEcho e;
    const int colon = t.indexOf(QLatin1Char(':'));
    const QString mode = colon < 0 ? t : t.left(colon);
    bool ok = false;
    const long long n = colon < 0 ? -1 : t.mid(colon + 1).toLongLong(&ok, 0);
    // The test on the colon turns down a number where none belongs, such as echo:5.
    if (mode == QLatin1String("echo") && colon < 0) {
        e.mode = SeqEcho::Echo;
    } else if (mode == QLatin1String("zeros") && colon < 0) {
        e.mode = SeqEcho::Zeros;
    } else if (mode == QLatin1String("constant") && ok && n >= 0 && n <= 255) {
        e.mode = SeqEcho::Constant;
        e.constant = quint8(n);
    } else if (mode == QLatin1String("stop-after") && ok && n >= 0) {
        e.mode = SeqEcho::StopAfter;
        e.after = n;
    } else {
        *error = QStringLiteral("\"%1\": want echo, zeros, constant:N (0 to 255) or stop-after:N").arg(text);
        return false;
    }
    *out = e;
    return true;
}

// Splits "D0:10000" into a device key and a count. As above, *out is left alone until everything
// has been checked, and error must not be null.
bool parseAnimatedRange(const QString& text, AnimatedRange* out, QString* error)
{
    const QStringList parts = text.trimmed().split(QLatin1Char(':'));
    AnimatedRange r;
    // split() yields at least one part even for an empty text, so parts[0] exists.
    bool ok = parts.size() <= 2 && parseDeviceKey(parts[0], &r.type, &r.start);
    if (!ok) {
        *error = QStringLiteral("\"%1\": want a device and a count, e.g. D0:10000 or M0:64").arg(text);
        return false;
    }
    // Without a colon the count keeps the default that AnimatedRange gives it.
    if (parts.size() == 2) {
        r.count = parts[1].toInt(&ok, 10);
        if (!ok || r.count < 1) {
            *error = QStringLiteral("\"%1\": the count must be a whole number of 1 or more").arg(text);
            return false;
        }
    }
    if (!DeviceMemory::fits(r.type, r.start, r.count)) {
        *error = QStringLiteral("\"%1\": runs past the end of %2 (%3 %4)")
                     .arg(text, QLatin1String(kSimDevices[r.type].name))
                     .arg(kSimDevices[r.type].capacity)
                     .arg(QLatin1String(isBit(r.type) ? "points" : "words"));
        return false;
    }
    *out = r;
    return true;
}

// The methods that touch memory, counters, faults or random numbers expect the caller to hold
// mutex; animate() takes it itself, and waitFor(), writeAll() and send() run without it. The
// observers are called with it held and it is not recursive, so an observer that calls a locking
// method such as word() or stats() would deadlock.
struct PlcSimulator::State {
    // serve() and its helpers read this without the lock, so it must stay unchanged while serving.
    Options options;
    mutable QMutex mutex;  // memory, stats, faults, random numbers, observer
    DeviceMemory memory;
    Stats stats;
    FaultOptions faults;
    std::mt19937_64 rng;
    long long faultRequests = 0;  // requests since the faults were last set
    std::function<void(const AppliedWrite&)> observer;
    std::function<void(const InjectedFault&)> faultObserver;
    std::function<void(const MemoryChange&)> historyObserver;
    // The request being answered is to be refused (a fault), and whether it was.
    bool refuseWrite = false, refuseRead = false, refusedNow = false;
    quint64 dleReplies = 0;  // for SeqEcho::StopAfter

    std::atomic<bool> stopping{false};
    // Read end and write end. Both are -1 when the pipe could not be made; a stop is then noticed
    // at the next look at stopping.
    int wake[2] = {-1, -1};

    explicit State(const Options& o) : options(o), faults(o.faults), rng(o.faults.seed) {}

    QByteArray answerLocked(const quint8* frame, int length, ScanKind kind);
    QByteArray answerDle(const quint8* frame, int length);
    QByteArray answerCompact(const quint8* frame, int length);
    void recordWrite(AppliedWrite&& w);
    void animateRead(int type, int start, int count);
    FaultDraws drawFaults(long long index);
    FaultPlan planFaults(const FaultDraws& draws, int replySize);
    void applyLineFaults(const FaultDraws& draws, const QByteArray& request, QByteArray* reply,
                         InjectedFault* f);
    quint8 seqToSend(quint8 requestSeq);
    void recordChange(quint64 request, int type, int start, int count);

    // I/O helpers: each returns false once stop() has been called or the fd failed.
    bool waitFor(Clock::time_point deadline);
    bool writeAll(int fd, const char* data, int size);
    bool send(int fd, const QByteArray& bytes);
    void animate(Clock::time_point start, long long* ticksDone, long long* halvesDone);
};

// The non-blocking write end keeps stop() from hanging on a full pipe, and close-on-exec keeps
// both ends out of programs started from this process.
PlcSimulator::PlcSimulator(const Options& options) : d(new State(options))
{
    if (::pipe2(d->wake, O_NONBLOCK | O_CLOEXEC) != 0)
        d->wake[0] = d->wake[1] = -1;
}

// Closes the pipe that serve() waits on and stop() writes to, so both must have returned before
// the object goes away.
PlcSimulator::~PlcSimulator()
{
    for (int fd : d->wake)
        if (fd >= 0)
            ::close(fd);
}

// The file is read before loadMemoryJsonData() takes the lock, so a slow disk does not hold up an
// exchange in progress.
bool PlcSimulator::loadMemoryJson(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return loadMemoryJsonData(file.readAll(), error);
}

bool PlcSimulator::loadMemoryJsonData(const QByteArray& json, QString* error)
{
    QMutexLocker lock(&d->mutex);
    return d->memory.loadJson(json, error);
}

// The flag is set before the byte is written, so a waiter woken by the pipe finds it set. No lock
// is taken, which lets serve() call this itself and lets another thread call it during an answer.
// Nothing here clears the flag: a later serve() returns without serving.
void PlcSimulator::stop()
{
    d->stopping.store(true);
    if (d->wake[1] >= 0) {
        const char c = 'x';
        const ssize_t ignored = ::write(d->wake[1], &c, 1);  // a full pipe is woken already
        (void)ignored;
    }
}

bool PlcSimulator::isStopping() const { return d->stopping.load(); }

// Reseeding and clearing both counters makes a run repeatable: the same seed and the same requests
// bring the same faults, and silentAfter, faultsOffAfter and stop-after count from here. The
// counters in stats run on.
void PlcSimulator::setFaults(const FaultOptions& faults)
{
    QMutexLocker lock(&d->mutex);
    d->faults = faults;
    d->rng.seed(faults.seed);
    d->faultRequests = 0;
    d->dleReplies = 0;
}

quint16 PlcSimulator::word(int type, int n) const
{
    QMutexLocker lock(&d->mutex);
    return d->memory.word(type, n);
}

bool PlcSimulator::point(int type, int n) const
{
    QMutexLocker lock(&d->mutex);
    return d->memory.point(type, n);
}

// Changes the memory without a word to the observers: those hear of writes by request and of
// animation.
void PlcSimulator::setWord(int type, int n, quint16 v)
{
    QMutexLocker lock(&d->mutex);
    d->memory.setWord(type, n, v);
}

void PlcSimulator::setPoint(int type, int n, bool v)
{
    QMutexLocker lock(&d->mutex);
    d->memory.setPoint(type, n, v);
}

// A copy made under the lock, so its counters belong to one moment. replies can trail requests, as
// it goes up only after a reply has been sent.
Stats PlcSimulator::stats() const
{
    QMutexLocker lock(&d->mutex);
    return d->stats;
}

// The lock makes this wait for an answer in progress, so the previous observer is no longer
// running once this returns.
void PlcSimulator::setWriteObserver(std::function<void(const AppliedWrite&)> observer)
{
    QMutexLocker lock(&d->mutex);
    d->observer = std::move(observer);
}

void PlcSimulator::setFaultObserver(std::function<void(const InjectedFault&)> observer)
{
    QMutexLocker lock(&d->mutex);
    d->faultObserver = std::move(observer);
}

void PlcSimulator::setHistoryObserver(std::function<void(const MemoryChange&)> observer)
{
    QMutexLocker lock(&d->mutex);
    d->historyObserver = std::move(observer);
}

QByteArray PlcSimulator::dumpJson() const
{
    QMutexLocker lock(&d->mutex);
    const Stats& s = d->stats;
    // A JSON number is held as a double here, which is exact for counts up to 2 to the power 53.
    QJsonObject counters{
        {QStringLiteral("requests"), double(s.requests)},
        {QStringLiteral("replies"), double(s.replies)},
        {QStringLiteral("dropped"), double(s.dropped)},
        {QStringLiteral("corrupted"), double(s.corrupted)},
        {QStringLiteral("late"), double(s.late)},
        {QStringLiteral("truncated"), double(s.truncated)},
        {QStringLiteral("badRequests"), double(s.badRequests)},
        {QStringLiteral("writesApplied"), double(s.writesApplied)},
        {QStringLiteral("silenced"), double(s.silenced)},
        {QStringLiteral("lost"), double(s.lost)},
        {QStringLiteral("inserted"), double(s.inserted)},
        {QStringLiteral("duplicated"), double(s.duplicated)},
        {QStringLiteral("echoed"), double(s.echoed)},
        {QStringLiteral("refused"), double(s.refused)},
        {QStringLiteral("doubleAcks"), double(s.doubleAcks)},
        {QStringLiteral("extras"), double(s.extras)},
        {QStringLiteral("discardedBytes"), double(s.discardedBytes)},
    };
    QJsonObject root{{QStringLiteral("counters"), counters},
                     {QStringLiteral("memory"), d->memory.toJson()}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact) + '\n';
}

// Answers the first whole request in the bytes and ignores what follows it. The request counter
// does not move, so a write made this way is recorded under the number of the last served request.
// The SeqEcho setting still applies, and a DLE-framed request counts towards its stop-after.
QByteArray PlcSimulator::answer(const QByteArray& request)
{
    const auto* bytes = reinterpret_cast<const quint8*>(request.constData());
    const int size = request.size();
    if (size == 0)
        return QByteArray();
    const wire::ScanResult scan = wire::scanRequest(bytes, size);
    QMutexLocker lock(&d->mutex);
    if (scan.kind == ScanKind::Dle || scan.kind == ScanKind::Compact)
        return d->answerLocked(bytes, scan.length, scan.kind);
    // Not a whole request: answer as the form its first byte announces.
    return d->answerLocked(bytes, size, bytes[0] == wire::kDle ? ScanKind::Dle : ScanKind::Compact);
}

// --- Answers ------------------------------------------------------------------------

QByteArray PlcSimulator::State::answerLocked(const quint8* frame, int length, ScanKind kind)
{
    return kind == ScanKind::Dle ? answerDle(frame, length) : answerCompact(frame, length);
}

// Call it once the memory holds the new values. The write gets the number of the request being
// answered, and the history observer hears of it before the write observer.
void PlcSimulator::State::recordWrite(AppliedWrite&& w)
{
    ++stats.writesApplied;
    w.request = stats.requests;
    if (historyObserver)
        historyObserver(MemoryChange{w.request, w.type, w.start, w.values});
    if (observer)
        observer(w);
}

// Reads the values back from memory, so it must be called after the change. Points are passed as 0
// or 1, words as they are.
void PlcSimulator::State::recordChange(quint64 request, int type, int start, int count)
{
    if (!historyObserver)
        return;
    MemoryChange c{request, type, start, {}};
    for (int n = start; n < start + count; ++n)
        c.values.append(isBit(type) ? quint16(memory.point(type, n) ? 1 : 0) : memory.word(type, n));
    historyObserver(c);
}

quint8 PlcSimulator::State::seqToSend(quint8 requestSeq)
{
    const SeqEcho& e = faults.seqEcho;
    // Counts in every mode and for refusals too, as answerDle() calls this before its checks. With
    // stop-after:2 the first two answers carry the request's own byte and the third and later ones
    // carry 0.
    const quint64 n = dleReplies++;
    switch (e.mode) {
    case SeqEcho::Echo: return requestSeq;
    case SeqEcho::Zeros: return 0;
    case SeqEcho::Constant: return e.constant;
    case SeqEcho::StopAfter: return n < quint64(e.after) ? requestSeq : 0;
    }
    return requestSeq;
}

// Steps the animated cells a read covers just before they are read, so that two reads of the same
// range differ: points flip, words go up by one and wrap from 65535 to 0.
void PlcSimulator::State::animateRead(int type, int start, int count)
{
    for (const AnimatedRange& r : options.animated) {
        if (r.type != type)
            continue;
        // The overlap of the two ranges, end excluded: a range of 10 from 0 and a read of 8 from 4
        // give 4 up to 10. Without an overlap from is not below to, and nothing is changed or
        // recorded.
        const int from = std::max(start, r.start);
        const int to = std::min(start + count, r.start + r.count);
        for (int n = from; n < to; ++n) {
            if (isBit(type))
                memory.setPoint(type, n, !memory.point(type, n));
            else
                memory.setWord(type, n, quint16(memory.word(type, n) + 1));
        }
        if (from < to)
            recordChange(stats.requests, type, from, to - from);
    }
}

QByteArray PlcSimulator::State::answerDle(const quint8* frame, int length)
{
    using namespace wire;
    DleRequest req = decodeDle(frame, length);
    // Replaced before a reply is built, so refusals carry the chosen sequence byte as well.
    req.seq = seqToSend(req.seq);
    // For requests that are wrong in themselves, counted as badRequests. A refusal drawn as a
    // fault does not go through here: it sets refusedNow and is counted by serve().
    auto refuse = [&](quint8 code) {
        ++stats.badRequests;
        return dleReply(req, code);
    };
    if (req.endCode != kOk)
        return refuse(req.endCode);
    // This must come before the memory is touched below, which relies on the whole range being
    // there. It also comes before the drawn refusal, so a request out of range keeps its own end
    // code.
    if (!DeviceMemory::fits(req.type, req.start, req.count))
        return refuse(kOutOfRange);

    const bool isWrite = req.kind == DleKind::WordWrite || req.kind == DleKind::BitWrite;
    if ((isWrite && refuseWrite) || (req.kind == DleKind::Read && refuseRead)) {
        refusedNow = true;
        return dleReply(req, kRefused);  // nothing applied, nothing read
    }
    switch (req.kind) {
    case DleKind::Read: {
        animateRead(req.type, req.start, req.count);
        QByteArray data;
        if (isBit(req.type)) {
            // Eight points a byte, lowest first, from the requested point on.
            data = QByteArray((req.count + 7) / 8, '\0');
            quint8* out = reinterpret_cast<quint8*>(data.data());
            // With 10 points asked, of which the first and the tenth are set, the two bytes are 01
            // 02. The unused high bits of the last byte stay 0.
            for (int i = 0; i < req.count; ++i)
                if (memory.point(req.type, req.start + i))
                    out[i / 8] = quint8(out[i / 8] | (1u << (i % 8)));
        } else {
            data = QByteArray(2 * req.count, Qt::Uninitialized);
            char* out = data.data();
            for (int i = 0; i < req.count; ++i) {
                const quint16 v = memory.word(req.type, req.start + i);
                // Low byte first: 0x1234 goes out as 34 12.
                out[2 * i] = char(v & 0xFF);
                out[2 * i + 1] = char(v >> 8);
            }
        }
        return dleReply(req, kOk, data);
    }
    case DleKind::WordWrite: {
        AppliedWrite w{req.type, req.start, {}};
        for (int i = 0; i < req.count; ++i) {
            // The casts to quint8 matter where char is signed: a low byte of 0x80 or more would
            // otherwise be sign-extended and spoil the high byte.
            const quint16 v = quint16(quint8(req.data[2 * i]) | (quint8(req.data[2 * i + 1]) << 8));
            memory.setWord(req.type, req.start + i, v);
            w.values.append(v);
        }
        recordWrite(std::move(w));
        return dleReply(req, kOk);
    }
    case DleKind::BitWrite:
        memory.setPoint(req.type, req.start, req.value);
        recordWrite(AppliedWrite{req.type, req.start, {quint16(req.value ? 1 : 0)}});
        return dleReply(req, kOk);
    // Nothing to carry out: it leaves the switch and is refused as malformed.
    case DleKind::Invalid:
        break;
    }
    return refuse(kMalformed);
}

QByteArray PlcSimulator::State::answerCompact(const quint8* frame, int length)
{
    using namespace wire;
    const CompactRequest req = decodeCompact(frame, length);
    // This picks the shape of the answer. A read gets a full-length reply even when it fails, with
    // the reason in its status; anything else is treated as a write and gets a single byte.
    const bool isRead = req.isWrite == 0 && length == kCompactHeaderBytes + 1;

    if (!isRead) {
        // Bit data come as one byte a point, words as two bytes. The doubling is done in 64 bits
        // so that a garbled count cannot overflow it.
        const long long expected = isBit(req.type) ? req.count : 2LL * req.count;
        // The size test covers the indexing of req.data below, and fits() covers the narrowing of
        // req.start to int, so both must hold before the loop runs.
        const bool ok = req.isWrite == 1 && req.sumOk && req.lengthOk && isKnown(req.type) &&
                        req.data.size() == expected &&
                        DeviceMemory::fits(req.type, req.start, req.count);
        if (!ok) {
            ++stats.badRequests;
            return QByteArray(1, char(kCompactReject));
        }
        // Looked at only for a valid write, so a bad one counts as a bad request and not as a
        // refusal.
        if (refuseWrite) {
            refusedNow = true;
            return QByteArray(1, char(kCompactReject));
        }
        AppliedWrite w{req.type, int(req.start), {}};
        for (int i = 0; i < req.count; ++i) {
            if (isBit(req.type)) {
                // Only 1 sets a point, as the driver mirrors it into its image.
                const bool on = quint8(req.data[i]) == 1;
                memory.setPoint(req.type, int(req.start) + i, on);
                w.values.append(on ? 1 : 0);
            } else {
                const quint16 v = quint16(quint8(req.data[2 * i]) | (quint8(req.data[2 * i + 1]) << 8));
                memory.setWord(req.type, int(req.start) + i, v);
                w.values.append(v);
            }
        }
        recordWrite(std::move(w));
        return QByteArray(1, char(kCompactAccept));
    }

    // Bit groups start at byte (start div 8) of the area, as the driver stores them.
    const long long firstByte = req.start >= 0 ? req.start / 8 : -1;
    // The first test that fails names the status. The sum comes first, as no other field can be
    // relied on when it is wrong. For bits the range is checked in whole bytes: start 10 with
    // count 2 has firstByte 1 and needs points 8 to 23. A negative start gives firstByte -1, so
    // the range tested starts at -8.
    quint8 status = kOk;
    if (!req.sumOk)
        status = kBadCheckCode;
    else if (!req.lengthOk)
        status = kMalformed;
    else if (!isKnown(req.type))
        status = kUnknownDevice;
    else if (isBit(req.type) ? !DeviceMemory::fits(req.type, firstByte * 8, 8LL * req.count)
                             : !DeviceMemory::fits(req.type, req.start, req.count))
        status = kOutOfRange;

    const long long dataBytes = compactReadDataBytes(req.type, req.count);
    if (status != kOk || refuseRead) {
        // A status still at kOk means that the drawn refusal alone brought us here.
        if (status == kOk) {
            refusedNow = true;
            status = kRefused;
        } else {
            ++stats.badRequests;
        }
        return compactReadReply(QByteArray(dataBytes <= kMaxCompactErrorData ? int(dataBytes) : 0, '\0'),
                                status);
    }
    if (isBit(req.type))
        animateRead(req.type, int(firstByte) * 8, 8 * req.count);
    else
        animateRead(req.type, int(req.start), req.count);
    // Filled with zeros because the loop skips the padding: the second byte of each group and the
    // last two of each word stay 0x00, so the word 0x1234 goes out as 34 12 00 00.
    // compactReadDataBytes() must leave room for 2 bytes a group and 4 a word.
    QByteArray data(int(dataBytes), '\0');
    char* out = data.data();
    for (int i = 0; i < req.count; ++i) {
        if (isBit(req.type)) {
            out[2 * i] = char(memory.bitByte(req.type, int(firstByte) + i));
        } else {
            const quint16 v = memory.word(req.type, int(req.start) + i);
            out[4 * i] = char(v & 0xFF);
            out[4 * i + 1] = char(v >> 8);
        }
    }
    return compactReadReply(data, kOk);
}

// --- Faults -------------------------------------------------------------------------

FaultDraws PlcSimulator::State::drawFaults(long long index)
{
    FaultDraws d;
    const FaultOptions& f = faults;
    // The two families are drawn separately, so turning on a rate in one of them draws the numbers
    // of that whole family.
    const bool old = f.dropRate > 0 || f.corruptRate > 0 || f.truncateRate > 0 || f.lateRate > 0;
    const bool line = f.loseRate > 0 || f.insertRate > 0 || f.duplicateRate > 0 || f.echoRate > 0 ||
                      f.refuseWriteRate > 0 || f.refuseReadRate > 0 || f.doubleAckRate > 0 || f.extraRate > 0;
    // Nothing can fire: no numbers drawn, the clean exchange costs nothing here.
    if (!old && !line)
        return d;
    // Every request draws the same numbers whatever fires, so a seed replays
    // the same faults on the same requests; the faults added later draw after
    // the first four, so that their seeds replay as before when these are off.
    if (old) {
        d.dropU = unitInterval(rng);
        d.corruptU = unitInterval(rng);
        d.truncateU = unitInterval(rng);
        d.lateU = unitInterval(rng);
        d.corruptAt = rng();
        d.corruptBy = rng();
        d.cutAt = rng();
    }
    if (line) {
        d.lineFaults = true;
        d.loseU = unitInterval(rng);
        d.insertU = unitInterval(rng);
        d.duplicateU = unitInterval(rng);
        d.echoU = unitInterval(rng);
        d.refuseWriteU = unitInterval(rng);
        d.refuseReadU = unitInterval(rng);
        d.doubleAckU = unitInterval(rng);
        d.extraU = unitInterval(rng);
        d.loseAt = rng();
        d.insertAt = rng();
        d.duplicateAt = rng();
        d.echoHow = rng();
        d.extraBytes = rng();
    }
    // Set after the draws, so the generator moves on alike whether faults are off or not. The
    // index starts at 0: with faultsOffAfter 3 faults can fire on the first three requests, and a
    // negative value sets no limit.
    d.off = f.faultsOffAfter >= 0 && index >= f.faultsOffAfter;
    return d;
}

// Turns the draws into faults that fit a reply of this size. A drop rules out the others, and the
// cut is settled before the corruption so that the corrupted byte lies in the part that is sent.
FaultPlan PlcSimulator::State::planFaults(const FaultDraws& d, int replySize)
{
    FaultPlan plan;
    if (d.off)
        return plan;
    plan.drop = d.dropU < faults.dropRate;
    if (plan.drop)
        return plan;
    // A one-byte reply cannot be cut short: cut to nothing it would be a drop.
    if (d.truncateU < faults.truncateRate && replySize > 1) {
        plan.truncate = true;
        // Keeps at least one byte and loses at least one: for a reply of 12 bytes and cutAt 25, 25
        // % 11 is 3 and 4 bytes stay.
        plan.truncateTo = 1 + int(d.cutAt % quint64(replySize - 1));
    }
    const int kept = plan.truncate ? plan.truncateTo : replySize;
    if (d.corruptU < faults.corruptRate && kept > 0) {
        plan.corrupt = true;
        plan.corruptIndex = int(d.corruptAt % quint64(kept));
        // In 1 to 255: an XOR with 0 would leave the byte as it was and report a corruption that
        // did not happen.
        plan.corruptXor = quint8(1 + d.corruptBy % 255);
    }
    if (d.lateU < faults.lateRate) {
        plan.late = true;
        plan.lateMs = faults.lateMs;
    }
    return plan;
}

// The faults of a line and of a PLC that misbehaves, after a truncation or a
// corruption: a byte lost, one inserted, one doubled, an acknowledgement
// twice, stray bytes after the reply, the request's own echo.
void PlcSimulator::State::applyLineFaults(const FaultDraws& d, const QByteArray& request, QByteArray* reply,
                                          InjectedFault* f)
{
    // Each step below works on the reply as the step before left it, so the positions noted in f
    // hold only when replayed in the same order: lose, insert, duplicate, second acknowledgement,
    // extra bytes, echo.
    if (d.off || !d.lineFaults)
        return;
    QByteArray& r = *reply;
    // The test for an empty reply guards the modulo by its size; after a loss a one-byte reply is
    // empty, so the duplicate step tests again.
    if (d.loseU < faults.loseRate && !r.isEmpty()) {
        f->lose = true;
        f->loseAt = int(d.loseAt % quint64(r.size()));
        f->lostByte = quint8(r[f->loseAt]);
        r.remove(f->loseAt, 1);
        ++stats.lost;
    }
    if (d.insertU < faults.insertRate) {
        f->insert = true;
        // size + 1 lets the byte land after the last one too, and gives an empty reply one valid
        // place. The shift keeps the position clear of the bits that supply a random byte value
        // below.
        f->insertAt = int((d.insertAt >> 16) % quint64(r.size() + 1));
        // Mostly the bytes a sum does not see (0x00) or that stuffing reads (0x10).
        const int kind = int(d.insertAt % 3);
        f->insertedByte = kind == 0 ? 0x00 : kind == 1 ? wire::kDle : quint8(d.insertAt >> 8);
        r.insert(f->insertAt, char(f->insertedByte));
        ++stats.inserted;
    }
    if (d.duplicateU < faults.duplicateRate && !r.isEmpty()) {
        // Half of them a 0x10 when there is one: a lone one becomes a pair, a pair three.
        const int dle = (d.duplicateAt & 1) ? nthDle(r, d.duplicateAt >> 1) : -1;
        f->duplicate = true;
        f->duplicateAt = dle >= 0 ? dle : int((d.duplicateAt >> 1) % quint64(r.size()));
        f->duplicatedByte = quint8(r[f->duplicateAt]);
        r.insert(f->duplicateAt, r[f->duplicateAt]);
        ++stats.duplicated;
    }
    // Judged on the reply as it stands by now: a rejection, a read reply or an acknowledgement
    // that already gained a byte is passed over.
    if (d.doubleAckU < faults.doubleAckRate && r.size() == 1 && quint8(r[0]) == wire::kCompactAccept) {
        f->doubleAck = true;
        r.append(char(wire::kCompactAccept));
        ++stats.doubleAcks;
    }
    if (d.extraU < faults.extraRate) {
        f->extra = true;
        // One to three bytes, taken from the draw's second, third and fourth lowest bytes.
        f->extraBytes = 1 + int(d.extraBytes % 3);
        for (int i = 0; i < f->extraBytes; ++i)
            r.append(char(quint8(d.extraBytes >> (8 * (i + 1)))));
        ++stats.extras;
    }
    // Last, so that the request's copy itself is untouched by the faults above. With the low bit
    // of echoHow set the request goes out ahead of the reply, otherwise in its place; f keeps the
    // flags of the earlier faults in both cases.
    if (d.echoU < faults.echoRate) {
        f->echo = true;
        f->echoBefore = d.echoHow & 1;
        r = f->echoBefore ? request + r : request;
        ++stats.echoed;
    }
}

// --- Serving ------------------------------------------------------------------------

bool PlcSimulator::State::waitFor(Clock::time_point deadline)
{
    // Sleeps again when a signal ends ppoll() early, and checks the flag before the clock, so a
    // deadline already past still gives false after stop().
    while (!stopping.load()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Nanoseconds split for ppoll(), whose timeout is finer than poll()'s whole milliseconds;
        // paced sending needs that. 1.5 ms becomes 0 s and 1500000 ns.
        timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd p{wake[0], POLLIN, 0};
        ::ppoll(&p, wake[0] >= 0 ? 1 : 0, &ts, nullptr);
    }
    return false;
}

bool PlcSimulator::State::writeAll(int fd, const char* data, int size)
{
    // A write may take part of the data, so the loop moves on by what was accepted. False can
    // therefore come back with the front of the reply already sent.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n > 0) {
            data += n;
            size -= int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Waits without a time limit for room in the descriptor: a peer that stops reading holds
        // the serving thread here until it reads again or stop() is called.
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake[0], POLLIN, 0}};
        ::poll(p, wake[0] >= 0 ? 2 : 1, -1);
        if (stopping.load())
            return false;
    }
    return true;
}

bool PlcSimulator::State::send(int fd, const QByteArray& bytes)
{
    if (options.baud <= 0)
        return writeAll(fd, bytes.constData(), bytes.size());
    // Hand each byte over once a real line would have delivered it whole, in
    // writes of about a millisecond of line time.
    const double charSeconds = double(options.bitsPerChar > 0 ? options.bitsPerChar : 10) / options.baud;
    // At 9600 baud with 10 bits a character takes about 1.04 ms, which gives 0 and is raised to 1;
    // at 115200 baud it takes about 87 us and 11 bytes go out together.
    const int chunk = std::max(1, int(0.001 / charSeconds));
    // Due times are reckoned from this one start rather than from the previous write, so small
    // delays do not add up over a long reply.
    const auto t0 = Clock::now();
    for (int off = 0; off < bytes.size();) {
        const int n = std::min(chunk, bytes.size() - off);
        const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>((off + n) * charSeconds));
        if (!waitFor(due) || !writeAll(fd, bytes.constData() + off, n))
            return false;
        off += n;
    }
    return true;
}

void PlcSimulator::State::animate(Clock::time_point start, long long* ticksDone, long long* halvesDone)
{
    const auto elapsed = Clock::now() - start;
    // Whole steps since the start; the division drops the fraction.
    const long long ticks = elapsed / kAnimateTick;
    const long long halves = elapsed / kBlinkHalfPeriod;
    // The usual case on a busy line: nothing is due and the lock is not taken.
    if (ticks == *ticksDone && halves == *halvesDone)
        return;
    QMutexLocker lock(&mutex);
    if (ticks != *ticksDone) {
        // Adds the steps missed since the last call at once: after a wait of three ticks the word
        // goes up by 3, wrapping at 65536.
        memory.setWord(11, 0, quint16(memory.word(11, 0) + quint16(ticks - *ticksDone)));
        // Numbered as the next request, the first one that can see the change.
        recordChange(stats.requests + 1, 11, 0, 1);
    }
    // An even number of missed half periods brings the point back to where it was, so only an odd
    // one flips it.
    if ((halves - *halvesDone) % 2 != 0) {
        memory.setPoint(2, 0, !memory.point(2, 0));
        recordChange(stats.requests + 1, 2, 0, 1);
    }
    *ticksDone = ticks;
    *halvesDone = halves;
}

// Serves fd until stop(), an error or the end of the input. True comes back only when a terminal
// reads as end of file. The descriptor stays open for its owner and is left non-blocking. A failed
// send does not end the loop; the next wait or read decides.
bool PlcSimulator::serve(int fd)
{
    State& s = *d;
    // A paced reply's last bytes are handed over when their wire time is
    // up; the kernel's default timer slack (50 us) would make every reply
    // that much late, a fifth of a short exchange's turnaround. The thread's
    // other sleeps (no client yet, a late reply's delay) lose nothing by
    // being exact.
    if (s.options.baud > 0)
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int flags = ::fcntl(fd, F_GETFL);
    // A read with nothing there must return EAGAIN instead of blocking, and writeAll() must get
    // control back when the line is full, or stop() could not break in.
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const bool isTerminal = ::isatty(fd) == 1;
    InputWait input(fd, s.wake[0]);

    QByteArray pending;
    // What scanRequest handed back with NeedMore, to be given again when more bytes arrive. It
    // belongs to the request at the front of pending, so it must go back to 0 whenever that front
    // moves.
    int resume = 0;
    auto lastByte = Clock::now();
    const auto animateStart = Clock::now();
    long long ticksDone = 0, halvesDone = 0;
    char chunk[65536];

    while (!s.stopping.load()) {
        // Sleep until input, stop(), the next animation step or the idle cut-off.
        const auto now = Clock::now();
        // max() stands for no deadline, which leaves the timeout at -1.
        auto deadline = Clock::time_point::max();
        if (s.options.animate)
            deadline = animateStart + (ticksDone + 1) * kAnimateTick;
        if (!pending.isEmpty())
            deadline = std::min(deadline, lastByte + kIdleResync);
        int timeoutMs = -1;
        // The cast drops the fraction and the + 1 makes up for it: 2.7 ms left gives 3, where 2
        // would wake too early and go round again. A deadline already past gives 0.
        if (deadline != Clock::time_point::max())
            timeoutMs = int(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));

        const InputWait::Ready ready = input.wait(timeoutMs);
        if (s.stopping.load())
            break;
        if (ready.failed)
            break;
        // Done before the requests are answered, so that they see the memory as it stands at this
        // time.
        if (s.options.animate)
            s.animate(animateStart, &ticksDone, &halvesDone);

        bool noClient = false;
        // Input is tested before the hang-up, as both can be reported together: bytes sent just
        // before the peer left are still read and answered.
        if (ready.input) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                pending.append(chunk, int(n));
                lastByte = Clock::now();
            } else if (n == 0) {
                // The peer of a pipe or socket has gone, or the terminal hung
                // up: it reads as end of file from now on, so waiting is a spin.
                return isTerminal;
            } else if (n < 0 && errno == EIO) {
                // On Linux a pty master reads EIO while nobody holds the other end. A client may
                // still come, so this does not end the loop.
                noClient = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            }
        } else if (ready.hangUp || ready.invalid) {
            if (!isTerminal || ready.invalid)
                break;
            noClient = true;
        }
        if (noClient) {
            // The hang-up would be reported again at once, so without this pause the loop would
            // spin. The result can be ignored, as the loop's own condition looks at the stop flag.
            s.waitFor(Clock::now() + kNoClientPoll);
            continue;
        }

        // Answer every complete request in the buffer, in order.
        int consumed = 0;
        while (consumed < pending.size() && !s.stopping.load()) {
            // Points into pending, which therefore must not change until the loop is done with it;
            // consumed marks the progress instead.
            const auto* bytes = reinterpret_cast<const quint8*>(pending.constData()) + consumed;
            const wire::ScanResult scan = wire::scanRequest(bytes, pending.size() - consumed, resume);
            if (scan.kind == ScanKind::NeedMore) {
                resume = scan.resume;
                break;
            }
            resume = 0;
            if (scan.kind == ScanKind::Noise) {
                QMutexLocker lock(&s.mutex);
                s.stats.discardedBytes += quint64(scan.length);
                consumed += scan.length;
                continue;
            }

            QByteArray reply;
            FaultPlan plan;
            bool silenced = false;
            bool lastRequest = false;
            {
                // One hold of the lock covers counting, drawing, answering and observing, so
                // request numbers and faults match. It is released before the waiting and sending
                // below, so a late or paced reply does not block the other methods.
                QMutexLocker lock(&s.mutex);
                ++s.stats.requests;
                const long long index = s.faultRequests++;
                silenced = s.faults.silentAfter >= 0 && index >= s.faults.silentAfter;
                // A silenced request is not carried out at all and draws no random numbers,
                // whereas a dropped reply belongs to a request whose write has been applied.
                if (silenced) {
                    ++s.stats.silenced;
                } else {
                    const FaultDraws draws = s.drawFaults(index);
                    s.refuseWrite = !draws.off && draws.refuseWriteU < s.faults.refuseWriteRate;
                    s.refuseRead = !draws.off && draws.refuseReadU < s.faults.refuseReadRate;
                    s.refusedNow = false;
                    reply = s.answerLocked(bytes, scan.length, scan.kind);
                    // Cleared under the same lock, so a later answer() is not refused by a fault
                    // drawn for this request.
                    s.refuseWrite = s.refuseRead = false;
                    plan = s.planFaults(draws, reply.size());
                    // The flags add 0 or 1 to the counters.
                    s.stats.dropped += plan.drop;
                    s.stats.truncated += plan.truncate;
                    s.stats.corrupted += plan.corrupt;
                    s.stats.late += plan.late;
                    s.stats.refused += s.refusedNow;
                    InjectedFault f;
                    f.request = s.stats.requests;
                    f.drop = plan.drop;
                    f.truncate = plan.truncate;
                    f.corrupt = plan.corrupt;
                    f.late = plan.late;
                    f.refuse = s.refusedNow;
                    f.truncateTo = plan.truncateTo;
                    f.corruptIndex = plan.corruptIndex;
                    f.lateMs = plan.lateMs;
                    // Kept before the faults below touch the reply, so an observer can compare it
                    // with f.sent.
                    f.clean = reply;
                    if (plan.drop)
                        reply.clear();
                    if (plan.truncate)
                        reply.truncate(plan.truncateTo);
                    if (plan.corrupt) {
                        f.corruptFrom = quint8(reply[plan.corruptIndex]);
                        f.corruptTo = quint8(f.corruptFrom ^ plan.corruptXor);
                        reply[plan.corruptIndex] = char(f.corruptTo);
                    }
                    if (!plan.drop)
                        s.applyLineFaults(draws, QByteArray(reinterpret_cast<const char*>(bytes), scan.length),
                                          &reply, &f);
                    f.sent = reply;
                    const bool changed = f.drop || f.truncate || f.corrupt || f.late || f.lose || f.insert ||
                                         f.duplicate || f.echo || f.refuse || f.doubleAck || f.extra;
                    if (s.faultObserver && changed)
                        s.faultObserver(f);
                }
                // Compared with the running total, in which silenced and dropped requests count
                // too; a negative exitAfter sets no limit.
                lastRequest = s.options.exitAfter >= 0 &&
                              s.stats.requests >= quint64(s.options.exitAfter);
            }
            consumed += scan.length;

            if (!silenced && !plan.drop) {
                // The delay is slept through on this thread, so the requests behind this one wait
                // as well and replies keep their order.
                const bool onTime = !plan.late ||
                                    s.waitFor(Clock::now() + std::chrono::milliseconds(plan.lateMs));
                if (onTime && s.send(fd, reply)) {
                    QMutexLocker lock(&s.mutex);
                    ++s.stats.replies;
                }
            }
            // Comes after the sending: waitFor() and a paced send() give up once the flag is set,
            // and the last reply would be lost.
            if (lastRequest)
                stop();
        }
        // Removed in one go after the loop, which spares moving the rest of the buffer for each
        // request.
        if (consumed > 0)
            pending.remove(0, consumed);

        // Runs after the complete requests have been taken out, so what is left is the start of
        // one that stopped arriving. Its bytes count as discarded, and the scan starts afresh with
        // the next input.
        if (!pending.isEmpty() && Clock::now() - lastByte >= kIdleResync) {
            QMutexLocker lock(&s.mutex);
            s.stats.discardedBytes += quint64(pending.size());
            pending.clear();
            resume = 0;
        }
    }
    return false;
}

}  // namespace plcsim
