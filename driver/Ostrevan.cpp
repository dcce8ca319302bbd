#include "Ostrevan"

#include "../common/Devices.h"

Ostrevan::Ostrevan() = default;

// Members go in reverse order of declaration; comInfo is the host's and is
// left alone.
Ostrevan::~Ostrevan() = default;

void Ostrevan::SetComInfo(ComInfo* info)
{
    comInfo = info;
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
