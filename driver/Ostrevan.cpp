#include "Driver.h"

#include "../common/Devices.h"

Ostrevan::Ostrevan() = default;

// Members go in reverse order of declaration; comInfo is the host's and is
// left alone.
Ostrevan::~Ostrevan() = default;

// A null record detaches the driver: the exports that read settings then
// answer as before the first SetComInfo.
void Ostrevan::SetComInfo(ComInfo* info)
{
    comInfo = info;
    if (info == nullptr)
        return;
    info->hostWordA = 0;
    info->hostWordB = 0;
}

void Ostrevan::RegistCallBackFuncIntf(StatusCallback fn, int param)
{
    callBackFunc = fn;
    callBackParam = param;
}

int Ostrevan::PLCAddressChangeIntef(int type, const QString& addrText) const
{
    return ostrevan::parseAddress(type, addrText);
}
