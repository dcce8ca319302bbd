// Host writes: queued to the PLC in communication mode 2, otherwise copied
// straight into the image.
#include "Driver.h"

#include <algorithm>
#include <climits>

using namespace ostrevan;

namespace {

constexpr int kQueuedWritesMode = 2;
// The largest word write one DLE frame carries: its length byte holds 2 x 114 + 26.
constexpr int kMaxWordsPerWrite = 114;

}  // namespace

int Ostrevan::SetRegisterData(const QString* label, int type, const QString* addrText,
                              int station, const QByteArray* data, int count, int callerId,
                              int requestId)
{
    bool isNumber = false;
    const int first = parseAddress(type, *addrText, &isNumber);
    // A typo must not write device 0 of a running machine.
    if (!isNumber || first < 0)
        return 0;

    PlcVar piece;
    piece.callerId = callerId;
    piece.requestId = requestId;
    piece.isWrite = 1;
    piece.compactFlag = comInfo->useCompactFrame;
    piece.ownerTag = comInfo->ownerTag;
    piece.label = *label;
    piece.addrText = *addrText;
    piece.type = type;
    piece.station = comInfo->multiStation ? station : comInfo->defaultStation;

    if (comInfo->commMode != kQueuedWritesMode) {
        piece.start = first;
        piece.count = count;
        piece.data = *data;
        image.WriteLocalRegister(piece);
        return 1;
    }

    // X is never written to the PLC.
    if (type < 1 || type > 16)
        return 0;

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->constData());
    const std::int64_t available = data->size();
    auto byteAt = [&](std::int64_t i) { return i < available ? char(bytes[i]) : char(0); };

    if (count < 1)
        return 0;
    // Device numbers stop at the largest int; no piece may wrap past it.
    const std::int64_t units = std::min<std::int64_t>(count, std::int64_t(INT_MAX) - first + 1);

    int queued = 0;
    if (isBitType(type)) {
        piece.count = 1;
        piece.data = QByteArray(1, '\0');
        for (std::int64_t i = 0; i < units; ++i) {
            piece.start = int(first + i);
            piece.data[0] = byteAt(i);
            queued = lists.AddListWriteVar(piece, 0);
            if (commError.load())
                image.WriteLocalRegister(piece);
        }
        return queued;
    }

    // Every piece must fit one frame, whatever the host configured.
    const int perPiece = std::min(std::max(comInfo->blockWords, 1), kMaxWordsPerWrite);
    for (std::int64_t done = 0; done < units; done += perPiece) {
        const int words = int(std::min<std::int64_t>(perPiece, units - done));
        piece.start = int(first + done);
        piece.count = words;
        piece.data.resize(2 * words);
        for (int b = 0; b < 2 * words; ++b)
            piece.data[b] = byteAt(2 * done + b);
        queued = lists.AddListWriteVar(piece, 0);
        if (commError.load())
            image.WriteLocalRegister(piece);
    }
    return queued;
}
