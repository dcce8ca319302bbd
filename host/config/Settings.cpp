#include "config/Settings.h"

#include "config/Options.h"
#include "config/Validation.h"
#include "config/VariableFile.h"
#include "plan/PassPlan.h"

namespace host {

int effectiveTimeoutMs(const Config& cfg)
{
    if (cfg.run.timeoutMs > 0)
        return cfg.run.timeoutMs;
    return cfg.sim.enabled ? kDefaultSimTimeoutMs : kDefaultTimeoutMs;
}

const char* parityName(Parity p)
{
    switch (p) {
    case Parity::None: return "N";
    case Parity::Even: return "E";
    case Parity::Odd: return "O";
    case Parity::Space: return "S";
    case Parity::Mark: return "M";
    }
    return "?";
}

QString lineSummary(const SerialSettings& s)
{
    return QStringLiteral("%1 %2%3%4").arg(s.baud).arg(s.dataBits).arg(QLatin1String(parityName(s.parity))).arg(s.stopBits);
}

int bitsPerChar(const SerialSettings& s)
{
    return 1 + s.dataBits + (s.parity == Parity::None ? 0 : 1) + s.stopBits;
}

namespace {

OptionTable programOptions(Config* cfg)
{
    OptionTable table;
    addHostOptions(&table, cfg);
    addHostGatewayOptions(&table, cfg);
    return table;
}

}  // namespace

ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, QString* message)
{
    const ParseOutcome outcome = parseOptions(programOptions(cfg), args, cfg, message);
    if (outcome != ParseOutcome::Run)
        return outcome;
    // Every variable and write is known now: auto can choose.
    resolveBlockWords(cfg);
    return validateConfig(*cfg, message) ? ParseOutcome::Run : ParseOutcome::Error;
}

QVector<OptionInfo> optionTable()
{
    Config cfg;
    return optionInfo(programOptions(&cfg));
}

QString defaultsTableMarkdown()
{
    Config cfg;
    return defaultsTableMarkdown(programOptions(&cfg));
}

bool parseVarsJson(const QByteArray& json, const QString& name, Config* cfg, QString* error)
{
    return parseVarsJson(json, name, programOptions(cfg), cfg, error);
}

}  // namespace host
