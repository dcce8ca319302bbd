// A command line as the host program receives it, and a variable file, for
// the tests that parse them.
#ifndef OSTREVAN_HOST_COMMAND_LINE_SUPPORT_H
#define OSTREVAN_HOST_COMMAND_LINE_SUPPORT_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <initializer_list>

inline QStringList argv(std::initializer_list<const char*> args)
{
    QStringList out{QStringLiteral("ostrevan-host")};
    for (const char* a : args)
        out << QString::fromUtf8(a);
    return out;
}

// A variable file in a directory of its own, written anew at each call.
class VarsFileDir {
public:
    QString write(const QByteArray& json)
    {
        const QString path = dir_.filePath(QStringLiteral("vars.json"));
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(json);
        return path;
    }

private:
    QTemporaryDir dir_;
};

#endif
