// The variable file: JSON with the polled variables, the writes and the
// one-shot reads, and settings under the option table's file keys. Every
// mistake is refused as "file: path.key: reason", before anything is sent.
#ifndef OSTREVAN_HOST_VARIABLEFILE_H
#define OSTREVAN_HOST_VARIABLEFILE_H

#include <QByteArray>
#include <QString>

namespace host {

struct Config;
class OptionTable;

// The file's text; name is used in messages. The lists go to cfg, the
// settings where the table's rows put them.
bool parseVarsJson(const QByteArray& json, const QString& name, const OptionTable& settings, Config* cfg,
                   QString* error);

// The file at path, read and parsed as parseVarsJson does.
bool loadVarsFile(const QString& path, const OptionTable& settings, Config* cfg, QString* error);

}  // namespace host

#endif
