/*
 * Turns the gateway's textual settings into broker addresses and checks that they make sense
 * together. validateMqtt parses the broker list through parseBrokerList and parseBrokerUrl, then
 * tests the TLS files, user and password file, prefix and client id, stopping at the first fault
 * with its message in *error. The parsers write *out only on success, so a caller's old value
 * survives a refusal. The default prefix and client id are derived here too, the id from the
 * prefix and the machine's name.
 */
#include "mqtt/MqttSettings.h"

#include "config/SecretFile.h"

#include "mqtt/Topics.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace host {
namespace mqtt {

// Peels the URL from the left: scheme, host, port. The scheme is matched in lower case only, and
// mqtts also moves the default port from 1883 to 8883.
bool parseBrokerUrl(const QString& url, BrokerAddress* out, QString* error)
{
    BrokerAddress a;
    QString rest;
    if (url.startsWith(QLatin1String("mqtt://"))) {
        rest = url.mid(7);
    } else if (url.startsWith(QLatin1String("mqtts://"))) {
        rest = url.mid(8);
        a.tls = true;
        a.port = 8883;
    } else {
        *error = QStringLiteral("--mqtt \"%1\": must start with mqtt:// or mqtts://").arg(url);
        return false;
    }
    // One closing slash is forgiven; a slash still left after that counts as a path and is refused
    // below.
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    // The message leaves the URL out, so that a password typed into it is not printed by this
    // refusal.
    if (rest.contains(QLatin1Char('@'))) {
        *error = QStringLiteral("--mqtt: no user or password in the URL; use --mqtt-user and --mqtt-password-file");
        return false;
    }
    if (rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('?'))) {
        *error = QStringLiteral("--mqtt \"%1\": only mqtt://HOST:PORT, no path").arg(url);
        return false;
    }
    QString portText;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:1884"
    // has close = 4, which gives host "::1" and tail ":1884".
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0) {
            *error = QStringLiteral("--mqtt \"%1\": \"]\" missing after the IPv6 address").arg(url);
            return false;
        }
        a.host = rest.mid(1, close - 1);
        const QString tail = rest.mid(close + 1);
        if (!tail.isEmpty()) {
            if (!tail.startsWith(QLatin1Char(':'))) {
                *error = QStringLiteral("--mqtt \"%1\": expected :PORT after the address").arg(url);
                return false;
            }
            portText = tail.mid(1);
        }
    } else {
        const int colon = rest.lastIndexOf(QLatin1Char(':'));
        a.host = colon < 0 ? rest : rest.left(colon);
        if (colon >= 0)
            portText = rest.mid(colon + 1);
    }
    if (a.host.isEmpty()) {
        *error = QStringLiteral("--mqtt \"%1\": the broker's host is missing").arg(url);
        return false;
    }
    // Null means that no colon was found, and the scheme's port stays. A colon with nothing behind
    // it gives an empty text that is not null, which toInt refuses.
    if (!portText.isNull()) {
        bool ok = false;
        const int port = portText.toInt(&ok, 10);
        // toInt accepts a leading plus, hence the separate test.
        if (!ok || port < 1 || port > 65535 || portText.startsWith(QLatin1Char('+'))) {
            *error = QStringLiteral("--mqtt \"%1\": port \"%2\" must be 1 to 65535").arg(url, portText);
            return false;
        }
        a.port = port;
    }
    *out = a;
    return true;
}

QString BrokerAddress::url() const
{
    // Puts back the brackets that parsing took off an IPv6 address, so that the result can be
    // parsed again.
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1://%2:%3").arg(tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), h).arg(port);
}

bool parseBrokerList(const QString& urls, std::vector<BrokerAddress>* out, QString* error)
{
    std::vector<BrokerAddress> list;
    // split keeps empty parts, so a doubled or trailing comma is refused, and so is an empty text.
    for (const QString& item : urls.split(QLatin1Char(','))) {
        const QString url = item.trimmed();
        if (url.isEmpty()) {
            *error = QStringLiteral("--mqtt \"%1\": an empty URL in the list").arg(urls);
            return false;
        }
        BrokerAddress a;
        if (!parseBrokerUrl(url, &a, error))
            return false;
        // Comparing with the first entry is enough, since each one before this has already matched
        // it.
        if (!list.empty() && a.tls != list.front().tls) {
            *error = QStringLiteral("--mqtt \"%1\": every broker of the list mqtt:// or every one mqtts://, "
                                    "as one set of TLS files serves them all").arg(urls);
            return false;
        }
        for (const BrokerAddress& b : list)
            if (b.host == a.host && b.port == a.port) {
                *error = QStringLiteral("--mqtt: %1 is in the list twice").arg(a.url());
                return false;
            }
        list.push_back(a);
    }
    *out = std::move(list);
    return true;
}

// Exact words only; *out is untouched when the answer is false.
bool parseMqttProtocol(const QString& text, MqttProtocol* out)
{
    if (text == QLatin1String("5"))
        *out = MqttProtocol::V5;
    else if (text == QLatin1String("3.1.1"))
        *out = MqttProtocol::V311;
    else
        return false;
    return true;
}

const char* mqttProtocolName(MqttProtocol p)
{
    return p == MqttProtocol::V5 ? "5" : "3.1.1";
}

namespace {

// Refuses a directory too, not only a missing file or one the process may not read.
bool readableFile(const QString& option, const QString& path, QString* error)
{
    const QFileInfo fi(path);
    if (!fi.exists() || !fi.isFile() || !fi.isReadable()) {
        *error = QStringLiteral("%1 %2: not a readable file").arg(option, path);
        return false;
    }
    return true;
}

}  // namespace

bool validateMqtt(const MqttSettings& s, QString* error)
{
    if (!s.enabled()) {
        // Settings without a broker are refused rather than silently dropped. The protocol has no
        // empty state, so it counts as set when it differs from the default, 5.
        if (!s.caFile.isEmpty() || !s.certFile.isEmpty() || !s.keyFile.isEmpty() || !s.user.isEmpty() ||
            !s.passwordFile.isEmpty() || !s.clientId.isEmpty() || !s.prefix.isEmpty() || !s.v5()) {
            *error = QStringLiteral("the --mqtt-... settings need --mqtt mqtt://HOST:PORT");
            return false;
        }
        return true;
    }
    std::vector<BrokerAddress> brokers;
    if (!parseBrokerList(s.url, &brokers, error))
        return false;
    // A successful parse leaves at least one entry, and all are of one kind, so the first answers
    // for every broker whether TLS is in use.
    const BrokerAddress& a = brokers.front();
    if (!a.tls && (!s.caFile.isEmpty() || !s.certFile.isEmpty() || !s.keyFile.isEmpty())) {
        *error = QStringLiteral("--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// broker");
        return false;
    }
    if (s.certFile.isEmpty() != s.keyFile.isEmpty()) {
        *error = QStringLiteral("--mqtt-cert and --mqtt-key go together");
        return false;
    }
    if (!s.passwordFile.isEmpty() && s.user.isEmpty()) {
        *error = QStringLiteral("--mqtt-password-file needs --mqtt-user");
        return false;
    }
    if (!s.user.isEmpty() && s.passwordFile.isEmpty()) {
        *error = QStringLiteral("--mqtt-user needs --mqtt-password-file (the password is the file's first line)");
        return false;
    }
    // Each pair carries the option's name for the message; an empty path means the option was not
    // given.
    for (const auto& f : {std::make_pair("--mqtt-ca", s.caFile), std::make_pair("--mqtt-cert", s.certFile),
                          std::make_pair("--mqtt-key", s.keyFile)})
        if (!f.second.isEmpty() && !readableFile(QLatin1String(f.first), f.second, error))
            return false;
    // Reads the file only to learn now whether it can be used; the password itself is dropped.
    if (!s.passwordFile.isEmpty()) {
        QByteArray password;
        if (!readPasswordFile(s.passwordFile, &password, error))
            return false;
    }
    if (!s.prefix.isEmpty()) {
        QString why;
        if (!checkPrefix(s.prefix, &why)) {
            *error = QStringLiteral("--mqtt-prefix \"%1\": %2").arg(s.prefix, why);
            return false;
        }
    }
    // Counted in UTF-8 bytes, not characters: 200 letters of two bytes each make 400 and are
    // refused.
    if (s.clientId.toUtf8().size() > 256) {
        *error = QStringLiteral("--mqtt-client-id: at most 256 bytes");
        return false;
    }
    return true;
}

bool readPasswordFile(const QString& path, QByteArray* password, QString* error)
{
    return readSecretFile(QStringLiteral("--mqtt-password-file"), path, password, error);
}

QString defaultPrefix(const QString& portPath, bool simulate)
{
    if (simulate)
        return QStringLiteral("ostrevan/sim");
    // /dev/ttyUSB0 gives ostrevan/ttyUSB0. A path that ends in a slash has no file name, and
    // "port" stands in for it.
    const QString base = QFileInfo(portPath).fileName();
    return QStringLiteral("ostrevan/") + topicName(base.isEmpty() ? QStringLiteral("port") : base);
}

QString defaultClientId(const QString& prefix)
{
    // Zeroed, and one byte longer than gethostname may fill, so the name stays terminated even
    // when it is cut. If the call fails, the machine's part is empty and the id rests on the
    // prefix alone.
    char name[256] = {};
    QByteArray machine;
    if (::gethostname(name, sizeof name - 1) == 0)
        machine = QByteArray(name);
    // Two gateways on one machine differ in their prefix, two machines in
    // their name: the whole of both goes into the id. 15 hexadecimal digits
    // after "ostrevan" make 23 characters, letters and digits only, which
    // every MQTT 3.1.1 broker must accept.
    const QByteArray digest =
        QCryptographicHash::hash(machine + '\n' + prefix.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("ostrevan") + QString::fromLatin1(digest.left(15));
}

}  // namespace mqtt
}  // namespace host
