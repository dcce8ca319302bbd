/*
 * Contributes the gateway's options to the program's table and checks the finished configuration.
 * Each row ties an option and its key to a member of MqttSettings, with limits, default and help
 * text beside it. Once the settings are filled, validateGateway looks at them together with the
 * polled variables and stops at the first problem, which it describes in *error.
 */
#include "mqtt/MqttOptions.h"

#include "mqtt/Topics.h"

namespace host {
namespace mqtt {

namespace {

// Names the settings type in one place, so that a row gives only the member it fills.
#define MQTT_FIELD(member) OSTREVAN_FIELD(MqttSettings, member)

// Reading half of the --mqtt-protocol field. An unknown word leaves s.protocol as it was, and the
// reason for the user is put together here, since parseMqttProtocol only says yes or no.
bool protocolFrom(const QString& text, MqttSettings& s, QString* why)
{
    if (parseMqttProtocol(text, &s.protocol))
        return true;
    *why = QStringLiteral("\"%1\": use 3.1.1 or 5").arg(text);
    return false;
}
// Showing half of the same field: gives back the very word that protocolFrom accepts for this
// value.
QString protocolShown(const MqttSettings& s)
{
    return QLatin1String(mqttProtocolName(s.protocol));
}

// The gateway's rows of the program's option table (Options.h), in the order
// of the help.
const OptionRow kMqttRows[] = {
    {"mqtt", "URL", "mqtt", noLimits(), nullptr, nullptr,
     "Be an MQTT gateway: publish the variables to the broker at mqtt://HOST:PORT (or mqtts://) and take "
     "writes and one-shot reads from it; a comma-separated list of brokers is tried in turn",
     MQTT_FIELD(url), 0},
    {"mqtt-protocol", "3.1.1|5", "mqttProtocol", noLimits(), "5", "MQTT protocol version",
     "MQTT protocol version: 5, or 3.1.1 for a broker that speaks nothing newer",
     (wordField<MqttSettings, protocolFrom, protocolShown>()), 0},
    {"mqtt-ca", "FILE", "mqttCa", noLimits(), nullptr, nullptr,
     "mqtts: the broker's CA certificate (PEM); without it the system's certificates",
     MQTT_FIELD(caFile), 0},
    {"mqtt-cert", "FILE", "mqttCert", noLimits(), nullptr, nullptr,
     "mqtts: the gateway's client certificate (PEM), with --mqtt-key", MQTT_FIELD(certFile), 0},
    {"mqtt-key", "FILE", "mqttKey", noLimits(), nullptr, nullptr, "mqtts: the client certificate's private key (PEM)",
     MQTT_FIELD(keyFile), 0},
    {"mqtt-user", "NAME", "mqttUser", noLimits(), nullptr, nullptr, "User name at the broker",
     MQTT_FIELD(user), 0},
    {"mqtt-password-file", "FILE", "mqttPasswordFile", noLimits(), nullptr, nullptr,
     "File whose first line is the broker password (a password is never an option)",
     MQTT_FIELD(passwordFile), 0},
    {"mqtt-client-id", "ID", "mqttClientId", noLimits(),
     "ostrevan + 15 hex digits of a hash of the machine's name and the whole prefix",
     "MQTT client id", "Client id at the broker", MQTT_FIELD(clientId), kRuleDefault},
    {"mqtt-prefix", "P", "mqttPrefix", noLimits(), "ostrevan/<the port's file name>; ostrevan/sim with --simulate",
     "MQTT topic prefix", "Topic prefix of the gateway", MQTT_FIELD(prefix), kRuleDefault},
    {"mqtt-qos", "N", "mqttQos", whole(0, 1), "0", "MQTT QoS of the values",
     "QoS of the value messages; status and results always go with QoS 1", MQTT_FIELD(qos), 0},
    {"mqtt-metrics-s", "S", "mqttMetricsS", whole(1, 86400), "10", "MQTT metrics period (seconds)",
     "Seconds between two metrics messages", MQTT_FIELD(metricsS), 0},
    {"ha-discovery", "PREFIX", "haDiscovery", noLimits(), nullptr, nullptr,
     "Publish Home Assistant MQTT discovery configs under PREFIX (usually homeassistant), one a value",
     MQTT_FIELD(haDiscovery), 0},
};

}  // namespace

void addMqttOptions(OptionTable* table, MqttSettings* settings) { table->add(kMqttRows, settings); }

// The order matters: the settings, the discovery prefix and the writable variables are checked
// even when no gateway is configured, while the need for variables and for a valid name table
// arises only with one.
bool validateGateway(const MqttSettings& settings, const QVector<VarRef>& vars, QString* error)
{
    if (!validateMqtt(settings, error))
        return false;
    QString why;
    // The discovery prefix has to pass the same checkPrefix as --mqtt-prefix; empty means no
    // discovery and is fine.
    if (!settings.haDiscovery.isEmpty() && !checkPrefix(settings.haDiscovery, &why)) {
        *error = QStringLiteral("--ha-discovery \"%1\": %2").arg(settings.haDiscovery, why);
        return false;
    }
    for (const VarRef& v : vars)
        if (v.writable && v.type == 0) {
            *error = QStringLiteral("writable variable %1: X devices are inputs and cannot be written").arg(v.notation());
            return false;
        }
    // Without a broker URL an empty variable list is acceptable here, so the remaining checks are
    // skipped.
    if (!settings.enabled())
        return true;
    if (vars.isEmpty()) {
        *error = QStringLiteral("--mqtt needs polled variables (--var, --writable or a --vars file)");
        return false;
    }
    // Built only for its verdict: the table is dropped on return, and its refusal and error text
    // become those of the whole check.
    NameTable names;
    return names.build(vars, error);
}

}  // namespace mqtt
}  // namespace host
