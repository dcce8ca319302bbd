/*
 * Contributes the history's rows to the program's option table, bound to one HistorySettings, so
 * that an option and its key in the variable file set the same member.
 */
#include "history/HistoryOptions.h"

namespace host {
namespace history {

namespace {

// Each row names a member of HistorySettings, so the rows may only be added with a pointer to that
// type.
#define HISTORY_FIELD(member) OSTREVAN_FIELD(HistorySettings, member)

// The history's rows of the program's option table (Options.h), in the
// order of the help.
const OptionRow kHistoryRows[] = {
    {"history", "FILE|URL", "history", noLimits(), nullptr, nullptr,
     "The history of the variables' changes, the writes and the outages, in the SQLite file FILE or the "
     "PostgreSQL database at postgresql://[USER@]HOST[:PORT]/DB (checked at start; the gateway does not write "
     "to it yet)",
     HISTORY_FIELD(target), 0},
    {"history-max-mb", "N", "historyMaxMb", whole(1, 1 << 20), "1024", "history file size bound (MB; SQLite)",
     "An SQLite history's changes are kept within N MB of its file, the oldest dropped first",
     HISTORY_FIELD(maxMb), 0},
    {"history-password-file", "FILE", "historyPasswordFile", noLimits(), nullptr, nullptr,
     "File whose first line is the PostgreSQL password (a password is never an option, nor part of the URL)",
     HISTORY_FIELD(passwordFile), 0},
};

}  // namespace

// The table pairs the rows with this pointer, so *settings must live as long as the table is used.
void addHistoryOptions(OptionTable* table, HistorySettings* settings) { table->add(kHistoryRows, settings); }

}  // namespace history
}  // namespace host
