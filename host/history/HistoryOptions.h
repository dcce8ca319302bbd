// The history's options, contributed to the program's one option table (so
// the help, the README's defaults table and the variable file's keys cover
// them like every other).
#ifndef OSTREVAN_HOST_HISTORY_HISTORYOPTIONS_H
#define OSTREVAN_HOST_HISTORY_HISTORYOPTIONS_H

#include "config/Options.h"
#include "history/HistorySettings.h"

namespace host {
namespace history {

// The --history* rows, writing into *settings.
void addHistoryOptions(OptionTable* table, HistorySettings* settings);

}  // namespace history
}  // namespace host

#endif
