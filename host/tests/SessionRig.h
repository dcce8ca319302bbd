// A whole Session (loop, ledger, quality, tally) run against the driver's
// code and the simulator's codec on the in-memory line of LoopTestSupport.h,
// with a recorder that follows it from outside as a gateway does.
#ifndef OSTREVAN_HOST_SESSION_RIG_H
#define OSTREVAN_HOST_SESSION_RIG_H

#include "LoopTestSupport.h"
#include "CommandLine.h"
#include "loop/Session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace looptest {

constexpr int kD = 11;  // device type of D

// A request as a gateway hands it to the inbox, under its own number.
inline host::Request tagged(host::Request q, unsigned long long tag)
{
    q.tag = tag;
    return q;
}

// Follows the loop from outside, as a gateway would.
struct Recorder : host::LoopObserver {
    std::function<void(const host::SettledExchange&)> onExchange;
    std::function<void(const host::RequestResult&)> onResult;
    std::vector<host::SettledExchange> exchanges;
    std::vector<host::RequestResult> results;
    std::function<void(bool)> onLine;
    std::vector<std::pair<bool, Clock::time_point>> lineChanges;
    void exchangeSettled(const host::SettledExchange& x) override
    {
        host::SettledExchange copy = x;
        copy.reply = nullptr;
        copy.done = nullptr;
        exchanges.push_back(copy);
        if (onExchange)
            onExchange(x);
    }
    void requestFinished(const host::RequestResult& r) override
    {
        results.push_back(r);
        if (onResult)
            onResult(r);
    }
    void lineChanged(bool lost, Clock::time_point at) override
    {
        lineChanges.push_back({lost, at});
        if (onLine)
            onLine(lost);
    }
    std::function<void(const host::QualityModel&, const std::vector<int>&)> onQuality;
    void qualityChanged(const host::QualityModel& model, const std::vector<int>& vars) override
    {
        if (onQuality)
            onQuality(model, vars);
    }
};

class Rig {
public:
    explicit Rig(QStringList args) : line(clock), view(host::LiveView::Quiet, 1000, QString())
    {
        QString message;
        args.prepend(QStringLiteral("ostrevan-host"));
        if (!args.contains(QStringLiteral("--port")))
            args << QStringLiteral("--port") << QStringLiteral("memory");
        if (host::parseCommandLine(args, &cfg, &message) != host::ParseOutcome::Run)
            ADD_FAILURE() << message.toStdString();
        api = linkedDriver();
        // LOOP_TRACE=1: the run's frame trace on standard error.
        if (qEnvironmentVariableIsSet("LOOP_TRACE"))
            trace.open(QString(), clock.now(), &message);
    }

    // Builds the session (after the test set memory and plan) and runs it.
    int run()
    {
        session.reset(new host::Session(cfg, api, line, clock, view, trace, QStringLiteral("memory")));
        session->addObserver(&rec);
        QString error;
        if (!session->setUp(&error)) {
            ADD_FAILURE() << error.toStdString();
            return -1;
        }
        started = clock.now();
        return session->run();
    }

    std::vector<std::uint16_t> words(int start, int count)
    {
        QString label, addr = QString::number(start);
        QByteArray raw;
        api.GetRegisterData(&label, kD, &addr, 0, &raw, count);
        std::vector<std::uint16_t> out;
        for (int k = 0; 2 * k + 1 < raw.size(); ++k)
            out.push_back(std::uint16_t(std::uint8_t(raw[2 * k]) | std::uint8_t(raw[2 * k + 1]) << 8));
        return out;
    }

    host::Config cfg;
    FakeClock clock;
    SimLine line;
    host::LiveView view;
    host::Trace trace;
    host::DriverApi api;
    Recorder rec;
    std::unique_ptr<host::Session> session;
    Clock::time_point started;
};

}  // namespace looptest

#endif
