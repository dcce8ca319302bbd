// The driver as a host sees it: a shared library loaded at run time, every
// export looked up by its plain name. Nothing of the library is linked in;
// the records come from the public header, the host's side of the contract.
#ifndef OSTREVAN_HOST_DRIVERAPI_H
#define OSTREVAN_HOST_DRIVERAPI_H

#include "include/ostrevan/ostrevan.h"

#include <QLibrary>
#include <QString>
#include <QStringList>

namespace host {

// A pointer per export, named as the export (common/Exports.def).
struct DriverApi {
#define OSTREVAN_EXPORTED(ret, name, params) ret (OSTREVAN_CALL *name) params = nullptr;
#include "common/Exports.def"
};

class DriverLibrary {
public:
    // Where the library is looked for when --library is not given: beside an
    // installed program (../lib...), then the build tree the program came from.
    static QStringList defaultCandidates();

    // Loads path (or the first default candidate that exists) and resolves
    // every export. On failure error names the file or the missing symbol.
    bool load(const QString& path, QString* error);

    const DriverApi& api() const { return api_; }
    QString fileName() const { return lib_.fileName(); }

private:
    QLibrary lib_;
    DriverApi api_;
};

}  // namespace host

#endif
