// The read list the host makes of its variables, and what one pass over it
// costs on the line. The blocks are the frame layout's optimum
// (OptimalPlan.h), at most readBlockCap words or groups each; the driver's
// own merging source (lists/), compiled into the host, gives the uniform
// blocks of one blockWords that --plan shows beside them.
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
    int blockWords = 0;  // the cap the blocks were planned with
    QVector<PlannedBlock> blocks;
    PassCost cost;
};

// The largest read block: kMaxBlockWords (the most one frame holds) with
// --block-words auto, else the number given.
int readBlockCap(const DriverSettings& d);

// The cheapest blocks, each at most cap words or 8-point groups (a value
// wider than the cap in a block of its own), with the variables each covers.
PassPlan planPass(const QVector<VarRef>& vars, int cap, FrameForm form);

// Only the cost of planPass's pass.
PassCost passCost(const QVector<VarRef>& vars, int cap, FrameForm form);

// The pass of the driver's own merge (ReCreatReadVarList) with one uniform
// blockWords, for comparison.
PassCost uniformPassCost(const QVector<VarRef>& vars, int blockWords, FrameForm form);

// The best uniform blockWords: of 1..kMaxBlockWords, the one whose merge puts
// the fewest bytes on the wire, ties to the larger value.
struct UniformChoice {
    int best = 0;
    QVector<long long> bytes;  // pass bytes, index blockWords (index 0 unused)
};
UniformChoice bestUniformBlockWords(const QVector<VarRef>& vars, FrameForm form);

// The largest piece a configured write or screen write must go out in: the
// words of the longest word write (at most kMaxBlockWords, the most a write
// frame holds; longer writes are cut at any blockWords); 1 when there is none
// (a bit write is one point a frame).
int longestWriteWords(const Config& cfg);

// The words of the widest 32- or 64-bit value the host may write or read
// once: of the polled variables (the gateway writes and reads them), the
// writes, the screen writes and the one-shot reads; 1 when there is none.
int widestValueWords(const Config& cfg);

// ComInfo.blockWords with --block-words auto. The read list no longer takes
// its shape from it (the host plans the blocks); the driver cuts host writes
// and one-shot reads into pieces of at most blockWords words. So: the largest
// multiple of the widest value (2 or 4 words) up to kMaxBlockWords, so that
// no piece cuts a value, and never below the longest write or text (which
// wins if the two cannot both hold: a screen write and a text must go out in
// one frame).
struct BlockWordsChoice {
    int chosen = 0;
    int floor = 1;       // longestWriteWords, or the longest text
    int valueWords = 1;  // widestValueWords
};
BlockWordsChoice autoBlockWords(const Config& cfg);

// Fixes cfg.driver.blockWords when it is auto. Returns the choice made (chosen
// 0 when the value was given).
BlockWordsChoice resolveBlockWords(Config* cfg);

// What --plan prints: the blocks of the plan in effect and its pass, beside
// the optimum (when a cap was given), the best uniform blockWords and the
// former default 64, as a table or one JSON object.
QString planText(const Config& cfg);
QJsonObject planJson(const Config& cfg);

}  // namespace host

#endif
