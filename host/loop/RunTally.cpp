/*
 * Turns each settled exchange into running counts and groups the cyclic ones into passes over the
 * read list. settled() advances the pass when a block is retired; endPass() books the finished
 * pass and resets the state for the next, and listChanged() forces that end early. Beside the
 * passes run a settling streak, a line-outage clock and echo streaks. stats(), summaryLine() and
 * passesStatus() only read these figures. Settings such as the block count must be in place before
 * cyclic exchanges can count towards passes.
 */
#include "loop/RunTally.h"

#include "loop/Quality.h"

namespace host {

namespace {
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

void RunTally::start(Clock::time_point at)
{
    // With finishedAt_ equal to started_, a summary taken before finish() shows an elapsed time of
    // 0 and a rate of 0.0 instead of dividing by zero.
    started_ = finishedAt_ = passStarted_ = at;
}

void RunTally::setBlockCount(int blocks)
{
    blockCount_ = passBlocks_ = blocks;
    fullList_ = true;
    passPosition_ = 0;
    // The pass flags start true because settled() only ANDs into them: one bad exchange keeps them
    // false until the pass ends.
    passAnswered_ = true;
    passOpen_ = false;
    passLineS_ = 0;
    passClean_ = true;
    timedSum_ = 0;
    timedPasses_ = 0;
}

void RunTally::settled(const SettledExchange& x)
{
    ++exchanges_;
    if (x.plcRefused())
        ++plcErrors_;
    // Echoes and replies to other requests, kept apart from the pass figures.
    echoes_ += x.echoed;
    otherReplies_ += x.otherReplies;
    echoesInARow_ = x.echoed ? echoesInARow_ + 1 : 0;
    // Unlike the streak above, an answered exchange breaks this one. After five failed echoes and
    // one answered echo, echoesInARow_ is 6 and echoesUnanswered_ is 0.
    echoesUnanswered_ = x.echoed && !x.ok ? echoesUnanswered_ + 1 : 0;
    if (!x.ok) {
        ++failures_;
        if (x.gaveUp)
            ++givenUp_;
        else
            ++retries_;
    }
    // Requests outside the polling cycle count in the totals above but leave the pass untouched.
    if (!x.request.isCyclic() || blockCount_ <= 0)
        return;
    if (!passOpen_) {
        passOpen_ = true;
        if (passPosition_ == 0 && cycles_ == 0)
            passStarted_ = x.at;  // the first pass starts with its first exchange
    }
    passLineS_ += seconds(x.at - x.sentAt);
    // Answered: with data, and without the PLC's refusal.
    const bool answered = x.ok && !x.plcRefused() && !answeredWithoutData(x);
    // Judged at every attempt, before the return for blocks not yet retired. A block that fails
    // once and is answered on the retry thus leaves the pass answered but not clean: it counts in
    // cyclesAnswered_, not in the mean pass time.
    passClean_ = passClean_ && answered && !x.lineLost && fullList_;
    if (!x.retired)
        return;
    passAnswered_ = passAnswered_ && answered && fullList_;
    if (++passPosition_ >= passBlocks_)
        endPass(x.at);
}

void RunTally::listChanged(int blocks, bool full, Clock::time_point at)
{
    // The flags must be cleared before endPass(), which reads them and then sets them true again.
    // At position 0 no block has been retired, so only the length of the coming pass changes.
    if (passPosition_ > 0) {
        passAnswered_ = false;
        passClean_ = false;
        endPass(at);
    }
    passBlocks_ = blocks;
    fullList_ = full;
}

void RunTally::endPass(Clock::time_point at)
{
    if (passClean_) {
        timedSum_ += passLineS_;
        ++timedPasses_;
    }
    passLineS_ = 0;
    passClean_ = true;
    ++cycles_;
    cyclesAnswered_ += passAnswered_;
    // passBegunSettling_ still describes the pass now ending; it is set for the next one only
    // afterwards. One unanswered pass puts the streak back to 0.
    if (passBegunSettling_)
        settledCycles_ = passAnswered_ ? settledCycles_ + 1 : 0;
    passBegunSettling_ = settling_;
    // Measured from the end of the previous pass, so waits between exchanges are included, unlike
    // in passLineS_.
    lastCycleMs_ = seconds(at - passStarted_) * 1000.0;
    passStarted_ = at;
    passPosition_ = 0;
    passAnswered_ = true;
}

void RunTally::lineLost(Clock::time_point at)
{
    // A repeated report of the same loss must not move lostAt_ or count a second outage.
    if (lost_)
        return;
    lost_ = true;
    lostAt_ = at;
    ++outages_;
}

void RunTally::lineBack(Clock::time_point at)
{
    if (!lost_)
        return;
    lost_ = false;
    outage_ += at - lostAt_;
}

double RunTally::outageS(Clock::time_point now) const
{
    // An outage still under way is added up to now without being closed.
    return seconds(outage_ + (lost_ ? now - lostAt_ : Clock::duration{}));
}

StatsView RunTally::stats(Clock::time_point now) const
{
    StatsView s;
    s.exchanges = exchanges_;
    s.failures = failures_;
    s.retries = retries_;
    s.givenUp = givenUp_;
    s.cycles = cycles_;
    s.cyclesAnswered = cyclesAnswered_;
    s.plcErrors = plcErrors_;
    s.elapsedS = seconds(now - started_);
    s.exchangesPerS = s.elapsedS > 0 ? double(exchanges_) / s.elapsedS : 0;
    s.cycleMs = lastCycleMs_;
    s.passMs = measuredPassS() * 1000.0;
    s.predictedPassMs = predictedPassS_ * 1000.0;
    s.unpacedRequestsMs = unpacedS_ * 1000.0;
    s.lineLost = lost_;
    s.outages = outages_;
    s.outageS = outageS(now);
    s.echoes = echoes_;
    s.otherReplies = otherReplies_;
    s.lineEchoes = lineEchoes();
    s.echoesOnly = echoesOnly();
    return s;
}

int RunTally::passesStatus(long long cyclesWanted, int settleCyclesWanted) const
{
    // Values went stale while the line was gone, however well it went after.
    if (outages_ > 0)
        return 1;
    // Passes before the line settled may fail: the settled ones decide.
    if (settleCyclesWanted > 0)
        return settledCycles_ >= settleCyclesWanted ? 0 : 1;
    if (blockCount_ > 0) {
        if (cycles_ == 0 || cyclesAnswered_ < cycles_)
            return 1;
        if (cyclesWanted > 0 && cycles_ < cyclesWanted)
            return 1;
    }
    return 0;
}

QString RunTally::summaryLine() const
{
    const double elapsed = seconds(finishedAt_ - started_);
    QString line = QStringLiteral("ostrevan-host: exchanges=%1 failures=%2 retries=%3 given_up=%4 cycles=%5 "
                                  "elapsed_s=%6 exchanges/s=%7 cycles_answered=%8 plc_errors=%9")
                       .arg(exchanges_)
                       .arg(failures_)
                       .arg(retries_)
                       .arg(givenUp_)
                       .arg(cycles_)
                       .arg(elapsed, 0, 'f', 3)
                       .arg(elapsed > 0 ? double(exchanges_) / elapsed : 0.0, 0, 'f', 1)
                       .arg(cyclesAnswered_)
                       .arg(plcErrors_);
    if (echoes_ > 0 || otherReplies_ > 0)
        line += QStringLiteral(" echoes=%1 other_replies=%2").arg(echoes_).arg(otherReplies_);
    if (timedPasses_ > 0 && predictedPassS_ > 0 && blockCount_ > 0) {
        // The turnaround: what a measured exchange takes beyond the bytes' wire time.
        // On a pseudo-terminal the requests cost no wire time: they are not
        // counted against the turnaround, and the summary says how much they are.
        // A pass shorter than its bytes' wire time came from a peer that is
        // not paced (the simulator without --sim-baud): it has no turnaround.
        const double measured = measuredPassS();
        // With 0.5 s measured, 0.4 s predicted, nothing unpaced and 10 exchanges, the turnaround
        // is 0.1 / 10 s, shown as 10.000 ms.
        const double turnaroundS =
            (measured + unpacedS_ - predictedPassS_) / (meanExchanges_ > 0 ? meanExchanges_ : blockCount_);
        line += QStringLiteral(" pass_ms=%1 predicted_pass_ms=%2")
                    .arg(measured * 1000.0, 0, 'f', 1)
                    .arg(predictedPassS_ * 1000.0, 0, 'f', 1);
        if (turnaroundS >= 0)
            line += QStringLiteral(" turnaround_ms=%1").arg(turnaroundS * 1000.0, 0, 'f', 3);
        if (unpacedS_ > 0)
            line += QStringLiteral(" unpaced_requests_ms=%1").arg(unpacedS_ * 1000.0, 0, 'f', 1);
    } else if (predictedPassS_ > 0 && blockCount_ > 0) {
        line += QStringLiteral(" predicted_pass_ms=%1").arg(predictedPassS_ * 1000.0, 0, 'f', 1);
    }
    if (outages_)
        line += QStringLiteral(" line_lost=%1 outage_s=%2%3")
                    .arg(outages_)
                    .arg(outageS(finishedAt_), 0, 'f', 1)
                    .arg(lost_ ? QStringLiteral(" line_lost_at_end=1") : QString());
    return line;
}

}  // namespace host
