// The serial line the host owns. QSerialPort opens and configures the device
// (baud, character format, flow control); the exchange itself goes straight
// to the descriptor with write() and poll(), so that a reply is taken the
// moment it arrives and no event loop or timer sits between two exchanges.
#ifndef OSTREVAN_HOST_SERIALLINE_H
#define OSTREVAN_HOST_SERIALLINE_H

#include "Settings.h"

#include <QByteArray>
#include <QSerialPort>

#include <chrono>
#include <csignal>

namespace host {

using Clock = std::chrono::steady_clock;

// Set by SIGINT/SIGTERM; a wait that sees it gives up at once.
extern volatile std::sig_atomic_t g_stopRequested;

class SerialLine {
public:
    enum ReadResult { Data, TimedOut, Interrupted, Failed };

    bool open(const SerialSettings& settings, QString* error);
    void close();

    // Throws away whatever is already waiting: a late answer to an earlier
    // try must not be taken for the answer to the next request. Returns the
    // number of bytes dropped.
    int discardInput();

    // Hands all bytes to the line; false on an error of the device.
    bool writeAll(const QByteArray& bytes, int length);

    // Waits until bytes arrive or the deadline passes, then appends at most
    // maxBytes of them to buffer.
    ReadResult readSome(QByteArray* buffer, int maxBytes, Clock::time_point deadline);

    // Time that n characters take on the wire at the configured format.
    std::chrono::microseconds wireTime(int bytes) const;

    QString errorString() const { return error_; }
    // What the device could not do of the settings asked for (empty: none),
    // for the caller to say once: a pseudo-terminal carries no parity.
    QString limitation() const { return limitation_; }

private:
    QSerialPort port_;
    int fd_ = -1;
    int bitsPerChar_ = 10;
    int baud_ = 115200;
    QString error_;
    QString limitation_;
};

}  // namespace host

#endif
