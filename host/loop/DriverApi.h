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

struct DriverApi {
    void (OSTREVAN_CALL *SetComInfo)(ComInfo*) = nullptr;
    void (OSTREVAN_CALL *RegistCallBackFuncIntf)(StatusCallback, int) = nullptr;
    void (OSTREVAN_CALL *FlashLocalRegister)(int, int, int) = nullptr;
    int (OSTREVAN_CALL *QueryFinishFlag)() = nullptr;
    int (OSTREVAN_CALL *PLCAddressChangeIntef)(int, QString) = nullptr;
    ComPacket* (OSTREVAN_CALL *ComCommunication)() = nullptr;
    PlcVar* (OSTREVAN_CALL *DataCom)(QByteArray*, int) = nullptr;
    int (OSTREVAN_CALL *ReCreatReadVarList)(QList<HostVar>*) = nullptr;
    int (OSTREVAN_CALL *AddListReadVar)(PlcVar*) = nullptr;
    int (OSTREVAN_CALL *AddListOnceReadVar)(PlcVar*, int) = nullptr;
    int (OSTREVAN_CALL *AddListWriteVar)(PlcVar*, int) = nullptr;
    int (OSTREVAN_CALL *GetRegisterData)(QString*, int, QString*, int, QByteArray*, int) = nullptr;
    int (OSTREVAN_CALL *SetRegisterData)(QString*, int, QString*, int, QByteArray*, int, int, int) = nullptr;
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
