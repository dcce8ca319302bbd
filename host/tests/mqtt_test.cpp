// The gateway's own rules, without a broker: the URL and the settings, topic
// names, the payloads both ways, the memory of recent ids and the hand-off
// between the serial loop and the MQTT threads.
#include "config/Values.h"
#include "mqtt/Handoff.h"
#include "mqtt/MqttSettings.h"
#include "mqtt/Payloads.h"
#include "mqtt/RecentIds.h"
#include "mqtt/Topics.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace host;
using namespace host::mqtt;

namespace {

VarRef var(const char* spec, const char* label = "")
{
    VarRef v;
    QString error;
    EXPECT_TRUE(parseVarRef(QLatin1String(spec), &v, &error)) << error.toStdString();
    v.label = QLatin1String(label);
    return v;
}

// A typed variable as a variable file gives it.
VarRef typed(const char* spec, WordOrder order = WordOrder::LowFirst, double scale = 1, double offset = 0,
             const char* unit = "")
{
    VarRef v = var(spec);
    v.wordOrder = order;
    v.scale = scale;
    v.offset = offset;
    v.unit = QString::fromUtf8(unit);
    return v;
}

// The image's bytes of these words, low byte first.
QByteArray wordBytes(std::initializer_list<std::uint16_t> words)
{
    QByteArray raw;
    for (std::uint16_t w : words) {
        raw.append(char(w & 0xFF));
        raw.append(char(w >> 8));
    }
    return raw;
}

QJsonObject json(const QByteArray& payload)
{
    QJsonParseError pe;
    const QJsonDocument d = QJsonDocument::fromJson(payload, &pe);
    EXPECT_EQ(pe.error, QJsonParseError::NoError) << payload.constData();
    return d.object();
}

}  // namespace

TEST(MqttUrl, AcceptsHostsPortsAndTls)
{
    struct Case { const char* url; const char* host; int port; bool tls; };
    const Case cases[] = {
        {"mqtt://127.0.0.1:1883", "127.0.0.1", 1883, false},
        {"mqtt://broker", "broker", 1883, false},
        {"mqtts://broker.plant", "broker.plant", 8883, true},
        {"mqtts://10.0.0.2:9000/", "10.0.0.2", 9000, true},
        {"mqtt://[::1]:1884", "::1", 1884, false},
        {"mqtt://[::1]", "::1", 1883, false},
    };
    for (const Case& c : cases) {
        BrokerAddress a;
        QString error;
        ASSERT_TRUE(parseBrokerUrl(QLatin1String(c.url), &a, &error)) << c.url << ": " << error.toStdString();
        EXPECT_EQ(a.host, QLatin1String(c.host)) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_EQ(a.tls, c.tls) << c.url;
    }
}

TEST(MqttUrl, RefusesWhatItCannotUse)
{
    struct Case { const char* url; const char* says; };
    const Case cases[] = {
        {"tcp://broker:1883", "mqtt://"},
        {"mqtt://", "host"},
        {"mqtt://:1883", "host"},
        {"mqtt://broker:0", "1 to 65535"},
        {"mqtt://broker:70000", "1 to 65535"},
        {"mqtt://broker:12x", "1 to 65535"},
        {"mqtt://user:secret@broker", "--mqtt-password-file"},
        {"mqtt://broker/topic", "no path"},
        {"mqtt://[::1", "]"},
    };
    for (const Case& c : cases) {
        BrokerAddress a;
        QString error;
        EXPECT_FALSE(parseBrokerUrl(QLatin1String(c.url), &a, &error)) << c.url;
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << c.url << ": " << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String("secret"))) << "a password in the URL must not be repeated";
    }
}

TEST(MqttUrl, ABrokerListInItsOrder)
{
    std::vector<BrokerAddress> list;
    QString error;
    ASSERT_TRUE(parseBrokerList(QStringLiteral("mqtt://n1:4001, mqtt://n2,mqtt://[::1]:4003"), &list, &error))
        << error.toStdString();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].url(), QLatin1String("mqtt://n1:4001"));
    EXPECT_EQ(list[1].url(), QLatin1String("mqtt://n2:1883"));
    EXPECT_EQ(list[2].url(), QLatin1String("mqtt://[::1]:4003"));

    struct Case { const char* urls; const char* says; };
    const Case cases[] = {
        {"mqtt://n1,", "empty URL"},
        {",mqtt://n1", "empty URL"},
        {"mqtt://n1,mqtts://n2", "every broker of the list"},
        {"mqtt://n1:1883,mqtt://n1", "twice"},
        {"mqtt://n1,mqtt://op:secret@n2", "--mqtt-password-file"},
        {"mqtt://n1,n2:1883", "mqtt://"},
    };
    for (const Case& c : cases) {
        std::vector<BrokerAddress> out;
        QString why;
        EXPECT_FALSE(parseBrokerList(QLatin1String(c.urls), &out, &why)) << c.urls;
        EXPECT_TRUE(why.contains(QLatin1String(c.says))) << c.urls << ": " << why.toStdString();
        EXPECT_FALSE(why.contains(QLatin1String("secret"))) << "a password in the URL must not be repeated";
    }
}

TEST(MqttSettingsCheck, ProtocolIsThreeOneOneOrFive)
{
    MqttProtocol p = MqttProtocol::V5;
    ASSERT_TRUE(parseMqttProtocol(QStringLiteral("3.1.1"), &p));
    EXPECT_EQ(p, MqttProtocol::V311);
    EXPECT_STREQ(mqttProtocolName(p), "3.1.1");
    ASSERT_TRUE(parseMqttProtocol(QStringLiteral("5"), &p));
    EXPECT_EQ(p, MqttProtocol::V5);
    for (const char* bad : {"3", "3.1", "5.0", "v5", ""})
        EXPECT_FALSE(parseMqttProtocol(QLatin1String(bad), &p)) << bad;
    // Without a broker, a protocol is a mistake like the other --mqtt-... settings.
    MqttSettings s;
    s.protocol = MqttProtocol::V311;
    QString error;
    EXPECT_FALSE(validateMqtt(s, &error));
    EXPECT_TRUE(error.contains(QLatin1String("need --mqtt"))) << error.toStdString();
}

TEST(MqttSettingsCheck, TlsFilesUserAndPasswordGoTogether)
{
    QTemporaryDir dir;
    const QString pw = dir.filePath(QStringLiteral("pw")), ca = dir.filePath(QStringLiteral("ca.pem"));
    for (const QString& path : {pw, ca}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("s3cret\n");
    }
    struct Case { const char* name; MqttSettings s; bool ok; const char* says; };
    auto with = [](auto f) { MqttSettings s; s.url = QStringLiteral("mqtts://b"); f(s); return s; };
    const Case cases[] = {
        {"plain", with([](MqttSettings& s) { s.url = QStringLiteral("mqtt://b"); }), true, ""},
        {"ca on mqtts", with([&](MqttSettings& s) { s.caFile = ca; }), true, ""},
        {"ca on mqtt", with([&](MqttSettings& s) { s.url = QStringLiteral("mqtt://b"); s.caFile = ca; }), false, "mqtts://"},
        {"cert without key", with([&](MqttSettings& s) { s.certFile = ca; }), false, "go together"},
        {"missing ca", with([&](MqttSettings& s) { s.caFile = dir.filePath(QStringLiteral("none")); }), false, "not a readable file"},
        {"password without user", with([&](MqttSettings& s) { s.passwordFile = pw; }), false, "--mqtt-user"},
        {"user and password", with([&](MqttSettings& s) { s.user = QStringLiteral("gw"); s.passwordFile = pw; }), true, ""},
        {"user without password", with([&](MqttSettings& s) { s.user = QStringLiteral("gw"); }), false,
         "--mqtt-user needs --mqtt-password-file"},
        {"bad prefix", with([&](MqttSettings& s) { s.prefix = QStringLiteral("plant/#"); }), false, "wildcards"},
        {"mqtt option without --mqtt", [&] { MqttSettings s; s.user = QStringLiteral("gw"); return s; }(), false, "need --mqtt"},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_EQ(validateMqtt(c.s, &error), c.ok) << c.name << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << c.name << ": " << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String("s3cret"))) << c.name;
    }
}

TEST(MqttSettingsCheck, DefaultClientIdsDifferByTheWholePrefix)
{
    // Under one machine, prefixes that end alike must not share an id (they
    // would knock each other off the broker).
    const QString a = defaultClientId(QStringLiteral("a/line1")), b = defaultClientId(QStringLiteral("b/line1"));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, defaultClientId(QStringLiteral("a/line1"))) << "the same gateway keeps its id across restarts";
    for (const QString& id : {a, b, defaultClientId(QString(300, QLatin1Char('x')))}) {
        EXPECT_LE(id.size(), 23) << id.toStdString();
        EXPECT_TRUE(id.startsWith(QLatin1String("ostrevan"))) << id.toStdString();
        for (const QChar c : id)
            EXPECT_TRUE(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))) << id.toStdString();
    }
}

TEST(MqttSettingsCheck, PasswordIsTheFirstLineWithoutItsEnd)
{
    QTemporaryDir dir;
    struct Case { const char* content; bool ok; const char* password; };
    const Case cases[] = {{"pa ss\n", true, "pa ss"}, {"crlf\r\nsecond\n", true, "crlf"}, {"noend", true, "noend"},
                          {"\nsecond\n", false, ""}, {"", false, ""}};
    for (const Case& c : cases) {
        const QString path = dir.filePath(QStringLiteral("pw"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.content);
        f.close();
        QByteArray pw;
        QString error;
        EXPECT_EQ(readPasswordFile(path, &pw, &error), c.ok) << c.content;
        if (c.ok) {
            EXPECT_EQ(pw, QByteArray(c.password));
        }
    }
}

TEST(MqttNames, ReplaceWhatWouldChangeATopic)
{
    EXPECT_EQ(topicName(QStringLiteral("line 1/speed+#")), QStringLiteral("line_1_speed__"));
    EXPECT_EQ(variableName(var("D100:5")), QStringLiteral("D100:5"));
    EXPECT_EQ(variableName(var("W1A0:2", "tank level")), QStringLiteral("tank_level"));
    EXPECT_EQ(defaultPrefix(QStringLiteral("/dev/ttyUSB0"), false), QStringLiteral("ostrevan/ttyUSB0"));
    EXPECT_EQ(defaultPrefix(QString(), true), QStringLiteral("ostrevan/sim"));
}

// Every label becomes a topic libmosquitto sends: a character it refuses
// would stop that variable's messages at every try.
TEST(MqttNames, NoLabelGivesATopicTheBrokerRefuses)
{
    struct Case { const char* what; QString label; };
    const Case cases[] = {
        {"a right quote decoded twice (U+009D)", QString::fromUtf8("caf\xc3\xa9 \xe2\x80") + QChar(0x9D)},
        {"C0 controls", QStringLiteral("a\x01" "b\x1f" "c\t")},
        {"DEL", QStringLiteral("a\x7f" "b")},
        {"a non-character", QStringLiteral("a") + QChar(0xFFFE) + QChar(0xFDD0)},
        {"a non-character past the first plane", QStringLiteral("a") + QString::fromUcs4(U"\U0001FFFF")},
        {"a lone surrogate", QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b")},
        {"U+0000", QStringLiteral("a") + QChar(0) + QStringLiteral("b")},
    };
    for (const Case& c : cases) {
        const QByteArray topic = (QStringLiteral("ostrevan/test/value/") + topicName(c.label)).toUtf8();
        EXPECT_EQ(mosquitto_validate_utf8(topic.constData(), topic.size()), MOSQ_ERR_SUCCESS) << c.what;
        EXPECT_EQ(mosquitto_pub_topic_check2(topic.constData(), std::size_t(topic.size())), MOSQ_ERR_SUCCESS)
            << c.what;
    }
    // What a topic may carry stays as it was.
    const QString fine = QString::fromUtf8("Temp\xc3\xa9rature \xe2\x80\x9d" "A\xe2\x80\x9d" " \xf0\x9f\x94\xa5");
    EXPECT_EQ(topicName(fine), QString::fromUtf8("Temp\xc3\xa9rature_\xe2\x80\x9d" "A\xe2\x80\x9d" "_\xf0\x9f\x94\xa5"));
}

TEST(MqttNames, TwoVariablesWithOneNameAreRefused)
{
    NameTable t;
    QString error;
    ASSERT_TRUE(t.build({var("D100:5"), var("D200", "speed"), var("M0:8")}, &error));
    EXPECT_EQ(t.find(QStringLiteral("speed")), 1);
    EXPECT_EQ(t.find(QStringLiteral("D200:1")), -1);
    // "a/b" and "a b" both become "a_b".
    EXPECT_FALSE(t.build({var("D100", "a/b"), var("D200", "a b")}, &error));
    EXPECT_TRUE(error.contains(QLatin1String("a_b"))) << error.toStdString();
    EXPECT_FALSE(t.build({var("D100:2"), var("D100:2")}, &error));
}

TEST(MqttNames, PrefixRules)
{
    struct Case { const char* prefix; bool ok; };
    const Case cases[] = {{"ostrevan/sim", true}, {"plant/line1/panel", true}, {"", false}, {"/abs", false},
                          {"trail/", false}, {"a//b", false}, {"a/+/b", false}, {"$SYS/x", false}};
    for (const Case& c : cases) {
        QString why;
        EXPECT_EQ(checkPrefix(QLatin1String(c.prefix), &why), c.ok) << c.prefix;
    }
}

TEST(MqttPayloads, ValueCarriesQualityAndTime)
{
    const VarRef words = var("D100:3:signed", "temp \"A\"");
    const QByteArray raw("\x0A\x00\xFF\xFF\x00\x80", 6);
    const QJsonObject o = json(valuePayload(words, true, raw, true, Quality::Good, 1798626043123456LL));
    EXPECT_EQ(o.value(QLatin1String("address")).toString(), QStringLiteral("D100:3"));
    EXPECT_EQ(o.value(QLatin1String("label")).toString(), QStringLiteral("temp \"A\""));
    EXPECT_EQ(o.value(QLatin1String("values")).toArray(), (QJsonArray{10, -1, -32768}));
    EXPECT_EQ(o.value(QLatin1String("format")).toString(), QStringLiteral("signed"));
    EXPECT_TRUE(o.value(QLatin1String("writable")).toBool());
    EXPECT_EQ(o.value(QLatin1String("quality")).toString(), QStringLiteral("good"));
    EXPECT_EQ(o.value(QLatin1String("ts")).toString(), QStringLiteral("2026-12-30T10:20:43.123456Z"));

    const VarRef bits = var("M0:4");
    const QJsonObject b = json(valuePayload(bits, false, QByteArray("\x01\x00\x00\x01", 4), true, Quality::Stale, 1));
    EXPECT_EQ(b.value(QLatin1String("values")).toArray(), (QJsonArray{1, 0, 0, 1}));
    EXPECT_EQ(b.value(QLatin1String("format")).toString(), QStringLiteral("bits"));
    EXPECT_TRUE(b.value(QLatin1String("label")).isNull());
    EXPECT_EQ(b.value(QLatin1String("quality")).toString(), QStringLiteral("stale"));

    // A variable whose read was given up before it was ever answered has no values to show.
    const QJsonObject f = json(valuePayload(var("D0:2"), false, QByteArray(4, '\0'), false, Quality::Failed, 0));
    EXPECT_TRUE(f.value(QLatin1String("values")).isNull());
    EXPECT_TRUE(f.value(QLatin1String("ts")).isNull());
    EXPECT_EQ(f.value(QLatin1String("quality")).toString(), QStringLiteral("failed"));
    EXPECT_FALSE(f.contains(QLatin1String("end_code")));

    // The PLC's refusal carries its end code; a write under way is uncertain.
    const QJsonObject r = json(valuePayload(var("D0:2"), false, QByteArray(4, '\0'), true, Quality::Failed, 1, {}, {}, 0x53));
    EXPECT_EQ(r.value(QLatin1String("quality")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(r.value(QLatin1String("end_code")).toInt(), 0x53);
    const QJsonObject u = json(valuePayload(var("D0:2"), true, QByteArray(4, '\0'), true, Quality::Uncertain, 1, {}, {}, 0x53));
    EXPECT_EQ(u.value(QLatin1String("quality")).toString(), QStringLiteral("uncertain"));
    EXPECT_FALSE(u.contains(QLatin1String("end_code")));
}

TEST(MqttPayloads, TimesAreUtcToTheMicrosecond)
{
    struct Case { long long us; const char* text; };
    const Case cases[] = {{1, "\"1970-01-01T00:00:00.000001Z\""},
                          {951782400000000LL, "\"2000-02-29T00:00:00.000000Z\""},
                          {1798626043123456LL, "\"2026-12-30T10:20:43.123456Z\""},
                          {1830297599999999LL, "\"2027-12-31T23:59:59.999999Z\""},
                          {4107542400000000LL, "\"2100-03-01T00:00:00.000000Z\""},
                          {0, "null"}};
    for (const Case& c : cases)
        EXPECT_EQ(isoTime(c.us), QByteArray(c.text)) << c.us;
}

TEST(MqttPayloads, ValueNamesItsBlocksAndTheStatusTopic)
{
    const QJsonObject o = json(valuePayload(var("D100:2"), false, QByteArray(4, '\0'), true, Quality::Good, 5,
                                            {QStringLiteral("D96:64"), QStringLiteral("D160:8")},
                                            QStringLiteral("plant/line1/status")));
    EXPECT_EQ(o.value(QLatin1String("blocks")).toArray(), (QJsonArray{QStringLiteral("D96:64"), QStringLiteral("D160:8")}));
    EXPECT_EQ(o.value(QLatin1String("status_topic")).toString(), QStringLiteral("plant/line1/status"));
    EXPECT_EQ(o.value(QLatin1String("ts")).toString(), QStringLiteral("1970-01-01T00:00:00.000005Z"));
}

TEST(MqttPayloads, HeartbeatGivesEachBlockItsLastGoodRead)
{
    const QJsonObject o = json(heartbeatPayload(1798626043123456LL, 5, QStringLiteral("p/status"),
                                                {QStringLiteral("D100:8"), QStringLiteral("M0:16")},
                                                {1798626043000001LL, 0}));
    EXPECT_EQ(o.value(QLatin1String("ts")).toString(), QStringLiteral("2026-12-30T10:20:43.123456Z"));
    EXPECT_EQ(o.value(QLatin1String("period_s")).toInt(), 5);
    EXPECT_EQ(o.value(QLatin1String("status_topic")).toString(), QStringLiteral("p/status"));
    const QJsonObject blocks = o.value(QLatin1String("blocks")).toObject();
    EXPECT_EQ(blocks.value(QLatin1String("D100:8")).toString(), QStringLiteral("2026-12-30T10:20:43.000001Z"));
    EXPECT_TRUE(blocks.value(QLatin1String("M0:16")).isNull()) << "never read good";
}

TEST(MqttPayloads, SetRequestsTheWayClientsSendThem)
{
    struct Case { const char* payload; const char* target; bool ok; const char* write; const char* id; const char* says; };
    const Case cases[] = {
        {"1234", "D100:5", true, "D100=1234", nullptr, ""},
        {" 0x4D2 \n", "D100:5", true, "D100=1234", nullptr, ""},
        {"-1", "D100:5", true, "D100=65535", nullptr, ""},
        {"[1,2,3]", "D100:5", true, "D100=1,2,3", nullptr, ""},
        // The id is kept as it was sent, a number as a number.
        {"{\"values\":[7,\"0x10\"],\"id\":\"a-1\"}", "D100:5", true, "D100=7,16", "\"a-1\"", ""},
        {"{\"values\":5,\"id\":42}", "D100:5", true, "D100=5", "42", ""},
        {"{ \"id\" : 1.5e3 , \"values\":[5]}", "D100:5", true, "D100=5", "1.5e3", ""},
        {"{\"values\":[1],\"id\":\"a,}\\\"b\"}", "D100:5", true, "D100=1", "\"a,}\\\"b\"", ""},
        {"[true,false,1]", "M8:3", true, "M8=1,0,1", nullptr, ""},
        {"true", "M8:3", true, "M8=1", nullptr, ""},
        {"[1,2,3,4,5,6]", "D100:5", false, nullptr, nullptr, "6 values given, the variable holds 5"},
        {"70000", "D100:5", false, nullptr, nullptr, "-32768 to 65535"},
        // Engineering values: a word takes the nearest whole number, half away from zero.
        {"[1.5,-2.5]", "D100:5", true, "D100=2,65533", nullptr, ""},
        {"[null]", "D100:5", false, nullptr, nullptr, "JSON numbers"},
        {"2", "M8:3", false, nullptr, nullptr, "0 or 1"},
        {"[true]", "D100:5", false, nullptr, nullptr, "true and false are for points"},
        {"1,2", "D100:5", false, nullptr, nullptr, "JSON list"},
        {"{\"value\":1}", "D100:5", false, nullptr, nullptr, "unknown key \"value\""},
        {"{\"id\":\"x\"}", "D100:5", false, nullptr, nullptr, "\"values\" missing"},
        {"{\"values\":[1],\"id\":{}}", "D100:5", false, nullptr, nullptr, "string or a number"},
        {"{\"values\":[1],\"id\":true}", "D100:5", false, nullptr, nullptr, "string or a number"},
        {"{\"values\":[1],\"id\":null}", "D100:5", false, nullptr, nullptr, "string or a number"},
        // Parsers disagree on which of two keys counts: neither does.
        {"{\"values\":[1],\"values\":[2]}", "D100:5", false, nullptr, nullptr, "\"values\" appears twice"},
        {"{\"id\":\"a\",\"values\":[1],\"\\u0069d\":\"b\"}", "D100:5", false, nullptr, nullptr, "\"id\" appears twice"},
        {"[{\"a\":[1],\"a\":[2]}]", "D100:5", false, nullptr, nullptr, "\"a\" appears twice"},
        {"{\"values\":[1],\"id\":\"{\\\"x\\\":1,\\\"x\\\":2}\"}", "D100:5", true, "D100=1",
         "\"{\\\"x\\\":1,\\\"x\\\":2}\"", ""},
        {"[1,", "D100:5", false, nullptr, nullptr, "not valid JSON"},
        {"[]", "D100:5", false, nullptr, nullptr, "no values"},
        {"", "D100:5", false, nullptr, nullptr, "empty"},
        {"hello", "D100:5", false, nullptr, nullptr, "\"hello\" cannot be written"},
        {"\"0x10\"", "D100:5", true, "D100=16", nullptr, ""},
    };
    for (const Case& c : cases) {
        Request r;
        ClientId id;
        QString error;
        const bool ok = parseSetPayload(QByteArray(c.payload), var(c.target), &r, &id, &error);
        EXPECT_EQ(ok, c.ok) << c.payload << ": " << error.toStdString();
        if (ok) {
            EXPECT_TRUE(r.isWrite());
            EXPECT_EQ(r.notation(), QLatin1String(c.write)) << c.payload;
            EXPECT_EQ(id.given, c.id != nullptr) << c.payload;
            if (c.id) {
                EXPECT_EQ(id.text, QLatin1String(c.id));
            }
        } else {
            EXPECT_TRUE(error.contains(QLatin1String(c.says))) << c.payload << ": " << error.toStdString();
        }
    }
    Request r;
    ClientId id;
    QString error;
    EXPECT_FALSE(parseSetPayload(QByteArray(kMaxRequestBytes + 1, ' '), var("D100"), &r, &id, &error));
    EXPECT_TRUE(error.contains(QLatin1String("more than"))) << error.toStdString();
}

// Every value type as a subscriber reads it: the codec's numbers (their
// text pinned: a scaled word is 113.4, not 113.40000000000001), the type,
// and the unit and scaling a writer needs.
TEST(MqttPayloads, ValuesInTheirTypeAndWordOrder)
{
    const auto hi = WordOrder::HighFirst, lo = WordOrder::LowFirst;
    struct Case { VarRef v; QByteArray raw; const char* values; const char* type; };
    const Case cases[] = {
        {typed("D100:2:f32"), wordBytes({0x0000, 0x3FC0, 0x0000, 0xC020}), "[1.5,-2.5]", "f32"},
        {typed("D100:1:f32", hi), wordBytes({0x3FC0, 0x0000}), "[1.5]", "f32"},
        {typed("D100:3:f32"), wordBytes({0, 0x7FC0, 0, 0x7F80, 0, 0xFF80}), "[\"NaN\",\"Infinity\",\"-Infinity\"]", "f32"},
        {typed("D100:1:f64"), wordBytes({0, 0, 0, 0x3FF8}), "[1.5]", "f64"},
        {typed("D100:1:f64", hi), wordBytes({0x3FF8, 0, 0, 0}), "[1.5]", "f64"},
        {typed("D100:1:i32"), wordBytes({0xFFFE, 0xFFFF}), "[-2]", "i32"},
        {typed("D100:1:i32", hi), wordBytes({0xFFFF, 0xFFFE}), "[-2]", "i32"},
        {typed("D100:1:u32"), wordBytes({0x0000, 0x8000}), "[2147483648]", "u32"},
        {typed("D100:2:i16"), wordBytes({0xFFFF, 0x8000}), "[-1,-32768]", "i16"},
        {typed("D100:2"), wordBytes({0xFFFF, 7}), "[65535,7]", "u16"},
        {typed("D100:2", lo, 0.1, -10, "\xC2\xB0" "C"), wordBytes({1234, 0}), "[113.4,-10]", "u16"},
        {typed("D100:1:i16", lo, 0.5), wordBytes({0xFFFD}), "[-1.5]", "i16"},
        {typed("D100.3"), wordBytes({0x0008}), "[1]", "bit"},
        {typed("M0:3"), QByteArray("\x01\x00\x01", 3), "[1,0,1]", "bit"},
        // A NUL ends the text; a byte that is not printable ASCII is shown as U+FFFD.
        {typed("D300:8:ascii"), QByteArray("AB\x01" "C\0XYZ", 8), "[\"AB\xEF\xBF\xBD" "C\"]", "ascii"},
    };
    for (const Case& c : cases) {
        const QByteArray p = valuePayload(c.v, true, c.raw, true, Quality::Good, 1);
        const QByteArray expected = QByteArray("\"values\":") + c.values + ",\"type\":\"" + c.type + "\"";
        EXPECT_TRUE(p.contains(expected)) << c.v.notation().toStdString() << ": " << p.constData();
        const QJsonObject o = json(p);
        EXPECT_EQ(o.value(QLatin1String("address")).toString(), c.v.notation());
        EXPECT_EQ(o.contains(QLatin1String("unit")), !c.v.unit.isEmpty()) << p.constData();
        EXPECT_EQ(o.contains(QLatin1String("scale")), c.v.isScaled()) << p.constData();
    }
    const QJsonObject scaled = json(valuePayload(typed("D100:1", lo, 0.1, -10, "\xC2\xB0" "C"), true, wordBytes({1}), true,
                                                 Quality::Good, 1));
    EXPECT_EQ(scaled.value(QLatin1String("unit")).toString(), QString::fromUtf8("\xC2\xB0" "C"));
    EXPECT_EQ(scaled.value(QLatin1String("scale")).toDouble(), 0.1);
    EXPECT_EQ(scaled.value(QLatin1String("offset")).toDouble(), -10);
    // The first publish of a variable never read good has its type already.
    EXPECT_TRUE(valuePayload(typed("D100:1:f32"), true, QByteArray(), false, Quality::Failed, 0)
                    .contains("\"values\":null,\"type\":\"f32\""));
}

// The publisher's short way for points and plain words writes what the codec writes.
TEST(MqttPayloads, PlainWordsAndPointsAsTheCodecWritesThem)
{
    QByteArray every;
    for (int w = 0; w < 65536; ++w) {
        every.append(char(w & 0xFF));
        every.append(char(w >> 8));
    }
    every.append('\x7F');  // half a word: not a value
    QByteArray points;
    for (int b = 0; b < 256; ++b)
        points.append(char(b));
    struct Case { const char* spec; QByteArray raw; };
    const Case cases[] = {{"D0:8192", every}, {"D0:8192:signed", every}, {"D0:8192:hex", every},
                          {"M0:256", points}, {"M0:300", points}, {"D0:4", QByteArray("\x01\x02\x03", 3)}};
    for (const Case& c : cases) {
        const VarRef v = var(c.spec);
        for (int part = 0; part < 8; ++part) {
            // Every word in eight parts (the last with the half word), from one raw.
            const QByteArray raw = isBitDevice(v.type) || c.raw.size() < 16384 ? c.raw : c.raw.mid(part * 16384);
            QByteArray fast, codec;
            appendPayloadValues(&fast, v, raw);
            appendJsonValues(&codec, v, raw);
            EXPECT_EQ(fast, codec) << c.spec;
        }
    }
}

// set/ of a typed variable: engineering values into the words the PLC
// holds, through the codec, and every refusal said before anything is sent.
TEST(MqttPayloads, SetTypedValues)
{
    const auto hi = WordOrder::HighFirst, lo = WordOrder::LowFirst;
    struct Case { VarRef v; const char* payload; std::vector<std::uint16_t> words; const char* request; const char* says; };
    const Case cases[] = {
        {typed("D100:1:f32"), "1.5", {0x0000, 0x3FC0}, "D100:f32=1.5", nullptr},
        {typed("D100:2:f32", hi), "[1.5,-2.5]", {0x3FC0, 0x0000, 0xC020, 0x0000}, "D100:f32=1.5,-2.5", nullptr},
        {typed("D100:1:f64"), "{\"values\":[1.5]}", {0, 0, 0, 0x3FF8}, "D100:f64=1.5", nullptr},
        {typed("D100:1:i32"), "-2", {0xFFFE, 0xFFFF}, "D100:i32=-2", nullptr},
        {typed("D100:1:i32", hi), "-2", {0xFFFF, 0xFFFE}, "D100:i32=-2", nullptr},
        {typed("D100:1:u32"), "\"0xDEADBEEF\"", {0xBEEF, 0xDEAD}, "D100:u32=3735928559", nullptr},
        // raw = (value - offset) / scale, rounded half away from zero.
        {typed("D100:1", lo, 0.5, -10), "0.25", {21}, "D100:u16=0.5", nullptr},
        {typed("D100:1", lo, 0.5, -10), "-0.25", {20}, "D100:u16=0", nullptr},
        {typed("D100:1:i16", lo, 0.5), "-1.25", {0xFFFD}, "D100:i16=-1.5", nullptr},
        {typed("D300:8:ascii"), "\"HI\"", {0x4948, 0, 0, 0}, "D300:ascii=HI", nullptr},
        {typed("D300:8:ascii"), "{\"values\":\"HI THERE\",\"id\":1}", {0x4948, 0x5420, 0x4548, 0x4552}, "D300:ascii=HI THERE", nullptr},
        {typed("D100.3"), "true", {1}, "D100.3=1", nullptr},
        {typed("D100.3"), "[0]", {0}, "D100.3=0", nullptr},
        {typed("D100:1", lo, 0.5, -10), "40000", {}, nullptr, "does not fit (raw 0 to 65535, scale 0.5, offset -10)"},
        {typed("D100:1", lo, 0.5, -10), "-11", {}, nullptr, "does not fit"},
        {typed("D100:1:i16"), "40000", {}, nullptr, "does not fit (-32768 to 32767)"},
        {typed("D100:1:u32"), "-1", {}, nullptr, "does not fit (0 to 4294967295)"},
        {typed("D100:1:f32"), "1e39", {}, nullptr, "does not fit"},
        {typed("D100:1:f32"), "\"NaN\"", {}, nullptr, "NaN and infinities cannot be written"},
        {typed("D100:1:f32"), "-Infinity", {}, nullptr, "NaN and infinities cannot be written"},
        {typed("D100:1:f32"), "\"0x3FC00000\"", {}, nullptr, "cannot be written"},
        {typed("D100:1", lo, 0.5), "\"0x10\"", {}, nullptr, "cannot be written"},
        {typed("D100:1:f32"), "[true]", {}, nullptr, "true and false are for points"},
        {typed("D100:2:f32"), "[1,2,3]", {}, nullptr, "3 values given, the variable holds 2"},
        {typed("D300:8:ascii"), "\"TOO LONG A TEXT\"", {}, nullptr, "is 15 characters, the variable holds 8"},
        {typed("D300:8:ascii"), "\"caf\\u00e9\"", {}, nullptr, "not printable ASCII"},
        {typed("D300:8:ascii"), "\"a\\u0000b\"", {}, nullptr, "not printable ASCII"},
        {typed("D300:8:ascii"), "hello", {}, nullptr, "takes a JSON string"},
        {typed("D300:8:ascii"), "[1]", {}, nullptr, "written as text"},
        {typed("D300:8:ascii"), "[\"A\",\"B\"]", {}, nullptr, "holds one text"},
        {typed("D100.3"), "2", {}, nullptr, "0 or 1"},
        {typed("D100.3"), "[1,0]", {}, nullptr, "2 values given"},
    };
    for (const Case& c : cases) {
        Request r;
        ClientId id;
        QString error;
        const bool ok = parseSetPayload(QByteArray(c.payload), c.v, &r, &id, &error);
        const std::string what = c.v.notation().toStdString() + " " + c.payload + ": " + error.toStdString();
        ASSERT_EQ(ok, c.says == nullptr) << what;
        if (!ok) {
            EXPECT_TRUE(error.contains(QLatin1String(c.says))) << what;
            continue;
        }
        EXPECT_EQ(std::vector<std::uint16_t>(r.values.begin(), r.values.end()), c.words) << what;
        EXPECT_EQ(r.target.count, int(c.words.size())) << what;
        EXPECT_EQ(r.target.bit, c.v.bit) << what;
        EXPECT_EQ(r.target.valueType, c.v.valueType) << what;
        EXPECT_EQ(writeNotation(r), QLatin1String(c.request)) << what;
    }
}

// A deadband counts in engineering units; a text, a NaN or a bit of a word
// goes when it changes.
TEST(MqttPayloads, DeadbandInEngineeringUnits)
{
    auto banded = [](VarRef v, double deadband) {
        v.deadband = deadband;
        return v;
    };
    const auto lo = WordOrder::LowFirst;
    struct Case { VarRef v; QByteArray before, now; bool moved; };
    const Case cases[] = {
        {banded(typed("D100:1", lo, 0.1), 0.5), wordBytes({1000}), wordBytes({1004}), false},
        {banded(typed("D100:1", lo, 0.1), 0.5), wordBytes({1000}), wordBytes({1006}), true},
        // -1 to 1 is 2, not the 65534 between the two words.
        {banded(typed("D100:1:i16"), 2), wordBytes({0xFFFF}), wordBytes({1}), false},
        {banded(typed("D100:1:i16"), 2), wordBytes({0xFFFF}), wordBytes({2}), true},
        {banded(typed("D100:2:f32"), 0.5), wordBytes({0, 0x3FC0, 0, 0}), wordBytes({0, 0x3FE0, 0, 0}), false},
        {banded(typed("D100:2:f32"), 0.5), wordBytes({0, 0x3FC0, 0, 0}), wordBytes({0, 0x7FC0, 0, 0}), true},
        {banded(typed("D300:4:ascii"), 100), QByteArray("AB\0\0", 4), QByteArray("AC\0\0", 4), true},
        {typed("D100.3"), wordBytes({0x0008}), wordBytes({0x0009}), false},
        {typed("D100.3"), wordBytes({0x0008}), wordBytes({0x0000}), true},
        {typed("D100:2"), wordBytes({1, 2}), wordBytes({1, 2}), false},
        {typed("D100:2"), wordBytes({1, 2}), wordBytes({1, 3}), true},
        {typed("M0:2"), QByteArray("\x01\x00", 2), QByteArray("\x01\x01", 2), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(valuesMoved(c.v, c.before, c.now), c.moved)
            << c.v.notation().toStdString() << " deadband " << c.v.deadband << ": " << c.before.toHex().constData()
            << " -> " << c.now.toHex().constData();
}

TEST(MqttPayloads, ReadsOnlyInsidePolledVariables)
{
    const QVector<VarRef> vars{var("D300:8:hex"), var("M0:16")};
    struct Case { const char* payload; bool ok; const char* target; const char* says; };
    const Case cases[] = {
        {"{\"address\":\"D300:4\",\"id\":\"r1\"}", true, "D300:4", ""},
        {"{\"address\":\"D304:4\"}", true, "D304:4", ""},
        {"{\"address\":\"M8:8\"}", true, "M8:8", ""},
        {"{\"address\":\"D305:4\"}", false, nullptr, "not inside a polled variable"},
        {"{\"address\":\"D0:1\"}", false, nullptr, "not inside"},
        {"{\"address\":\"Q1\"}", false, nullptr, "unknown device"},
        {"{\"id\":\"r\"}", false, nullptr, "\"address\""},
        {"{\"address\":\"D300:4\",\"address\":\"D0:1\"}", false, nullptr, "appears twice"},
        {"[\"D300\"]", false, nullptr, "expected"},
    };
    for (const Case& c : cases) {
        Request r;
        ClientId id;
        QString error;
        EXPECT_EQ(parseReadPayload(QByteArray(c.payload), vars, &r, &id, &error), c.ok) << c.payload << ": " << error.toStdString();
        if (c.ok) {
            EXPECT_FALSE(r.isWrite());
            EXPECT_EQ(r.target.notation(), QLatin1String(c.target));
        } else {
            EXPECT_TRUE(error.contains(QLatin1String(c.says))) << c.payload << ": " << error.toStdString();
        }
    }
    Request r;
    ClientId id;
    QString error;
    ASSERT_TRUE(parseReadPayload("{\"address\":\"D300:2\"}", vars, &r, &id, &error));
    EXPECT_EQ(r.target.format, ValueFormat::Hex) << "a read takes the format of the variable it lies in";
}

// A read of a named variable, or a typed address on its values, reads as the
// variable is published; a plain run of words inside it stays words.
TEST(MqttPayloads, ReadsOfTypedVariables)
{
    const QVector<VarRef> vars{typed("D200:2:f32", WordOrder::HighFirst, 1, 0, "bar"), var("D300:8:ascii", "NAME")};
    QVector<VarRef> labelled = vars;
    labelled[0].label = QStringLiteral("PRESSURE");
    NameTable names;
    QString error;
    ASSERT_TRUE(names.build(labelled, &error));
    struct Case { const char* payload; const char* target; ValueType type; const char* says; };
    const Case cases[] = {
        {"{\"name\":\"PRESSURE\"}", "D200:2:f32", ValueType::F32, nullptr},
        {"{\"address\":\"D202:1:f32\"}", "D202:1:f32", ValueType::F32, nullptr},
        {"{\"address\":\"D200:4\"}", "D200:4", ValueType::U16, nullptr},
        {"{\"address\":\"D300:8:ascii\"}", "D300:8:ascii", ValueType::Ascii, nullptr},
        {"{\"address\":\"D201:1:f32\"}", nullptr, ValueType::F32, "not on the values of a polled f32 variable"},
        {"{\"address\":\"D200:1:i32\"}", nullptr, ValueType::I32, "not on the values"},
        {"{\"name\":\"NOPE\"}", nullptr, ValueType::U16, "no variable is named \"NOPE\""},
        {"{\"name\":3}", nullptr, ValueType::U16, "must be a string"},
        {"{\"name\":\"PRESSURE\",\"address\":\"D200:4\"}", nullptr, ValueType::U16, "not both"},
    };
    for (const Case& c : cases) {
        Request r;
        ClientId id;
        const bool ok = parseReadPayload(QByteArray(c.payload), labelled, &r, &id, &error, &names);
        ASSERT_EQ(ok, c.says == nullptr) << c.payload << ": " << error.toStdString();
        if (!ok) {
            EXPECT_TRUE(error.contains(QLatin1String(c.says))) << c.payload << ": " << error.toStdString();
            continue;
        }
        EXPECT_EQ(r.target.notation(), QLatin1String(c.target)) << c.payload;
        EXPECT_EQ(r.target.valueType, c.type) << c.payload;
        if (c.type == ValueType::F32) {
            EXPECT_EQ(r.target.wordOrder, WordOrder::HighFirst) << c.payload;
            EXPECT_EQ(r.target.unit, QStringLiteral("bar")) << c.payload;
        }
    }
    Request r;
    ClientId id;
    ASSERT_TRUE(parseReadPayload("{\"address\":\"D202:1:f32\"}", labelled, &r, &id, &error, &names));
    const QByteArray raw = wordBytes({0xC020, 0x0000});
    const QByteArray result = readResultPayload(Outcome::Done, 0, QString(), &r.target, &raw, QString(), id);
    EXPECT_TRUE(result.contains("\"values\":[-2.5],\"type\":\"f32\",\"unit\":\"bar\"")) << result.constData();
}

// The broker's status of every outcome the host knows: a refusal by the PLC
// (an end code) failed on the line, a refusal by the host or the driver
// never reached it.
TEST(MqttPayloads, EveryOutcomeHasItsStatus)
{
    struct Case { Outcome outcome; int endCode; const char* status; };
    const Case cases[] = {
        {Outcome::Done, 0, "done"},           {Outcome::Superseded, 0, "superseded"},
        {Outcome::Refused, 0, "refused"},     {Outcome::Refused, 0x51, "failed"},
        {Outcome::QueueFull, 0, "refused"},   {Outcome::GivenUp, 0, "failed"},
        {Outcome::Purged, 0, "failed"},       {Outcome::NoResult, 0, "failed"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(resultStatus(c.outcome, c.endCode), c.status) << outcomeName(c.outcome) << " " << c.endCode;
        EXPECT_EQ(json(resultPayload(c.outcome, c.endCode, QString(), QString(), ClientId()))
                      .value(QLatin1String("status")).toString(),
                  QLatin1String(c.status));
    }
}

TEST(MqttPayloads, ResultsNameTheRequestAndItsId)
{
    const QJsonObject o = json(resultPayload(Outcome::Superseded, 0, QStringLiteral("by D100=2"), QStringLiteral("D100=1"),
                                             ClientId{QStringLiteral("\"x\\\"1\""), true}));
    EXPECT_EQ(o.value(QLatin1String("status")).toString(), QStringLiteral("superseded"));
    EXPECT_EQ(o.value(QLatin1String("request")).toString(), QStringLiteral("D100=1"));
    EXPECT_EQ(o.value(QLatin1String("id")).toString(), QStringLiteral("x\"1"));
    EXPECT_TRUE(json(resultPayload(Outcome::Refused, 0, QString(), QString(), ClientId()))
                    .value(QLatin1String("id")).isNull());
    const VarRef t = var("D300:2");
    const QByteArray raw("\x01\x00\x02\x00", 4);
    const QJsonObject rr =
        json(readResultPayload(Outcome::Done, 0, QString(), &t, &raw, QString(), ClientId{QStringLiteral("7"), true}));
    EXPECT_EQ(rr.value(QLatin1String("values")).toArray(), (QJsonArray{1, 2}));
    EXPECT_EQ(rr.value(QLatin1String("address")).toString(), QStringLiteral("D300:2"));
    EXPECT_EQ(rr.value(QLatin1String("id")), QJsonValue(7)) << "a number comes back as a number";
    // A refused read names the address it asked for, or none: never the whole payload.
    const QByteArray bad("{\"address\":\"D999:2\",\"pad\":\"xxxxxxxx\"}");
    EXPECT_EQ(json(readResultPayload(Outcome::Refused, 0, QString(), nullptr, nullptr, salvageAddress(bad), ClientId()))
                  .value(QLatin1String("address")).toString(),
              QStringLiteral("D999:2"));
    EXPECT_TRUE(json(readResultPayload(Outcome::Refused, 0, QString(), nullptr, nullptr, salvageAddress("[1,2]"),
                                       ClientId()))
                    .value(QLatin1String("address")).isNull());
    QString id;
    EXPECT_TRUE(salvageId("{\"values\":\"nonsense\",\"id\":\"keep\"}", &id));
    EXPECT_EQ(id, QStringLiteral("\"keep\""));
    EXPECT_TRUE(salvageId("{\"values\":\"nonsense\",\"id\":12}", &id));
    EXPECT_EQ(id, QStringLiteral("12"));
    EXPECT_FALSE(salvageId("{\"id\":[1]}", &id));
    EXPECT_FALSE(salvageId("1234", &id));
}

TEST(MqttRecentIds, SecondDeliveryGetsTheFirstResult)
{
    RecentIds ids(std::chrono::minutes(10), 1000);
    const auto t0 = RecentIds::Clock::now();
    const QString speed = QStringLiteral("speed"), tag = RecentIds::tagOf(true, QStringLiteral("42"), QByteArray());
    std::uint64_t first = 0;
    QByteArray result;
    EXPECT_EQ(ids.find(speed, tag, t0, &first, &result), RecentIds::New);
    EXPECT_EQ(ids.find(speed, tag, t0, &first, &result), RecentIds::New) << "asking remembers nothing";
    ids.begin(speed, tag, 7);
    EXPECT_EQ(ids.find(speed, tag, t0 + std::chrono::hours(1), &first, &result), RecentIds::Pending)
        << "an id under way is never forgotten";
    EXPECT_EQ(first, 7u);
    ids.finish(speed, tag, "done!", t0 + std::chrono::minutes(5));
    // Ten minutes from its result.
    EXPECT_EQ(ids.find(speed, tag, t0 + std::chrono::minutes(14), &first, &result), RecentIds::Finished);
    EXPECT_EQ(result, QByteArray("done!"));
    EXPECT_EQ(ids.find(QStringLiteral("level"), tag, t0, &first, &result), RecentIds::New)
        << "the same id on another variable is another request";
    EXPECT_EQ(ids.find(speed, tag, t0 + std::chrono::minutes(15), &first, &result), RecentIds::New);
    // A write that could not be handed over is forgotten at once.
    ids.begin(speed, tag, 8);
    ids.withdraw(speed, tag);
    EXPECT_EQ(ids.find(speed, tag, t0, &first, &result), RecentIds::New);
    // 7 and "7" are two ids; correlation data stands in for a missing id; nothing at all: no tag.
    EXPECT_NE(RecentIds::tagOf(true, QStringLiteral("7"), QByteArray()),
              RecentIds::tagOf(true, QStringLiteral("\"7\""), QByteArray()));
    EXPECT_NE(RecentIds::tagOf(false, QString(), QByteArray("\x01\x02", 2)), QString());
    EXPECT_EQ(RecentIds::tagOf(false, QString(), QByteArray()), QString());
}

TEST(MqttRecentIds, AFullVariableTakesNoNewIdAndForgetsNoneEarly)
{
    RecentIds ids(std::chrono::minutes(10), 1000);
    const auto t0 = RecentIds::Clock::now();
    const QString setpoint = QStringLiteral("setpoint");
    std::uint64_t first = 0;
    QByteArray result;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(ids.hasRoom(setpoint, t0));
        const QString tag = RecentIds::tagOf(true, QString::number(i), QByteArray());
        ids.begin(setpoint, tag, std::uint64_t(i));
        if (i % 2 == 0)  // half of them still under way
            ids.finish(setpoint, tag, QByteArray::number(i), t0 + std::chrono::seconds(i % 60));
    }
    EXPECT_FALSE(ids.hasRoom(setpoint, t0 + std::chrono::minutes(9)));
    EXPECT_TRUE(ids.hasRoom(QStringLiteral("other"), t0)) << "the bound is a variable's own";
    for (int i = 0; i < 1000; ++i)
        EXPECT_NE(ids.find(setpoint, RecentIds::tagOf(true, QString::number(i), QByteArray()),
                           t0 + std::chrono::minutes(9), &first, &result),
                  RecentIds::New)
            << i;
    // Ten minutes after their results the finished ones make room; the ones under way stay.
    EXPECT_TRUE(ids.hasRoom(setpoint, t0 + std::chrono::minutes(11)));
    EXPECT_EQ(ids.sizeOf(setpoint), 500);
    EXPECT_EQ(ids.find(setpoint, RecentIds::tagOf(true, QStringLiteral("1"), QByteArray()),
                       t0 + std::chrono::minutes(11), &first, &result),
              RecentIds::Pending);
}

TEST(MqttHandoff, KeepsOnlyTheLatestStateOfABlock)
{
    Handoff h(3, [](Request&&) {}, 4);
    for (int i = 1; i <= 1000; ++i) {
        VarState s;
        s.settled = true;
        s.everGood = true;
        s.lastGoodUs = i;
        h.setBlock(1, s);
    }
    VarState failed;
    failed.settled = true;
    failed.quality = Quality::Failed;
    h.setBlock(2, failed);
    Handoff::Work w;
    h.take(&w);
    ASSERT_EQ(w.blocks, (std::vector<int>{1, 2}));
    EXPECT_EQ(w.states[0].lastGoodUs, 1000);
    EXPECT_EQ(w.states[1].quality, Quality::Failed);
    h.take(&w);
    EXPECT_TRUE(w.blocks.empty());
}

// A take hands over what changed since the last one and nothing older, also
// when a block changes again right after it was taken, and one learnt late.
TEST(MqttHandoff, ChangesAfterATakeComeWithTheNext)
{
    Handoff h(4, [](Request&&) {}, 4);
    Handoff::Work w;
    for (int round = 1; round <= 3; ++round) {
        for (int b : {3, 1, 3, 6}) {
            VarState s;
            s.settled = true;
            s.lastGoodUs = round * 10 + b;
            h.setBlock(b, s);
        }
        h.take(&w);
        ASSERT_EQ(w.blocks, (std::vector<int>{3, 1, 6})) << round;
        EXPECT_EQ(w.states[0].lastGoodUs, round * 10 + 3);
        EXPECT_EQ(w.states[1].lastGoodUs, round * 10 + 1);
        EXPECT_EQ(w.states[2].lastGoodUs, round * 10 + 6);
    }
}

TEST(MqttHandoff, AReloadDropsTheOldListsChanges)
{
    Handoff h(3, [](Request&&) {}, 4);
    VarState s;
    s.settled = true;
    h.setBlocks(std::vector<int>{0, 2}.data(), std::vector<VarState>{s, s}.data(), 2);
    h.addBlock(BlockDef{});
    auto list = std::make_shared<ReadList>();
    list->vars = {var("D0:1"), var("D1:1")};
    list->blocks = {BlockDef{}};
    h.reload(list);
    h.setBlock(0, s);
    Handoff::Work w;
    h.take(&w);
    EXPECT_EQ(w.list, list);
    EXPECT_EQ(w.blocks, std::vector<int>{0}) << "only changes made for the new list";
    EXPECT_TRUE(w.newBlocks.empty()) << "a block learnt for the old list";
    h.take(&w);
    EXPECT_FALSE(w.list);
}

// The host's quality of a variable reaches the gateway as the latest state
// alone, however often it changed between two takes; a list the gateway
// cannot follow turns every variable stale; a new list drops what was said
// of the old one's variables.
TEST(MqttHandoff, AVariablesLatestQualityIsHandedOverOnce)
{
    Handoff h(1, [](Request&&) {});
    auto state = [](Quality q, int endCode) {
        VarState s;
        s.settled = true;
        s.quality = q;
        s.endCode = endCode;
        return s;
    };
    const int vars[] = {3, 1, 3};
    const VarState states[] = {state(Quality::Uncertain, 0), state(Quality::Good, 0), state(Quality::Failed, 0x53)};
    h.setVars(vars, states, 3);
    Handoff::Work w;
    h.take(&w);
    ASSERT_EQ(w.vars, (std::vector<int>{3, 1}));
    EXPECT_EQ(w.varStates[0].quality, Quality::Failed) << "the latest state of variable 3";
    EXPECT_EQ(w.varStates[0].endCode, 0x53);
    EXPECT_FALSE(w.staleAll);
    h.take(&w);
    EXPECT_TRUE(w.vars.empty());

    h.setVars(vars, states, 1);
    h.staleAll();
    h.take(&w);
    EXPECT_TRUE(w.staleAll);
    EXPECT_TRUE(w.vars.empty()) << "said before the list went stale";

    h.setVars(vars, states, 2);
    auto list = std::make_shared<ReadList>();
    h.reload(list);
    h.take(&w);
    EXPECT_EQ(w.list, list);
    EXPECT_TRUE(w.vars.empty()) << "said of the old list's variables";
}

TEST(MqttHandoff, OpenRequestsAreBounded)
{
    std::vector<Request> taken;  // the loop's inbox
    Handoff h(1, [&](Request&& q) { taken.push_back(std::move(q)); }, 2);
    Request c;
    EXPECT_TRUE(h.submit(c));
    EXPECT_TRUE(h.submit(c));
    EXPECT_FALSE(h.submit(c)) << "a third open request is refused, not queued";
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_FALSE(h.submit(c)) << "taken by the loop is still open until its result";
    h.postResult(RequestResult{});
    Handoff::Work w;
    h.take(&w);
    EXPECT_EQ(w.results.size(), 1u);
    EXPECT_TRUE(h.submit(c));
}
