// The run in figures: exchanges, failures, passes over the read list, line
// outages, and from them the summary line and the exit status.
#ifndef OSTREVAN_HOST_RUNTALLY_H
#define OSTREVAN_HOST_RUNTALLY_H

#include "loop/ExchangeLoop.h"
#include "view/LiveView.h"

#include <QString>

namespace host {

class RunTally {
public:
    void start(Clock::time_point at);
    // The number of read blocks a pass is made of (0: nothing is polled): of
    // the first pass, where every poll class is due; listChanged follows the
    // passes after it.
    void setBlockCount(int blocks);
    int blockCount() const { return blockCount_; }
    // The driver's read list was made again without some of the blocks (a
    // station is probed: full false) or whole again. The pass under way ends
    // there, not answered. A round over a list without some blocks counts as
    // a pass of the full list in which their station did not answer (they
    // would all have been given up): it is never answered and never timed, so
    // --cycles ends a run against a dead PLC after so many rounds of its probe.
    void listChanged(int blocks, bool full, Clock::time_point at);
    // The line model's wire time of one pass (see PassPlan.h), shown beside
    // the measured one.
    // unpacedS: the part of it a pseudo-terminal does not spend (the requests'
    // wire time), 0 on a real line.
    // exchanges: of a mean pass, when poll classes make passes of several
    // lengths (0: the block count).
    void setPredictedPass(double seconds, double unpacedS, double exchanges = 0)
    {
        predictedPassS_ = seconds;
        unpacedS_ = unpacedS;
        meanExchanges_ = exchanges;
    }
    // The mean pass over the read list, summed from its exchanges (each from
    // the request's transmission to its settling, so that no wait between
    // passes or for a quiet line counts), over the passes in which every
    // exchange was answered at once; 0 before the first.
    double measuredPassS() const { return timedPasses_ ? timedSum_ / double(timedPasses_) : 0; }
    // Once set, the passes that begin from then on count as settled ones.
    void setSettling() { settling_ = true; passBegunSettling_ = passPosition_ == 0; }

    void settled(const SettledExchange& x);
    void lineLost(Clock::time_point at);
    void lineBack(Clock::time_point at);
    void finish(Clock::time_point at) { finishedAt_ = at; }

    long long exchanges() const { return exchanges_; }
    long long cycles() const { return cycles_; }
    long long settledCycles() const { return settledCycles_; }
    bool passComplete() const { return passPosition_ == 0; }
    Clock::time_point passStarted() const { return passStarted_; }
    bool lineIsLost() const { return lost_; }
    long long outages() const { return outages_; }
    double outageS(Clock::time_point now) const;
    // The last kEchoRun exchanges all had the request come back (a 2-wire
    // adapter without echo suppression, or a loopback plug); echoesOnly: and
    // none was answered, so all the host hears is its own frames.
    static constexpr int kEchoRun = 8;
    bool lineEchoes() const { return echoesInARow_ >= kEchoRun; }
    bool echoesOnly() const { return echoesUnanswered_ >= kEchoRun; }

    StatsView stats(Clock::time_point now) const;
    QString summaryLine() const;
    // 0 when at least one pass was made (if anything is polled), every pass
    // was answered, the passes asked for were made and the line was never
    // lost; 1 otherwise.
    int passesStatus(long long cyclesWanted, int settleCyclesWanted) const;

private:
    void endPass(Clock::time_point at);

    Clock::time_point started_, finishedAt_, passStarted_, lostAt_;
    int blockCount_ = 0;
    long long exchanges_ = 0, failures_ = 0, retries_ = 0, givenUp_ = 0;
    long long cycles_ = 0, cyclesAnswered_ = 0, plcErrors_ = 0;
    int passPosition_ = 0;
    int passBlocks_ = 0;      // of the read list as it is now
    bool fullList_ = true;    // the read list holds every block
    bool passAnswered_ = true;
    bool passOpen_ = false;   // a cyclic exchange of the current pass has been made
    double lastCycleMs_ = 0;
    double predictedPassS_ = 0;
    double unpacedS_ = 0;
    double meanExchanges_ = 0;
    double passLineS_ = 0;      // the current pass's exchanges so far
    bool passClean_ = true;     // every exchange of the current pass answered at once
    double timedSum_ = 0;
    long long timedPasses_ = 0;
    bool settling_ = false, passBegunSettling_ = false;
    long long settledCycles_ = 0;  // answered passes in a row since settling began
    bool lost_ = false;
    long long outages_ = 0;
    Clock::duration outage_{};
    long long echoes_ = 0, otherReplies_ = 0;
    int echoesInARow_ = 0;      // exchanges in a row that echoed
    int echoesUnanswered_ = 0;  // of them, in a row, that failed
};

}  // namespace host

#endif
