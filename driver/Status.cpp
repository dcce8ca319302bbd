/*
 * Maps a status code to a static string, folding the caller offset of failure codes away.
 */
#include "Status.h"

namespace ostrevan {

const char* statusName(int status)
{
    static const char* const own[] = {"BadReply", "NoReply", "WrongLength"};
    static const char* const foreign[] = {"ForeignBadReply", "ForeignNoReply", "ForeignWrongLength"};
    if (status == kNothingYet)
        return "NothingYet";
    if (status == kSuccess)
        return "Success";
    if (status == kForeignSuccess)
        return "ForeignSuccess";
    const bool isForeign = status >= kForeign;
    const int base = isForeign ? status - kForeign : status;
    // Must keep the order of own and foreign, since the index found here picks the name.
    const int bases[] = {kBadReply, kNoReply, kWrongLength};
    for (int i = 0; i < 3; ++i) {
        // Both ends count; a code between two ranges falls through to Unknown.
        if (base >= bases[i] && base <= bases[i] + kMaxCallerOffset)
            return isForeign ? foreign[i] : own[i];
    }
    return "Unknown";
}

}  // namespace ostrevan
