/*
 * Turns the configured variables into read blocks, works out what one pass over them costs on the
 * line, and picks the piece size for host writes and one-shot reads. Planning comes from
 * optimalBlocks, the uniform comparison from planReadBlocks, and both are priced by
 * readExchangeBytes, so their figures compare directly. planText and planJson each gather the same
 * PlanFacts and only format them. Both print blockWords from the configuration itself, so with the
 * automatic setting resolveBlockWords has to run before them.
 */
#include "plan/PassPlan.h"

#include "plan/PollClasses.h"
#include "plan/OptimalPlan.h"

#include "lists/Lists.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace host {

namespace {

constexpr int kReferenceBlockWords = 64;  // the host's default before auto, shown for comparison

// Keeps order and duplicates: merging overlapping variables is left to planReadBlocks.
std::vector<ostrevan::ReadVarSpan> spansOf(const QVector<VarRef>& vars)
{
    std::vector<ostrevan::ReadVarSpan> spans;
    spans.reserve(std::size_t(vars.size()));
    for (const VarRef& v : vars)
        spans.push_back({v.type, v.start, v.count});
    return spans;
}

// First device number past the block, so [start, end) is half-open. A bit block at 16 with 3
// groups ends at 16 + 24 = 40; a word block at 16 with 3 words ends at 19. The result is 64-bit,
// so a block near the top of the int range doesn't overflow.
long long endOf(const PlannedBlock& b) { return b.start + (isBitDevice(b.type) ? 8LL * b.count : b.count); }

// The type indexes the table unchecked. That holds for blocks from planPass, because optimalBlocks
// plans only the types in its polling list.
QString blockAddress(const PlannedBlock& b)
{
    return QLatin1String(kDeviceTable[b.type].name) + addressText(b.type, b.start);
}

QString countText(const PlannedBlock& b)
{
    // Three groups read "3 groups (24 points)", one reads "1 group (8 points)".
    if (isBitDevice(b.type))
        return QStringLiteral("%1 group%2 (%3 points)").arg(b.count).arg(b.count == 1 ? "" : "s").arg(8 * b.count);
    return QStringLiteral("%1 word%2").arg(b.count).arg(b.count == 1 ? "" : "s");
}

// Takes seconds and gives milliseconds with one decimal: 0.01234 becomes "12.3".
QString msText(double s) { return QString::number(s * 1000.0, 'f', 1); }

QString formName(FrameForm f) { return f == FrameForm::Dle ? QStringLiteral("dle") : QStringLiteral("compact"); }

struct Row {
    QString role;
    int blockWords;  // the cap of an optimal plan, or the uniform value
    bool optimal;
    PassCost cost;
};

// What both forms of --plan show: the frames, the line, the plan in effect
// and the rows it is compared with: the optimum at the largest cap (when a
// smaller one was given), the best uniform blockWords and the former default,
// the two uniform ones once if they are the same value.
struct PlanFacts {
    // Members are initialised in the order declared here, not in the order of the constructor's
    // list. form must stay ahead of uniform and plan, and cap ahead of plan, or those would be
    // computed from unset values.
    FrameForm form;
    LineTiming line;
    int cap;
    BlockWordsChoice blockWords;
    UniformChoice uniform;
    PassPlan plan;
    QVector<Row> rows;
    explicit PlanFacts(const Config& cfg)
        : form(frameForm(cfg.driver)),
          line(LineTiming::of(cfg.serial)),
          cap(readBlockCap(cfg.driver)),
          blockWords(autoBlockWords(cfg)),
          uniform(bestUniformBlockWords(cfg.vars, form)),
          plan(planPass(cfg.vars, cap, form))
    {
        // The plan in effect has to be the first row and the optimum, if it gets a row of its own,
        // the second: optimum() finds them by position.
        rows.append({cfg.driver.blockWordsAuto ? QStringLiteral("auto, optimum") : QStringLiteral("given"), cap, true,
                     plan.cost});
        // With the automatic setting the cap already is kMaxBlockWords, so this row appears only
        // for a smaller number given by the user.
        if (cap != kMaxBlockWords)
            rows.append({QStringLiteral("optimum"), kMaxBlockWords, true, passCost(cfg.vars, kMaxBlockWords, form)});
        rows.append({QStringLiteral("best uniform"), uniform.best, false,
                     uniformPassCost(cfg.vars, uniform.best, form)});
        // back() is the best uniform row just appended; when it already stands for the reference
        // value, its role is extended instead of listing the same pass twice.
        if (uniform.best == kReferenceBlockWords)
            rows.back().role += QStringLiteral(", former default");
        else
            rows.append({QStringLiteral("former default"), kReferenceBlockWords, false,
                         uniformPassCost(cfg.vars, kReferenceBlockWords, form)});
    }
    // Row 0 was planned at the largest cap, or else row 1 was; the constructor appends one exactly
    // when the other is not the case.
    const Row& optimum() const { return rows[rows[0].blockWords == kMaxBlockWords ? 0 : 1]; }
};

// Returns the pass bytes and, when cost is not null, also adds each exchange to it. The search
// over all block sizes needs just the bytes and passes null.
long long uniformBytes(const std::vector<ostrevan::ReadVarSpan>& spans, int blockWords, FrameForm form, PassCost* cost)
{
    long long bytes = 0;
    for (const ostrevan::ReadBlockSpan& s : ostrevan::planReadBlocks(spans, blockWords)) {
        const ExchangeBytes e = readExchangeBytes(form, s.type, s.start, s.count);
        bytes += e.total();
        if (cost)
            cost->add(e);
    }
    return bytes;
}

}  // namespace

// With the automatic setting d.blockWords is ignored, so the read cap is the same before and after
// resolveBlockWords has filled that field in.
int readBlockCap(const DriverSettings& d) { return d.blockWordsAuto ? kMaxBlockWords : d.blockWords; }

PassPlan planPass(const QVector<VarRef>& vars, int cap, FrameForm form)
{
    PassPlan plan;
    plan.blockWords = cap;
    for (const BlockSpan& s : optimalBlocks(vars, cap, form)) {
        PlannedBlock b;
        b.type = s.type;
        b.start = s.start;
        b.count = s.count;
        b.bytes = s.bytes;
        // The planner returns bare spans, so the variables are matched afterwards by overlap. A
        // variable at 10 with 4 words, [10, 14), belongs to a block [12, 20) since 10 < 20 and 14
        // > 12, but not to one starting at 14. A variable cut between its values is listed in each
        // block that holds a part of it. The cast keeps start + count from overflowing int.
        for (int i = 0; i < vars.size(); ++i) {
            const VarRef& v = vars[i];
            if (v.type == b.type && v.start < endOf(b) && (long long)v.start + v.count > b.start)
                b.vars.append(i);
        }
        plan.cost.add(b.bytes);
        plan.blocks.append(b);
    }
    return plan;
}

// Prices the same blocks as planPass but skips matching variables to them, which a comparison row
// has no use for.
PassCost passCost(const QVector<VarRef>& vars, int cap, FrameForm form)
{
    PassCost cost;
    for (const BlockSpan& s : optimalBlocks(vars, cap, form))
        cost.add(s.bytes);
    return cost;
}

PassCost uniformPassCost(const QVector<VarRef>& vars, int blockWords, FrameForm form)
{
    PassCost cost;
    // The returned byte sum is dropped: cost receives the same bytes, split into request and
    // reply, plus the exchange count.
    uniformBytes(spansOf(vars), blockWords, form, &cost);
    return cost;
}

UniformChoice bestUniformBlockWords(const QVector<VarRef>& vars, FrameForm form)
{
    UniformChoice c;
    // One entry more than the largest size, so that blockWords itself is the index.
    c.bytes.fill(0, kMaxBlockWords + 1);
    const std::vector<ostrevan::ReadVarSpan> spans = spansOf(vars);
    // From the top down, so that only a strictly shorter pass moves the choice.
    for (int bw = kMaxBlockWords; bw >= 1; --bw) {
        c.bytes[bw] = uniformBytes(spans, bw, form, nullptr);
        // best is 0 only before the first size is tried, which makes the largest size the starting
        // choice. If 64 and 63 both cost 900 bytes, 63 is not strictly less and 64 stays.
        if (c.best == 0 || c.bytes[bw] < c.bytes[c.best])
            c.best = bw;
    }
    return c;
}

int longestWriteWords(const Config& cfg)
{
    // Starting at 1 keeps the result usable as a piece size when there are no word writes at all.
    int longest = 1;
    for (const WriteRef& w : cfg.writes)
        if (!isBitDevice(w.target.type))
            longest = std::max(longest, w.target.count);
    for (const VarRef& t : cfg.screens.targets)
        if (!isBitDevice(t.type))
            longest = std::max(longest, t.count);
    return std::min(longest, kMaxBlockWords);
}

namespace {

// Each variable, write, screen write and one-shot read: what the driver may
// cut into pieces of blockWords words (the gateway writes and reads polled
// variables too).
template <typename F>
void forEachCutTarget(const Config& cfg, F take)
{
    // Order and repeats don't matter to the callers, which only take a maximum over what they are
    // handed.
    for (const VarRef& v : cfg.vars)
        take(v);
    for (const WriteRef& w : cfg.writes)
        take(w.target);
    for (const VarRef& t : cfg.screens.targets)
        take(t);
    for (const VarRef& o : cfg.once)
        take(o);
}

}  // namespace

int widestValueWords(const Config& cfg)
{
    int widest = 1;
    forEachCutTarget(cfg, [&](const VarRef& v) {
        // Texts are left out because valueDevices() is the whole text for them; autoBlockWords
        // would then round down to a multiple of a text's length. They raise its floor instead.
        if (!isBitDevice(v.type) && v.valueType != ValueType::Ascii)
            widest = std::max(widest, v.valueDevices());
    });
    return widest;
}

BlockWordsChoice autoBlockWords(const Config& cfg)
{
    BlockWordsChoice c;
    // A text is one value: it must go out in one piece, as a screen write must.
    int longest = longestWriteWords(cfg);
    // Each text is clamped to kMaxBlockWords, as longestWriteWords clamps its result, so the floor
    // and thus the chosen size can't exceed what one frame holds.
    forEachCutTarget(cfg, [&](const VarRef& v) {
        if (!isBitDevice(v.type) && v.valueType == ValueType::Ascii)
            longest = std::max(longest, std::min(v.count, kMaxBlockWords));
    });
    c.floor = longest;
    c.valueWords = widestValueWords(cfg);
    // Rounds the maximum down to whole values, then lifts it to the floor. If the maximum were 10
    // and values 4 words wide, 10 - 2 gives 8; a floor of 6 leaves 8, a floor of 9 makes it 9, and
    // 4-word values may then be cut. valueWords is at least 1, so the remainder is defined.
    c.chosen = std::max(kMaxBlockWords - kMaxBlockWords % c.valueWords, c.floor);
    return c;
}

BlockWordsChoice resolveBlockWords(Config* cfg)
{
    if (!cfg->driver.blockWordsAuto)
        return {};
    const BlockWordsChoice c = autoBlockWords(*cfg);
    // blockWordsAuto stays set, so reads still use the full cap. autoBlockWords doesn't look at
    // this field, so calling this again gives the same result.
    cfg->driver.blockWords = c.chosen;
    return c;
}

QString planText(const Config& cfg)
{
    const PlanFacts f(cfg);

    QString out;
    out += QStringLiteral("Read blocks of the cheapest plan, at most %1 words or 8-point groups a block (%2), "
                          "%3 frames, %4:\n")
               .arg(f.cap)
               .arg(cfg.driver.blockWordsAuto ? QStringLiteral("auto: the frame layout's optimum")
                                              : QStringLiteral("--block-words"))
               .arg(f.form == FrameForm::Dle ? QStringLiteral("DLE") : QStringLiteral("compact"), lineSummary(cfg.serial));

    QStringList header{QStringLiteral("#"), QStringLiteral("block"), QStringLiteral("count"),
                       QStringLiteral("request B"), QStringLiteral("reply B"), QStringLiteral("variables")};
    QVector<QStringList> cells;
    for (int i = 0; i < f.plan.blocks.size(); ++i) {
        const PlannedBlock& b = f.plan.blocks[i];
        // b.vars holds indices into cfg.vars, valid here because PlanFacts planned from that very
        // list.
        QStringList names;
        for (int v : b.vars)
            names << cfg.vars[v].notation();
        cells.append({QString::number(i + 1), blockAddress(b), countText(b), QString::number(b.bytes.request),
                      QString::number(b.bytes.reply), names.join(QLatin1Char(' '))});
    }
    // Measures every column first, then prints. Each row may have at most as many cells as head,
    // and rightAligned needs a flag for each column, since both are indexed without a check.
    auto table = [](const QStringList& head, const QVector<QStringList>& rows, const QVector<bool>& rightAligned) {
        QVector<int> width;
        for (const QString& h : head)
            width.append(h.size());
        for (const QStringList& r : rows)
            for (int c = 0; c < r.size(); ++c)
                width[c] = std::max(width[c], r[c].size());
        auto row = [&](const QStringList& r) {
            QString s = QStringLiteral(" ");
            for (int c = 0; c < r.size(); ++c) {
                // A left-aligned last column is not padded, so lines don't end in spaces and a
                // long list of variables doesn't widen the others.
                const bool last = c == r.size() - 1;
                const QString cell = rightAligned[c] ? r[c].rightJustified(width[c])
                                                     : last ? r[c] : r[c].leftJustified(width[c]);
                s += QStringLiteral(" ") + cell;
            }
            return s + QLatin1Char('\n');
        };
        QString t = row(head);
        for (const QStringList& r : rows)
            t += row(r);
        return t;
    };
    out += table(header, cells, {true, false, false, true, true, false});

    // Wire time is bytes times bits per character over baud: 96 bytes at 10 bits and 115200 baud
    // show as 8.3 ms.
    out += QStringLiteral("One pass: %1 exchanges, %2 + %3 = %4 bytes, %5 ms on the wire "
                          "(the turnaround of each exchange comes on top; a run measures it).\n")
               .arg(f.plan.cost.exchanges)
               .arg(f.plan.cost.requestBytes)
               .arg(f.plan.cost.replyBytes)
               .arg(f.plan.cost.bytes())
               .arg(msText(f.plan.cost.wireSeconds(f.line)));
    out += QStringLiteral("Writes and one-shot reads go out in pieces of at most blockWords %1 words").arg(cfg.driver.blockWords);
    // The longest write or text is named as the reason only when it overrode the rounding: a floor
    // of 9 with 4-word values leaves a remainder of 1. A chosen floor that is a multiple of the
    // value width equals the rounded maximum anyway, so the next branch explains it.
    if (cfg.driver.blockWordsAuto && f.blockWords.chosen == f.blockWords.floor && f.blockWords.floor > 1 &&
        f.blockWords.floor % f.blockWords.valueWords != 0)
        out += QStringLiteral(" (auto: the longest write or text)");
    else if (cfg.driver.blockWordsAuto && f.blockWords.valueWords > 1)
        out += QStringLiteral(" (auto: whole %1-word values)").arg(f.blockWords.valueWords);
    else if (cfg.driver.blockWordsAuto)
        out += QStringLiteral(" (auto)");
    out += QStringLiteral(".\n\n");

    QVector<QStringList> rows;
    for (const Row& r : f.rows)
        rows.append({QString::number(r.blockWords), r.role, QString::number(r.cost.exchanges),
                     QString::number(r.cost.requestBytes), QString::number(r.cost.replyBytes),
                     QString::number(r.cost.bytes()), msText(r.cost.wireSeconds(f.line))});
    out += table({QStringLiteral("blockWords"), QStringLiteral("plan"), QStringLiteral("exchanges"),
                  QStringLiteral("request B"), QStringLiteral("reply B"), QStringLiteral("pass B"),
                  QStringLiteral("wire ms")},
                 rows, {true, false, true, true, true, true, true});
    return out + pollClassesText(cfg);
}

QJsonObject planJson(const Config& cfg)
{
    const PlanFacts f(cfg);
    // Shared by the pass, the optimum and the comparison entries, so all three carry the same
    // keys. wireMs is left unrounded, unlike the text table.
    auto passObject = [&](int blockWords, const PassCost& c) {
        return QJsonObject{{QStringLiteral("blockWords"), blockWords},
                           {QStringLiteral("exchanges"), double(c.exchanges)},
                           {QStringLiteral("requestBytes"), double(c.requestBytes)},
                           {QStringLiteral("replyBytes"), double(c.replyBytes)},
                           {QStringLiteral("bytes"), double(c.bytes())},
                           {QStringLiteral("wireMs"), c.wireSeconds(f.line) * 1000.0}};
    };
    QJsonArray blocks;
    for (const PlannedBlock& b : f.plan.blocks) {
        QJsonArray names;
        for (int v : b.vars)
            names.append(cfg.vars[v].notation());
        blocks.append(QJsonObject{{QStringLiteral("type"), QLatin1String(kDeviceTable[b.type].name)},
                                  {QStringLiteral("start"), b.start},
                                  {QStringLiteral("address"), blockAddress(b)},
                                  {QStringLiteral("count"), b.count},
                                  {QStringLiteral("unit"), isBitDevice(b.type) ? QStringLiteral("groups")
                                                                               : QStringLiteral("words")},
                                  {QStringLiteral("variables"), names},
                                  {QStringLiteral("requestBytes"), b.bytes.request},
                                  {QStringLiteral("replyBytes"), b.bytes.reply}});
    }
    QJsonArray compare;
    for (const Row& r : f.rows) {
        // Starts from the common pass object and adds what tells the rows apart.
        QJsonObject o = passObject(r.blockWords, r.cost);
        o.insert(QStringLiteral("role"), r.role);
        o.insert(QStringLiteral("plan"), r.optimal ? QStringLiteral("optimal") : QStringLiteral("uniform"));
        compare.append(o);
    }
    const Row& optimum = f.optimum();
    // longestWrite is the floor of the automatic choice, so it may come from a text that is only
    // read. It and widestValue are filled in even when blockWords was given and they had no part
    // in it.
    QJsonObject plan{
        {QStringLiteral("kind"), QStringLiteral("plan")},
        {QStringLiteral("line"), lineSummary(cfg.serial)},
        {QStringLiteral("bitsPerChar"), f.line.bitsPerChar},
        {QStringLiteral("frames"), formName(f.form)},
        {QStringLiteral("blockWords"), cfg.driver.blockWords},
        {QStringLiteral("auto"), cfg.driver.blockWordsAuto},
        {QStringLiteral("readCap"), f.cap},
        {QStringLiteral("longestWrite"), f.blockWords.floor},
        {QStringLiteral("widestValue"), f.blockWords.valueWords},
        {QStringLiteral("bestBlockWords"), f.uniform.best},
        {QStringLiteral("blocks"), blocks},
        {QStringLiteral("pass"), passObject(f.plan.blockWords, f.plan.cost)},
        {QStringLiteral("optimum"), passObject(optimum.blockWords, optimum.cost)},
        {QStringLiteral("compare"), compare},
    };
    addPollClassesJson(cfg, &plan);
    return plan;
}

}  // namespace host
