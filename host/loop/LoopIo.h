// What the exchange loop needs of the world: a clock and a serial line.
// The program gives it the steady clock and the port; the loop's tests give
// it a clock that moves only when told and a line held in memory, so that a
// time-out of a second takes no time and a late reply lands exactly where a
// test wants it.
#ifndef OSTREVAN_HOST_LOOPIO_H
#define OSTREVAN_HOST_LOOPIO_H

#include "view/Clock.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <csignal>

namespace host {

// Set by SIGINT/SIGTERM; a wait that sees it gives up at once.
extern volatile std::sig_atomic_t g_stopRequested;

class LoopClock {
public:
    virtual ~LoopClock() = default;
    virtual Clock::time_point now() = 0;
    // Waits until `until`, or less when a stop is requested.
    virtual void sleepUntil(Clock::time_point until) = 0;
};

class SteadyClock : public LoopClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleepUntil(Clock::time_point until) override;
};

class Line {
public:
    // Lost: the device is gone (a pulled USB adapter); reopen() may bring it back.
    enum ReadResult { Data, TimedOut, Interrupted, Lost };

    virtual ~Line() = default;

    // Throws away whatever is already waiting; returns the number of bytes.
    virtual int discardInput() = 0;
    // Hands length bytes to the line; false when the device is gone.
    virtual bool writeAll(const QByteArray& bytes, int length) = 0;
    // Waits until bytes arrive or the deadline passes, then appends at most
    // maxBytes of them to buffer.
    virtual ReadResult readSome(QByteArray* buffer, int maxBytes, Clock::time_point deadline) = 0;
    // Time that n characters take on the wire at the configured format.
    virtual std::chrono::microseconds wireTime(int bytes) const = 0;
    // At Lost: lets go of the device at once. Its name (and its lock) may be
    // given to another device meanwhile: a pty's number is, the moment it is free.
    virtual void release() {}
    // After Lost: opens the same path again with the same settings.
    virtual bool reopen(QString* error) = 0;
    virtual QString errorString() const = 0;
};

}  // namespace host

#endif
