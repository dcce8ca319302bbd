// The history in an SQLite file: WAL, synchronous=NORMAL, the changes kept
// within a bound of the file's size by dropping the oldest.
#ifndef OSTREVAN_HOST_HISTORY_SQLITEBACKEND_H
#define OSTREVAN_HOST_HISTORY_SQLITEBACKEND_H

#include "history/HistoryStore.h"

#include <QString>

#include <memory>

namespace host {
namespace history {

// Creates the file and its schema when missing; refuses one of a newer
// schema. maxBytes: the bound of the changes' pages in the file.
std::unique_ptr<Backend> openSqliteBackend(const QString& path, long long maxBytes, QString* error);

}  // namespace history
}  // namespace host

#endif
