// What the operator sees: each variable with its value and the state of the
// block it is read in, under a header of line statistics. On a terminal the
// view is redrawn in place a few times a second; on a pipe it prints plain
// lines; with --json one JSON object per line. Results of writes and one-shot
// reads are reported as they happen.
#ifndef OSTREVAN_HOST_LIVEVIEW_H
#define OSTREVAN_HOST_LIVEVIEW_H

#include "config/Settings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

namespace host {

struct StatsView {
    long long exchanges = 0, failures = 0, retries = 0, givenUp = 0;
    long long cycles = 0, cyclesAnswered = 0, plcErrors = 0;
    double elapsedS = 0, exchangesPerS = 0, cycleMs = 0;
    double passMs = 0;           // mean measured pass, its exchanges only (0: none yet)
    double predictedPassMs = 0;  // the line model's wire time of a pass (0: nothing polled)
    double unpacedRequestsMs = 0; // of it, the requests' part a pseudo-terminal does not spend
    bool lineLost = false;     // the port is gone; the host tries to open it again
    long long outages = 0;     // times the line was lost
    double outageS = 0;        // time without a line, in all
    long long echoes = 0;        // requests that came back as sent
    long long otherReplies = 0;  // replies to other requests, dropped
    bool lineEchoes = false;     // of late every request came back as sent
    bool echoesOnly = false;     // and nothing else answered: values are not shown
};

struct VarView {
    const VarRef* ref = nullptr;
    QByteArray raw;      // as GetRegisterData gives it: a byte per point, two per word
    QString status;      // "ok", "writing", "stale", "waiting", "NoReply(41)", "plc-error 53 ..."
    double ageS = -1;    // since the last good reply of its blocks; -1 never
    bool hasValue = true;  // false: nothing read yet, the values are not shown
};

class LiveView {
public:
    enum Style { Terminal, Plain, Json, Quiet };

    LiveView(Style style, int refreshMs, QString title);
    static Style chooseStyle(OutputMode mode, bool traceOnStderr);

    Style style() const { return style_; }
    int refreshMs() const { return refreshMs_; }

    void show(const StatsView& stats, const QVector<VarView>& vars, bool final);
    void event(const QString& text, const QJsonObject& json);

private:
    // The terminal's size (rows 0: no limit) and the rows kept for what follows the list.
    struct Screen {
        int rows = 0, cols = 0, reserved = 0;
    };
    QString render(const StatsView& stats, const QVector<VarView>& vars, Screen screen) const;

    Style style_;
    int refreshMs_;
    QString title_;
    QStringList recent_;  // the last events, shown under the terminal view
    QStringList all_;
};

}  // namespace host

#endif
