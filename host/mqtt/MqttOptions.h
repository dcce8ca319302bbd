// The gateway's options, contributed to the program's one option table (so
// the help, the README's defaults table and the variable file's keys cover
// them like every other), and its checks of the whole configuration.
#ifndef OSTREVAN_HOST_MQTT_MQTTOPTIONS_H
#define OSTREVAN_HOST_MQTT_MQTTOPTIONS_H

#include "config/Options.h"
#include "config/VarNotation.h"
#include "mqtt/MqttSettings.h"

#include <QString>
#include <QVector>

namespace host {
namespace mqtt {

// The --mqtt* rows, writing into *settings.
void addMqttOptions(OptionTable* table, MqttSettings* settings);

// The settings together (validateMqtt), the variables the broker may write
// (no X inputs), polled variables to publish, one NAME a variable.
bool validateGateway(const MqttSettings& settings, const QVector<VarRef>& vars, QString* error);

}  // namespace mqtt
}  // namespace host

#endif
