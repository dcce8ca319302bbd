/*
 * Finds the driver's shared library, loads it and fills the table of function pointers handed out
 * by api(). An explicit path is used alone; an empty one makes load() take the first default
 * candidate that exists. The table is complete only after load() has returned true.
 */
#include "loop/DriverApi.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace host {

QStringList DriverLibrary::defaultCandidates()
{
    QStringList out;
    const QString exeDir = QCoreApplication::applicationDirPath();
    // Installed: bin/ostrevan-host beside lib/<arch>/libostrevan.so.N.
    out << QDir::cleanPath(exeDir + QStringLiteral("/" OSTREVAN_HOST_LIB_FROM_BIN "/" OSTREVAN_HOST_LIB_NAME));
    out << QDir::cleanPath(exeDir + QStringLiteral("/" OSTREVAN_HOST_LIB_NAME));
    // Run from the build tree it was built in.
    out << QStringLiteral(OSTREVAN_HOST_BUILD_LIB);
    return out;
}

bool DriverLibrary::load(const QString& path, QString* error)
{
    QString file = path;
    if (file.isEmpty()) {
        const QStringList candidates = defaultCandidates();
        // Existence alone decides: when the file found here then fails to load, later candidates
        // are not tried.
        for (const QString& c : candidates) {
            if (QFileInfo::exists(c)) {
                file = c;
                break;
            }
        }
        if (file.isEmpty()) {
            *error = QStringLiteral("libostrevan not found (looked at %1); give --library PATH")
                         .arg(candidates.join(QStringLiteral(", ")));
            return false;
        }
    } else if (!QFileInfo::exists(file)) {
        *error = QStringLiteral("--library %1: no such file").arg(file);
        return false;
    }
    lib_.setFileName(file);
    if (!lib_.load()) {
        *error = QStringLiteral("cannot load %1: %2").arg(file, lib_.errorString());
        return false;
    }
    bool complete = true;
    auto resolve = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib_.resolve(name));
        // Only the first missing export is named in error; the rest are still looked up, and a
        // missing one leaves its pointer null.
        if (!fn && complete) {
            *error = QStringLiteral("%1: export %2 missing").arg(file, QLatin1String(name));
            complete = false;
        }
    };
// Expands the same list that declares DriverApi's fields, so an export added there is looked up
// here too.
#define OSTREVAN_EXPORTED(ret, name, params) resolve(api_.name, #name);
#include "common/Exports.def"
    return complete;
}

}  // namespace host
