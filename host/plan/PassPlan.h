// The read list the driver will make of the host's variables, and what one
// pass over it costs on the line, for any blockWords. The blocks come from
// the driver's own planner source (lists/), compiled into the host, so the
// host never keeps a second copy of the merging rules.
#ifndef OSTREVAN_HOST_PASSPLAN_H
#define OSTREVAN_HOST_PASSPLAN_H

#include "plan/LineModel.h"
#include "config/Settings.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

namespace host {

struct PlannedBlock {
    int type = 0;
    int start = 0;     // first device number (a multiple of 8 for bit devices)
    int count = 0;     // 8-point groups (bit devices) or words
    QVector<int> vars; // indices of the variables the block covers, in their order
    ExchangeBytes bytes;
};

struct PassPlan {
    int blockWords = 0;
    QVector<PlannedBlock> blocks;
    PassCost cost;
};

// The blocks for blockWords, with the variables each covers.
PassPlan planPass(const QVector<VarRef>& vars, int blockWords, FrameForm form);

// Only the cost of a pass, for the search over every blockWords.
PassCost passCost(const QVector<VarRef>& vars, int blockWords, FrameForm form);

// The largest piece a configured write or screen write must go out in: the
// words of the longest word write (at most kMaxBlockWords, the most a write
// frame holds; longer writes are cut at any blockWords); 1 when there is none
// (a bit write is one point a frame).
int longestWriteWords(const Config& cfg);

// The choice of `--block-words auto`: of blockWords floor..kMaxBlockWords,
// the one whose pass puts the fewest bytes on the wire (the line's speed
// scales every pass alike), ties to the larger value, which cuts writes into
// fewer pieces. best is the same search from 1, unconstrained by writes.
struct BlockWordsChoice {
    int chosen = 0;
    int floor = 1;
    int best = 0;
    QVector<long long> bytes;  // pass bytes, index blockWords (index 0 unused)
};
BlockWordsChoice chooseBlockWords(const QVector<VarRef>& vars, FrameForm form, int floor);

// Fixes cfg.driver.blockWords when it is auto. Returns the choice made (chosen
// 0 when the value was given).
BlockWordsChoice resolveBlockWords(Config* cfg);

// What --plan prints: the blocks for the blockWords in effect, and one pass
// for it, for 64 and for the best value, as a table or one JSON object.
QString planText(const Config& cfg);
QJsonObject planJson(const Config& cfg);

}  // namespace host

#endif
