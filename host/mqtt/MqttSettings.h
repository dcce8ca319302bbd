// The MQTT gateway's settings: where the broker is, who the gateway is to it,
// and what it may write. Filled from the command line and the variable file
// like every other setting; checked before anything is opened.
#ifndef OSTREVAN_HOST_MQTT_MQTTSETTINGS_H
#define OSTREVAN_HOST_MQTT_MQTTSETTINGS_H

#include <QByteArray>
#include <QString>

#include <vector>

namespace host {
namespace mqtt {

constexpr int kDefaultMetricsS = 10;

// MQTT 5, or 3.1.1 for brokers that speak nothing newer (clustered ones
// often): no properties at all on the connection then.
enum class MqttProtocol { V311, V5 };

struct MqttSettings {
    QString url;           // empty: no gateway; else one broker's URL or a list, comma-separated
    QString caFile;        // mqtts: the broker's CA (PEM); empty: the system's store
    QString certFile;      // mqtts: client certificate and key, both or neither
    QString keyFile;
    QString user;
    QString passwordFile;  // the password is the file's first line; never an option
    QString clientId;      // empty: defaultClientId(prefix)
    QString prefix;        // empty: ostrevan/<the port's file name>, ostrevan/sim with --simulate
    int qos = 0;           // of the values; status and results always go with QoS 1
    int metricsS = kDefaultMetricsS;
    MqttProtocol protocol = MqttProtocol::V5;
    QString haDiscovery;   // Home Assistant's discovery prefix; empty: no discovery configs

    bool enabled() const { return !url.isEmpty(); }
    bool v5() const { return protocol == MqttProtocol::V5; }
};

// "3.1.1" or "5", as the option and the variable file write it.
bool parseMqttProtocol(const QString& text, MqttProtocol* out);
const char* mqttProtocolName(MqttProtocol p);

// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); HOST may be an
// IPv6 address in brackets. No user, password or path in the URL: the
// password has its own file.
struct BrokerAddress {
    QString host;
    int port = 1883;
    bool tls = false;

    // mqtt://HOST:PORT, the port always written: how the gateway names the
    // broker it is on.
    QString url() const;
};
bool parseBrokerUrl(const QString& url, BrokerAddress* out, QString* error);
// URL1,URL2,...: each as parseBrokerUrl takes it, all mqtt:// or all
// mqtts:// (the TLS files, user and password are the same for every one).
bool parseBrokerList(const QString& urls, std::vector<BrokerAddress>* out, QString* error);

// Checks that need all the MQTT settings at once (TLS files with mqtts://,
// a user and a password file together, files that can be read).
bool validateMqtt(const MqttSettings& s, QString* error);

// The first line of the file, without its line end. Refuses an empty
// password and a file that is not a plain readable file.
bool readPasswordFile(const QString& path, QByteArray* password, QString* error);

// The defaults that depend on the line: ostrevan/ttyUSB0, ostrevan/sim.
QString defaultPrefix(const QString& portPath, bool simulate);
// "ostrevan" and 15 hexadecimal digits of a hash of the machine's name and
// the whole prefix: gateways under other prefixes or on other machines never
// share one.
QString defaultClientId(const QString& prefix);

}  // namespace mqtt
}  // namespace host

#endif
