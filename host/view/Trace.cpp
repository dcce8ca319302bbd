/*
 * Writes time-stamped trace lines to standard error or to a file. open() picks the target and the
 * time origin, and must succeed before anything is traced, because line() uses out_ without a
 * check; enabled() tells whether it is set. sent(), received() and note() differ only in tag and
 * text and all end in line().
 */
#include "view/Trace.h"

#include "view/FrameDescribe.h"

#include <QFile>

namespace host {

void Trace::close()
{
    // Standard error is borrowed and stays open; only a file opened here is closed. Clearing both
    // members makes a second call harmless, such as the destructor's.
    if (out_ && ownsFile_)
        std::fclose(out_);
    out_ = nullptr;
    ownsFile_ = false;
}

bool Trace::open(const QString& path, Clock::time_point origin, QString* error)
{
    origin_ = origin;
    if (path.isEmpty()) {
        out_ = stderr;
        return true;
    }
    // Emptied, then written in append mode: a rotation that copies the file
    // and truncates it (logrotate's copytruncate) leaves no hole behind.
    const QByteArray name = QFile::encodeName(path);
    out_ = std::fopen(name.constData(), "w");
    if (out_) {
        std::fclose(out_);
        out_ = std::fopen(name.constData(), "a");
    }
    if (!out_) {
        *error = QStringLiteral("--trace-file %1: cannot write").arg(path);
        return false;
    }
    ownsFile_ = true;
    return true;
}

void Trace::line(Clock::time_point at, const char* tag, const QString& text)
{
    const double t = std::chrono::duration<double>(at - origin_).count();
    // Flushed per line, so the trace can be followed live.
    std::fprintf(out_, "+%.6f %s %s\n", t, tag, text.toLocal8Bit().constData());
    std::fflush(out_);
}

void Trace::sent(Clock::time_point at, const QByteArray& frame)
{
    line(at, "TX", QStringLiteral("[%1] %2  %3").arg(frame.size()).arg(hexBytes(frame), describeRequest(frame)));
}

void Trace::received(Clock::time_point at, const QByteArray& reply, const QByteArray& request, int status)
{
    line(at, "RX",
         QStringLiteral("[%1] %2  %3 => %4")
             .arg(reply.size())
             .arg(hexBytes(reply), describeReply(reply, request), statusText(status)));
}

void Trace::note(Clock::time_point at, const QString& text) { line(at, "--", text); }

}  // namespace host
