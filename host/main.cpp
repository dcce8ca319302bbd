// ostrevan-host: the reference host of the Ostrevan driver. See README.md
// for the options, the variable file and how to read a trace.
//
// Exit status: 0 every pass over the read list asked for was answered and
// every write and one-shot read succeeded; 1 a communication result fell
// short; 2 bad options or files (or a broker that refuses the gateway's
// status at start); 3 the library could not be loaded; 4 the
// line could not be opened.
#include "CommandLine.h"
#include "loop/DriverApi.h"
#include "loop/EmbeddedSim.h"
#include "view/LiveView.h"
#include "plan/PassPlan.h"
#include "loop/SerialLine.h"
#include "loop/Session.h"
#include "config/Settings.h"
#include "config/Validation.h"
#include "view/Trace.h"
#include "mqtt/GatewayLink.h"
#include "metrics/Metrics.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSerialPortInfo>

#include <csignal>
#include <memory>
#include <cstdio>

namespace {

void say(const QString& text) { std::fprintf(stderr, "ostrevan-host: %s\n", text.toLocal8Bit().constData()); }

extern "C" void onSignal(int) { host::g_stopRequested = 1; }
extern "C" void onHangUp(int) { host::g_reloadRequested = 1; }

// One line a port: path, description, USB vendor:product, maker and serial
// number when it has them, and its /dev/serial/by-id/ links.
void listPorts()
{
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    if (ports.isEmpty())
        std::puts("no serial ports found");
    for (const QSerialPortInfo& i : ports) {
        QString line = i.systemLocation();
        line += QStringLiteral("  ") + (i.description().isEmpty() ? QStringLiteral("-") : i.description());
        if (i.hasVendorIdentifier() && i.hasProductIdentifier())
            line += QStringLiteral("  %1:%2").arg(i.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                                              .arg(i.productIdentifier(), 4, 16, QLatin1Char('0'));
        if (!i.manufacturer().isEmpty())
            line += QStringLiteral("  ") + i.manufacturer();
        if (!i.serialNumber().isEmpty())
            line += QStringLiteral("  serial ") + i.serialNumber();
        // The name to give --port: it stays the same whatever the order of plugging in.
        for (const QString& link : host::linksTo(i.systemLocation(), QStringLiteral("/dev/serial/by-id")))
            line += QStringLiteral("  ") + link;
        std::puts(line.toLocal8Bit().constData());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ostrevan-host"));

    host::Config cfg;
    host::mqtt::MqttSettings mqtt;
    host::history::HistorySettings history;
    QString message;
    switch (host::parseCommandLine(app.arguments(), &cfg, &mqtt, &history, &message)) {
    case host::ParseOutcome::Help:
    case host::ParseOutcome::Version:
        std::fputs(message.toLocal8Bit().constData(), stdout);
        return 0;
    case host::ParseOutcome::ListPorts:
        listPorts();
        return 0;
    case host::ParseOutcome::Error:
        say(message);
        say(QStringLiteral("see --help"));
        return 2;
    case host::ParseOutcome::Run:
        break;
    }

    if (cfg.run.plan) {
        // Nothing is loaded or opened: the plan needs only the variables.
        const QByteArray text = cfg.run.output == host::OutputMode::Json
                                    ? QJsonDocument(host::planJson(cfg)).toJson(QJsonDocument::Compact) + '\n'
                                    : host::planText(cfg).toLocal8Bit();
        std::fputs(text.constData(), stdout);
        return 0;
    }

    for (const QString& warning : host::configWarnings(cfg))
        say(warning);

    host::Trace trace;
    if (cfg.run.trace && !trace.open(cfg.run.traceFile, host::Clock::now(), &message)) {
        say(message);
        return 2;
    }

    host::DriverLibrary library;
    if (!library.load(cfg.run.library, &message)) {
        say(message);
        return 3;
    }

    const QString portPath = cfg.serial.port;  // before --simulate puts its pty there
    host::EmbeddedSim sim;
    if (cfg.sim.enabled) {
        QString path;
        if (!sim.start(cfg.sim, cfg.serial, &path, &message)) {
            say(message);
            return cfg.sim.memoryFile.isEmpty() ? 4 : 2;
        }
        cfg.serial.port = path;
    }
    host::SerialLine line;
    if (!line.open(cfg.serial, &message)) {
        say(message);
        return 4;
    }
    // The embedded simulator paces characters of the size asked for; only a
    // pty given as --port is worth the remark.
    if (!cfg.sim.enabled && !line.limitation().isEmpty())
        say(line.limitation());

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGHUP reads the variable file again; it does not end the run.
    struct sigaction hup {};
    hup.sa_handler = onHangUp;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);

    const QString lineName = cfg.sim.enabled ? QStringLiteral("simulator on %1").arg(cfg.serial.port)
                                             : cfg.serial.port;
    const QString title = QStringLiteral("ostrevan-host  %1 %2%3")
                              .arg(lineName, host::lineSummary(cfg.serial),
                                   cfg.driver.useCompactFrame ? QStringLiteral(" compact") : QString());
    host::LiveView view(host::LiveView::chooseStyle(cfg.run.output, cfg.run.trace && cfg.run.traceFile.isEmpty()),
                        cfg.run.refreshMs, title);
    int status = 1;
    {
        host::SteadyClock clock;
        host::Session session(cfg, library.api(), line, clock, view, trace, lineName);
        session.setRequestsUnpaced(line.isPseudoTerminal());
        if (!session.setUp(&message)) {
            say(message);
            return 1;
        }
        // The gateway follows the loop from beside it; the first connection
        // is made in the background, so a broker that is not there yet holds
        // up nothing.
        std::unique_ptr<host::mqtt::GatewayLink> gateway;
        if (mqtt.enabled()) {
            host::mqtt::LinkSettings link = host::gatewaySettings(cfg, mqtt, portPath);
            link.history = history;
            gateway.reset(new host::mqtt::GatewayLink(link, library.api()));
            if (!gateway->start(session.inbox(), session.tally(), &message)) {
                say(message);
                return 2;
            }
            session.addObserver(gateway.get());
        }
        // The figures for a scraper: bound now, so that a port in use is refused at start.
        std::unique_ptr<host::MetricsBoard> board;
        std::unique_ptr<host::MetricsServer> metrics;
        if (!cfg.run.metricsListen.isEmpty()) {
            QString address;
            int port = 0;
            host::parseListenAddress(cfg.run.metricsListen, &address, &port, &message);
            board.reset(new host::MetricsBoard(session.tally()));
            metrics.reset(new host::MetricsServer(*board, lineName));
            metrics->setGateway(gateway.get());
            if (!metrics->start(address, port, &message)) {
                say(message);
                if (gateway)
                    gateway->stop();
                return 2;
            }
            session.addObserver(board.get());
        }
        status = session.run();
        if (metrics)
            metrics->stop();
        if (gateway)
            gateway->stop();
        // The broker refused the gateway's status at start: its ACL is wrong.
        if (gateway && !gateway->fatalError().isEmpty()) {
            say(gateway->fatalError());
            status = 2;
        }
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", session.summaryLine().toLocal8Bit().constData());
        if (gateway)
            std::fprintf(stderr, "%s\n", gateway->summaryLine().toLocal8Bit().constData());
    }
    line.close();
    sim.stop();
    if (cfg.sim.enabled)
        std::fprintf(stderr, "%s\n", sim.statsLine().toLocal8Bit().constData());
    return status;
}
