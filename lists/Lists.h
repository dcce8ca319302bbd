// The variable lists' rules on plain values, apart from the driver's lists and
// locks, so that tests, benchmarks and other programs can run the merge
// directly (ReadBlockPlan.cpp, which needs only QtCore and the device table).
#ifndef OSTREVAN_LISTS_H
#define OSTREVAN_LISTS_H

#include <QString>

#include <vector>

namespace ostrevan {

// Entries that a merging append (any mode but 1) may fill in the write and
// one-shot queues; plain appends (mode 1) are not limited.
constexpr int kQueueLimit = 1024;

// ComInfo::blockWords is a divisor and a limit: a misconfigured 0 or negative
// value counts as 1 rather than dividing by zero.
constexpr int usableBlockWords(int blockWords) { return blockWords < 1 ? 1 : blockWords; }

// parseAddress, without QString::toInt's locale machinery for the plain run
// of digits that nearly every address is; any other text (sign, blanks,
// prefix, more digits than surely fit an int) goes to parseAddress itself.
int addressOf(int type, const QString& text);

// One host variable, its address already converted: device type, first device
// number, and length in points (bit devices) or words (word devices).
struct ReadVarSpan {
    int type;
    int start;
    int count;
};

// One cyclic read block: start a multiple of 8 for bit devices, count in
// 8-point groups (bit devices) or words. source is the index, in the planned
// variables, of the variable whose piece opened the block.
struct ReadBlockSpan {
    int type;
    int start;
    int count;
    int source;

    bool operator==(const ReadBlockSpan& o) const
    {
        return type == o.type && start == o.start && count == o.count && source == o.source;
    }
};

// The read blocks for `vars`, in polling order: each variable cut into pieces
// of at most blockWords words (x 8 points for bit devices), the pieces of each
// device type sorted stably by start and merged into blocks of at most
// blockWords words or groups (one group more when an unaligned piece opens a
// bit block). Types in the order 0..13, 15, 16, 14.
//
// A variable makes no piece when its start or count is negative, its count is
// 0 or its type lies outside 0..16. Positions are computed in 64 bits; a block
// that would start past the largest int is not made. Throws std::bad_alloc
// when the pieces cannot be held (a count of 2^31 - 1 cut into pieces of 8
// points makes 2^28 of them).
std::vector<ReadBlockSpan> planReadBlocks(const std::vector<ReadVarSpan>& vars, int blockWords);

}  // namespace ostrevan

#endif
