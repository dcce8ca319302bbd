// A password kept in a file of its own (never on a command line, which `ps`
// shows): its first line, without the line end.
#ifndef OSTREVAN_HOST_SECRETFILE_H
#define OSTREVAN_HOST_SECRETFILE_H

#include <QByteArray>
#include <QString>

namespace host {

// option names the file in a refusal ("--mqtt-password-file"); the secret
// itself is never put in a message.
bool readSecretFile(const QString& option, const QString& path, QByteArray* secret, QString* error);

}  // namespace host

#endif
