// The cheapest read blocks the frame layout allows for a set of variables:
// for each device type, the set of blocks that covers every variable and puts
// the fewest bytes on the wire (LineModel's readExchangeBytes, request and
// reply), found by dynamic programming over the variables' values.
//
// A block never cuts a value: a word variable may be cut between its values
// (valueDevices() words each: 1 for u16, 2 for u32/f32, 4 for f64, the whole
// text for ascii), a bit variable at any 8-point group boundary. A block
// holds at most `cap` words (word devices) or `cap` 8-point groups from a
// multiple of 8 (bit devices); a single value wider than the cap gets a block
// of exactly its own devices. On a tie in bytes, fewer exchanges win: each
// one costs a turnaround on top of its bytes.
//
// The planner knows nothing of stations: the caller plans each station's
// variables apart (StationProbe does).
#ifndef OSTREVAN_HOST_OPTIMALPLAN_H
#define OSTREVAN_HOST_OPTIMALPLAN_H

#include "plan/LineModel.h"
#include "config/VarNotation.h"

#include <QVector>

namespace host {

// One read block as the driver polls it (start in device numbers, count in
// words or 8-point groups) and its exchange's bytes.
struct BlockSpan {
    int type = 0;
    int start = 0;
    int count = 0;
    ExchangeBytes bytes;
};

// Blocks in the driver's polling order of types (0..13, 15, 16, 14), each
// type's blocks by start. Variables of unknown types or empty make none.
QVector<BlockSpan> optimalBlocks(const QVector<VarRef>& vars, int cap, FrameForm form);

}  // namespace host

#endif
