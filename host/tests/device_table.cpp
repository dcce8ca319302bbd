// Prints the host's device table as JSON, one object a device type in the
// order of the type numbers, for the test that holds the web panel's table to
// it (web/test/devices.test.mjs).
#include "config/VarNotation.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main()
{
    QJsonArray devices;
    for (int type = 0; type < host::kDeviceTypes; ++type) {
        const auto& d = host::kDeviceTable[type];
        devices.append(QJsonObject{{QStringLiteral("name"), QLatin1String(d.name)},
                                   {QStringLiteral("kind"), host::isBitDevice(type) ? QStringLiteral("bit")
                                                                                    : QStringLiteral("word")},
                                   {QStringLiteral("base"), d.base},
                                   {QStringLiteral("capacity"), d.capacity}});
    }
    const QByteArray json = QJsonDocument(devices).toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, std::size_t(json.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}
