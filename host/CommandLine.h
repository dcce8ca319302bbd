// The program's whole command line, composed here because it spans the
// wings: the host's options and the gateway's in one table (config/Options.h,
// mqtt/MqttOptions.h), the variable file, the read-block choice that needs
// every variable (plan/), then the checks of the whole.
#ifndef OSTREVAN_HOST_COMMANDLINE_H
#define OSTREVAN_HOST_COMMANDLINE_H

#include "config/Options.h"
#include "config/Settings.h"
#include "history/HistorySettings.h"
#include "mqtt/GatewayLink.h"
#include "mqtt/MqttSettings.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace host {

// The one option table: host, gateway, the host's gateway rows and the
// history's, in the order of the help.
OptionTable programOptions(Config* cfg, mqtt::MqttSettings* mqtt, history::HistorySettings* history);

// args as in main's argv, program name first. On Help and Version, message
// holds the text to print; on Error, the reason.
ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, mqtt::MqttSettings* mqtt,
                              history::HistorySettings* history, QString* message);
// The same, for a caller that keeps no history (yet): its settings are
// checked and dropped.
ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, mqtt::MqttSettings* mqtt, QString* message);
// The same, for a caller with no gateway to start: its settings are checked
// and dropped.
ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, QString* message);

// The table as the help and the README show it.
QVector<OptionInfo> optionTable();
QString defaultsTableMarkdown();

// What the gateway takes of the host's settings. portPath: the line's path
// as given (before --simulate puts its pty there), for the default prefix.
mqtt::LinkSettings gatewaySettings(const Config& cfg, const mqtt::MqttSettings& mqtt, const QString& portPath);

}  // namespace host

#endif
