// The serial line the host owns. QSerialPort opens and configures the device
// (baud, character format, flow control); the exchange itself goes straight
// to the descriptor with write() and poll(), so that a reply is taken the
// moment it arrives and no event loop or timer sits between two exchanges.
#ifndef OSTREVAN_HOST_SERIALLINE_H
#define OSTREVAN_HOST_SERIALLINE_H

#include "loop/LoopIo.h"
#include "config/Settings.h"

#include <QByteArray>
#include <QSerialPort>
#include <QStringList>

namespace host {

// The device a --port names. A bare name (no '/') is ./NAME where that
// exists, else /dev/NAME (as QSerialPort would take it); empty, with a reason
// that says where it looked, when neither is there.
QString resolvePortPath(const QString& name, QString* error);
// The links in DIR (/dev/serial/by-id: a USB adapter's name there does not
// change with the order it was plugged in) that lead to this device.
QStringList linksTo(const QString& device, const QString& dir);
// The other processes that have the device open: "pid 1234 (minicom)".
QStringList holdersOf(const QString& device);

class SerialLine : public Line {
public:
    bool open(const SerialSettings& settings, QString* error);
    void close();

    int discardInput() override;
    bool writeAll(const QByteArray& bytes, int length) override;
    ReadResult readSome(QByteArray* buffer, int maxBytes, Clock::time_point deadline) override;
    std::chrono::microseconds wireTime(int bytes) const override;
    // The same path as before (a udev link or /dev/ttyUSB0), the same settings.
    void release() override { close(); }
    bool reopen(QString* error) override;
    QString errorString() const override { return error_; }
    // What the device could not do of the settings asked for (empty: none),
    // for the caller to say once: a pseudo-terminal carries no parity.
    QString limitation() const { return limitation_; }
    // A pseudo-terminal passes what is written at once: no wire time for requests.
    bool isPseudoTerminal() const { return pty_; }

private:
    QSerialPort port_;
    SerialSettings settings_;
    int fd_ = -1;
    int bitsPerChar_ = 10;
    int baud_ = 115200;
    QString error_;
    QString limitation_;
    bool pty_ = false;
};

}  // namespace host

#endif
