/*
 * Reads a password from the first line of a regular file; the caller's secret is written only on
 * success, and each refusal names the option and the path.
 */
#include "config/SecretFile.h"

#include <QFile>
#include <QFileInfo>

namespace host {

bool readSecretFile(const QString& option, const QString& path, QByteArray* secret, QString* error)
{
    QFile f(path);
    if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 %2: not a readable file").arg(option, path);
        return false;
    }
    QByteArray first = f.readLine(4096);
    while (first.endsWith('\n') || first.endsWith('\r'))
        first.chop(1);
    // Checked after stripping, so a lone line end counts as empty.
    if (first.isEmpty()) {
        *error = QStringLiteral("%1 %2: the first line is empty").arg(option, path);
        return false;
    }
    *secret = first;
    return true;
}

}  // namespace host
