// The history in a PostgreSQL database that many gateways may share: each
// row carries its gateway's id.
#ifndef OSTREVAN_HOST_HISTORY_POSTGRESBACKEND_H
#define OSTREVAN_HOST_HISTORY_POSTGRESBACKEND_H

#include "history/HistoryStore.h"

#include <QString>

#include <memory>

namespace host {
namespace history {

// Connects (the password from settings.passwordFile only), creates the
// schema when missing, refuses one of a newer schema.
std::unique_ptr<Backend> openPostgresBackend(const HistorySettings& settings, const QString& gatewayId,
                                             QString* error);

}  // namespace history
}  // namespace host

#endif
