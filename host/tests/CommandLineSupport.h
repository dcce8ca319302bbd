// A command line as the host program receives it, for the tests that parse one.
#ifndef OSTREVAN_HOST_COMMAND_LINE_SUPPORT_H
#define OSTREVAN_HOST_COMMAND_LINE_SUPPORT_H

#include <QString>
#include <QStringList>

#include <initializer_list>

inline QStringList argv(std::initializer_list<const char*> args)
{
    QStringList out{QStringLiteral("ostrevan-host")};
    for (const char* a : args)
        out << QString::fromUtf8(a);
    return out;
}

#endif
