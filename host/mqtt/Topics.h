// Topic names. Every topic of a gateway lies under its prefix:
//
//   status              online / offline (retained; offline is the will)
//   value/<NAME>        a polled variable (retained JSON)
//   set/<NAME>          writes to a writable variable
//   result/<NAME>       one result for every write
//   read, read/result   one-shot reads on request
//   metrics             the line's health every few seconds
//   echo                the gateway's own check that its subscription is served
//   heartbeat           each read block's last good read, every few seconds (retained)
//   changes/<NAME>      every change of a variable with its sequence number (QoS 1, not retained)
//   history, history/result  a variable's kept changes on request, a page at a time
//   meta, meta/<N>      the program, the line and the variables (retained; Meta.h)
//
// NAME is the variable's label, or its notation ("D100:5") when it has none,
// with the characters that would change what a topic means replaced by "_".
#ifndef OSTREVAN_HOST_MQTT_TOPICS_H
#define OSTREVAN_HOST_MQTT_TOPICS_H

#include "config/VarNotation.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

namespace host {
namespace mqtt {

// "/", "+", "#" and white space become "_" (a level separator or a wildcard
// inside a name would make it a different topic), and so do the characters
// no topic may carry: control characters (U+0000-U+001F, U+007F-U+009F, as
// a doubly decoded quote mark leaves), non-characters and lone surrogates.
QString topicName(const QString& text);

// The NAME of a variable: its label, else its notation.
QString variableName(const VarRef& v);

// A prefix is one or more topic levels without wildcards, empty levels or
// a leading "$" (topics starting with "$" belong to the broker).
bool checkPrefix(const QString& prefix, QString* why);

// The names of all variables, index for index; two variables with one NAME
// are refused (a subscriber could not tell them apart).
class NameTable {
public:
    bool build(const QVector<VarRef>& vars, QString* error);
    const QString& name(int var) const { return names_[var]; }
    int find(const QString& name) const { return index_.value(name, -1); }
    int size() const { return names_.size(); }

private:
    QStringList names_;
    QHash<QString, int> index_;
};

struct Topics {
    explicit Topics(const QString& prefix);
    QString status, metrics, heartbeat, read, readResult, echo, history, historyResult;
    QString valuePrefix, setPrefix, resultPrefix, changesPrefix;  // "<prefix>/value/" ...
    QString setFilter;                             // "<prefix>/set/+"
    QString value(const QString& name) const { return valuePrefix + name; }
    QString result(const QString& name) const { return resultPrefix + name; }
    QString changes(const QString& name) const { return changesPrefix + name; }
    QString meta;                                  // "<prefix>/meta"
    QString metaPage(int n) const { return meta + QLatin1Char('/') + QString::number(n); }
};

}  // namespace mqtt
}  // namespace host

#endif
