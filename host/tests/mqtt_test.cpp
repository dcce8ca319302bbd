// The gateway's own rules, without a broker: the URL and the settings, topic
// names, the payloads both ways, the memory of recent ids and the hand-off
// between the serial loop and the MQTT threads.
#include "mqtt/Handoff.h"
#include "mqtt/MqttSettings.h"
#include "mqtt/Payloads.h"
#include "mqtt/RecentIds.h"
#include "mqtt/Topics.h"

#include <gtest/gtest.h>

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
    const QJsonObject r = json(valuePayload(var("D0:2"), false, QByteArray(4, '\0'), true, Quality::Failed, 1, 0x53));
    EXPECT_EQ(r.value(QLatin1String("quality")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(r.value(QLatin1String("end_code")).toInt(), 0x53);
    const QJsonObject u = json(valuePayload(var("D0:2"), true, QByteArray(4, '\0'), true, Quality::Uncertain, 1, 0x53));
    EXPECT_EQ(u.value(QLatin1String("quality")).toString(), QStringLiteral("uncertain"));
    EXPECT_FALSE(u.contains(QLatin1String("end_code")));
}

TEST(MqttPayloads, SetRequestsTheWayClientsSendThem)
{
    struct Case { const char* payload; const char* target; bool ok; const char* write; const char* id; const char* says; };
    const Case cases[] = {
        {"1234", "D100:5", true, "D100=1234", nullptr, ""},
        {" 0x4D2 \n", "D100:5", true, "D100=1234", nullptr, ""},
        {"-1", "D100:5", true, "D100=65535", nullptr, ""},
        {"[1,2,3]", "D100:5", true, "D100=1,2,3", nullptr, ""},
        {"{\"values\":[7,\"0x10\"],\"id\":\"a-1\"}", "D100:5", true, "D100=7,16", "a-1", ""},
        {"{\"values\":5,\"id\":42}", "D100:5", true, "D100=5", "42", ""},
        {"[true,false,1]", "M8:3", true, "M8=1,0,1", nullptr, ""},
        {"true", "M8:3", true, "M8=1", nullptr, ""},
        {"[1,2,3,4,5,6]", "D100:5", false, nullptr, nullptr, "6 values for D100:5"},
        {"70000", "D100:5", false, nullptr, nullptr, "-32768 to 65535"},
        {"[1.5]", "D100:5", false, nullptr, nullptr, "whole numbers"},
        {"2", "M8:3", false, nullptr, nullptr, "0, 1, true or false"},
        {"1,2", "D100:5", false, nullptr, nullptr, "JSON list"},
        {"{\"value\":1}", "D100:5", false, nullptr, nullptr, "unknown key \"value\""},
        {"{\"id\":\"x\"}", "D100:5", false, nullptr, nullptr, "\"values\" missing"},
        {"{\"values\":[1],\"id\":{}}", "D100:5", false, nullptr, nullptr, "\"id\""},
        {"[1,", "D100:5", false, nullptr, nullptr, "not valid JSON"},
        {"[]", "D100:5", false, nullptr, nullptr, "no values"},
        {"", "D100:5", false, nullptr, nullptr, "empty"},
        {"hello", "D100:5", false, nullptr, nullptr, "-32768 to 65535"},
    };
    for (const Case& c : cases) {
        SetRequest r;
        QString error;
        const bool ok = parseSetPayload(QByteArray(c.payload), var(c.target), &r, &error);
        EXPECT_EQ(ok, c.ok) << c.payload << ": " << error.toStdString();
        if (ok) {
            EXPECT_EQ(r.write.notation(), QLatin1String(c.write)) << c.payload;
            EXPECT_EQ(r.hasId, c.id != nullptr) << c.payload;
            if (c.id) {
                EXPECT_EQ(r.id, QLatin1String(c.id));
            }
        } else {
            EXPECT_TRUE(error.contains(QLatin1String(c.says))) << c.payload << ": " << error.toStdString();
        }
    }
    SetRequest r;
    QString error;
    EXPECT_FALSE(parseSetPayload(QByteArray(kMaxRequestBytes + 1, ' '), var("D100"), &r, &error));
    EXPECT_TRUE(error.contains(QLatin1String("more than"))) << error.toStdString();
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
        {"[\"D300\"]", false, nullptr, "expected"},
    };
    for (const Case& c : cases) {
        ReadRequest r;
        QString error;
        EXPECT_EQ(parseReadPayload(QByteArray(c.payload), vars, &r, &error), c.ok) << c.payload << ": " << error.toStdString();
        if (c.ok) {
            EXPECT_EQ(r.target.notation(), QLatin1String(c.target));
        } else {
            EXPECT_TRUE(error.contains(QLatin1String(c.says))) << c.payload << ": " << error.toStdString();
        }
    }
    ReadRequest r;
    QString error;
    ASSERT_TRUE(parseReadPayload("{\"address\":\"D300:2\"}", vars, &r, &error));
    EXPECT_EQ(r.target.format, ValueFormat::Hex) << "a read takes the format of the variable it lies in";
}

TEST(MqttPayloads, ResultsNameTheRequestAndItsId)
{
    const QJsonObject o = json(resultPayload(Outcome::Superseded, QStringLiteral("by D100=2"), QStringLiteral("D100=1"),
                                             true, QStringLiteral("x\"1")));
    EXPECT_EQ(o.value(QLatin1String("status")).toString(), QStringLiteral("superseded"));
    EXPECT_EQ(o.value(QLatin1String("request")).toString(), QStringLiteral("D100=1"));
    EXPECT_EQ(o.value(QLatin1String("id")).toString(), QStringLiteral("x\"1"));
    EXPECT_TRUE(json(resultPayload(Outcome::Refused, QString(), QString(), false, QString()))
                    .value(QLatin1String("id")).isNull());
    const VarRef t = var("D300:2");
    const QByteArray raw("\x01\x00\x02\x00", 4);
    const QJsonObject rr = json(readResultPayload(Outcome::Done, QString(), &t, &raw, QString(), true, QStringLiteral("r")));
    EXPECT_EQ(rr.value(QLatin1String("values")).toArray(), (QJsonArray{1, 2}));
    EXPECT_EQ(rr.value(QLatin1String("address")).toString(), QStringLiteral("D300:2"));
    QString id;
    EXPECT_TRUE(salvageId("{\"values\":\"nonsense\",\"id\":\"keep\"}", &id));
    EXPECT_EQ(id, QStringLiteral("keep"));
    EXPECT_FALSE(salvageId("1234", &id));
}

TEST(MqttRecentIds, SecondDeliveryGetsTheFirstResult)
{
    RecentIds ids(std::chrono::minutes(10), 1000);
    const auto t0 = RecentIds::Clock::now();
    const QString key = RecentIds::keyOf(QStringLiteral("speed"), true, QStringLiteral("42"), QByteArray());
    std::uint64_t first = 0;
    QByteArray result;
    EXPECT_EQ(ids.check(key, t0, 7, &first, &result), RecentIds::New);
    EXPECT_EQ(ids.check(key, t0, 8, &first, &result), RecentIds::Pending);
    EXPECT_EQ(first, 7u);
    ids.finish(key, "done!");
    EXPECT_EQ(ids.check(key, t0 + std::chrono::minutes(9), 9, &first, &result), RecentIds::Finished);
    EXPECT_EQ(result, QByteArray("done!"));
    // The same id on another variable is another request.
    EXPECT_EQ(ids.check(RecentIds::keyOf(QStringLiteral("level"), true, QStringLiteral("42"), QByteArray()), t0, 10,
                        &first, &result),
              RecentIds::New);
    // Ten minutes on, it is forgotten.
    EXPECT_EQ(ids.check(key, t0 + std::chrono::minutes(10), 11, &first, &result), RecentIds::New);
    // Correlation data stands in for a missing id; nothing at all: no key.
    EXPECT_NE(RecentIds::keyOf(QStringLiteral("s"), false, QString(), QByteArray("\x01\x02", 2)), QString());
    EXPECT_EQ(RecentIds::keyOf(QStringLiteral("s"), false, QString(), QByteArray()), QString());
}

TEST(MqttRecentIds, AFloodOfIdsStaysBounded)
{
    RecentIds ids(std::chrono::minutes(10), 100);
    const auto t0 = RecentIds::Clock::now();
    std::uint64_t first = 0;
    QByteArray result;
    for (int i = 0; i < 10000; ++i)
        ids.check(QString::number(i), t0, std::uint64_t(i), &first, &result);
    EXPECT_LE(ids.size(), 100);
    EXPECT_EQ(ids.check(QStringLiteral("9999"), t0, 1, &first, &result), RecentIds::Pending);
}

TEST(MqttHandoff, KeepsOnlyTheLatestStateOfAVariable)
{
    Handoff h(3, 4);
    for (int i = 1; i <= 1000; ++i) {
        VarState s;
        s.settled = true;
        s.everGood = true;
        s.lastGoodUs = i;
        h.setVar(1, s);
    }
    VarState failed;
    failed.settled = true;
    failed.quality = Quality::Failed;
    h.setVar(2, failed);
    Handoff::Work w;
    h.take(&w);
    ASSERT_EQ(w.vars, (std::vector<int>{1, 2}));
    EXPECT_EQ(w.states[0].lastGoodUs, 1000);
    EXPECT_EQ(w.states[1].quality, Quality::Failed);
    h.take(&w);
    EXPECT_TRUE(w.vars.empty());
    h.takeAll(&w);
    EXPECT_EQ(w.vars.size(), 3u);
    EXPECT_EQ(w.states[1].lastGoodUs, 1000);
}

TEST(MqttHandoff, OpenRequestsAreBounded)
{
    Handoff h(1, 2);
    Command c;
    EXPECT_TRUE(h.submit(c));
    EXPECT_TRUE(h.submit(c));
    EXPECT_FALSE(h.submit(c)) << "a third open request is refused, not queued";
    std::vector<Command> taken;
    h.takeCommands(&taken);
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_FALSE(h.submit(c)) << "taken by the loop is still open until its result";
    h.postResult(CommandResult{});
    Handoff::Work w;
    h.take(&w);
    EXPECT_EQ(w.results.size(), 1u);
    EXPECT_TRUE(h.submit(c));
}
