// The list exports and the host's reads of the image: each hands its work to
// the component that owns the data, with the settings of the moment.
#include "Ostrevan"

#include <utility>
#include <vector>

using namespace ostrevan;

int Ostrevan::ReCreatReadVarList(const QList<HostVar>* hostVars)
{
    // Declared before the lock, so that the old blocks are freed after it is
    // released and the communication thread waits the less.
    std::vector<PlcVar> retired;
    WorkLists::Held held(lists);
    held.readList().swap(retired);
    if (hostVars == nullptr || hostVars->isEmpty())
        return 0;

    cycleCount = 0;
    storeCycleDone(comInfo, 0);
    // Whatever fails on the way (memory, for absurd counts) leaves the list
    // empty rather than half built.
    std::vector<PlcVar> blocks = WorkLists::planReadList(*hostVars, *comInfo);
    held.readList().swap(blocks);
    return held.readList().size();
}

int Ostrevan::AddListReadVar(const PlcVar* var)
{
    if (var == nullptr)
        return 0;
    return lists.AddListReadVar(*var);
}

int Ostrevan::AddListOnceReadVar(PlcVar* var, int mode)
{
    if (var == nullptr)
        return 0;
    return lists.AddListOnceReadVar(*var, mode, *comInfo);
}

int Ostrevan::AddListWriteVar(const PlcVar* var, int mode)
{
    if (var == nullptr)
        return 0;
    return lists.AddListWriteVar(*var, mode);
}

int Ostrevan::GetRegisterData(int type, const QString* addrText, QByteArray* data, int count)
{
    return image.GetRegisterData(type, *addrText, *data, count);
}
