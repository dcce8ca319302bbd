#include "mqtt/Gateway.h"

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

Gateway::Gateway(GatewayConfig cfg, Handoff& handoff, ImageReader reader, Logger logger)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), topics_(cfg_.prefix),
      session_(cfg_, topics_, handoff, logger_), desk_(cfg_, topics_, handoff, session_),
      publisher_(cfg_, topics_, handoff, std::move(reader), logger_, session_, desk_)
{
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
    if (!session_.open(desk_.routes(), error))
        return false;
    session_.start();
    publisher_.start();
    logger_(session_.startLine());
    return true;
}

void Gateway::stop()
{
    if (!session_.running())
        return;
    publisher_.stop();
    session_.stop();
}

bool Gateway::reload(const GatewayConfig& next, const std::function<void(const std::vector<Withdrawn>&)>& withdraw,
                     QString* why)
{
    return desk_.reload(next, readListOf(next), withdraw, why);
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
