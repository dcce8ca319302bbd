#include "loop/ScreenReader.h"

#include <chrono>

namespace host {

ScreenReader::ScreenReader(const DriverApi& api, const QVector<VarRef>& vars, int station, int periodMs)
    : api_(api), vars_(vars), station_(station), periodMs_(periodMs)
{
    for (const VarRef& v : vars_) {
        // A point is kept as its byte, a word as its 16 bits.
        seen_.emplace_back(std::size_t(v.count), std::vector<bool>(isBitDevice(v.type) ? 256 : 65536, false));
        last_.emplace_back(std::size_t(v.count), -1);
    }
}

ScreenReader::~ScreenReader() { stop(); }

void ScreenReader::start()
{
    if (!thread_.joinable())
        thread_ = std::thread([this] { loop(); });
}

void ScreenReader::stop()
{
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
}

std::vector<std::uint16_t> ScreenReader::seen(int v, int i) const
{
    std::vector<std::uint16_t> values;
    const std::vector<bool>& flags = seen_[std::size_t(v)][std::size_t(i)];
    for (std::size_t k = 0; k < flags.size(); ++k)
        if (flags[k])
            values.push_back(std::uint16_t(k));
    return values;
}

void ScreenReader::loop()
{
    auto next = std::chrono::steady_clock::now();
    while (!stopping_.load()) {
        readOnce();
        next += std::chrono::milliseconds(periodMs_);
        const auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now;  // behind: no catching up in a burst
        std::this_thread::sleep_until(next);
    }
    readOnce();  // the image as the run left it
}

void ScreenReader::readOnce()
{
    QByteArray raw;
    for (int v = 0; v < vars_.size(); ++v) {
        const VarRef& ref = vars_[v];
        QString label = ref.label, addr = ref.addrText;
        raw.resize(0);
        api_.GetRegisterData(&label, ref.type, &addr, station_, &raw, ref.count);
        const bool bits = isBitDevice(ref.type);
        for (int i = 0; i < ref.count; ++i) {
            const int at = bits ? i : 2 * i;
            if (at + (bits ? 0 : 1) >= raw.size())
                break;
            // A point is kept as its byte: anything but 0 or 1 is wrong too.
            const int value = bits ? int(std::uint8_t(raw[at]))
                                   : int(std::uint8_t(raw[at])) | int(std::uint8_t(raw[at + 1])) << 8;
            // Most reads see what the last one saw; only changes touch the set.
            // The image starts at zero: until a device first changes, it has
            // not been read yet (the view says "waiting"), and its 0 is no value.
            int& last = last_[std::size_t(v)][std::size_t(i)];
            if (last == -1 && value == 0)
                continue;
            if (value != last) {
                last = value;
                seen_[std::size_t(v)][std::size_t(i)][std::size_t(value)] = true;
            }
        }
    }
    ++reads_;
}

}  // namespace host
