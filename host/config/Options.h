// The option table: every setting of the program is one row, which names its
// option, its key in the variable file, its limits, its default as the help
// and the README show it, and where its value goes. The help, the README's
// defaults table and the variable file's keys all come from the rows, so they
// cannot drift apart (a test holds the README to them). A new setting is one
// row and its field.
//
// The rows come in sections, one for each part of the program, and each
// section writes into that part's own settings (the host's Config, the
// gateway's MqttSettings): the program composes the one table from them, so
// no part needs another's settings to declare its options.
#ifndef OSTREVAN_HOST_OPTIONS_H
#define OSTREVAN_HOST_OPTIONS_H

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

namespace host {

struct Config;

constexpr long long kIntMin = std::numeric_limits<int>::min();
constexpr long long kIntMax = std::numeric_limits<int>::max();

// What a number must be, shared by an option and its file key.
struct Limits {
    enum Kind { None, Whole, Real } kind = None;
    long long min = 0, max = 0;        // Whole, both inclusive
    double low = 0, high = 0;          // Real
    bool lowOpen = false, highOpen = false;
    const char* mustBe = nullptr;      // Real: "a probability 0 to 1"; one-value Whole: the reason
};

constexpr Limits whole(long long min, long long max)
{
    Limits l;
    l.kind = Limits::Whole;
    l.min = min;
    l.max = max;
    return l;
}
constexpr Limits anyInt() { return whole(kIntMin, kIntMax); }
// One value only, and why: the message says it.
constexpr Limits only(long long value, const char* because)
{
    Limits l = whole(value, value);
    l.mustBe = because;
    return l;
}
constexpr Limits real(double low, bool lowOpen, double high, bool highOpen, const char* mustBe)
{
    Limits l;
    l.kind = Limits::Real;
    l.low = low;
    l.high = high;
    l.lowOpen = lowOpen;
    l.highOpen = highOpen;
    l.mustBe = mustBe;
    return l;
}
constexpr Limits probability() { return real(0, false, 1, false, "a probability 0 to 1"); }
constexpr Limits noLimits() { return Limits{}; }

// "a whole number 1 to 114", as messages end.
QString rangeText(const Limits& l);
bool inLimits(const Limits& l, double v);

// A setting that takes a word: parses text into the section's settings, or
// says why not; and the value it holds there, written as its default is.
using ParseFn = bool (*)(const QString& text, void* settings, QString* why);
using ShowFn = QString (*)(void* settings);

// Where a row's value goes in its section's settings. Built from an accessor,
// OSTREVAN_FIELD(Config, serial.baud), whose type chooses how the text is
// read, or from a word's own rules, wordField<Config, parityFrom, parityShown>().
class Field {
public:
    enum Kind { Action, Flag, Int, Long, Unsigned, Real, Text, Custom };

    Field() = default;
    Field(bool& (*f)(void*)) : kind_(Flag), flag_(f) {}
    Field(int& (*f)(void*)) : kind_(Int), int_(f) {}
    Field(long long& (*f)(void*)) : kind_(Long), long_(f) {}
    Field(unsigned& (*f)(void*)) : kind_(Unsigned), unsigned_(f) {}
    Field(double& (*f)(void*)) : kind_(Real), real_(f) {}
    Field(QString& (*f)(void*)) : kind_(Text), text_(f) {}
    Field(ParseFn parseFn, ShowFn showFn) : kind_(Custom), parse_(parseFn), show_(showFn) {}

    Kind kind() const { return kind_; }
    bool isNumber() const { return kind_ == Int || kind_ == Long || kind_ == Unsigned || kind_ == Real; }

    void setFlag(void* s) const { flag_(s) = true; }
    void setBool(void* s, bool v) const { flag_(s) = v; }
    void setNumber(void* s, long long whole, double real) const;
    void setText(void* s, const QString& t) const { text_(s) = t; }
    bool parse(const QString& text, void* s, QString* why) const { return parse_(text, s, why); }
    // Empty when the value cannot be shown.
    QString show(void* s) const;

private:
    Kind kind_ = Action;
    bool& (*flag_)(void*) = nullptr;
    int& (*int_)(void*) = nullptr;
    long long& (*long_)(void*) = nullptr;
    unsigned& (*unsigned_)(void*) = nullptr;
    double& (*real_)(void*) = nullptr;
    QString& (*text_)(void*) = nullptr;
    ParseFn parse_ = nullptr;
    ShowFn show_ = nullptr;
};

// The member of the section's settings of type S a row reads into.
#define OSTREVAN_FIELD(S, member) (+[](void* s) -> decltype(auto) { return (static_cast<S*>(s)->member); })

template <class S, bool (*Parse)(const QString&, S&, QString*)>
Field wordField()
{
    return Field([](const QString& t, void* s, QString* why) { return Parse(t, *static_cast<S*>(s), why); },
                 nullptr);
}
template <class S, bool (*Parse)(const QString&, S&, QString*), QString (*Show)(const S&)>
Field wordField()
{
    return Field([](const QString& t, void* s, QString* why) { return Parse(t, *static_cast<S*>(s), why); },
                 [](void* s) { return Show(*static_cast<const S*>(s)); });
}

// Row properties.
enum RowFlags : unsigned {
    kNeedsSim = 1,      // only with --simulate
    kRepeatable = 2,    // every occurrence counts (a Custom row sees each)
    kRuleDefault = 4,   // the field's initial value means "decided at run time"; defaultText gives the rule
    kHidden = 8,        // another row's second form (see optionalValues in Options.cpp): not in
                        // the help; its help field holds the name messages use
};

struct OptionRow {
    const char* name;         // "block-words": --block-words
    const char* valueName;    // nullptr: a flag
    const char* fileKey;      // key in the variable file's "settings"; nullptr: none
    Limits limits;
    const char* defaultText;  // shown in the help and the README; nullptr: none
    const char* setting;      // its line in the README's defaults table; nullptr: not there
    const char* help;         // one sentence, no final full stop
    Field field;
    unsigned flags;
};

// The sections of the program's options, in the order of the help.
class OptionTable {
public:
    // The rows of one part of the program, writing into *settings.
    template <class S, std::size_t N>
    void add(const OptionRow (&rows)[N], S* settings)
    {
        sections_.push_back(Section{rows, N, settings, [] { return std::shared_ptr<void>(std::make_shared<S>()); },
                                    nullptr});
    }

    // The same rows, each section writing into fresh settings of its own:
    // for a variable file read again only for its lists, whose settings must
    // still be valid.
    OptionTable scratch() const;

    struct Bound {
        const OptionRow* row;
        void* settings;
    };
    // Every row and the settings it writes into, in the table's order.
    std::vector<Bound> rows() const;
    // Every row, each with a default-constructed copy of its section's
    // settings: what the program holds when nothing was said.
    std::vector<Bound> defaultRows(std::vector<std::shared_ptr<void>>* keep) const;

private:
    struct Section {
        const OptionRow* rows;
        std::size_t count;
        void* settings;
        std::shared_ptr<void> (*fresh)();
        std::shared_ptr<void> owned;  // the scratch settings of a scratch() copy
    };
    std::vector<Section> sections_;
};

// The host's own rows (line, driver, run, simulator, screens), writing into cfg.
void addHostOptions(OptionTable* table, Config* cfg);
// The host's rows the gateway's follow in the help: the variables the broker
// may write are polled variables, so they are the host's.
void addHostGatewayOptions(OptionTable* table, Config* cfg);

enum class ParseOutcome { Run, Help, Version, ListPorts, Error };

// args as in main's argv, program name first. Reads the variable file named
// by --vars (its lists into cfg, its settings by the table); options given
// on the command line win over the file's settings. On Help and Version,
// message holds the text to print; on Error, the reason. The checks that
// need the whole picture are the caller's (Validation.h).
ParseOutcome parseOptions(const OptionTable& table, const QStringList& args, Config* cfg, QString* message);

// The options, as the table declares them (for the help, the README's
// defaults table and the tests that keep the two in step).
struct OptionInfo {
    QString name;         // without the dashes: "block-words"
    QString valueName;    // empty: a flag
    QString fileKey;      // key in the variable file's "settings"; empty: none
    QString limits;       // "1 to 114"; empty: none to show
    QString defaultText;  // empty: none to show
    QString setting;      // its line in the README's defaults table; empty: not there
    QString help;         // as --help shows it
    bool defaultIsValue;  // defaultText is what default settings hold (not a rule applied later)
    QString configValue;  // that value, as defaultText would write it
};
QVector<OptionInfo> optionInfo(const OptionTable& table);

// The README's table of defaults, as the option table has it (Markdown).
QString defaultsTableMarkdown(const OptionTable& table);

// "0.2.0": the program's version, as --version says it.
const char* programVersion();

}  // namespace host

#endif
