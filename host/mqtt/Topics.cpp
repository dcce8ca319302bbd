/*
 * Turns labels into names that fit one topic level, keeps them unique and joins them to the
 * gateway's prefix. Topics concatenates without checking, so a prefix has to pass checkPrefix()
 * first and names should come from a NameTable.
 */
#include "mqtt/Topics.h"

namespace host {
namespace mqtt {

// Each unsuitable code point becomes one "_": "Tank 1/Level" gives "Tank_1_Level". Different
// labels can end up equal, as "a/b" and "a b" do; NameTable::build() catches that.
QString topicName(const QString& text)
{
    // Code points, so that a character beyond the first plane is judged as one.
    QVector<uint> points = text.toUcs4();
    for (uint& c : points)
        if (c == '/' || c == '+' || c == '#' || QChar::isSpace(c) || c == 0 ||
            QChar::category(c) == QChar::Other_Control || QChar::isNonCharacter(c) ||
            QChar::category(c) == QChar::Other_Surrogate)
            c = '_';
    return QString::fromUcs4(points.constData(), points.size());
}

QString variableName(const VarRef& v)
{
    return topicName(v.label.isEmpty() ? v.notation() : v.label);
}

bool checkPrefix(const QString& prefix, QString* why)
{
    if (prefix.isEmpty()) {
        *why = QStringLiteral("empty");
        return false;
    }
    if (prefix.startsWith(QLatin1Char('$'))) {
        *why = QStringLiteral("topics starting with \"$\" belong to the broker");
        return false;
    }
    if (prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#')) ||
        prefix.contains(QChar(0))) {
        *why = QStringLiteral("no wildcards (+, #) in a prefix");
        return false;
    }
    // split() keeps empty parts, so "/plant" gives an empty first level and "a//b" an empty middle
    // one.
    for (const QString& level : prefix.split(QLatin1Char('/')))
        if (level.isEmpty()) {
            *why = QStringLiteral("an empty topic level (a leading, trailing or doubled \"/\")");
            return false;
        }
    // Counted in UTF-8 bytes: 600 two-byte characters make 1,200 and are refused.
    if (prefix.toUtf8().size() > 1024) {
        *why = QStringLiteral("longer than 1024 bytes");
        return false;
    }
    return true;
}

bool NameTable::build(const QVector<VarRef>& vars, QString* error)
{
    // Cleared first so that a table can be built again. After a false return it holds only the
    // names before the clash and must not be used.
    names_.clear();
    index_.clear();
    for (int i = 0; i < vars.size(); ++i) {
        const QString n = variableName(vars[i]);
        const auto seen = index_.constFind(n);
        if (seen != index_.constEnd()) {
            *error = QStringLiteral("variables %1 and %2 have the same MQTT name \"%3\"; give one a "
                                    "label of its own")
                         .arg(vars[*seen].notation(), vars[i].notation(), n);
            return false;
        }
        // Both tables grow together, so find() returns the position at which name() gives the same
        // text.
        index_.insert(n, i);
        names_ << n;
    }
    return true;
}

// The per-variable prefixes end in "/", so a name is simply appended: prefix "plant" and name
// "Level" give "plant/result/Level".
Topics::Topics(const QString& prefix)
    : status(prefix + QStringLiteral("/status")),
      metrics(prefix + QStringLiteral("/metrics")),
      heartbeat(prefix + QStringLiteral("/heartbeat")),
      read(prefix + QStringLiteral("/read")),
      readResult(prefix + QStringLiteral("/read/result")),
      echo(prefix + QStringLiteral("/echo")),
      history(prefix + QStringLiteral("/history")),
      historyResult(prefix + QStringLiteral("/history/result")),
      valuePrefix(prefix + QStringLiteral("/value/")),
      setPrefix(prefix + QStringLiteral("/set/")),
      resultPrefix(prefix + QStringLiteral("/result/")),
      changesPrefix(prefix + QStringLiteral("/changes/")),
      setFilter(prefix + QStringLiteral("/set/+")),
      meta(prefix + QStringLiteral("/meta"))
{
}

}  // namespace mqtt
}  // namespace host
