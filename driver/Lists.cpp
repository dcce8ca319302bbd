// The list exports and the host's reads of the image: each hands its work to
// the component that owns the data, with the settings of the moment.
#include "Driver.h"

#include <cstdint>
#include <utility>
#include <vector>

using namespace ostrevan;

int Ostrevan::ReCreatReadVarList(const QList<HostVar>* hostVars)
{
    // The rebuild is planned without the list lock, from the settings of the
    // moment it starts: parsing, sorting and merging a million variables
    // takes tens of milliseconds, and the line must not wait for them. The
    // lock is taken only to put the new list in place and start a new
    // polling cycle, so a rebuild still lies wholly before or after the
    // settling of any exchange. Of overlapping rebuilds, the one that
    // started last wins, whichever finishes first.
    const std::uint64_t ticket = ++rebuildsStarted;
    // The settings the blocks are made with, read once (cycleDone is written
    // by the communication thread meanwhile and is not copied).
    ComInfo settings{};
    settings.blockWords = comInfo->blockWords;
    settings.defaultStation = comInfo->defaultStation;
    settings.useCompactFrame = comInfo->useCompactFrame;
    settings.ownerTag = comInfo->ownerTag;
    const bool isEmpty = hostVars == nullptr || hostVars->isEmpty();

    // Declared before the lock, so that the old blocks are freed after it is
    // released.
    std::vector<PlcVar> blocks;
    bool planned = true;
    try {
        if (!isEmpty)
            blocks = WorkLists::planReadList(*hostVars, settings);
    } catch (...) {
        // Whatever fails on the way (memory, for absurd counts) leaves the
        // list empty rather than half built, as the host asked for a new one.
        blocks.clear();
        planned = false;
    }

    WorkLists::Held held(lists);
    if (ticket > rebuildInPlace) {
        rebuildInPlace = ticket;
        held.readList().swap(blocks);
        // An empty host list empties the read list but keeps the cycle.
        if (!isEmpty) {
            cycleCount = 0;
            storeCycleDone(comInfo, 0);
        }
    }
    return planned ? held.readList().size() : 0;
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
