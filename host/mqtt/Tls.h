// What libmosquitto does not say about TLS: which check failed. Its own
// message is "A TLS error occurred" whatever the cause; these ask OpenSSL.
#ifndef OSTREVAN_HOST_MQTT_TLS_H
#define OSTREVAN_HOST_MQTT_TLS_H

#include <QString>

namespace host {
namespace mqtt {

// The client certificate and key belong together (both empty: nothing to
// check). Checked at start: a mismatch would only show as failed handshakes.
bool checkClientCertificate(const QString& certFile, const QString& keyFile, QString* error);

// Connects to the broker once more, as the gateway does, and says why its
// certificate is not accepted: an unknown CA, another host name, expired or
// not valid yet. fallback when the handshake goes through or fails for
// another reason (its OpenSSL error then follows).
QString diagnoseTls(const QString& host, int port, const QString& caFile, const QString& fallback);

}  // namespace mqtt
}  // namespace host

#endif
