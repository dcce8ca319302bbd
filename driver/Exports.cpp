// The exported functions: plain names, cdecl, each acting on the library's one
// driver object. None lets an exception out: the host is not C++ and would be
// torn down by one. An export that cannot complete (memory exhausted) answers
// as for unusable input: 0 or null.
//
// Every export that reads the host's settings answers its nothing-result (0
// or null) and changes nothing while no settings record is attached, and no
// export follows a null pointer the host hands in: the host's loader may call
// in any order, and a crash takes the operator's panel down with it.
#include "Driver.h"

#include <new>
#include <type_traits>

// Every row of the export list names an export of exactly its declared type:
// the host's table, built from the rows, calls what the library defines.
#define OSTREVAN_EXPORTED(ret, name, params)                                          \
    static_assert(std::is_same<decltype(&::name), ret(OSTREVAN_CALL*) params>::value, \
                  #name ": its row in common/Exports.def differs from its declaration");
#include "../common/Exports.def"

namespace {

// Constructed when the library is loaded, destroyed when it is unloaded: the
// stand-in for construction at process attach and destruction at detach.
Ostrevan theDriver;

template <typename Result, typename Body>
Result guarded(Result onFailure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}

}  // namespace

Ostrevan& ostrevanDriver() { return theDriver; }

extern "C" {

void OSTREVAN_CALL SetComInfo(ComInfo* info)
{
    theDriver.SetComInfo(info);
}

void OSTREVAN_CALL RegistCallBackFuncIntf(StatusCallback fn, int param)
{
    theDriver.RegistCallBackFuncIntf(fn, param);
}

void OSTREVAN_CALL FlashLocalRegister(int, int, int) {}

int OSTREVAN_CALL QueryFinishFlag() { return 1; }

int OSTREVAN_CALL PLCAddressChangeIntef(int type, QString addrText)
{
    return theDriver.PLCAddressChangeIntef(type, addrText);
}

ComPacket* OSTREVAN_CALL ComCommunication()
{
    if (!theDriver.isAttached())
        return nullptr;
    return guarded<ComPacket*>(nullptr, [] { return theDriver.ComCommunication(); });
}

PlcVar* OSTREVAN_CALL DataCom(QByteArray* reply, int len)
{
    // A request still pending stays so until the host attaches again.
    if (!theDriver.isAttached())
        return nullptr;
    return guarded<PlcVar*>(nullptr, [&] { return theDriver.DataCom(reply, len); });
}

int OSTREVAN_CALL ReCreatReadVarList(QList<HostVar>* hostVars)
{
    // A null list reads as an empty one (the rebuild checks for it).
    if (!theDriver.isAttached())
        return 0;
    return guarded(0, [&] { return theDriver.ReCreatReadVarList(hostVars); });
}

int OSTREVAN_CALL AddListReadVar(PlcVar* var)
{
    return guarded(0, [&] { return theDriver.AddListReadVar(var); });
}

int OSTREVAN_CALL AddListOnceReadVar(PlcVar* var, int mode)
{
    if (!theDriver.isAttached() || var == nullptr)
        return 0;
    return guarded(0, [&] { return theDriver.AddListOnceReadVar(var, mode); });
}

int OSTREVAN_CALL AddListWriteVar(PlcVar* var, int mode)
{
    return guarded(0, [&] { return theDriver.AddListWriteVar(var, mode); });
}

int OSTREVAN_CALL GetRegisterData(QString*, int type, QString* addrText, int, QByteArray* data,
                                  int count)
{
    // label and station are the host's and are never read.
    if (addrText == nullptr || data == nullptr)
        return 0;
    return guarded(0, [&] { return theDriver.GetRegisterData(type, addrText, data, count); });
}

int OSTREVAN_CALL SetRegisterData(QString* label, int type, QString* addrText, int station,
                                  QByteArray* data, int count, int callerId, int requestId)
{
    if (!theDriver.isAttached() || label == nullptr || addrText == nullptr || data == nullptr)
        return 0;
    return guarded(0, [&] {
        return theDriver.SetRegisterData(label, type, addrText, station, data, count, callerId,
                                         requestId);
    });
}

}  // extern "C"
