/*
 * Runs a PLC simulator inside the host process, on its own thread, behind a pseudo-terminal.
 * start() turns the settings into simulator options, builds the simulator, opens the terminal pair
 * and only then launches the thread; stop() undoes this in reverse. Built without the simulator,
 * the same methods are stubs and start() fails with a message.
 */
#include "loop/EmbeddedSim.h"

#if OSTREVAN_HOST_WITH_SIM
#include "PlcSimulator.h"
#include "SimMemory.h"

#include <thread>

#include <unistd.h>
#endif

namespace host {

#if OSTREVAN_HOST_WITH_SIM

struct EmbeddedSim::State {
    std::unique_ptr<plcsim::PlcSimulator> sim;
    std::thread thread;
    int masterFd = -1;
};

EmbeddedSim::EmbeddedSim() : d(new State) {}
EmbeddedSim::~EmbeddedSim() { stop(); }
bool EmbeddedSim::available() { return true; }

bool EmbeddedSim::start(const SimSettings& s, const SerialSettings& line, QString* slavePath, QString* error)
{
    plcsim::Options o;
    o.faults.dropRate = s.dropRate;
    o.faults.corruptRate = s.corruptRate;
    o.faults.lateRate = s.lateRate;
    o.faults.truncateRate = s.truncateRate;
    o.faults.loseRate = s.loseRate;
    o.faults.insertRate = s.insertRate;
    o.faults.duplicateRate = s.duplicateRate;
    o.faults.echoRate = s.echoRate;
    o.faults.refuseWriteRate = s.refuseWriteRate;
    o.faults.refuseReadRate = s.refuseReadRate;
    o.faults.doubleAckRate = s.doubleAckRate;
    o.faults.extraRate = s.extraRate;
    // An empty setting leaves the simulator's default echo mode. The parser writes its reason into
    // error, which is then prefixed with the option's name.
    if (!s.seqEcho.isEmpty() && !plcsim::parseSeqEcho(s.seqEcho, &o.faults.seqEcho, error)) {
        *error = QStringLiteral("--sim-seq-echo ") + *error;
        return false;
    }
    o.faults.lateMs = s.lateMs;
    o.faults.silentAfter = s.silentAfter;
    o.faults.faultsOffAfter = s.faultsOffAfter;
    o.faults.seed = s.seed;
    o.baud = s.baud;
    // The pty carries bytes only; the simulator paces characters of the line's size.
    o.bitsPerChar = bitsPerChar(line);
    o.animate = s.animate;
    for (const VarRef& v : s.animated) {
        // Device types and numbers are the same on both sides; the areas too,
        // but the simulator's word is the one that counts.
        if (!plcsim::DeviceMemory::fits(v.type, v.start, v.count)) {
            *error = QStringLiteral("--sim-animate %1: runs past the simulator's memory").arg(v.notation());
            return false;
        }
        o.animated.append(plcsim::AnimatedRange{v.type, v.start, v.count});
    }
    // From here a failed start leaves a simulator without a thread or descriptor; stop() copes, as
    // it checks each of them.
    d->sim.reset(new plcsim::PlcSimulator(o));
    if (!s.memoryFile.isEmpty() && !d->sim->loadMemoryJson(s.memoryFile, error)) {
        *error = QStringLiteral("--sim-memory %1: %2").arg(s.memoryFile, *error);
        return false;
    }
    QString why;
    d->masterFd = plcsim::openPtyPair(slavePath, &why);
    if (d->masterFd < 0) {
        *error = QStringLiteral("cannot create the simulator's pseudo-terminal: %1").arg(why);
        return false;
    }
    // The thread gets its own copies of the pointer and descriptor and never reads d. Both must
    // stay valid until it is joined.
    plcsim::PlcSimulator* sim = d->sim.get();
    const int fd = d->masterFd;
    d->thread = std::thread([sim, fd] { sim->serve(fd); });
    return true;
}

void EmbeddedSim::stop()
{
    if (!d->sim)
        return;
    // The order matters: serve() is told to end, the thread is joined, and only then is the
    // descriptor closed, so its number cannot be reused while the thread still works on it.
    d->sim->stop();
    if (d->thread.joinable())
        d->thread.join();
    if (d->masterFd >= 0)
        ::close(d->masterFd);
    // Keeps a second stop(), such as the destructor's after an explicit one, from closing the
    // descriptor twice.
    d->masterFd = -1;
}

QString EmbeddedSim::statsLine() const
{
    // Empty until start() has built a simulator; stop() keeps that object, so the counts can still
    // be read afterwards.
    if (!d->sim)
        return QString();
    const plcsim::Stats s = d->sim->stats();
    // Each literal takes its own arguments before the two are joined, so numbering restarts: lost
    // is %1 of the second.
    return QStringLiteral("ostrevan-host: simulator requests=%1 replies=%2 dropped=%3 corrupted=%4 late=%5 "
                          "truncated=%6 silenced=%7 bad_requests=%8 writes=%9")
               .arg(s.requests).arg(s.replies).arg(s.dropped).arg(s.corrupted).arg(s.late)
               .arg(s.truncated).arg(s.silenced).arg(s.badRequests).arg(s.writesApplied)
        + QStringLiteral(" lost=%1 inserted=%2 duplicated=%3 echoed=%4 refused=%5 double_acks=%6 extras=%7")
              .arg(s.lost).arg(s.inserted).arg(s.duplicated).arg(s.echoed).arg(s.refused).arg(s.doubleAcks)
              .arg(s.extras);
}

#else

// Empty, but still defined: the unique_ptr needs a complete type where it is destroyed.
struct EmbeddedSim::State {};
EmbeddedSim::EmbeddedSim() : d(new State) {}
EmbeddedSim::~EmbeddedSim() = default;
bool EmbeddedSim::available() { return false; }
bool EmbeddedSim::start(const SimSettings&, const SerialSettings&, QString*, QString* error)
{
    *error = QStringLiteral("--simulate: this build has no simulator (sim/ was not built)");
    return false;
}
void EmbeddedSim::stop() {}
QString EmbeddedSim::statsLine() const { return QString(); }

#endif

}  // namespace host
