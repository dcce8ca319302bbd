/*
 * Joins the connection, the two desks and the publisher into one gateway and keeps the order in
 * which they start, stop and take a new read list. Requests and results do not pass through here:
 * the desks hand their routes to the session at start, and the parts then work with each other
 * directly. The one piece of data handled here is a request's result, which is turned into a
 * history record when there is a store.
 */
#include "mqtt/Gateway.h"

#include "mqtt/Clocks.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace host {
namespace mqtt {

namespace {

std::shared_ptr<ReadList> readListOf(const GatewayConfig& c)
{
    auto list = std::make_shared<ReadList>();
    list->vars = c.vars;
    list->writable = c.writable;
    list->blocks = c.blocks;
    list->blockVars = c.blockVars;
    list->multiStation = c.multiStation;
    return list;
}

}  // namespace

// The members are made in the order the header declares them, and later ones take references to
// earlier ones, so that order must stay. The arguments are moved from: use cfg_ and logger_ after
// that.
Gateway::Gateway(GatewayConfig cfg, Handoff& handoff, ImageReader reader, Logger logger,
                 history::HistoryStore* store)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), topics_(cfg_.prefix),
      session_(cfg_, topics_, handoff, logger_), desk_(cfg_, topics_, handoff, session_),
      history_(topics_, session_, store, cfg_.vars),
      publisher_(cfg_, topics_, handoff, std::move(reader), logger_, session_, desk_, store)
{
    if (store)
        desk_.setRecorder([store](const QByteArray& payload) {
            // The result as its client reads it: what was asked, by which id, and what came of it.
            const QJsonObject o = QJsonDocument::fromJson(payload).object();
            history::WriteRecord w;
            w.atUs = wallUs();
            w.request = o.value(QLatin1String("request")).toString(o.value(QLatin1String("address")).toString());
            const QJsonValue id = o.value(QLatin1String("id"));
            // A missing id leaves clientId unset. A numeric one is written with 17 digits, enough
            // to keep a double exact: 42 becomes "42".
            if (!id.isUndefined())
                w.clientId = id.isString() ? id.toString() : QString::number(id.toDouble(), 'g', 17);
            w.outcome = o.value(QLatin1String("status")).toString();
            w.detail = o.value(QLatin1String("detail")).toString();
            store->append(std::move(w));
        });
}

Gateway::~Gateway()
{
    stop();
}

bool Gateway::start(QString* error)
{
    // In this order, as the operator is told the first thing that is wrong.
    if (!session_.readAddress(error) || !desk_.buildNames(error) || !session_.readPassword(error) ||
        !desk_.checkTopics(error))
        return false;
    publisher_.begin(readListOf(cfg_));
    std::vector<Route> routes = desk_.routes();
    routes.push_back(history_.route());
    if (!session_.open(std::move(routes), error))
        return false;
    history_.start();
    session_.start();
    publisher_.start();
    logger_(session_.startLine());
    return true;
}

void Gateway::stop()
{
    if (!session_.running())
        return;
    // The publisher and the history desk use the session, so it stops last.
    publisher_.stop();
    history_.stop();
    session_.stop();
}

bool Gateway::reload(const GatewayConfig& next, const std::function<void(const std::vector<Withdrawn>&)>& withdraw,
                     QString* why)
{
    if (!desk_.reload(next, readListOf(next), withdraw, why))
        return false;
    // Only once the desk has accepted the list: after a refusal the history desk must keep the old
    // variables as well.
    history_.follow(next.vars);
    return true;
}

GatewayCounters Gateway::counters() const
{
    GatewayCounters c;
    desk_.addTo(&c);
    session_.addTo(&c);
    publisher_.addTo(&c);
    return c;
}

}  // namespace mqtt
}  // namespace host
