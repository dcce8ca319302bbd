// minimal-host: the shortest complete host of libostrevan.
//
// It owns the serial line (POSIX termios), polls D100..D101 and M0..M15,
// writes 4660 to D200, reads D300..D303 once, then prints what it got:
//
//     minimal-host /dev/ttyUSB0 [--compact]
//
// Exit status: 0 when the write and the one-shot read succeeded and the pass
// over the read list that followed was answered in full; 1 otherwise; 2 when
// the command line or the port is unusable.
#include <ostrevan/ostrevan.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const int kTimeoutMs = 500;  // per try; the driver tries retryLimit more times
const int kWriteCaller = 1, kOnceCaller = 2;  // callerId: which party of ours asked
const int kRequestId = 1;

// Set by the status callback, which runs on this thread inside DataCom.
int onceOutcome = 0;  // 1 finished, 2 failed

void OSTREVAN_CALL onStatus(int /*callbackArg*/, int callerId, int requestId, int outcome)
{
    if (callerId == kOnceCaller && requestId == kRequestId)
        onceOutcome = outcome;
}

int openLine(const char* path)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);  // no wait for a carrier
    termios t{};
    if (fd < 0 || ::tcgetattr(fd, &t) != 0)
        return -1;
    ::cfmakeraw(&t);  // 8N1, no echo, no line editing
    ::cfsetspeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    return ::tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

// Appends the bytes that arrive before the deadline; false on time-out.
bool readSome(int fd, QByteArray* buffer, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
        return false;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0)
        buffer->append(chunk, int(n));
    return n > 0;
}

// One exchange: transmit the request, collect its reply, settle it. Returns
// DataCom's result record; `packet` is invalid once this returns.
PlcVar* exchange(int fd, ComPacket* packet, bool* timedOut)
{
    QByteArray reply;
    ::tcflush(fd, TCIFLUSH);  // a late answer to an earlier try is not this reply
    if (::write(fd, packet->frame.constData(), size_t(packet->frameLen)) != packet->frameLen) {
        *timedOut = true;  // the line failed: settle as if nothing came back
        return DataCom(&reply, 0);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
        if (packet->replyLen >= 0 && reply.size() >= packet->replyLen)
            return DataCom(&reply, reply.size());
        if (!readSome(fd, &reply, deadline)) {
            *timedOut = true;  // 0 bytes: "nothing received"; a short reply: "wrong length"
            return DataCom(&reply, packet->replyLen >= 0 ? reply.size() : 0);
        }
        if (packet->replyLen < 0) {
            // Length completion: the driver says when the reply is whole
            // (result 1) and stores its length in replyLen.
            const PlcVar* verdict = DataCom(&reply, reply.size());
            if (verdict && verdict->result == 1)
                return DataCom(&reply, packet->replyLen);  // settles the exchange
        }
    }
}

// A variable to poll; count in words (word devices) or points (bit devices).
HostVar variable(int type, const char* addrText, int count)
{
    HostVar v;
    v.type = static_cast<unsigned char>(type);
    v.addrText = QString::fromLatin1(addrText);
    v.count = count;
    return v;
}

QString values(int type, const char* addr, int count)
{
    QString address = QString::fromLatin1(addr), out;
    QByteArray raw;
    GetRegisterData(nullptr, type, &address, 0, &raw, count);
    for (int i = 0; i < count; ++i) {
        const int v = type < 11 ? raw[i] : (uchar(raw[2 * i]) | uchar(raw[2 * i + 1]) << 8);
        out += QString::number(v) + QLatin1Char(' ');
    }
    return out.trimmed();
}

}  // namespace

int main(int argc, char** argv)
{
    const bool compact = argc == 3 && QByteArray(argv[2]) == "--compact";
    const int fd = argc == 2 || compact ? openLine(argv[1]) : -1;
    if (fd < 0) {
        std::fprintf(stderr, "usage: minimal-host SERIAL-DEVICE [--compact] (a device that opens)\n");
        return 2;
    }

    static ComInfo info = {};  // read by the driver at every use: it must outlive the loop
    info.blockWords = 64;      // largest block: 64 words, or 64 x 8 points
    info.retryLimit = 2;       // 3 tries, then the request is given up
    info.commMode = 2;         // writes go to the PLC, not only into the image
    info.ownerTag = 1;
    info.useCompactFrame = compact;  // compact frames: replyLen is known in advance
    SetComInfo(&info);
    RegistCallBackFuncIntf(&onStatus, 0);

    QList<HostVar> vars;
    vars << variable(11, "100", 2) << variable(2, "0", 16);  // D100..D101, M0..M15
    const int blocks = ReCreatReadVarList(&vars);
    if (blocks <= 0)
        return 1;

    QString label = QStringLiteral("setpoint"), addr = QStringLiteral("200");
    QByteArray value("\x34\x12", 2);  // one word, low byte first: 0x1234
    int writeOutcome = SetRegisterData(&label, 11, &addr, 0, &value, 1, kWriteCaller, kRequestId) ? 0 : 2;

    PlcVar once;
    once.callerId = kOnceCaller;
    once.requestId = kRequestId;
    once.type = 11;
    once.addrText = QStringLiteral("300");
    once.count = 4;
    once.ownerTag = info.ownerTag;  // else the reply is foreign: not stored, no callback
    if (AddListOnceReadVar(&once, 0) == 0)
        onceOutcome = 2;  // refused: nothing queued

    int exchanges = 0, timeouts = 0, idle = 0, passLeft = blocks;
    bool passAnswered = true;
    while (passLeft > 0 && exchanges < 1000) {
        ComPacket* packet = ComCommunication();
        if (!packet) {  // null once when the burst limits run out; more: nothing to do
            if (++idle > 2)
                break;
            continue;
        }
        idle = 0;
        const PlcVar sent = packet->var;  // the packet dies with the settling DataCom
        bool timedOut = false;
        const PlcVar* done = exchange(fd, packet, &timedOut);
        ++exchanges;
        timeouts += timedOut;
        const int status = done ? done->result : -1;  // doneVar: valid until the next DataCom
        if (status == 0)
            continue;  // another try follows
        const bool ok = status == 1 || status == 100;
        if (ok && info.successCount < info.successNeeded)
            continue;  // accepted, but the request is to be repeated
        if (sent.isWrite)
            writeOutcome = ok ? 1 : 2;
        if (!ok) {  // given up: the driver emptied its write and one-shot queues
            writeOutcome = writeOutcome ? writeOutcome : 2;
            onceOutcome = onceOutcome ? onceOutcome : 2;
        }
        if (sent.requestId == -1 && writeOutcome && onceOutcome) {  // a cyclic block, after both
            passAnswered = passAnswered && ok;
            --passLeft;
        }
    }
    ::close(fd);
    std::printf("D100..D101: %s\n", qPrintable(values(11, "100", 2)));
    std::printf("M0..M15: %s\n", qPrintable(values(2, "0", 16)));
    std::printf("one-shot D300..D303: %s\n",
                onceOutcome == 1 ? qPrintable(values(11, "300", 4)) : "failed");
    std::printf("write D200=4660: %s\n", writeOutcome == 1 ? "done" : "failed");
    std::printf("exchanges %d, time-outs %d, last pass %s\n", exchanges, timeouts,
                passLeft == 0 && passAnswered ? "answered" : "not answered");
    return writeOutcome == 1 && onceOutcome == 1 && passLeft == 0 && passAnswered ? 0 : 1;
}
