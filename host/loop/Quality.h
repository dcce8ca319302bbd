// What the host knows of each read block and each polled variable, and how
// sure it is: one model, fed once per settled exchange and by the writes'
// beginnings and ends, read by the live view, the JSON snapshots, the exit
// status and the MQTT gateway alike.
//
// A variable is
//   writing  from the moment a frame of a write to any of its devices is
//            built until that write ends: the image already holds the value
//            being written, which the PLC has not confirmed (a write still
//            queued has changed nothing yet: the PLC and the image hold what
//            they held);
//   failed   a block of it was given up, or answered without data;
//   refused  the PLC answered a read of it with a non-zero end code;
//   stale    the line was lost, or a write to it ended without the PLC's
//            acknowledgement (refused, given up, purged, superseded by
//            nothing), until good reads sent after that cover its devices
//            (this wins over the station's silence, not over a failed or
//            refused read of its own);
//   waiting  not every block of it has been read yet;
//   good     otherwise: every block's last read was answered with data.
// A retry leaves a block as its last finished read left it: the state
// changes when a request ends, not at every try.
//
// A give-up for no reply means the station is not answering: every block of
// that station turns failed at once, and each comes back as it is answered.
//
// With poll classes the read list changes from pass to pass, and a value may
// be read by one block on some passes and by another on others: a variable
// is judged by the latest read of each of its devices, so its age is its
// own, and a block not in this pass's list is no failed block.
#ifndef OSTREVAN_HOST_QUALITY_H
#define OSTREVAN_HOST_QUALITY_H

#include "loop/ExchangeLoop.h"
#include "config/VarNotation.h"

#include <QString>
#include <QVector>

#include <cstdint>
#include <map>
#include <vector>

namespace host {

enum class Quality { Waiting, Good, Writing, Stale, Failed, Refused };

struct VarQuality {
    Quality state = Quality::Waiting;
    QString status;             // the view's text: "ok", "writing", "stale", "line lost", "NoReply(41)", ...
    int endCode = 0;            // Refused: the PLC's end code
    bool hasValue = false;      // every block of it was read good once, or a write to it is under way
    double ageS = -1;           // since the oldest last good read of its blocks; -1: never
    std::int64_t lastGoodUs = 0;  // wall clock of that read (0: never)
    // Fine to end a run with (writing is waited for first).
    bool fine() const { return state == Quality::Good; }
};

// A variable's state without the view's text, cheap enough for every
// variable a change touches.
struct VarBrief {
    Quality state = Quality::Waiting;
    int endCode = 0;
    bool hasValue = false;
    std::int64_t lastGoodUs = 0;
};

// The view's text of a PLC refusal: "plc-error 53 (address outside memory)".
QString plcErrorText(int endCode);

// A read the driver accepted whose reply carries no data: the form a PLC
// refuses a read in. Never a good read, whatever the driver's status.
bool answeredWithoutData(const SettledExchange& x);

class QualityModel {
public:
    // The polled variables (station: the one they are polled at). Forgets
    // everything: a new read list is not known yet.
    void setVars(const QVector<VarRef>& vars, int station, bool multiStation);
    int varCount() const { return int(vars_.size()); }

    // After every settled exchange, before anything else reads the model.
    void settled(const SettledExchange& x);
    // The driver's read list was made again (poll classes, a station's
    // probe): its blocks may read a variable other than the last ones did.
    void listChanged() { ++listGeneration_; }
    // The line is gone: every block shows it until answered again.
    void lineLost();
    // A write was handed to the driver (id: the host's request id).
    void writeBegun(int id, const VarRef& target);
    // A frame of it was built: the image holds its values in [first, end)
    // (points or words of type), which now show as being written.
    void writeSent(int id, int type, long long first, long long end);
    // It ended. confirmed: the PLC acknowledged every piece of it. True when
    // devices of it are now stale and should be read again at once.
    bool writeEnded(int id, bool confirmed, Clock::time_point at);
    bool writing() const { return !openWrites_.empty(); }

    VarQuality of(int var, Clock::time_point now) const;
    VarBrief brief(int var) const;

    // The variables whose state may have changed since clearChanged(). A
    // good read that leaves its block as good as it was changes no state (the
    // age is the reader's to work out): the steady poll marks nothing.
    const std::vector<int>& changed() const { return changed_; }
    void clearChanged();

    struct BlockState {
        int type = 0, start = 0, count = 0, station = 0;  // count: 8-point groups or words, as polled
        Quality state = Quality::Waiting;
        QString failure;     // Failed, Stale: the view's text
        bool stationWide = false;  // failed by another request's give-up, not by a read of its own
        int endCode = 0;     // Refused
        bool everOk = false;
        Clock::time_point lastOk;
        std::int64_t lastOkUs = 0;
        std::uint64_t listGeneration = 0;  // of the list it was last taken as its variables' latest read in
        long long firstUnit() const { return start; }
        long long endUnit() const { return start + (isBitDevice(type) ? 8LL * count : count); }
    };
    // The read blocks learnt so far, in the order first seen.
    const std::vector<BlockState>& blocks() const { return blocks_; }

private:
    struct Range {
        int type = 0;
        long long first = 0, end = 0;
        Clock::time_point since;  // only reads sent from then on confirm it
    };
    struct Var {
        // Its latest read of each of its devices: a block read after another
        // that held no device of it beyond this one's takes its place.
        std::vector<int> blocks;
        long long covered = 0;   // units of it that known blocks cover
        int writing = 0;         // open writes touching it
        std::vector<Range> unconfirmed;
    };
    struct Verdict {
        Quality state = Quality::Waiting;
        const BlockState* culprit = nullptr;  // the block that decides it, if one does
        bool allOk = false;                   // every block of it was read good once
        bool stationDown = false;             // never read, and its station does not answer
        Clock::time_point oldestOk;
        std::int64_t oldestUs = 0;
    };
    Verdict judge(int var, Clock::time_point now) const;
    int blockFor(const PendingRequest& p);
    void takeAsLatest(int block);
    void touch(int var);
    void touchAll(const std::vector<int>& vars);
    void confirm(int var, int type, long long first, long long end, Clock::time_point sentAt);
    void markUnconfirmed(const Range& r);
    template <typename F> void forOverlapping(int type, long long first, long long end, F f);

    QVector<VarRef> vars_;
    std::vector<Var> state_;
    int station_ = 0;
    bool multiStation_ = false;
    std::vector<BlockState> blocks_;
    std::vector<std::vector<int>> blockVars_;  // block -> the variables it covers
    std::size_t lastBlock_ = 0;
    std::uint64_t listGeneration_ = 1;
    struct OpenWrite {
        Range target;
        std::vector<Range> sent;  // pieces whose frames were built
        std::vector<int> shown;   // the variables counted writing for it
    };
    void showSent(OpenWrite* w, const Range& piece);
    std::map<int, OpenWrite> openWrites_;
    int doubtful_ = 0;     // variables with unconfirmed devices
    QString stationDown_;  // the give-up that says the polled station does not answer, until it does
    std::vector<int> changed_;
    std::vector<char> marked_;
};

}  // namespace host

#endif
