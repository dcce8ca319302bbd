// The DLE-framed request builders: which frame a list entry becomes, and
// what the request record tells reply handling about its reply.
#include "../driver/Ostrevan"
#include "detail/Frame.h"
#include "detail/Request.h"

#include <algorithm>
#include <cstdint>

using namespace ostrevan;
using namespace ostrevan::detail;

namespace {

// Read data follow a 40-byte reply header; one byte later when the sequence
// byte went out doubled.
constexpr int kReadDataOffset = 40;

std::uint8_t sequenceByte(int frameSeq)
{
    return std::uint8_t(frameSeq & 0xFF);
}

// Write frames carry device numbers in 16 bits. A device past that, sent as
// its low 16 bits, would be another device: D70000 would write D4464.
bool deviceNumbersFit(int start, int points)
{
    const std::int64_t last = std::int64_t(start) + std::max(points, 1) - 1;
    return start >= 0 && last <= 0xFFFF;
}

void appendDleRead(Ostrevan& driver, DleFrame&& frame, std::int64_t dataBytes, const PlcVar& var)
{
    const int dataOffset = kReadDataOffset + (frame.sequenceDoubled ? 1 : 0);
    // The frame carries the count in 16 bits; dataBytes keeps the entry's own
    // count, as the store expects, wrapped to the record's 32 bits.
    appendRequest(driver, RequestForm::DleRead, std::move(frame.bytes), -1, dataOffset,
                  static_cast<int>(static_cast<std::uint32_t>(dataBytes)), var);
    expectOneSuccess(driver.comInfo);
}

void appendDleWrite(Ostrevan& driver, DleFrame&& frame, const PlcVar& var)
{
    appendRequest(driver, RequestForm::DleWrite, std::move(frame.bytes), -1, 0, 0, var);
    expectOneSuccess(driver.comInfo);
}

}  // namespace

void Ostrevan::BuildReadRequest(const PlcVar& var)
{
    if (isBitType(var.type))
        BuildBitRead(var);
    else if (isWordType(var.type))
        BuildWordRead(var);
}

void Ostrevan::BuildWordRead(const PlcVar& var)
{
    if (!isWordType(var.type))
        return;
    DleFrame frame = dleReadFrame(sequenceByte(frameSeq), kDevices[var.type].code,
                                  std::uint16_t(var.start), std::uint16_t(var.count));
    appendDleRead(*this, std::move(frame), 2 * std::int64_t(var.count), var);
}

void Ostrevan::BuildBitRead(const PlcVar& var)
{
    if (!isBitType(var.type))
        return;
    // The PLC reads bits in whole 16-point words: ceil(groups / 2) of them.
    const std::int64_t groups = var.count;
    const std::int64_t words = groups >= 0 ? (groups + 1) / 2 : groups / 2;
    DleFrame frame = dleReadFrame(sequenceByte(frameSeq), kDevices[var.type].code,
                                  std::uint16_t(var.start), std::uint16_t(16 * words));
    appendDleRead(*this, std::move(frame), 2 * words, var);
}

void Ostrevan::BuildWriteRequest(const PlcVar& var)
{
    // X (type 0) is an input: the PLC is never asked to write it.
    if (isBitType(var.type) && var.type != 0)
        BuildBitWrite(var);
    else if (isWordType(var.type))
        BuildWordWrite(var);

    // The image shows written values from the moment their request is built,
    // framed or not. After a failed exchange it is left alone: SetRegisterData
    // mirrors the values itself when it queues them while commError is set.
    if (commError == 0)
        WriteLocalRegister(var);
}

void Ostrevan::BuildWordWrite(const PlcVar& var)
{
    if (!isWordType(var.type) || var.count < 0 || var.count > kMaxWordWriteWords)
        return;
    if (var.data.size() < 2 * var.count || !deviceNumbersFit(var.start, var.count))
        return;
    const auto* data = reinterpret_cast<const std::uint8_t*>(var.data.constData());
    DleFrame frame = dleWordWriteFrame(sequenceByte(frameSeq), kDevices[var.type].code,
                                       std::uint16_t(var.start), data, var.count);
    appendDleWrite(*this, std::move(frame), var);
}

void Ostrevan::BuildBitWrite(const PlcVar& var)
{
    if (!isBitType(var.type) || var.type == 0 || !deviceNumbersFit(var.start, 1))
        return;
    // Only a first data byte of exactly 1 sets the point, as in the image.
    const bool on = !var.data.isEmpty() && var.data.at(0) == 1;
    DleFrame frame = dleBitWriteFrame(sequenceByte(frameSeq), kDevices[var.type].code,
                                      std::uint16_t(var.start), on);
    appendDleWrite(*this, std::move(frame), var);
}
