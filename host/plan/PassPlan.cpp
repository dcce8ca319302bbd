#include "plan/PassPlan.h"

#include "plan/PollClasses.h"

#include "lists/Lists.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace host {

namespace {

constexpr int kReferenceBlockWords = 64;  // the host's default before auto, shown for comparison

std::vector<ostrevan::ReadVarSpan> spansOf(const QVector<VarRef>& vars)
{
    std::vector<ostrevan::ReadVarSpan> spans;
    spans.reserve(std::size_t(vars.size()));
    for (const VarRef& v : vars)
        spans.push_back({v.type, v.start, v.count});
    return spans;
}

long long endOf(const PlannedBlock& b) { return b.start + (isBitDevice(b.type) ? 8LL * b.count : b.count); }

QString blockAddress(const PlannedBlock& b)
{
    return QLatin1String(kDeviceTable[b.type].name) + addressText(b.type, b.start);
}

QString countText(const PlannedBlock& b)
{
    if (isBitDevice(b.type))
        return QStringLiteral("%1 group%2 (%3 points)").arg(b.count).arg(b.count == 1 ? "" : "s").arg(8 * b.count);
    return QStringLiteral("%1 word%2").arg(b.count).arg(b.count == 1 ? "" : "s");
}

QString msText(double s) { return QString::number(s * 1000.0, 'f', 1); }

QString formName(FrameForm f) { return f == FrameForm::Dle ? QStringLiteral("dle") : QStringLiteral("compact"); }

struct Row {
    QString role;
    int blockWords;
    PassCost cost;
};

// The rows of the comparison: the value in effect, 64 and the best, each once
// (a value that plays two roles is shown once with both names).
QVector<Row> comparisonRows(const Config& cfg, const BlockWordsChoice& choice)
{
    const FrameForm form = frameForm(cfg.driver);
    QVector<Row> rows;
    auto add = [&](const QString& role, int bw) {
        for (Row& r : rows) {
            if (r.blockWords == bw) {
                r.role += QStringLiteral(", ") + role;
                return;
            }
        }
        rows.append({role, bw, passCost(cfg.vars, bw, form)});
    };
    add(cfg.driver.blockWordsAuto ? QStringLiteral("auto") : QStringLiteral("given"), cfg.driver.blockWords);
    add(QStringLiteral("former default"), kReferenceBlockWords);
    add(QStringLiteral("best"), choice.best);
    return rows;
}

BlockWordsChoice choiceFor(const Config& cfg)
{
    return chooseBlockWords(cfg.vars, frameForm(cfg.driver), longestWriteWords(cfg));
}

// What both forms of --plan show: the frames, the line, the block size
// chosen and the pass it makes.
struct PlanFacts {
    FrameForm form;
    LineTiming line;
    BlockWordsChoice choice;
    PassPlan plan;
    explicit PlanFacts(const Config& cfg)
        : form(frameForm(cfg.driver)),
          line(LineTiming::of(cfg.serial)),
          choice(choiceFor(cfg)),
          plan(planPass(cfg.vars, cfg.driver.blockWords, form))
    {
    }
};

}  // namespace

PassPlan planPass(const QVector<VarRef>& vars, int blockWords, FrameForm form)
{
    PassPlan plan;
    plan.blockWords = blockWords;
    for (const ostrevan::ReadBlockSpan& s : ostrevan::planReadBlocks(spansOf(vars), blockWords)) {
        PlannedBlock b;
        b.type = s.type;
        b.start = s.start;
        b.count = s.count;
        b.bytes = readExchangeBytes(form, s.type, s.start, s.count);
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

PassCost passCost(const QVector<VarRef>& vars, int blockWords, FrameForm form)
{
    PassCost cost;
    for (const ostrevan::ReadBlockSpan& s : ostrevan::planReadBlocks(spansOf(vars), blockWords))
        cost.add(readExchangeBytes(form, s.type, s.start, s.count));
    return cost;
}

int longestWriteWords(const Config& cfg)
{
    int longest = 1;
    for (const WriteRef& w : cfg.writes)
        if (!isBitDevice(w.target.type))
            longest = std::max(longest, w.target.count);
    for (const VarRef& t : cfg.screens.targets)
        if (!isBitDevice(t.type))
            longest = std::max(longest, t.count);
    return std::min(longest, kMaxBlockWords);
}

BlockWordsChoice chooseBlockWords(const QVector<VarRef>& vars, FrameForm form, int floor)
{
    BlockWordsChoice c;
    c.floor = std::max(1, std::min(floor, kMaxBlockWords));
    c.bytes.fill(0, kMaxBlockWords + 1);
    const std::vector<ostrevan::ReadVarSpan> spans = spansOf(vars);
    for (int bw = kMaxBlockWords; bw >= 1; --bw) {
        long long bytes = 0;
        for (const ostrevan::ReadBlockSpan& s : ostrevan::planReadBlocks(spans, bw))
            bytes += readExchangeBytes(form, s.type, s.start, s.count).total();
        c.bytes[bw] = bytes;
        // From the top down, so that only a strictly shorter pass moves the choice.
        if (c.best == 0 || bytes < c.bytes[c.best])
            c.best = bw;
        if (bw >= c.floor && (c.chosen == 0 || bytes < c.bytes[c.chosen]))
            c.chosen = bw;
    }
    return c;
}

BlockWordsChoice resolveBlockWords(Config* cfg)
{
    if (!cfg->driver.blockWordsAuto)
        return {};
    const BlockWordsChoice c = choiceFor(*cfg);
    cfg->driver.blockWords = c.chosen;
    return c;
}

QString planText(const Config& cfg)
{
    const PlanFacts f(cfg);

    QString out;
    out += QStringLiteral("Read blocks for blockWords %1").arg(f.plan.blockWords);
    if (cfg.driver.blockWordsAuto && f.choice.floor > 1)
        out += QStringLiteral(" (auto: the shortest pass on the wire, not below %1, the longest write)")
                   .arg(f.choice.floor);
    else if (cfg.driver.blockWordsAuto)
        out += QStringLiteral(" (auto: the shortest pass on the wire)");
    out += QStringLiteral(", %1 frames, %2:\n")
               .arg(f.form == FrameForm::Dle ? QStringLiteral("DLE") : QStringLiteral("compact"), lineSummary(cfg.serial));

    QStringList header{QStringLiteral("#"), QStringLiteral("block"), QStringLiteral("count"),
                       QStringLiteral("request B"), QStringLiteral("reply B"), QStringLiteral("variables")};
    QVector<QStringList> cells;
    for (int i = 0; i < f.plan.blocks.size(); ++i) {
        const PlannedBlock& b = f.plan.blocks[i];
        QStringList names;
        for (int v : b.vars)
            names << cfg.vars[v].notation();
        cells.append({QString::number(i + 1), blockAddress(b), countText(b), QString::number(b.bytes.request),
                      QString::number(b.bytes.reply), names.join(QLatin1Char(' '))});
    }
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

    out += QStringLiteral("One pass: %1 exchanges, %2 + %3 = %4 bytes, %5 ms on the wire "
                          "(the turnaround of each exchange comes on top; a run measures it).\n\n")
               .arg(f.plan.cost.exchanges)
               .arg(f.plan.cost.requestBytes)
               .arg(f.plan.cost.replyBytes)
               .arg(f.plan.cost.bytes())
               .arg(msText(f.plan.cost.wireSeconds(f.line)));

    QVector<QStringList> rows;
    for (const Row& r : comparisonRows(cfg, f.choice))
        rows.append({QString::number(r.blockWords), r.role, QString::number(r.cost.exchanges),
                     QString::number(r.cost.requestBytes), QString::number(r.cost.replyBytes),
                     QString::number(r.cost.bytes()), msText(r.cost.wireSeconds(f.line))});
    out += table({QStringLiteral("blockWords"), QStringLiteral(""), QStringLiteral("exchanges"),
                  QStringLiteral("request B"), QStringLiteral("reply B"), QStringLiteral("pass B"),
                  QStringLiteral("wire ms")},
                 rows, {true, false, true, true, true, true, true});
    return out + pollClassesText(cfg);
}

QJsonObject planJson(const Config& cfg)
{
    const PlanFacts f(cfg);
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
    for (const Row& r : comparisonRows(cfg, f.choice)) {
        QJsonObject o = passObject(r.blockWords, r.cost);
        o.insert(QStringLiteral("role"), r.role);
        compare.append(o);
    }
    QJsonObject plan{
        {QStringLiteral("kind"), QStringLiteral("plan")},
        {QStringLiteral("line"), lineSummary(cfg.serial)},
        {QStringLiteral("bitsPerChar"), f.line.bitsPerChar},
        {QStringLiteral("frames"), formName(f.form)},
        {QStringLiteral("blockWords"), cfg.driver.blockWords},
        {QStringLiteral("auto"), cfg.driver.blockWordsAuto},
        {QStringLiteral("longestWrite"), f.choice.floor},
        {QStringLiteral("bestBlockWords"), f.choice.best},
        {QStringLiteral("blocks"), blocks},
        {QStringLiteral("pass"), passObject(f.plan.blockWords, f.plan.cost)},
        {QStringLiteral("compare"), compare},
    };
    addPollClassesJson(cfg, &plan);
    return plan;
}

}  // namespace host
