#include "CommandLine.h"

#include "config/Validation.h"
#include "history/HistoryOptions.h"
#include "mqtt/MqttOptions.h"
#include "plan/PassPlan.h"
#include "plan/PollClasses.h"

namespace host {

OptionTable programOptions(Config* cfg, mqtt::MqttSettings* mqtt, history::HistorySettings* history)
{
    OptionTable table;
    addHostOptions(&table, cfg);
    mqtt::addMqttOptions(&table, mqtt);
    addHostGatewayOptions(&table, cfg);
    history::addHistoryOptions(&table, history);
    return table;
}

ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, mqtt::MqttSettings* mqtt,
                              history::HistorySettings* history, QString* message)
{
    const OptionTable table = programOptions(cfg, mqtt, history);
    const ParseOutcome outcome = parseOptions(table, args, cfg, message);
    if (outcome != ParseOutcome::Run)
        return outcome;
    cfg->fileSettings = table.scratch();
    // Every variable and write is known now: auto can choose.
    resolveBlockWords(cfg);
    if (!mqtt::validateGateway(*mqtt, cfg->vars, message) || !history::validateHistory(*history, message) ||
        !validateConfig(*cfg, message))
        return ParseOutcome::Error;
    // The history is the gateway's record of what it published and is asked
    // for (changes/, history requests): without a gateway no one could read it.
    if (history->enabled() && !mqtt->enabled()) {
        *message = QStringLiteral("--history keeps what the MQTT gateway publishes: give --mqtt as well");
        return ParseOutcome::Error;
    }
    return ParseOutcome::Run;
}

ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, mqtt::MqttSettings* mqtt, QString* message)
{
    history::HistorySettings history;
    return parseCommandLine(args, cfg, mqtt, &history, message);
}

ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, QString* message)
{
    mqtt::MqttSettings mqtt;
    return parseCommandLine(args, cfg, &mqtt, message);
}

QVector<OptionInfo> optionTable()
{
    Config cfg;
    mqtt::MqttSettings mqtt;
    history::HistorySettings history;
    return optionInfo(programOptions(&cfg, &mqtt, &history));
}

QString defaultsTableMarkdown()
{
    Config cfg;
    mqtt::MqttSettings mqtt;
    history::HistorySettings history;
    return defaultsTableMarkdown(programOptions(&cfg, &mqtt, &history));
}

mqtt::LinkSettings gatewaySettings(const Config& cfg, const mqtt::MqttSettings& mqtt, const QString& portPath)
{
    mqtt::LinkSettings s;
    s.mqtt = mqtt;
    s.portPath = portPath;
    s.simulate = cfg.sim.enabled;
    s.vars = cfg.vars;
    // The gateway plans the read blocks as StationProbe does: to the read cap.
    s.blockWords = readBlockCap(cfg.driver);
    s.useCompactFrame = cfg.driver.useCompactFrame;
    s.defaultStation = cfg.driver.defaultStation;
    s.multiStation = cfg.driver.multiStation;
    s.commMode = cfg.driver.commMode;
    mqtt::LineInfo& line = s.line;
    line.port = cfg.serial.port;
    line.baud = cfg.serial.baud;
    line.dataBits = cfg.serial.dataBits;
    static const char* const kParity[] = {"none", "even", "odd", "space", "mark"};
    static const char* const kFlow[] = {"none", "hardware", "software"};
    line.parity = QLatin1String(kParity[int(cfg.serial.parity)]);
    line.stopBits = cfg.serial.stopBits;
    line.flow = QLatin1String(kFlow[int(cfg.serial.flow)]);
    line.station = cfg.driver.defaultStation;
    line.multiStation = cfg.driver.multiStation;
    line.commMode = cfg.driver.commMode;
    line.blockWords = cfg.driver.blockWords;
    line.compactFrame = cfg.driver.useCompactFrame;
    line.timeoutMs = effectiveTimeoutMs(cfg);
    line.retries = cfg.driver.retryLimit;
    line.simulate = cfg.sim.enabled;
    return s;
}

}  // namespace host
