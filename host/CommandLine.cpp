#include "CommandLine.h"

#include "config/Validation.h"
#include "mqtt/MqttOptions.h"
#include "plan/PassPlan.h"

namespace host {

OptionTable programOptions(Config* cfg, mqtt::MqttSettings* mqtt)
{
    OptionTable table;
    addHostOptions(&table, cfg);
    mqtt::addMqttOptions(&table, mqtt);
    addHostGatewayOptions(&table, cfg);
    return table;
}

ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, mqtt::MqttSettings* mqtt, QString* message)
{
    const OptionTable table = programOptions(cfg, mqtt);
    const ParseOutcome outcome = parseOptions(table, args, cfg, message);
    if (outcome != ParseOutcome::Run)
        return outcome;
    cfg->fileSettings = table.scratch();
    // Every variable and write is known now: auto can choose.
    resolveBlockWords(cfg);
    if (!mqtt::validateGateway(*mqtt, cfg->vars, message) || !validateConfig(*cfg, message))
        return ParseOutcome::Error;
    return ParseOutcome::Run;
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
    return optionInfo(programOptions(&cfg, &mqtt));
}

QString defaultsTableMarkdown()
{
    Config cfg;
    mqtt::MqttSettings mqtt;
    return defaultsTableMarkdown(programOptions(&cfg, &mqtt));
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
    return s;
}

}  // namespace host
