// The plan of the cyclic read list: the host's variables cut, sorted and
// merged into the blocks that the scheduler polls in rotation. The list's
// order is the polling order, so the plan fixes what the host sees refreshed
// first. Needs only QtCore and the device table, so that other programs (the
// host's block planner) compile this same file.
#include "Lists.h"

#include "../common/Devices.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace ostrevan {
namespace {

// Z is polled last, after the timer and counter values.
constexpr std::array<int, kDeviceTypeCount> kPollingOrder = {0, 1, 2,  3,  4,  5,  6,  7, 8,
                                                             9, 10, 11, 12, 13, 15, 16, 14};

// A cut piece of a host variable. Pieces of a long variable near the top of
// the int range start past it, so positions are 64-bit throughout.
struct Piece {
    std::int64_t start;
    int count;
    int source;
};

bool startsBefore(const Piece& a, const Piece& b) { return a.start < b.start; }

// Stable sort by start. A host with 100,000 variables must not wait on the
// rebuild, so long runs take a least-significant-digit radix sort: 11 bits a
// pass, only as many passes as the largest start needs (starts are never
// negative), each pass stable.
void sortByStart(Piece* first, Piece* last, std::vector<Piece>& scratch)
{
    if (std::is_sorted(first, last, startsBefore))
        return;  // hosts mostly list their variables in address order
    const auto n = static_cast<std::size_t>(last - first);
    if (n < 512) {
        std::stable_sort(first, last, startsBefore);
        return;
    }
    constexpr int kDigitBits = 11;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    const std::int64_t top = std::max_element(first, last, startsBefore)->start;
    scratch.resize(n);
    Piece* from = first;
    Piece* to = scratch.data();
    for (int shift = 0; (top >> shift) != 0; shift += kDigitBits) {
        const auto digitOf = [shift](const Piece& p) {
            return static_cast<std::size_t>(p.start >> shift) & (kDigits - 1);
        };
        std::array<std::size_t, kDigits> next{};
        for (const Piece* p = from; p != from + n; ++p)
            ++next[digitOf(*p)];
        std::size_t at = 0;
        for (std::size_t& slot : next)
            at += std::exchange(slot, at);
        for (const Piece* p = from; p != from + n; ++p)
            to[next[digitOf(*p)]++] = *p;
        std::swap(from, to);
    }
    if (from != first)
        std::copy(from, from + n, first);
}

}  // namespace

int addressOf(int type, const QString& text)
{
    const int base = addressBase(type);
    const int length = text.size();
    if (length == 0 || length > (base == 16 ? 7 : 9))
        return parseAddress(type, text);
    int value = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        int digit = 0;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (base == 16 && u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (base == 16 && u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else
            return parseAddress(type, text);
        value = value * base + digit;
    }
    return value;
}

namespace {

constexpr std::int64_t groupsCovering(std::int64_t points) { return (points + 7) / 8; }

bool makesPieces(const ReadVarSpan& var)
{
    return isKnownType(var.type) && var.start >= 0 && var.count > 0;
}

// Pieces of one device type, sorted by start, into blocks. A bit block starts
// on an 8-point boundary and counts groups; a word block counts words.
void mergePieces(const Piece* first, const Piece* last, int type, std::int64_t blockWords,
                 std::vector<ReadBlockSpan>& blocks)
{
    const bool isBit = isBitType(type);
    const std::int64_t unit = isBit ? 8 : 1;
    const std::int64_t limit = blockWords * unit;
    bool isOpen = false;
    std::int64_t blockStart = 0;
    std::int64_t blockEnd = 0;
    for (const Piece* p = first; p != last; ++p) {
        const std::int64_t end = p->start + p->count;
        if (isOpen) {
            if (p->start < blockEnd && end <= blockEnd)
                continue;
            // No limit on the gap: whatever ends within the limit of the
            // block's start joins it, the points between read along.
            const std::int64_t span = end - blockStart;
            if (span <= limit) {
                const std::int64_t length = isBit ? groupsCovering(span) : span;
                blocks.back().count = static_cast<int>(length);
                blockEnd = blockStart + length * unit;
                continue;
            }
        }
        // An unaligned opener keeps its whole piece, so a bit block can hold
        // one group more than the limit.
        const std::int64_t misalign = isBit ? p->start % 8 : 0;
        blockStart = p->start - misalign;
        if (blockStart > INT_MAX)
            return;  // sorted: every later piece starts further out still
        const std::int64_t length = isBit ? groupsCovering(p->count + misalign) : p->count;
        blockEnd = blockStart + length * unit;
        blocks.push_back({type, static_cast<int>(blockStart), static_cast<int>(length), p->source});
        isOpen = true;
    }
}

}  // namespace

std::vector<ReadBlockSpan> planReadBlocks(const std::vector<ReadVarSpan>& vars, int blockWords)
{
    const std::int64_t words = usableBlockWords(blockWords);
    const auto pieceLimit = [words](int type) { return isBitType(type) ? words * 8 : words; };

    // All pieces in one array, laid out type by type in polling order, so that
    // one pass sorts each type's run and merges it.
    std::array<std::int64_t, kDeviceTypeCount> pieceCount{};
    for (const ReadVarSpan& var : vars) {
        if (makesPieces(var)) {
            const std::int64_t limit = pieceLimit(var.type);
            pieceCount[var.type] += (var.count + limit - 1) / limit;
        }
    }
    std::array<std::int64_t, kDeviceTypeCount> firstPiece{};
    std::uint64_t total = 0;
    for (int type : kPollingOrder) {
        firstPiece[type] = static_cast<std::int64_t>(total);
        total += static_cast<std::uint64_t>(pieceCount[type]);
    }
    std::vector<Piece> pieces;
    if (total > pieces.max_size())
        throw std::bad_alloc();
    pieces.resize(static_cast<std::size_t>(total));

    std::array<std::int64_t, kDeviceTypeCount> next = firstPiece;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const ReadVarSpan& var = vars[i];
        if (!makesPieces(var))
            continue;
        const std::int64_t limit = pieceLimit(var.type);
        std::int64_t& at = next[var.type];
        for (std::int64_t offset = 0; offset < var.count; offset += limit) {
            const auto length = static_cast<int>(std::min(limit, var.count - offset));
            pieces[static_cast<std::size_t>(at++)] = {var.start + offset, length,
                                                      static_cast<int>(i)};
        }
    }

    std::vector<Piece> scratch;
    std::vector<ReadBlockSpan> blocks;
    for (int type : kPollingOrder) {
        Piece* first = pieces.data() + static_cast<std::ptrdiff_t>(firstPiece[type]);
        Piece* last = first + static_cast<std::ptrdiff_t>(pieceCount[type]);
        sortByStart(first, last, scratch);
        mergePieces(first, last, type, words, blocks);
    }
    return blocks;
}

}  // namespace ostrevan
