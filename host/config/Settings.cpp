/*
 * Derives from the settings the reply time-out in force, and the line's short text and character
 * length.
 */
#include "config/Settings.h"

namespace host {

int effectiveTimeoutMs(const Config& cfg)
{
    if (cfg.run.timeoutMs > 0)
        return cfg.run.timeoutMs;
    return cfg.sim.enabled ? kDefaultSimTimeoutMs : kDefaultTimeoutMs;
}

const char* parityName(Parity p)
{
    switch (p) {
    case Parity::None: return "N";
    case Parity::Even: return "E";
    case Parity::Odd: return "O";
    case Parity::Space: return "S";
    case Parity::Mark: return "M";
    }
    return "?";
}

QString lineSummary(const SerialSettings& s)
{
    return QStringLiteral("%1 %2%3%4").arg(s.baud).arg(s.dataBits).arg(QLatin1String(parityName(s.parity))).arg(s.stopBits);
}

int bitsPerChar(const SerialSettings& s)
{
    // 8N1 takes 1 + 8 + 0 + 1 = 10 bits, 8E1 takes 11.
    return 1 + s.dataBits + (s.parity == Parity::None ? 0 : 1) + s.stopBits;
}

}  // namespace host
