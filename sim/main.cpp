// ostrevan-plcsim: a simulated PLC on a new pseudo-terminal or a serial port.
// See README.md for the options, the memory file and the fault injection.
#include "PlcSimulator.h"
#include "SimDevices.h"
#include "platform/Tty.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>

#include <csignal>
#include <cstdio>
#include <random>

#include <unistd.h>

namespace {

// Points at the simulator in main's stack frame and owns nothing. It is set before the signal
// handlers go in and nulled once serving is over, so a null here means there is nothing to stop.
plcsim::PlcSimulator* g_simulator = nullptr;

// A signal handler gets no context argument, so it finds the simulator through g_simulator. It
// only asks for a stop; the loop in main sees that through serve() returning or isStopping(), and
// the shutdown work runs there, outside the handler.
extern "C" void onSignal(int)
{
    if (g_simulator)
        g_simulator->stop();
}

// Exit status 2 marks a mistake on the command line, while failures of files, memory or ports give
// 1. Being noreturn, it lets the callers go on after a check as if the value were good. Each call
// comes before the simulator is built and before a log is opened, so a bad option leaves existing
// log files as they were.
[[noreturn]] void usageError(const QString& message)
{
    std::fprintf(stderr, "ostrevan-plcsim: %s\n", qPrintable(message));
    std::exit(2);
}

// An option not given counts as 0. Both ends are accepted, so 0 and 1 are valid values, while
// "1.5", "-0.1" and "often" end the program through usageError.
double rateOption(const QCommandLineParser& p, const QString& name)
{
    if (!p.isSet(name))
        return 0;
    bool ok = false;
    const double v = p.value(name).toDouble(&ok);
    if (!ok || v < 0 || v > 1)
        usageError(QStringLiteral("--%1 wants a probability from 0 to 1").arg(name));
    return v;
}

// The fallback is returned unchecked, so a caller can pass -1 to mark an option that was not
// given: a user cannot produce it, since "-1" on the command line is refused. Numbers are read as
// decimal, so "0x10" is refused too.
long long countOption(const QCommandLineParser& p, const QString& name, long long fallback)
{
    if (!p.isSet(name))
        return fallback;
    bool ok = false;
    const long long v = p.value(name).toLongLong(&ok);
    if (!ok || v < 0)
        usageError(QStringLiteral("--%1 wants a whole number of 0 or more").arg(name));
    return v;
}

// The defaults here are 8 data bits, no parity and 1 stop bit. A baud of 0 means no speed was
// given: a pty is then unpaced, and openPort falls back to 9600.
struct LineSettings {
    int baud = 0;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    QSerialPort::FlowControl flow = QSerialPort::NoFlowControl;
    // Counts the bits one byte takes on the line: a start bit, the data bits, a parity bit if
    // there is one, and the stop bits. The DataBits enumerators have the bit count as their value,
    // which is why the cast works. 8 bits without parity and 1 stop bit give 1+8+0+1 = 10; 7 bits
    // with even parity and 2 stop bits give 1+7+1+2 = 11.
    int bitsPerChar() const
    {
        return 1 + int(dataBits) + (parity == QSerialPort::NoParity ? 0 : 1) +
               (stopBits == QSerialPort::TwoStop ? 2 : 1);
    }
};

// Turns the text options into QSerialPort values. Parity, data bits, stop bits and flow carry
// defaults in the option table, so value() gives "none", "8" or "1" when the user said nothing,
// and no isSet() test is needed. Changing a default there without adding its text here would make
// a plain start fail with a usage error.
LineSettings lineSettings(const QCommandLineParser& p)
{
    LineSettings line;
    line.baud = int(countOption(p, QStringLiteral("baud"), 0));
    const QString parity = p.value(QStringLiteral("parity"));
    if (parity == QLatin1String("none"))
        line.parity = QSerialPort::NoParity;
    else if (parity == QLatin1String("even"))
        line.parity = QSerialPort::EvenParity;
    else if (parity == QLatin1String("odd"))
        line.parity = QSerialPort::OddParity;
    else
        usageError(QStringLiteral("--parity wants none, even or odd"));
    const QString data = p.value(QStringLiteral("data-bits"));
    // The struct already holds the 8-bit default, so "8" only has to get past the error branch.
    // Stop bits and flow control work the same way below.
    if (data == QLatin1String("7"))
        line.dataBits = QSerialPort::Data7;
    else if (data != QLatin1String("8"))
        usageError(QStringLiteral("--data-bits wants 7 or 8"));
    const QString stop = p.value(QStringLiteral("stop-bits"));
    if (stop == QLatin1String("2"))
        line.stopBits = QSerialPort::TwoStop;
    else if (stop != QLatin1String("1"))
        usageError(QStringLiteral("--stop-bits wants 1 or 2"));
    const QString flow = p.value(QStringLiteral("flow"));
    if (flow == QLatin1String("hardware"))
        line.flow = QSerialPort::HardwareControl;
    else if (flow == QLatin1String("software"))
        line.flow = QSerialPort::SoftwareControl;
    else if (flow != QLatin1String("none"))
        usageError(QStringLiteral("--flow wants none, hardware or software"));
    return line;
}

// One applied write as one line of JSON. The type is used as an index into kSimDevices, so it has
// to be a valid type number. QJsonObject keeps its keys sorted, so the order in the file is
// alphabetical whatever the order here: 4660, 16 and 4351 written from D200 by request 3 give
// {"device":"D","request":3,"start":200,"type":11,"values":[4660,16,4351]}.
QByteArray writeLogLine(const plcsim::AppliedWrite& w)
{
    QJsonArray values;
    for (quint16 v : w.values)
        values.append(int(v));
    // JSON numbers are doubles, so the request counter is converted openly; whole numbers stay
    // exact up to 2^53.
    const QJsonObject line{
        {QStringLiteral("type"), w.type},
        {QStringLiteral("device"), QLatin1String(plcsim::kSimDevices[w.type].name)},
        {QStringLiteral("start"), w.start},
        {QStringLiteral("values"), values},
        {QStringLiteral("request"), double(w.request)},
    };
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

// Like writeLogLine but without the device name: a reader maps the type number to a name with the
// output of --list-devices.
QByteArray historyLine(const plcsim::MemoryChange& c)
{
    QJsonArray values;
    for (quint16 v : c.values)
        values.append(int(v));
    const QJsonObject line{
        {QStringLiteral("request"), double(c.request)},
        {QStringLiteral("type"), c.type},
        {QStringLiteral("start"), c.start},
        {QStringLiteral("values"), values},
    };
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

// One reply can carry several faults at once, so "faults" is an array, and each fault with a
// position, length, delay or mode adds a member of its own. Drop, refuse and double-ack have no
// such detail and appear by name only. The names are matched by whoever reads the log, so renaming
// one changes the file format.
QByteArray faultLogLine(const plcsim::InjectedFault& f)
{
    QJsonArray kinds;
    if (f.drop)
        kinds.append(QStringLiteral("drop"));
    if (f.truncate)
        kinds.append(QStringLiteral("truncate"));
    if (f.corrupt)
        kinds.append(QStringLiteral("corrupt"));
    if (f.late)
        kinds.append(QStringLiteral("late"));
    const std::pair<bool, const char*> more[] = {
        {f.refuse, "refuse"}, {f.lose, "lose"}, {f.insert, "insert"}, {f.duplicate, "duplicate"},
        {f.doubleAck, "double-ack"}, {f.extra, "extra"}, {f.echo, "echo"}};
    for (const auto& [on, name] : more)
        if (on)
            kinds.append(QLatin1String(name));
    // The QLatin1String views point into the temporary results of toHex(). Those live until the
    // end of this declaration, by which time the JSON object has its own copy; a view kept in a
    // variable beforehand would dangle.
    QJsonObject line{
        {QStringLiteral("request"), double(f.request)},
        {QStringLiteral("faults"), kinds},
        {QStringLiteral("clean"), QLatin1String(f.clean.toHex())},
        {QStringLiteral("sent"), QLatin1String(f.sent.toHex())},
    };
    if (f.truncate)
        line.insert(QStringLiteral("truncateTo"), f.truncateTo);
    // Positions and byte values are written as decimal numbers, unlike the hex text of "clean" and
    // "sent": a byte 0x10 at index 40 gives {"at":40,"byte":16}.
    auto byteAt = [](int at, quint8 value) {
        return QJsonObject{{QStringLiteral("at"), at}, {QStringLiteral("byte"), int(value)}};
    };
    // Corruption needs both the old and the new value, so it does not go through byteAt. A byte
    // 0x0A turned into 0x1A at index 40 gives {"at":40,"from":10,"to":26}.
    if (f.corrupt)
        line.insert(QStringLiteral("corrupt"),
                    QJsonObject{{QStringLiteral("at"), f.corruptIndex},
                                {QStringLiteral("from"), int(f.corruptFrom)},
                                {QStringLiteral("to"), int(f.corruptTo)}});
    if (f.lose)
        line.insert(QStringLiteral("lose"), byteAt(f.loseAt, f.lostByte));
    if (f.insert)
        line.insert(QStringLiteral("insert"), byteAt(f.insertAt, f.insertedByte));
    if (f.duplicate)
        line.insert(QStringLiteral("duplicate"), byteAt(f.duplicateAt, f.duplicatedByte));
    if (f.extra)
        line.insert(QStringLiteral("extraBytes"), f.extraBytes);
    if (f.echo)
        line.insert(QStringLiteral("echo"), QLatin1String(f.echoBefore ? "before" : "instead"));
    if (f.late)
        line.insert(QStringLiteral("lateMs"), f.lateMs);
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

// Opens a log named by an option; exits with status 1 when it cannot.
void openLog(QFile* file, const QString& name)
{
    file->setFileName(name);
    // Truncate empties a log left by an earlier run. The caller owns the QFile and must keep it
    // alive as long as an observer writes to it.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "ostrevan-plcsim: %s: %s\n", qPrintable(file->fileName()),
                     qPrintable(file->errorString()));
        std::exit(1);
    }
}

// "--animate" alone keeps its old meaning (D0 and M0 on a clock); followed by
// a word that is not an option, or as "--animate=RANGES", it names ranges.
// QCommandLineParser has no optional values, so the second form is renamed.
QStringList withAnimateRanges(QStringList args)
{
    // Starts at 1 to leave the program name alone. In "--animate D0:10,M0:4" only the first word
    // is renamed, and the parser then takes the next one as its value. "--animate --seed 5" stays
    // as it is because the next word starts with a dash. In the "=" form, mid(10) drops the ten
    // characters of "--animate=" and keeps the ranges.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--animate") && i + 1 < args.size() && !args[i + 1].startsWith(QLatin1Char('-')))
            args[i] = QStringLiteral("--animate-ranges");
        else if (args[i].startsWith(QLatin1String("--animate=")))
            args[i] = QStringLiteral("--animate-ranges=") + args[i].mid(10);
    }
    return args;
}

// Opens and sets up the port; its descriptor, or -1 with a reason.
int openPort(QSerialPort* port, const QString& path, const LineSettings& line, QString* error)
{
    port->setPortName(path);
    if (!port->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("%1: %2").arg(path, port->errorString());
        return -1;
    }
    // The descriptor exists only once the port is open, and it still belongs to the QSerialPort:
    // it must be closed through port->close(), and the object must outlive its use.
    const int fd = int(port->handle());
    // A pty passes bytes, not characters: it has no parity to set, and says so.
    bool parityOk = true;
    if (line.parity != QSerialPort::NoParity && platform::isPseudoTerminal(fd))
        std::fprintf(stderr, "ostrevan-plcsim: %s is a pseudo-terminal: it cannot carry parity; going on without it\n",
                     qPrintable(path));
    else
        parityOk = port->setParity(line.parity);
    // The chain stops at the first setting the driver refuses, and parityOk brings in the result
    // from above, staying true on a pty where parity was skipped. The message is built before
    // close(), because closing a QIODevice resets its error string.
    if (!port->setBaudRate(line.baud > 0 ? line.baud : 9600) || !parityOk || !port->setDataBits(line.dataBits) ||
        !port->setStopBits(line.stopBits) || !port->setFlowControl(line.flow)) {
        *error = QStringLiteral("%1: %2").arg(path, port->errorString());
        port->close();
        return -1;
    }
    return fd;
}

}  // namespace

// Runs in stages: parse and check all options, build the simulator, load its memory, open the
// logs, open the line, install the signal handlers, serve, then write the dump and the counters.
// No Qt event loop is started: serve() runs on this thread with a bare descriptor, and QSerialPort
// is used only to open and set up a real port.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ostrevan-plcsim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OSTREVAN_VERSION));

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "A simulated PLC. Without --port it creates a pseudo-terminal and prints\n"
        "\"ostrevan-plcsim: listening on PATH\" on standard output."));
    p.addHelpOption();
    p.addVersionOption();
    const QList<QCommandLineOption> options = {
        {QStringLiteral("port"), QStringLiteral("Serve this serial device instead of a new pty."), QStringLiteral("DEVICE")},
        {QStringLiteral("baud"), QStringLiteral("pty: pace replies at this line speed (0, the default: unpaced). "
                                                "--port: the port's speed (default 9600)."), QStringLiteral("B")},
        {QStringLiteral("parity"), QStringLiteral("none, even or odd (default none)."), QStringLiteral("P"), QStringLiteral("none")},
        {QStringLiteral("data-bits"), QStringLiteral("7 or 8 (default 8)."), QStringLiteral("N"), QStringLiteral("8")},
        {QStringLiteral("stop-bits"), QStringLiteral("1 or 2 (default 1)."), QStringLiteral("N"), QStringLiteral("1")},
        {QStringLiteral("flow"), QStringLiteral("none, hardware or software (default none)."), QStringLiteral("F"), QStringLiteral("none")},
        {QStringLiteral("memory"), QStringLiteral("Initial device values, a JSON file."), QStringLiteral("FILE")},
        {QStringLiteral("animate"), QStringLiteral("D0 counts up every 100 ms, M0 blinks at 1 Hz. With RANGES "
                                                   "(--animate D0:10000,M0:64; repeatable), those devices change "
                                                   "instead, on every read: words count up, points toggle.")},
        {QStringLiteral("seed"), QStringLiteral("Seed of the fault injection (default: random, printed)."), QStringLiteral("N")},
        {QStringLiteral("drop"), QStringLiteral("Probability that a request gets no reply (it is still carried out)."), QStringLiteral("P")},
        {QStringLiteral("corrupt"), QStringLiteral("Probability that one byte of a reply is changed."), QStringLiteral("P")},
        {QStringLiteral("late"), QStringLiteral("Probability that a reply is delayed by --late-ms."), QStringLiteral("P")},
        {QStringLiteral("late-ms"), QStringLiteral("Delay of a late reply, in ms."), QStringLiteral("MS")},
        {QStringLiteral("truncate"), QStringLiteral("Probability that a reply is cut short."), QStringLiteral("P")},
        {QStringLiteral("lose-byte"), QStringLiteral("Probability that one byte of a reply is lost."), QStringLiteral("P")},
        {QStringLiteral("insert-byte"), QStringLiteral("Probability that a byte (often 0x00 or 0x10) is inserted into a reply."), QStringLiteral("P")},
        {QStringLiteral("duplicate-byte"), QStringLiteral("Probability that one byte of a reply (often a 0x10) is sent twice."), QStringLiteral("P")},
        {QStringLiteral("echo"), QStringLiteral("Probability that the request comes back, instead of the reply or before it."), QStringLiteral("P")},
        {QStringLiteral("refuse-write"), QStringLiteral("Probability that a write is refused (end code 56; compact: 15) and not applied."), QStringLiteral("P")},
        {QStringLiteral("refuse-read"), QStringLiteral("Probability that a read is answered with end code 56 and no data."), QStringLiteral("P")},
        {QStringLiteral("double-ack"), QStringLiteral("Probability that a compact write's 06 is sent twice."), QStringLiteral("P")},
        {QStringLiteral("extra-bytes"), QStringLiteral("Probability that one to three stray bytes follow a reply."), QStringLiteral("P")},
        {QStringLiteral("seq-echo"), QStringLiteral("Sequence byte of DLE replies: echo (default), zeros, constant:N, "
                                                    "stop-after:N (echo N replies, then 0)."), QStringLiteral("MODE")},
        {QStringLiteral("silent-after"), QStringLiteral("Stop answering after N requests."), QStringLiteral("N")},
        {QStringLiteral("faults-off-after"), QStringLiteral("No faults after N requests."), QStringLiteral("N")},
        {QStringLiteral("exit-after"), QStringLiteral("Exit after N requests."), QStringLiteral("N")},
        {QStringLiteral("dump"), QStringLiteral("At exit, write memory and counters to FILE as JSON."), QStringLiteral("FILE")},
        {QStringLiteral("write-log"), QStringLiteral("Log every write applied, one JSON line each."), QStringLiteral("FILE")},
        {QStringLiteral("fault-log"), QStringLiteral("Log every reply a fault changed, one JSON line each."), QStringLiteral("FILE")},
        {QStringLiteral("history-log"), QStringLiteral("Log every change of memory (writes, animation) with the "
                                                       "request it counts from, one JSON line each."), QStringLiteral("FILE")},
        {QStringLiteral("list-devices"), QStringLiteral("Print the simulated devices as JSON (in the host's type "
                                                        "numbering) and exit.")},
    };
    p.addOptions(options);
    // Takes the values that withAnimateRanges moves over from --animate. It is hidden from the
    // help because users are meant to write --animate.
    QCommandLineOption ranges(QStringLiteral("animate-ranges"), QString(), QStringLiteral("RANGES"));
    ranges.setFlags(QCommandLineOption::HiddenFromHelp);
    p.addOption(ranges);
    // process() ends the program itself for --help, --version and unknown options, so the code
    // below sees only options that were declared above.
    p.process(withAnimateRanges(app.arguments()));
    if (!p.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument %1").arg(p.positionalArguments().first()));

    // Comes before the other options are checked and before anything is opened, so it works
    // without a port and prints nothing but the JSON line on standard output.
    if (p.isSet(QStringLiteral("list-devices"))) {
        // The simulator's own table, for test harnesses that check the host
        // against it rather than against the host's copy.
        QJsonArray devices;
        for (int t = 0; t < plcsim::kTypeCount; ++t)
            devices.append(QJsonObject{{QStringLiteral("type"), t},
                                       {QStringLiteral("name"), QLatin1String(plcsim::kSimDevices[t].name)},
                                       {QStringLiteral("bit"), plcsim::isBit(t)},
                                       {QStringLiteral("base"), plcsim::kSimDevices[t].base},
                                       {QStringLiteral("capacity"), plcsim::kSimDevices[t].capacity}});
        std::fputs(QJsonDocument(devices).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputs("\n", stdout);
        return 0;
    }

    const LineSettings line = lineSettings(p);
    const bool onPort = p.isSet(QStringLiteral("port"));

    plcsim::Options opts;
    opts.faults.dropRate = rateOption(p, QStringLiteral("drop"));
    opts.faults.corruptRate = rateOption(p, QStringLiteral("corrupt"));
    opts.faults.lateRate = rateOption(p, QStringLiteral("late"));
    opts.faults.truncateRate = rateOption(p, QStringLiteral("truncate"));
    opts.faults.loseRate = rateOption(p, QStringLiteral("lose-byte"));
    opts.faults.insertRate = rateOption(p, QStringLiteral("insert-byte"));
    opts.faults.duplicateRate = rateOption(p, QStringLiteral("duplicate-byte"));
    opts.faults.echoRate = rateOption(p, QStringLiteral("echo"));
    opts.faults.refuseWriteRate = rateOption(p, QStringLiteral("refuse-write"));
    opts.faults.refuseReadRate = rateOption(p, QStringLiteral("refuse-read"));
    opts.faults.doubleAckRate = rateOption(p, QStringLiteral("double-ack"));
    opts.faults.extraRate = rateOption(p, QStringLiteral("extra-bytes"));
    // Without the option, seqEcho keeps the default it has in the options struct.
    if (p.isSet(QStringLiteral("seq-echo"))) {
        QString error;
        if (!plcsim::parseSeqEcho(p.value(QStringLiteral("seq-echo")), &opts.faults.seqEcho, &error))
            usageError(QStringLiteral("--seq-echo ") + error);
    }
    opts.faults.lateMs = int(countOption(p, QStringLiteral("late-ms"), 0));
    // Here and for the two other request limits, -1 stands for "not given", which keeps it apart
    // from a 0 typed by the user.
    opts.faults.silentAfter = countOption(p, QStringLiteral("silent-after"), -1);
    opts.faults.faultsOffAfter = countOption(p, QStringLiteral("faults-off-after"), -1);
    // The fallback of 1 is never used, since isSet() was tested just before. The conversion to
    // unsigned keeps the low 32 bits, and the seed printed at start-up is the converted one, so
    // giving that number to --seed brings back the same seed.
    opts.faults.seed = p.isSet(QStringLiteral("seed"))
                           ? unsigned(countOption(p, QStringLiteral("seed"), 1))
                           : unsigned(std::random_device{}());
    opts.exitAfter = countOption(p, QStringLiteral("exit-after"), -1);
    // True only for the bare form, since the form with ranges was renamed before parsing. Both can
    // be given in one command line, and then both settings are passed on.
    opts.animate = p.isSet(QStringLiteral("animate"));
    // The option can be repeated and each value may list several ranges. "D0:10000,M0:64" gives
    // two entries, type 11 from 0 with 10000 words and type 2 from 0 with 64 points. Empty items,
    // as from a doubled comma, are skipped.
    for (const QString& list : p.values(ranges)) {
        for (const QString& item : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            plcsim::AnimatedRange r;
            QString error;
            if (!plcsim::parseAnimatedRange(item, &r, &error))
                usageError(QStringLiteral("--animate ") + error);
            opts.animated.append(r);
        }
    }
    // A real port is paced by its UART; a pty only by us.
    opts.baud = onPort ? 0 : line.baud;
    opts.bitsPerChar = line.bitsPerChar();

    plcsim::PlcSimulator sim(opts);
    // Memory is loaded before the logs are opened, so a bad memory file ends the run without
    // emptying the logs of an earlier one. No observer is set yet either, so the initial values do
    // not show up in the history log.
    if (p.isSet(QStringLiteral("memory"))) {
        QString error;
        if (!sim.loadMemoryJson(p.value(QStringLiteral("memory")), &error)) {
            std::fprintf(stderr, "ostrevan-plcsim: %s\n", qPrintable(error));
            return 1;
        }
    }

    // Declared outside the if because the observer keeps a reference to it: the file has to live
    // until the last serve() has returned. The same holds for the two logs below.
    QFile writeLog;
    if (p.isSet(QStringLiteral("write-log"))) {
        openLog(&writeLog, p.value(QStringLiteral("write-log")));
        sim.setWriteObserver([&writeLog](const plcsim::AppliedWrite& w) {
            writeLog.write(writeLogLine(w));
            writeLog.flush();  // a soak test may read it while we run
        });
    }
    QFile faultLog;
    if (p.isSet(QStringLiteral("fault-log"))) {
        openLog(&faultLog, p.value(QStringLiteral("fault-log")));
        sim.setFaultObserver([&faultLog](const plcsim::InjectedFault& f) {
            faultLog.write(faultLogLine(f));
            faultLog.flush();
        });
    }

    QFile historyLog;
    if (p.isSet(QStringLiteral("history-log"))) {
        openLog(&historyLog, p.value(QStringLiteral("history-log")));
        sim.setHistoryObserver([&historyLog](const plcsim::MemoryChange& c) {
            historyLog.write(historyLine(c));
            historyLog.flush();
        });
    }

    // Stays closed when a pty is used. It lives in main's scope because its descriptor is used by
    // serve() long after openPort returns.
    QSerialPort port;
    int fd = -1;
    QString path;
    if (onPort) {
        path = p.value(QStringLiteral("port"));
        QString error;
        fd = openPort(&port, path, line, &error);
        if (fd < 0) {
            std::fprintf(stderr, "ostrevan-plcsim: %s\n", qPrintable(error));
            return 1;
        }
    } else {
        QString error;
        // Fills in the path the client has to open. The descriptor is a bare one, so main must
        // close it itself at the end.
        fd = plcsim::openPtyPair(&path, &error);
        if (fd < 0) {
            std::fprintf(stderr, "ostrevan-plcsim: %s\n", qPrintable(error));
            return 1;
        }
        // openPort, which gives this warning for a pty named with --port, is not called on this
        // branch. The parity bit still counts in bitsPerChar.
        if (line.parity != QSerialPort::NoParity)
            std::fprintf(stderr, "ostrevan-plcsim: %s is a pseudo-terminal: it cannot carry parity; going on without it\n",
                         qPrintable(path));
    }

    // Set before the handlers are installed, so that a signal arriving right after sigaction()
    // already finds the simulator.
    g_simulator = &sim;
    // The empty braces zero all fields, so SA_RESTART is off and a system call interrupted by a
    // signal can return early instead of being resumed.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::fprintf(stderr, "ostrevan-plcsim: seed %u\n", opts.faults.seed);
    // Printed only once the line is open and the handlers are in place, so a program waiting for
    // this text can connect or send a signal at once. The flush matters when standard output is a
    // pipe: it is then block-buffered and the reader would otherwise wait in vain.
    std::fprintf(stdout, "ostrevan-plcsim: listening on %s\n", qPrintable(path));
    std::fflush(stdout);

    // A port that goes away (a USB adapter pulled, a pty's other end closed)
    // is waited for by its path, as the host waits for its own.
    while (sim.serve(fd) && onPort && !sim.isStopping()) {
        // Reached only with --port, when serve() returned true and no stop was asked for; on a pty
        // of our own the first return ends the loop. The port must be closed first, because
        // QSerialPort refuses to open while it is still open.
        port.close();
        std::fprintf(stderr, "ostrevan-plcsim: %s is gone; waiting for it to come back\n", qPrintable(path));
        QString error;
        fd = -1;
        while (!sim.isStopping() && fd < 0) {
            ::usleep(200000);
            // Tried every 200 ms. The path can exist before the device can be opened, so a failed
            // openPort just leaves fd at -1 for the next round, and its message is not printed.
            if (QFileInfo::exists(path))
                fd = openPort(&port, path, line, &error);
        }
        // The wait ends without a descriptor only when a stop was asked for.
        if (fd < 0)
            break;
        std::fprintf(stderr, "ostrevan-plcsim: %s is back\n", qPrintable(path));
    }
    // The handlers stay installed, so from here on SIGINT and SIGTERM do nothing and cannot cut
    // short the writing of the dump.
    g_simulator = nullptr;
    if (onPort) {
        port.close();
    } else {
        plcsim::waitForPtyDrained(path);
        ::close(fd);
    }

    // A dump that cannot be written changes only the exit status; the counters are still printed.
    int status = 0;
    if (p.isSet(QStringLiteral("dump"))) {
        QFile dump(p.value(QStringLiteral("dump")));
        if (!dump.open(QIODevice::WriteOnly | QIODevice::Truncate) || dump.write(sim.dumpJson()) < 0) {
            std::fprintf(stderr, "ostrevan-plcsim: %s: %s\n", qPrintable(dump.fileName()),
                         qPrintable(dump.errorString()));
            status = 1;
        }
    }
    // Taken once, after serving has ended, so that all the numbers in the line come from the same
    // moment.
    const plcsim::Stats s = sim.stats();
    // Arguments match the text by position alone, so a new counter has to go into both lists at
    // the same place. The casts give each argument exactly the type %llu expects, whatever integer
    // type the counter has.
    std::fprintf(stderr,
                 "ostrevan-plcsim: requests %llu replies %llu dropped %llu corrupted %llu late %llu "
                 "truncated %llu bad requests %llu writes %llu silenced %llu discarded bytes %llu "
                 "lost %llu inserted %llu duplicated %llu echoed %llu refused %llu double acks %llu extras %llu\n",
                 (unsigned long long)s.requests, (unsigned long long)s.replies,
                 (unsigned long long)s.dropped, (unsigned long long)s.corrupted,
                 (unsigned long long)s.late, (unsigned long long)s.truncated,
                 (unsigned long long)s.badRequests, (unsigned long long)s.writesApplied,
                 (unsigned long long)s.silenced, (unsigned long long)s.discardedBytes,
                 (unsigned long long)s.lost, (unsigned long long)s.inserted, (unsigned long long)s.duplicated,
                 (unsigned long long)s.echoed, (unsigned long long)s.refused, (unsigned long long)s.doubleAcks,
                 (unsigned long long)s.extras);
    return status;
}
