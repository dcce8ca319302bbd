/*
 * Renders line statistics and variable values to standard output in one of four styles, fixed at
 * construction. show() takes a snapshot: the JSON form is built there, while the plain and
 * terminal styles share render(), which only returns text. event() writes at once in the JSON,
 * plain and quiet styles, but in the terminal style it just stores the text in two capped lists,
 * so it appears with the next show(). A final show() on a terminal lists the longer event history
 * and ignores the screen size. Output leaves through writeOut(), which flushes.
 */
#include "view/LiveView.h"

#include "config/Values.h"

#include <QJsonArray>
#include <QDateTime>
#include <QJsonDocument>

#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace host {

namespace {

// An explicit format wins; Default becomes Bits for bit devices and Decimal for the rest, so the
// JSON output names the format in effect.
ValueFormat resolved(const VarRef& ref)
{
    if (ref.format != ValueFormat::Default)
        return ref.format;
    return isBitDevice(ref.type) ? ValueFormat::Bits : ValueFormat::Decimal;
}

// Wall-clock time for JSON lines, ISO 8601 in UTC to the millisecond.
QString wallClock()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The rows text takes on a terminal this wide, its long lines wrapped.
int rowsOf(const QString& text, int cols)
{
    // Rounds up: 170 characters at 80 columns give (170 + 79) / 80 = 3 rows. Empty lines are
    // skipped, so a caller that prints a blank line must add its row itself. With cols 0 the width
    // is unknown and a line counts as one row.
    int rows = 0;
    for (const QStringRef& line : text.splitRef(QLatin1Char('\n'), Qt::SkipEmptyParts))
        rows += cols > 0 ? std::max(1, int((line.size() + cols - 1) / cols)) : 1;
    return rows;
}

void writeOut(const QByteArray& text)
{
    // The flush matters on a pipe, where stdout is normally block-buffered and a reader would
    // otherwise get snapshots late and in bursts.
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

LiveView::LiveView(Style style, int refreshMs, QString title)
    : style_(style), refreshMs_(refreshMs), title_(std::move(title))
{
    // Zero or a negative interval selects the default: 250 ms on a terminal, 1000 ms for the other
    // styles.
    if (refreshMs_ <= 0)
        refreshMs_ = style_ == Terminal ? 250 : 1000;
}

LiveView::Style LiveView::chooseStyle(OutputMode mode, bool traceOnStderr)
{
    // An explicit output mode is decided before the terminal tests, so JSON and quiet behave the
    // same on a terminal and on a pipe. A trace rules out redrawing only when stderr is a terminal
    // too; with stderr sent to a file the terminal style stays.
    if (mode == OutputMode::Json)
        return Json;
    if (mode == OutputMode::Quiet)
        return Quiet;
    // A trace on the same terminal would be wiped by each redraw.
    if (::isatty(STDOUT_FILENO) && !(traceOnStderr && ::isatty(STDERR_FILENO)))
        return Terminal;
    return Plain;
}

QString LiveView::render(const StatsView& st, const QVector<VarView>& vars, Screen screen) const
{
    QString out = QStringLiteral("%1  cycle %2 ms  %3 exch/s  failures %4  retries %5  given up %6  "
                                 "cycles %7 (%8 answered)  %9 s\n")
                      .arg(title_)
                      .arg(st.cycleMs, 0, 'f', 1)
                      .arg(st.exchangesPerS, 0, 'f', 1)
                      .arg(st.failures)
                      .arg(st.retries)
                      .arg(st.givenUp)
                      .arg(st.cycles)
                      .arg(st.cyclesAnswered)
                      .arg(st.elapsedS, 0, 'f', 1);
    // The header already ends in a newline, so the optional parts go in at size - 1, just before
    // it, and follow one another on the same line.
    if (st.plcErrors)
        out.insert(out.size() - 1, QStringLiteral("  PLC errors %1").arg(st.plcErrors));
    if (st.lineLost)
        out.insert(out.size() - 1, QStringLiteral("  LINE LOST (%1 s without it in all)").arg(st.outageS, 0, 'f', 1));
    else if (st.outages)
        out.insert(out.size() - 1, QStringLiteral("  line lost %1 times (%2 s)").arg(st.outages).arg(st.outageS, 0, 'f', 1));
    if (st.echoesOnly)
        out.insert(out.size() - 1, QStringLiteral("  THE LINE ECHOES WHAT IS SENT, AND NOTHING ELSE ANSWERS "
                                                  "(a 2-wire adapter without echo suppression, or a loopback plug)"));
    else if (st.lineEchoes)
        out.insert(out.size() - 1, QStringLiteral("  the line echoes what is sent (a 2-wire adapter without echo "
                                                  "suppression): echoes are thrown away"));
    // A first pass finds the column widths so that the rows line up. The address column is at
    // least 7 wide; labelWidth stays 0 when no variable has a label, and the label column is then
    // left out.
    int labelWidth = 0, addrWidth = 7;
    for (const VarView& v : vars) {
        labelWidth = std::max(labelWidth, int(v.ref->label.size()));
        addrWidth = std::max(addrWidth, int(v.ref->notation().size()));
    }
    const int maxItems = style_ == Terminal ? 16 : 1 << 20;
    QStringList lines;
    for (const VarView& v : vars) {
        QString line;
        // The value's age: since its blocks were last answered.
        QString age;
        // A negative age means there was no good reply yet, so no age is printed. The wording
        // depends on the status: a current value shows its age, any other says how old the last
        // good one is.
        if (v.ageS >= 0)
            age = v.status == QLatin1String("ok") ? QStringLiteral("  %1 s").arg(v.ageS, 0, 'f', 1)
                                                   : QStringLiteral("  last good %1 s ago").arg(v.ageS, 0, 'f', 1);
        if (labelWidth)
            line += QStringLiteral("  %1").arg(v.ref->label, -labelWidth);
        // When only echoes come back, the value, the status and the age are all withheld, whatever
        // the variable's record holds. The negative field widths here align text to the left.
        if (st.echoesOnly)
            line += QStringLiteral("  %1  -  [line echoes]\n").arg(v.ref->notation(), -addrWidth);
        else
            line += QStringLiteral("  %1  %2  [%3]%4\n")
                        .arg(v.ref->notation(), -addrWidth)
                        .arg(v.hasValue ? displayValues(*v.ref, v.raw, maxItems) : QStringLiteral("-"), v.status, age);
        lines << line;
    }
    // Zero rows means no limit, as for pipes, the final view and a terminal whose size could not
    // be read.
    if (screen.rows <= 0) {
        out += lines.join(QString());
        return out;
    }
    // A list longer than the screen would scroll the header away: the
    // variables that fit, then how many do not.
    int left = screen.rows - 1 - screen.reserved - rowsOf(out, screen.cols);
    int shown = 0;
    // Adds whole variables while they fit, holding one row back for the note as long as others
    // follow; the last variable may use that row. With 24 rows, 4 reserved and a 2-row header,
    // left starts at 24 - 1 - 4 - 2 = 17, the 1 being the cursor's row after the last newline. Of
    // 20 one-row variables 16 are then printed and the note counts 4.
    while (shown < lines.size() && rowsOf(lines[shown], screen.cols) <= left - (shown + 1 < lines.size() ? 1 : 0)) {
        left -= rowsOf(lines[shown], screen.cols);
        out += lines[shown++];
    }
    if (shown < lines.size())
        out += QStringLiteral("  ... %1 of %2 variables not shown (the terminal has %3 rows; --json or a pipe shows every one)\n")
                   .arg(lines.size() - shown)
                   .arg(lines.size())
                   .arg(screen.rows);
    return out;
}

void LiveView::show(const StatsView& st, const QVector<VarView>& vars, bool final)
{
    switch (style_) {
    case Quiet:
        return;
    case Json: {
        // Counters are passed as doubles, which hold whole numbers exactly up to 2^53. In the
        // "line" field a lost line takes precedence over echoes.
        QJsonObject stats{{QStringLiteral("exchanges"), double(st.exchanges)},
                          {QStringLiteral("failures"), double(st.failures)},
                          {QStringLiteral("retries"), double(st.retries)},
                          {QStringLiteral("given_up"), double(st.givenUp)},
                          {QStringLiteral("cycles"), double(st.cycles)},
                          {QStringLiteral("cycles_answered"), double(st.cyclesAnswered)},
                          {QStringLiteral("plc_errors"), double(st.plcErrors)},
                          {QStringLiteral("elapsed_s"), st.elapsedS},
                          {QStringLiteral("exchanges_per_s"), st.exchangesPerS},
                          {QStringLiteral("cycle_ms"), st.cycleMs},
                          {QStringLiteral("pass_ms"), st.passMs},
                          {QStringLiteral("predicted_pass_ms"), st.predictedPassMs},
                          {QStringLiteral("unpaced_requests_ms"), st.unpacedRequestsMs},
                          {QStringLiteral("line"), st.lineLost     ? QStringLiteral("lost")
                                                   : st.echoesOnly ? QStringLiteral("echoes")
                                                                   : QStringLiteral("ok")},
                          {QStringLiteral("line_echoes"), st.lineEchoes},
                          {QStringLiteral("echoes"), double(st.echoes)},
                          {QStringLiteral("other_replies"), double(st.otherReplies)},
                          {QStringLiteral("outages"), double(st.outages)},
                          {QStringLiteral("outage_s"), st.outageS}};
        QJsonArray list;
        for (const VarView& v : vars) {
            QJsonObject o{{QStringLiteral("address"), v.ref->notation()},
                          {QStringLiteral("label"), v.ref->label},
                          {QStringLiteral("device"), QLatin1String(kDeviceTable[v.ref->type].name)},
                          {QStringLiteral("type"), QLatin1String(valueTypeName(*v.ref))},
                          {QStringLiteral("count"), v.ref->shownCount()},
                          {QStringLiteral("format"), QLatin1String(formatName(resolved(*v.ref)))},
                          {QStringLiteral("values"), v.hasValue ? QJsonValue(jsonValues(*v.ref, v.raw)) : QJsonValue()},
                          {QStringLiteral("status"), v.status}};
            if (!v.ref->unit.isEmpty())
                o.insert(QStringLiteral("unit"), v.ref->unit);
            // What comes back is the host's own frames: no value is the PLC's.
            if (st.echoesOnly) {
                // Inserting an existing key replaces its value, so these two override what was set
                // above: the values become null and the status names the echo. The age is left out
                // as well.
                o.insert(QStringLiteral("values"), QJsonValue());
                o.insert(QStringLiteral("status"), QStringLiteral("line echoes"));
            } else if (v.ageS >= 0)
                o.insert(QStringLiteral("age_s"), v.ageS);
            list.append(o);
        }
        QJsonObject snap{{QStringLiteral("kind"), QStringLiteral("snapshot")},
                         {QStringLiteral("time"), wallClock()},
                         {QStringLiteral("final"), final},
                         {QStringLiteral("stats"), stats},
                         {QStringLiteral("vars"), list}};
        // Compact JSON contains no line breaks, so the added newline makes one object per line and
        // a reader can split on it.
        writeOut(QJsonDocument(snap).toJson(QJsonDocument::Compact) + '\n');
        return;
    }
    case Plain:
        // A default Screen has 0 rows, so the list is printed in full.
        writeOut(render(st, vars, Screen()).toLocal8Bit());
        return;
    case Terminal: {
        // The running view shows up to 8 recent events, the final one up to 1000.
        const QStringList& events = final ? all_ : recent_;
        const QString below = events.isEmpty() ? QString() : QStringLiteral("\n") + events.join(QLatin1Char('\n')) + QLatin1Char('\n');
        // The last view is left behind whole, for the scroll-back.
        Screen screen;
        // A failed ioctl or a reported height of 0 leaves screen at its defaults, which lifts the
        // limit. The extra reserved row is the blank line that starts the events block, which
        // rowsOf() does not count: three one-row events reserve 4.
        winsize ws{};
        if (!final && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
            screen.rows = ws.ws_row;
            screen.cols = ws.ws_col;
            screen.reserved = rowsOf(below, screen.cols) + (below.isEmpty() ? 0 : 1);
        }
        // The escape codes move the cursor home and clear the screen. They go out in the same
        // write as the new text, which keeps the time with an empty screen short.
        writeOut((QStringLiteral("\x1b[H\x1b[2J") + render(st, vars, screen) + below).toLocal8Bit());
        return;
    }
    }
}

void LiveView::event(const QString& text, const QJsonObject& json)
{
    switch (style_) {
    case Json: {
        // Works on a copy, so the caller's object is unchanged; a "time" key already in it is
        // replaced. The plain text is not used in this style.
        QJsonObject stamped = json;
        stamped.insert(QStringLiteral("time"), wallClock());
        writeOut(QJsonDocument(stamped).toJson(QJsonDocument::Compact) + '\n');
        return;
    }
    case Terminal:
        // Shown again at the end; a run of months keeps only the latest.
        all_ << text;
        while (all_.size() > 1000)
            all_.removeFirst();
        // Nothing is written here. An event that arrives after the last show() is therefore not
        // printed.
        recent_ << text;
        while (recent_.size() > 8)
            recent_.removeFirst();
        return;
    case Plain:
    case Quiet:
        // Quiet suppresses snapshots only; events are still printed.
        writeOut((text + QLatin1Char('\n')).toLocal8Bit());
        return;
    }
}

}  // namespace host
