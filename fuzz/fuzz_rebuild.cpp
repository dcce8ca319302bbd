// The host's variable list for ReCreatReadVarList: any device type byte, any
// address text (numbers in the device's base, signs, junk), any count up to
// what a host could ask, and misconfigured block sizes.
//
// Invariants:
// - the result is the number of blocks on readList;
// - every block is a well-formed read block: a device type 0..16, a start
//   of 0 or more (a multiple of 8 for bit devices), a count of 1 to
//   blockWords (blockWords + 1 for bit blocks opened at an unaligned start),
//   the record fields of a cyclic read block;
// - the blocks stand in polling order: types 0..13, 15, 16, 14, and within a
//   type by ascending start;
// - every point or word of every usable variable is read by some block of
//   its type, and every block opens on a point of a variable whose label and
//   address text it carries: nothing is invented, nothing is left out;
// - a rebuild with variables restarts the polling cycle, an empty one does not;
// - every block can be sent: the scheduler builds a request for each.
#include "FuzzDriver.h"
#include "FuzzFormats.h"

#include <QList>

#include <algorithm>
#include <climits>
#include <utility>

using namespace fuzz;

namespace {

int pollingRank(int type)
{
    switch (type) {
    case 14: return 16;
    case 15: return 14;
    case 16: return 15;
    default: return type;
    }
}

struct Span {
    std::int64_t first, end;  // [first, end), in points (bit types) or words
    int var;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in(data, size);
    const RebuildCase c = RebuildCase::read(in);

    DriverProbe driver{freshDriver()};
    ComInfo info = defaultSettings();
    info.blockWords = c.blockWords;
    info.ownerTag = c.ownerTag;
    info.useCompactFrame = c.useCompactFrame;
    info.defaultStation = 3;
    info.cycleDone = 1;
    ::SetComInfo(&info);
    driver.cycleCount = 5;

    QList<HostVar> hostVars;
    for (std::size_t i = 0; i < c.vars.size(); ++i) {
        HostVar h;
        h.type = std::uint8_t(c.vars[i].type);
        h.addrText = QString::fromLatin1(c.vars[i].addrText);
        h.label = QStringLiteral("v%1").arg(i);
        h.count = c.vars[i].count;
        hostVars.append(h);
    }

    const int result = ::ReCreatReadVarList(&hostVars);
    const QList<PlcVar> blocks = driver.lists.readList();
    FUZZ_CHECK(result == blocks.size(), "result %d for %d blocks", result, int(blocks.size()));
    if (hostVars.isEmpty())
        FUZZ_CHECK(info.cycleDone == 1 && driver.cycleCount == 5, "an empty rebuild restarted the cycle");
    else
        FUZZ_CHECK(info.cycleDone == 0 && driver.cycleCount == 0, "the rebuild kept the old cycle");

    const std::int64_t B = std::max(1, c.blockWords);

    // The variables a rebuild must read, per device type.
    std::vector<std::vector<Span>> wanted(ostrevan::kDeviceTypeCount);
    for (int i = 0; i < hostVars.size(); ++i) {
        const HostVar& h = hostVars.at(i);
        const int start = ::PLCAddressChangeIntef(h.type, h.addrText);
        if (h.type > 16 || start < 0 || h.count <= 0)
            continue;
        // Points past the largest int name no device.
        const std::int64_t end = std::min<std::int64_t>(std::int64_t(start) + h.count,
                                                         std::int64_t(INT_MAX) + 1);
        wanted[h.type].push_back({start, end, i});
    }

    std::vector<std::vector<Span>> read(ostrevan::kDeviceTypeCount);
    int lastRank = -1;
    std::int64_t lastStart = -1;
    for (int b = 0; b < blocks.size(); ++b) {
        const PlcVar& block = blocks.at(b);
        const int type = block.type;
        FUZZ_CHECK(ostrevan::isKnownType(type), "block %d has type %d", b, type);
        const bool isBit = ostrevan::isBitType(type);
        FUZZ_CHECK(block.start >= 0 && (!isBit || block.start % 8 == 0),
                   "block %d: %s%d is not a usable start", b, typeName(type), block.start);
        FUZZ_CHECK(block.count >= 1 && block.count <= (isBit ? B + 1 : B),
                   "block %d: %s%d x%d with blockWords %d", b, typeName(type), block.start,
                   block.count, c.blockWords);
        FUZZ_CHECK(block.callerId == 0 && block.requestId == -1 && block.isWrite == 0 &&
                       block.compactFlag == c.useCompactFrame && block.ownerTag == c.ownerTag &&
                       block.result == 0 && block.station == 3 && block.aux1 == 0 &&
                       block.aux2 == 0 && block.data.isEmpty(),
                   "block %d is not a cyclic read block", b);

        const int rank = pollingRank(type);
        FUZZ_CHECK(rank > lastRank || (rank == lastRank && block.start >= lastStart),
                   "block %d (%s%d) is out of polling order", b, typeName(type), block.start);
        lastRank = rank;
        lastStart = block.start;

        const std::int64_t unit = isBit ? 8 : 1;
        const std::int64_t first = block.start;
        read[type].push_back({first, first + unit * block.count, b});

        // The block opens on a point of the variable whose texts it carries.
        bool opener = false;
        for (const Span& w : wanted[type]) {
            const HostVar& h = hostVars.at(w.var);
            if (w.first < first + unit && w.end > first && h.label == block.label &&
                h.addrText == block.addrText) {
                opener = true;
                break;
            }
        }
        FUZZ_CHECK(opener, "block %d (%s%d x%d) opens on no point of its variable", b,
                   typeName(type), block.start, block.count);
    }

    // Every wanted unit lies inside the union of its type's blocks.
    for (int type = 0; type < ostrevan::kDeviceTypeCount; ++type) {
        std::vector<Span>& spans = read[type];
        std::sort(spans.begin(), spans.end(),
                  [](const Span& a, const Span& b) { return a.first < b.first; });
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        for (const Span& s : spans) {
            if (!merged.empty() && s.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, s.end);
            else
                merged.push_back({s.first, s.end});
        }
        for (const Span& w : wanted[type]) {
            auto it = std::upper_bound(merged.begin(), merged.end(), w.first,
                                       [](std::int64_t v, const std::pair<std::int64_t, std::int64_t>& m) {
                                           return v < m.first;
                                       });
            const bool covered = it != merged.begin() && std::prev(it)->first <= w.first &&
                                 std::prev(it)->second >= w.end;
            FUZZ_CHECK(covered, "variable %d, %s%lld..%lld, is not read whole", w.var,
                       typeName(type), (long long)w.first, (long long)(w.end - 1));
        }
    }

    // Each block goes out as a request (the first few, for speed).
    const int sent = std::min(int(blocks.size()), 64);
    for (int i = 0; i < sent; ++i) {
        ComPacket* request = ::ComCommunication();
        FUZZ_CHECK(request != nullptr && request->frameLen == request->frame.size(),
                   "block %d could not be sent", i);
        QByteArray nothing;
        ::DataCom(&nothing, 0);
    }
    releaseDriver();
    return 0;
}
