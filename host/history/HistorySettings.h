// The history's own settings (--history, --history-max-mb,
// --history-password-file) and the PostgreSQL address they may name.
#ifndef OSTREVAN_HOST_HISTORY_HISTORYSETTINGS_H
#define OSTREVAN_HOST_HISTORY_HISTORYSETTINGS_H

#include <QByteArray>
#include <QString>

namespace host {
namespace history {

struct HistorySettings {
    QString target;        // an SQLite file or postgresql://HOST[:PORT]/DB; empty: no history
    int maxMb = 1024;      // SQLite: the changes kept within this much of the file
    QString passwordFile;  // PostgreSQL: the password is the file's first line
    bool enabled() const { return !target.isEmpty(); }
    bool isPostgres() const;
};

// postgresql://[USER@]HOST[:PORT]/DB (or postgres://); HOST may be [v6].
struct PostgresAddress {
    QString user, host, port, database;
};
bool parsePostgresUrl(const QString& url, PostgresAddress* a, QString* error);

// The first line of the file, without its line end; an empty one is refused.
bool readHistoryPassword(const QString& path, QByteArray* password, QString* error);

// The settings together: a URL without a password in it, the password file
// only for PostgreSQL and readable.
bool validateHistory(const HistorySettings& s, QString* error);

}  // namespace history
}  // namespace host

#endif
