// What the view shows beside each value: the state of the read blocks it is
// polled in, and how old its value is.
//
// A give-up for no reply means the station is not answering: every block of
// that station turns failed at once, not only the one that was asked, and
// "ok" comes back block by block as each is answered again.
#ifndef OSTREVAN_HOST_BLOCKSTATUS_H
#define OSTREVAN_HOST_BLOCKSTATUS_H

#include "ExchangeLoop.h"
#include "VarNotation.h"

#include <QString>

#include <vector>

namespace host {

class BlockStatus {
public:
    struct VarState {
        QString status;    // "waiting", "ok", "retrying: no reply", "no-reply(41)", "plc-error 53 (...)"
        double ageS = -1;  // since the oldest last good reply of its blocks; -1: never
    };

    // After every settled exchange. Without multiStation every block is of
    // the one station on the line.
    void settled(const SettledExchange& x, bool multiStation);
    // The line is gone: every block shows it until answered again.
    void lineLost(Clock::time_point at);
    // A new read list: nothing is known of its blocks yet.
    void clear() { blocks_.clear(); lastBlock_ = 0; }

    VarState of(const VarRef& v, Clock::time_point now) const;

private:
    struct Block {
        int type = 0, start = 0, count = 0, station = 0;  // count: 8-point groups or words, as polled
        bool failed = false;
        int endCode = 0;
        QString failure;                                  // while failed
        bool everOk = false;
        Clock::time_point lastOk;
        long long firstUnit() const { return start; }
        long long endUnit() const { return start + (type < 11 ? 8LL * count : count); }
    };
    Block& blockFor(const PendingRequest& p);

    std::vector<Block> blocks_;
    std::size_t lastBlock_ = 0;
};

}  // namespace host

#endif
