/*
 * Parses address text in the device type's number base.
 */
#include "Devices.h"

namespace ostrevan {

int parseAddress(int type, const QString& addrText, bool* ok)
{
    // Unparsable text also gives 0; only ok tells them apart.
    return addrText.toInt(ok, addressBase(type));
}

}  // namespace ostrevan
