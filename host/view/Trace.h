// The frame trace: one line per event, for a field engineer.
//
//   +0.000412 TX [50] 10 02 00 .. 10 03 41 36  read D100 x5 seq 21
//   +0.000431 RX [54] 10 02 00 .. 10 03 39 36  reply seq 21 end 00 ok: D100..D104 = 10 20 30 40 50 => Success(1)
//   +0.300431 -- no reply within 300 ms => NothingYet(0), will be tried again (driver failures 1, limit 2)
#ifndef OSTREVAN_HOST_TRACE_H
#define OSTREVAN_HOST_TRACE_H

#include "view/Clock.h"

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace host {

class Trace {
public:
    Trace() = default;
    ~Trace() { close(); }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    void close();
    // path empty: standard error.
    bool open(const QString& path, Clock::time_point origin, QString* error);
    bool enabled() const { return out_ != nullptr; }
    void setOrigin(Clock::time_point origin) { origin_ = origin; }

    void sent(Clock::time_point at, const QByteArray& frame);
    void received(Clock::time_point at, const QByteArray& reply, const QByteArray& request, int status);
    void note(Clock::time_point at, const QString& text);

private:
    void line(Clock::time_point at, const char* tag, const QString& text);

    std::FILE* out_ = nullptr;
    bool ownsFile_ = false;
    Clock::time_point origin_;
};

}  // namespace host

#endif
