// meta's pages and the ids of Home Assistant's discovery configs: the parts
// of the gateway's self-description a broker test would find only by luck
// (a page one byte over its packet, two names meeting in one id).
#include "mqtt/Discovery.h"
#include "mqtt/Meta.h"
#include "mqtt/MqttOptions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace host;
using namespace host::mqtt;

namespace {

ReadList listOf(int n, int labelLength)
{
    ReadList list;
    for (int i = 0; i < n; ++i) {
        VarRef v;
        QString error;
        EXPECT_TRUE(parseVarRef(QStringLiteral("D%1").arg(i), &v, &error)) << error.toStdString();
        v.label = QStringLiteral("v%1 ").arg(i) + QString(labelLength, QLatin1Char('x'));
        list.vars << v;
        list.writable << (i % 3 == 0);
    }
    return list;
}

// The bytes of a PUBLISH at QoS 1 in MQTT 5: fixed header, remaining
// length, topic, packet id, empty properties.
int packetBytes(const Retained& r)
{
    const int rest = 2 + r.topic.size() + 2 + 1 + r.payload.size();
    return 1 + (rest < 128 ? 1 : rest < 16384 ? 2 : rest < 2097152 ? 3 : 4) + rest;
}

}  // namespace

TEST(Meta, PagesHoldEveryVariableInOrderEachWithinItsPacket)
{
    const Topics topics(QStringLiteral("plant/line1"));
    struct Case {
        int vars, labelLength, maxPacket, pages;  // pages -1: more than one, any number
    } cases[] = {
        {3, 5, 262144, 0},      // fits: all in meta
        {0, 0, 1024, 0},        // no variables at all
        {200, 10, 4096, -1},
        {2000, 40, 262144, -1},  // past the gateway's own cap
        {50, 40, 1024, -1},      // the smallest packet taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vars << " variables, packets of " << c.maxPacket);
        const ReadList list = listOf(c.vars, c.labelLength);
        NameTable names;
        QString error;
        ASSERT_TRUE(names.build(list.vars, &error));
        const std::vector<Retained> out = metaMessages(QStringLiteral("plant/line1"), LineInfo(), list, names, topics,
                                                       1700000000000000, c.maxPacket);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].topic, QByteArray("plant/line1/meta"));
        const QJsonObject meta = QJsonDocument::fromJson(out[0].payload).object();
        EXPECT_EQ(meta.value(QStringLiteral("variable_count")).toInt(), c.vars);
        const int pages = meta.value(QStringLiteral("pages")).toInt();
        if (c.pages >= 0)
            EXPECT_EQ(pages, c.pages);
        else
            EXPECT_GT(pages, 1);
        EXPECT_EQ(int(out.size()), 1 + pages);
        QStringList seen;
        if (pages == 0)
            for (const QJsonValue& v : meta.value(QStringLiteral("variables")).toArray())
                seen << v.toObject().value(QStringLiteral("name")).toString();
        else
            EXPECT_FALSE(meta.contains(QStringLiteral("variables")));
        for (std::size_t p = 0; p < out.size(); ++p) {
            EXPECT_LE(packetBytes(out[p]), c.maxPacket) << out[p].topic.toStdString();
            if (p == 0)
                continue;
            EXPECT_EQ(out[p].topic, topics.metaPage(int(p)).toUtf8());
            const QJsonObject page = QJsonDocument::fromJson(out[p].payload).object();
            EXPECT_EQ(page.value(QStringLiteral("ts")), meta.value(QStringLiteral("ts")));
            EXPECT_EQ(page.value(QStringLiteral("first")).toInt(), seen.size());
            for (const QJsonValue& v : page.value(QStringLiteral("variables")).toArray())
                seen << v.toObject().value(QStringLiteral("name")).toString();
        }
        QStringList want;
        for (int v = 0; v < c.vars; ++v)
            want << names.name(v);
        EXPECT_EQ(seen, want);
    }
}

TEST(Discovery, IdsAreWhatHomeAssistantTakesAndNeverMeet)
{
    // Kept as they are when already allowed; otherwise "_" and a hash of
    // the original, so that "a/b" and "a_b" stay two ids.
    EXPECT_EQ(discoveryId(QStringLiteral("tank_levels-2")), QStringLiteral("tank_levels-2"));
    const QStringList names = {QStringLiteral("a/b"), QStringLiteral("a_b"), QStringLiteral("a.b"),
                               QStringLiteral("a b"), QStringLiteral("D300:4"), QStringLiteral("caf\u00e9"),
                               QString()};
    QSet<QString> ids;
    for (const QString& n : names) {
        const QString id = discoveryId(n);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-zA-Z0-9_-]+$")).match(id).hasMatch()) << id.toStdString();
        EXPECT_EQ(id, discoveryId(n)) << "the same on every start";
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), names.size());
}

TEST(Discovery, APrefixWithWildcardsIsRefused)
{
    MqttSettings s;
    s.url = QStringLiteral("mqtt://127.0.0.1:1883");
    VarRef v;
    QString error;
    ASSERT_TRUE(parseVarRef(QStringLiteral("D100"), &v, &error));
    for (const char* bad : {"home/#", "+", "$SYS", "a//b"}) {
        s.haDiscovery = QLatin1String(bad);
        EXPECT_FALSE(validateGateway(s, {v}, &error)) << bad;
        EXPECT_TRUE(error.contains(QLatin1String("--ha-discovery"))) << error.toStdString();
    }
    s.haDiscovery = QStringLiteral("homeassistant");
    EXPECT_TRUE(validateGateway(s, {v}, &error)) << error.toStdString();
}
