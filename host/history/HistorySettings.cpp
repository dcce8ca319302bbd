/*
 * Tells from the history target whether it is a PostgreSQL database or a file, takes a PostgreSQL
 * URL apart, and checks the history options against each other. validateHistory runs the URL
 * parser and the password reader only to see whether they succeed and drops their results, so
 * whoever needs the address or password calls them again. Nothing connects to a database here.
 */
#include "history/HistorySettings.h"

#include "config/SecretFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace host {
namespace history {

bool HistorySettings::isPostgres() const
{
    return target.startsWith(QLatin1String("postgresql://")) || target.startsWith(QLatin1String("postgres://"));
}

bool parsePostgresUrl(const QString& url, PostgresAddress* a, QString* error)
{
    const auto fail = [&](const QString& why) {
        *error = QStringLiteral("--history %1: %2").arg(url, why);
        return false;
    };
    QString rest = url;
    if (rest.startsWith(QLatin1String("postgresql://")))
        rest = rest.mid(13);
    else if (rest.startsWith(QLatin1String("postgres://")))
        rest = rest.mid(11);
    else
        return fail(QStringLiteral("not a postgresql:// URL"));
    // The first slash ends the host part; a second one lands in the database name and is refused
    // there.
    const int slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return fail(QStringLiteral("names no database (postgresql://HOST[:PORT]/DB)"));
    QString authority = rest.left(slash);
    a->database = rest.mid(slash + 1);
    if (a->database.isEmpty() || a->database.contains(QRegularExpression(QStringLiteral("[/?#%@\\s]"))))
        return fail(QStringLiteral("the database must be one plain name (no parameters)"));
    // Splits at the last @, so any earlier one falls into the user name, where the pattern refuses
    // it.
    const int at = authority.lastIndexOf(QLatin1Char('@'));
    a->user.clear();
    if (at >= 0) {
        a->user = authority.left(at);
        authority = authority.mid(at + 1);
        // A password on the command line shows in ps and in shell histories.
        if (a->user.contains(QLatin1Char(':')))
            return fail(QStringLiteral("a password never goes in the URL: put it in --history-password-file"));
        if (a->user.isEmpty() || a->user.contains(QRegularExpression(QStringLiteral("[/?#%@\\s]"))))
            return fail(QStringLiteral("the user must be one plain name"));
    }
    // An IPv6 address needs its brackets, otherwise its colons could not be told from the one
    // before the port.
    static const QRegularExpression hostPort(
        QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9._-]+)(?::([0-9]{1,5}))?$"));
    const QRegularExpressionMatch m = hostPort.match(authority);
    if (!m.hasMatch())
        return fail(QStringLiteral("expected HOST[:PORT] before the database"));
    a->host = m.captured(1);
    if (a->host.startsWith(QLatin1Char('[')))
        a->host = a->host.mid(1, a->host.size() - 2);
    a->port = m.captured(2);
    // Five digits still allow 99999, hence the range check.
    if (!a->port.isEmpty() && (a->port.toInt() < 1 || a->port.toInt() > 65535))
        return fail(QStringLiteral("the port must be 1 to 65535"));
    if (a->port.isEmpty())
        a->port = QStringLiteral("5432");
    return true;
}

bool readHistoryPassword(const QString& path, QByteArray* password, QString* error)
{
    return readSecretFile(QStringLiteral("--history-password-file"), path, password, error);
}

bool validateHistory(const HistorySettings& s, QString* error)
{
    if (!s.enabled()) {
        if (!s.passwordFile.isEmpty()) {
            *error = QStringLiteral("--history-password-file needs --history postgresql://...");
            return false;
        }
        return true;
    }
    if (!s.isPostgres()) {
        // Without this, a URL of another scheme would be taken for a file name.
        if (s.target.contains(QLatin1String("://"))) {
            *error = QStringLiteral("--history %1: a file, or postgresql://HOST[:PORT]/DB").arg(s.target);
            return false;
        }
        if (!s.passwordFile.isEmpty()) {
            *error = QStringLiteral("--history-password-file is for a PostgreSQL history, not a file");
            return false;
        }
        return true;
    }
    PostgresAddress a;
    if (!parsePostgresUrl(s.target, &a, error))
        return false;
    // Read now so that an unusable password file is reported during validation.
    if (!s.passwordFile.isEmpty()) {
        QByteArray password;
        if (!readHistoryPassword(s.passwordFile, &password, error))
            return false;
    }
    return true;
}

}  // namespace history
}  // namespace host
