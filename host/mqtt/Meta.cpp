/*
 * Builds the JSON messages in which the gateway describes itself and feeds them to the broker
 * session bit by bit. metaMessages renders each variable once, then lays the pieces out as one
 * message or as numbered pages; SelfDescription keeps the resulting queue. follow() and
 * connected() both lead to build(), which replaces the queue and puts the clears of vanished
 * topics first, and publish() works through it from next_ whenever the session has room. Nothing
 * is built until a connection and a read list are both there.
 */
#include "mqtt/Meta.h"

#include "config/Options.h"
#include "mqtt/BrokerSession.h"
#include "mqtt/Clocks.h"
#include "mqtt/Discovery.h"
#include "mqtt/Payloads.h"

#include <algorithm>

namespace host {
namespace mqtt {

namespace {

// A packet's bytes beside its topic and payload: the fixed header, the
// remaining length, the topic's length, a packet id and MQTT 5's empty
// properties, with room to spare.
constexpr int kPacketOverhead = 16;

// The key goes out unescaped, so callers pass plain literals without quotes or backslashes.
void appendKey(QByteArray* out, const char* key)
{
    out->append('"');
    out->append(key);
    out->append("\":");
}

// Starts with a comma, as appendBool and appendText do, so an object's first member has to be
// written with appendKey by itself.
void appendInt(QByteArray* out, const char* key, long long n)
{
    out->append(',');
    appendKey(out, key);
    out->append(QByteArray::number(n));
}

void appendBool(QByteArray* out, const char* key, bool b)
{
    out->append(',');
    appendKey(out, key);
    out->append(b ? "true" : "false");
}

void appendText(QByteArray* out, const char* key, const QString& text)
{
    out->append(',');
    appendKey(out, key);
    appendJsonString(out, text);
}

QByteArray lineJson(const LineInfo& l)
{
    QByteArray out("{");
    appendKey(&out, "port");
    appendJsonString(&out, l.port);
    appendInt(&out, "baud", l.baud);
    appendInt(&out, "data_bits", l.dataBits);
    appendText(&out, "parity", l.parity);
    appendInt(&out, "stop_bits", l.stopBits);
    appendText(&out, "flow", l.flow);
    appendInt(&out, "station", l.station);
    appendBool(&out, "multi_station", l.multiStation);
    appendInt(&out, "comm_mode", l.commMode);
    appendInt(&out, "block_words", l.blockWords);
    appendBool(&out, "compact", l.compactFrame);
    appendInt(&out, "timeout_ms", l.timeoutMs);
    appendInt(&out, "retries", l.retries);
    appendBool(&out, "simulate", l.simulate);
    out.append('}');
    return out;
}

// Optional members are left out rather than sent empty: label and unit when blank, scale and
// offset when the variable is not scaled, station when it is negative.
QByteArray variableJson(const VarRef& v, bool writable, const QString& name, const Topics& topics)
{
    QByteArray out("{");
    appendKey(&out, "name");
    appendJsonString(&out, name);
    if (!v.label.isEmpty())
        appendText(&out, "label", v.label);
    appendText(&out, "address", v.notation());
    out.append(",\"type\":\"");
    out.append(valueTypeName(v));
    out.append('"');
    appendInt(&out, "count", v.shownCount());
    if (!v.unit.isEmpty())
        appendText(&out, "unit", v.unit);
    out.append(",\"format\":\"");
    out.append(effectiveFormat(v));
    out.append('"');
    appendBool(&out, "writable", writable);
    appendInt(&out, "every", v.every);
    if (v.isScaled()) {
        out.append(",\"scale\":");
        appendJsonNumber(&out, v.scale);
        out.append(",\"offset\":");
        appendJsonNumber(&out, v.offset);
    }
    if (v.station >= 0)
        appendInt(&out, "station", v.station);
    appendText(&out, "topic", topics.value(name));
    out.append('}');
    return out;
}

// "program", "version", "prefix", "ts": the same at the head of meta and of
// each of its pages, so that a reader can tell pages of one meta apart from
// the rest.
QByteArray headJson(const QString& prefix, std::int64_t nowUs)
{
    // The object is left open: the caller adds its own members and the closing brace.
    QByteArray out("{\"program\":\"ostrevan-host\"");
    appendText(&out, "version", QString::fromLatin1(programVersion()));
    appendText(&out, "prefix", prefix);
    out.append(",\"ts\":");
    appendIsoTime(&out, nowUs);
    return out;
}

}  // namespace

std::vector<Retained> metaMessages(const QString& prefix, const LineInfo& line, const ReadList& list,
                                   const NameTable& names, const Topics& topics, std::int64_t nowUs, int maxPacket)
{
    const int n = list.vars.size();
    std::vector<QByteArray> entries(static_cast<std::size_t>(n));
    long long all = 0;
    for (int v = 0; v < n; ++v) {
        entries[std::size_t(v)] = variableJson(list.vars[v], list.writable[v], names.name(v), topics);
        // One byte more for the comma between entries, which overstates the joined length by a
        // single comma.
        all += entries[std::size_t(v)].size() + 1;
    }
    const QByteArray head = headJson(prefix, nowUs);
    QByteArray meta = head;
    meta.append(",\"line\":");
    meta.append(lineJson(line));
    appendInt(&meta, "variable_count", n);
    const QByteArray metaTopic = topics.meta.toUtf8();
    // A bound below 1024 is raised to 1024, so room is never less than 1024 - 16 = 1008 bytes.
    const long long room = (long long)std::max(maxPacket, 1024) - kPacketOverhead;
    std::vector<Retained> out;
    // All in one message when it fits ("pages":0).
    if (meta.size() + 32 + all + metaTopic.size() <= room) {
        // The 32 bytes allowed for in the test cover the 26 added to meta from here on: 24 for
        // these two members and 2 for the closing brackets.
        meta.append(",\"pages\":0,\"variables\":[");
        for (int v = 0; v < n; ++v) {
            if (v)
                meta.append(',');
            meta.append(entries[std::size_t(v)]);
        }
        meta.append("]}");
        out.push_back({metaTopic, meta});
        return out;
    }
    // Else in pages meta/1..N, each as full as its packet allows (a variable
    // too large for any page alone still gets one: refused by the broker's
    // library, it is said in the log).
    std::vector<std::pair<int, int>> pages;  // first variable, end
    // An upper estimate of a page without its entries: 96 bytes for page, pages, first and the
    // brackets, 8 for the number added to the topic. It has to be an estimate, as the page count
    // only comes out of the loop below.
    const long long pageHead = head.size() + 96 + topics.meta.toUtf8().size() + 8;
    for (int v = 0; v < n;) {
        int end = v;
        long long size = pageHead;
        // end == v lets the first entry in whatever its size, so the outer loop always advances.
        // With room 1008, a pageHead of 300 and entries of 200 bytes, three fit (300 + 3 * 201 =
        // 903); a fourth would make 1104 and opens the next page.
        while (end < n && (end == v || size + entries[std::size_t(end)].size() + 1 <= room)) {
            size += entries[std::size_t(end)].size() + 1;
            ++end;
        }
        pages.emplace_back(v, end);
        v = end;
    }
    appendInt(&meta, "pages", long(pages.size()));
    meta.append('}');
    // The index goes out before its pages and tells a reader how many to expect.
    out.push_back({metaTopic, meta});
    for (std::size_t p = 0; p < pages.size(); ++p) {
        QByteArray page = head;
        appendInt(&page, "page", long(p + 1));
        appendInt(&page, "pages", long(pages.size()));
        appendInt(&page, "first", pages[p].first);
        page.append(",\"variables\":[");
        for (int v = pages[p].first; v < pages[p].second; ++v) {
            if (v > pages[p].first)
                page.append(',');
            page.append(entries[std::size_t(v)]);
        }
        page.append("]}");
        out.push_back({topics.metaPage(int(p + 1)).toUtf8(), page});
    }
    return out;
}

SelfDescription::SelfDescription(const QString& prefix, const LineInfo& line, const QString& haPrefix, int qos,
                                 const Topics& topics)
    : prefix_(prefix), haPrefix_(haPrefix), line_(line), qos_(qos), topics_(topics)
{
}

// Only pointers are kept, so list and names must live until the next follow(). Before the first
// connection nothing is built, as the broker's packet limit is not known yet; connected() builds
// then.
void SelfDescription::follow(const ReadList& list, const NameTable& names)
{
    list_ = &list;
    names_ = &names;
    if (everConnected_)
        build();
}

void SelfDescription::connected(int maxPacket)
{
    everConnected_ = true;
    // Zero or less counts as no limit named; a limit above kDefaultMetaPacket is cut down to it.
    maxPacket_ = maxPacket > 0 ? std::min(maxPacket, kDefaultMetaPacket) : kDefaultMetaPacket;
    build();
}

void SelfDescription::build()
{
    // Connected before the first follow(): that call will build, as everConnected_ is set by now.
    if (!list_)
        return;
    std::vector<Retained> now =
        metaMessages(prefix_, line_, *list_, *names_, topics_, wallUs(), maxPacket_);
    if (!haPrefix_.isEmpty()) {
        std::vector<Retained> configs = discoveryMessages(haPrefix_, prefix_, *list_, *names_, topics_, qos_);
        now.insert(now.end(), std::make_move_iterator(configs.begin()), std::make_move_iterator(configs.end()));
    }
    QSet<QByteArray> topics;
    for (const Retained& r : now)
        topics.insert(r.topic);
    // What the last list had and this one has not (pages past the new last
    // one, the configs of removed variables), cleared; and a clear that did
    // not go out yet is still owed.
    for (const Retained& r : pending_)
        if (r.payload.isEmpty() && !topics.contains(r.topic) && std::size_t(&r - pending_.data()) >= next_)
            published_.insert(r.topic);
    std::vector<Retained> clears;
    for (const QByteArray& t : published_)
        if (!topics.contains(t))
            clears.push_back({t, QByteArray()});
    // QSet iterates in no fixed order; sorting makes the order of the clears repeatable.
    std::sort(clears.begin(), clears.end(), [](const Retained& a, const Retained& b) { return a.topic < b.topic; });
    pending_ = std::move(clears);
    pending_.insert(pending_.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
    // The whole queue starts over, also for topics that had already gone out with the build
    // before.
    next_ = 0;
    // Has to come after the clears are worked out, since they are the difference from the previous
    // build's topics.
    published_ = topics;
}

// Meant to be called repeatedly: next_ survives a false return, so the next call resumes at the
// message that was held back. An empty queue gives true at once.
bool SelfDescription::publish(BrokerSession& session, const std::function<void(const QString&)>& logger)
{
    for (; next_ < pending_.size(); ++next_) {
        if (session.windowFull() || !session.connected())
            return false;
        const Retained& r = pending_[next_];
        QString why;
        const Delivery d = session.publishRetained(r.topic, r.payload.constData(), r.payload.size(), qos_, &why);
        if (d == Delivery::Later)
            return false;
        // A message that can never go is logged and passed over, so that it does not block those
        // behind it.
        if (d == Delivery::Never)
            logger(QStringLiteral("mqtt: %1 cannot be published (%2 bytes: %3)")
                       .arg(QString::fromUtf8(r.topic.left(200))).arg(r.payload.size()).arg(why));
    }
    return true;
}

}  // namespace mqtt
}  // namespace host
