// Records the seed corpus of the fuzz targets from real traffic: the driver
// builds each request through its exports, the PLC simulator answers it, and
// the request's parameters with the simulator's reply are written in the
// target's input format. Sessions for fuzz_host_io are run here call by call
// and written as the script that replays them.
//
// Usage: fuzz_record_corpus CORPUS_DIR   (writes CORPUS_DIR/<target>/<name>)
#include "FuzzDriver.h"
#include "FuzzFormats.h"

#include "PlcSimulator.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace fuzz;

namespace {

// Target directory for writeSeed, set once by main before the first record function runs. It is
// shared state, as is the counter below, so the record functions take no path and return nothing;
// a call made before main sets it would build paths starting at the root.
QString corpusDir;
int written = 0;

// Creates the target's directory if needed and replaces a seed of the same name, so a second run
// refreshes the corpus. Nothing is deleted: a seed renamed in the tables below leaves its old file
// behind. A failure ends the whole run with exit code 1, and seeds already written stay.
void writeSeed(const char* target, const char* name, const QByteArray& bytes)
{
    const QString dir = corpusDir + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + QLatin1String(name));
    // The order matters: write is tried only on a file that opened. It returns -1 on an error and
    // the bytes taken otherwise, so comparing with the full size catches a short write too. An
    // empty seed passes, as 0 equals 0.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
    ++written;
}

// Device memory with values that make the frames interesting: 0x10 bytes
// that are doubled on the wire, and data holding 10 03 as if a frame ended.
void loadMemory(plcsim::PlcSimulator& sim)
{
    static const quint16 words[] = {10, 20, 30, 40, 50, 0x1010, 0x0310, 0x1003, 0x2710, 0xFFFF,
                                    0x0010, 0x1000, 0x3A00, 0x1234, 0x5678, 0x0000};
    // The type number shifts the table, so the same address holds different values in different
    // types. D0 (type 11) gets words[11] = 0x1000, and D100 gets words[111 % 16] = words[15] =
    // 0x0000. Only addresses 0 to 599 are filled; a seed meant to carry this pattern must stay
    // below 600.
    for (int type = 11; type <= 16; ++type)
        for (int n = 0; n < 600; ++n)
            sim.setWord(type, n, words[(n + type) % 16]);
    // As 7 and 5 share no factor, five consecutive points run through all remainders and exactly
    // two of them are on. For M (type 2) the remainders from M0 are 2, 4, 1, 3, 0, so M2 and M4
    // are on. The five-point period does not line up with groups of eight, so neighbouring groups
    // differ.
    for (int type = 0; type <= 10; ++type)
        for (int n = 0; n < 600; ++n)
            sim.setPoint(type, n, ((n * 7 + type) % 5) < 2);
}

// --- fuzz_reply ---

ReplyCase readCase(int list, int type, int start, int count, int seq, int flags = 0)
{
    ReplyCase c;
    // The list number shares the flags word with the option bits, shifted up to its own place. The
    // flags argument must therefore leave the bits from kListShift on clear, or the OR would
    // select another list.
    c.flags = flags | (list << kListShift);
    c.type = type;
    c.start = start;
    c.count = count;
    c.seq = seq;
    return c;
}

// The reply the simulator gives to the request the fuzz target will build.
QByteArray simulatorReply(plcsim::PlcSimulator& sim, const ReplyCase& c)
{
    // Each call starts from a fresh driver, so the queue holds just this case's entry and nothing
    // left over from the seed before. The reply depends on the case and the simulator's memory,
    // not on the order of earlier driver calls.
    DriverProbe driver{freshDriver()};
    ComInfo info = defaultSettings();
    info.useCompactFrame = (c.flags & kCompact) ? 1 : 0;
    info.multiStation = (c.flags & kMultiStation) ? 1 : 0;
    ::SetComInfo(&info);
    // Must be set before ComCommunication builds the frame, since the reply is made from that
    // frame. It lets a case pick its sequence byte, such as 0x10, a value that has to be doubled
    // on the wire.
    driver.frameSeq = c.seq;
    PlcVar entry = replyEntry(c, info);
    queueReplyEntry(c, entry);
    ComPacket* request = ::ComCommunication();
    // With no request there is nothing to answer, and the case gets an empty reply instead of a
    // null dereference.
    return request ? sim.answer(request->frame) : QByteArray();
}

// Writes one seed per table row, then a set of faulty ones. The good rows go through readCase,
// adjust and simulatorReply in that order; the faulty ones take a good reply and damage it by
// hand, or leave the reply empty where the PLC stays silent or no frame can be made.
void recordReplies(plcsim::PlcSimulator& sim)
{
    struct Seed {
        const char* name;
        ReplyCase c;
        std::function<void(ReplyCase&)> adjust;
    };
    const auto withData = [](QByteArray data) { return [data](ReplyCase& c) { c.data = data; }; };
    // The numbers are offsets into the reply at which a delivered piece ends. For D100 x5 the ten
    // data bytes hold no 0x10 and lie at 40 to 49, so ends at 20 and 47 cut once inside the header
    // and once inside the data. The vector is captured by value because the temporary list is gone
    // when adjust runs.
    const auto inPieces = [](std::vector<int> ends) { return [ends](ReplyCase& c) { c.pieceEnds = ends; }; };
    const auto none = [](ReplyCase&) {};
    const std::vector<Seed> seeds = {
        {"cyclic-D100x5", readCase(kCyclicList, 11, 100, 5, 0x21), inPieces({20, 47})},
        {"cyclic-D0x64-stuffed", readCase(kCyclicList, 11, 0, 64, 1), inPieces({41, 100, 150})},
        {"cyclic-M0x2", readCase(kCyclicList, 2, 0, 2, 2), none},
        {"cyclic-M64x3-odd", readCase(kCyclicList, 2, 64, 3, 0x22), inPieces({44})},
        {"cyclic-X10x16", readCase(kCyclicList, 0, 0x10, 16, 0x22), none},
        {"cyclic-CNx8", readCase(kCyclicList, 16, 500, 8, 200), none},
        {"cyclic-Zx10", readCase(kCyclicList, 14, 0, 10, 255), none},
        {"once-W110x16", readCase(kOnceList, 12, 0x110, 16, 0x30), inPieces({30, 60})},
        {"once-TS0x4", readCase(kOnceList, 9, 0, 4, 9, 0), none},
        {"once-seq10-doubled", readCase(kOnceList, 11, 100, 2, 0x10), none},
        {"once-callerId5", readCase(kOnceList, 11, 300, 3, 3), [](ReplyCase& c) { c.callerId = 5; }},
        {"write-D200x3", readCase(kWriteList, 11, 200, 3, 0x23),
         withData(QByteArray::fromHex("34121000FF10"))},
        {"write-M272-on", readCase(kWriteList, 2, 272, 1, 0x24), withData(QByteArray(1, '\1'))},
        {"write-W100-stuffed", readCase(kWriteList, 12, 0x100, 1, 0x27),
         withData(QByteArray::fromHex("101099"))},
        {"compact-D100x2", readCase(kCyclicList, 11, 100, 2, 0, kCompact), none},
        {"compact-M0x2", readCase(kCyclicList, 2, 0, 2, 0, kCompact), none},
        {"compact-once-SW5x3", readCase(kOnceList, 13, 5, 3, 0, kCompact), none},
        {"compact-write-D100", readCase(kWriteList, 11, 100, 1, 0, kCompact),
         withData(QByteArray::fromHex("3412"))},
        {"compact-write-X1F", readCase(kWriteList, 0, 0x1F, 1, 0, kCompact), withData(QByteArray(1, '\1'))},
        {"foreign-D100x5", readCase(kOnceList, 11, 100, 5, 7, kForeign), none},
    };
    for (const Seed& s : seeds) {
        ReplyCase c = s.c;
        // Adjust must come before simulatorReply, which builds the request from the case: write
        // data or a callerId set later would be in the seed but not in the request the reply
        // answers.
        s.adjust(c);
        c.reply = simulatorReply(sim, c);
        writeSeed("fuzz_reply", s.name, c.write());
    }

    // Faults on the line, made from good replies.
    ReplyCase bad = readCase(kCyclicList, 11, 100, 5, 0x21);
    bad.reply = simulatorReply(sim, bad);
    // Flips the lowest bit of the last check digit. The XOR always changes the byte, so the check
    // code is wrong while the length and all the data stay right.
    bad.reply[bad.reply.size() - 1] = char(bad.reply.at(bad.reply.size() - 1) ^ 1);
    writeSeed("fuzz_reply", "fault-check-code", bad.write());

    ReplyCase cut = readCase(kOnceList, 11, 100, 5, 0x21);
    // Thirty bytes end inside the header, before the data that starts at 40, so neither the data
    // nor the closing 10 03 ever arrives.
    cut.reply = simulatorReply(sim, cut).left(30);
    writeSeed("fuzz_reply", "fault-cut-short", cut.write());

    ReplyCase noise = readCase(kCyclicList, 2, 8, 4, 0x31);
    noise.reply = simulatorReply(sim, noise) + QByteArray::fromHex("1002000010");
    // The only piece boundary is where the good reply ends, so the first piece is a complete reply
    // and the five extra bytes come after it. They begin with 10 02, like a new frame, and end on
    // a single 0x10.
    noise.pieceEnds = {int(noise.reply.size()) - 5};
    writeSeed("fuzz_reply", "fault-trailing-noise", noise.write());

    ReplyCase spoilt = readCase(kCyclicList, 11, 100, 2, 0, kCompact);
    spoilt.reply = simulatorReply(sim, spoilt);
    // Byte 0 of a compact reply is its length and the data starts at byte 1, so this spoils the
    // low byte of D100, 0x00 to 0x40. Length and sum stay as they were, which leaves the sum as
    // the check that can notice it.
    spoilt.reply[1] = char(spoilt.reply.at(1) ^ 0x40);
    writeSeed("fuzz_reply", "fault-compact-sum", spoilt.write());

    ReplyCase silent = readCase(kOnceList, 11, 100, 5, 0x21, kTimeOut);
    writeSeed("fuzz_reply", "fault-time-out", silent.write());

    ReplyCase retried = readCase(kOnceList, 11, 100, 5, 0x21, kTimeOut | kRetry);
    writeSeed("fuzz_reply", "fault-time-out-retried", retried.write());

    ReplyCase unframeable = readCase(kOnceList, 17, 0, 1, 1);
    writeSeed("fuzz_reply", "once-type17-no-frame", unframeable.write());
}

// --- fuzz_rebuild ---

RebuildVar hostVar(int type, const char* addr, int count)
{
    // The address is kept as raw text and not parsed here, so a row can carry text such as "-1",
    // "x12" or one with a leading space unchanged into the seed.
    return {type, QByteArray(addr), count};
}

// Only inputs are recorded: no driver runs here and no expected result is stored. The seed names
// say what a row is meant to provoke, nothing checks that it does.
void recordRebuilds()
{
    struct Seed {
        const char* name;
        int blockWords;
        std::vector<RebuildVar> vars;
    };
    const std::vector<Seed> seeds = {
        {"bits-merged-B8", 8, {hostVar(2, "3", 5), hostVar(2, "10", 4), hostVar(2, "60", 10), hostVar(2, "200", 2)}},
        {"words-merged-B64", 64, {hostVar(11, "0", 2), hostVar(11, "10", 4), hostVar(11, "5", 1), hostVar(11, "100", 2)}},
        {"words-cut-B64", 64, {hostVar(11, "0", 150)}},
        {"bits-unaligned-B8", 8, {hostVar(0, "3", 64), hostVar(2, "3", 100)}},
        {"types-order", 64, {hostVar(14, "0", 2), hostVar(15, "0", 2), hostVar(16, "5", 3), hostVar(12, "1A0", 4),
                             hostVar(1, "1F", 3), hostVar(8, "3F", 9)}},
        {"junk-addresses", 16, {hostVar(11, "-1", 3), hostVar(11, "x12", 2), hostVar(2, " 7", 1), hostVar(40, "5", 2),
                                hostVar(11, "2147483647", 100), hostVar(7, "7FFFFFFF", 30)}},
        {"zero-block-words", 0, {hostVar(11, "100", 5), hostVar(2, "9", 20)}},
        {"screen-of-a-panel", 32, {hostVar(11, "100", 4), hostVar(2, "0", 16), hostVar(11, "1000", 8),
                                   hostVar(12, "0", 16), hostVar(9, "0", 32), hostVar(15, "0", 32)}},
    };
    for (const Seed& s : seeds) {
        RebuildCase c;
        c.blockWords = s.blockWords;
        c.vars = s.vars;
        writeSeed("fuzz_rebuild", s.name, c.write());
    }
}

// --- fuzz_host_io ---

// Runs host calls on the driver and writes them down as a fuzz_host_io
// script; the fuzz target replays them on a driver in the same start state.
class Session {
public:
    // The fresh driver and these settings are the start state the script is replayed from, and
    // they are not written into the script. Changing them here alone, the retry limit of 1 for
    // example, would make the replay take a different course from the recording.
    explicit Session(plcsim::PlcSimulator& sim) : sim_(sim)
    {
        freshDriver();
        info_ = defaultSettings();
        info_.retryLimit = 1;
        ::SetComInfo(&info_);
    }

    void setting(int field, int value)
    {
        // The script keeps the raw value while info_ takes it reduced to the field's range: the
        // mode modulo 3, the compact flag as its lowest bit, the retry limit modulo 4. A retry
        // limit of 5 would be recorded as 5 and applied as 1.
        script_.settings(field, value);
        switch (field) {
        case kSetCommMode: info_.commMode = value % 3; break;
        case kSetCompact: info_.useCompactFrame = value & 1; break;
        case kSetBlockWords: info_.blockWords = std::int8_t(value); break;
        case kSetRetryLimit: info_.retryLimit = value % 4; break;
        default: break;
        }
    }

    void poll(const std::vector<RebuildVar>& vars)
    {
        script_.reCreatReadVarList(vars);
        QList<HostVar> list;
        for (const RebuildVar& v : vars) {
            HostVar h;
            h.type = std::uint8_t(v.type);
            h.count = v.count;
            h.addrText = QString::fromLatin1(v.addrText);
            list.append(h);
        }
        ::ReCreatReadVarList(&list);
    }

    void write(int type, int address, const QByteArray& data, int count)
    {
        script_.setRegisterData(type, address, data, count, 0, 1, 2);
        // The script stores the address as a number, but the export wants text in the type's own
        // base. For W the number 0x1A0 becomes "1A0", upper case as a host would write it.
        QString label("screen"), text = QString::number(address, baseOf(type)).toUpper();
        QByteArray bytes = data;
        ::SetRegisterData(&label, type, &text, 0, &bytes, count, 1, 2);
    }

    void read(int type, int address, int count)
    {
        // Recorded only; the driver is not called, because nothing here looks at the values read.
        // The same holds for address() below.
        script_.getRegisterData(type, address, count, 0);
    }

    void once(int type, int address, int count, int requestId)
    {
        VarArgs v;
        v.callerId = 3;
        v.requestId = requestId;
        v.ownerTag = 1;
        v.type = type;
        v.address = address;
        v.count = count;
        script_.addListOnceReadVar(v, 0);
        VarRead r;
        r.fields = v;
        // VarRead pairs the numeric fields with the address text, and toPlcVar turns the pair into
        // the entry the driver is given. Caller id 3 and owner tag 1 are the same for all one-shot
        // reads, so requestId is what tells them apart when the variables are equal.
        r.address.text = QString::number(address, baseOf(type)).toUpper();
        PlcVar var = toPlcVar(r);
        ::AddListOnceReadVar(&var, 0);
    }

    // One request, answered by the simulator (optionally spoilt), and
    // settled as the host does.
    bool exchange(const std::function<void(QByteArray&)>& spoil = {})
    {
        // Written before the driver is asked, so a poll that finds nothing to send is in the
        // script too and the replay makes the same number of calls. In that case the method
        // returns false and no dataCom follows.
        script_.comCommunication();
        ComPacket* request = ::ComCommunication();
        if (request == nullptr)
            return false;
        QByteArray reply = sim_.answer(request->frame);
        if (spoil)
            spoil(reply);
        // A replyLen of -1 means the length is not known in advance, so the bytes are first
        // offered with their own size to learn whether they form a complete reply. When they do
        // not, a call with length zero plays the time-out and the exchange ends there. A compact
        // request knows its length and skips this step.
        if (request->replyLen == -1) {
            script_.dataCom(reply, kLenIsSize);
            if (::DataCom(&reply, reply.size())->result != ostrevan::kSuccess) {
                script_.dataCom(QByteArray(), kLenZero);  // nothing complete: the host times out
                ::DataCom(&reply, 0);
                return true;
            }
        }
        script_.dataCom(reply, kLenIsReplyLen);
        // replyLen is read from the packet here, after the probing call above, and not kept from
        // before it. An unspoilt reply refused at this call stops the run before the session's
        // seed is written; a spoilt one may be refused, as that is its purpose.
        const int status = ::DataCom(&reply, request->replyLen)->result;
        if (!spoil && status != ostrevan::kSuccess) {
            std::fprintf(stderr, "the simulator's reply was not accepted: status %d\n", status);
            std::exit(1);
        }
        return true;
    }

    void timeOut()
    {
        script_.comCommunication();
        if (::ComCommunication() == nullptr)
            return;
        script_.dataCom(QByteArray(), kLenZero);
        QByteArray nothing;
        ::DataCom(&nothing, 0);
    }

    void address(int type, int address) { script_.plcAddressChange(type, address); }

    const QByteArray& script() const { return script_.data(); }

private:
    plcsim::PlcSimulator& sim_;
    ComInfo info_{};
    HostScript script_;
};

// Each block is one session with its own driver state and script, while all of them talk to the
// same simulator. The script is complete only when writeSeed runs, so calls added after it would
// not be recorded.
void recordSessions(plcsim::PlcSimulator& sim)
{
    {
        Session s(sim);
        s.poll({hostVar(11, "100", 5), hostVar(2, "0", 16), hostVar(12, "0", 4), hostVar(16, "500", 8)});
        for (int i = 0; i < 8; ++i)
            s.exchange();
        s.read(11, 100, 5);
        s.read(2, 0, 16);
        writeSeed("fuzz_host_io", "dle-polling", s.script());
    }
    {
        Session s(sim);
        s.poll({hostVar(11, "200", 3)});
        s.write(11, 200, QByteArray::fromHex("34121000FF10"), 3);
        s.write(2, 10, QByteArray::fromHex("010001"), 3);
        // Low byte first, these are the words 0x1010 and 0x0310. Every 0x10 has to be doubled on
        // the wire, and the last two bytes look like the 10 03 that ends a frame.
        s.write(12, 0x1A0, QByteArray::fromHex("10101003"), 2);
        for (int i = 0; i < 8; ++i)
            s.exchange();
        s.read(11, 200, 3);
        s.read(2, 10, 3);
        writeSeed("fuzz_host_io", "dle-writes", s.script());
    }
    {
        Session s(sim);
        s.setting(kSetBlockWords, 4);
        s.once(11, 500, 10, 1);
        s.once(2, 13, 10, 2);
        s.once(11, 500, 10, 1);  // asked again while queued: not queued twice
        for (int i = 0; i < 5; ++i)
            s.exchange();
        s.read(11, 500, 10);
        writeSeed("fuzz_host_io", "dle-one-shot", s.script());
    }
    {
        Session s(sim);
        s.setting(kSetCompact, 1);
        s.poll({hostVar(11, "100", 2), hostVar(2, "0", 2)});
        s.write(11, 100, QByteArray::fromHex("3412"), 1);
        s.write(0, 0x1F, QByteArray(1, '\1'), 1);
        for (int i = 0; i < 6; ++i)
            s.exchange();
        s.read(11, 100, 2);
        writeSeed("fuzz_host_io", "compact-session", s.script());
    }
    {
        Session s(sim);
        s.poll({hostVar(11, "100", 5)});
        s.write(11, 300, QByteArray::fromHex("0100"), 1);
        s.timeOut();
        s.timeOut();  // given up: the queues are purged
        s.write(11, 300, QByteArray::fromHex("0200"), 1);
        // The retry limit of 1 gives the request another try after this wrong check code, and the
        // plain exchange that follows can answer it.
        s.exchange([](QByteArray& r) { r[r.size() - 1] = char(r.at(r.size() - 1) ^ 1); });
        s.exchange();
        s.exchange();
        s.read(11, 300, 1);
        writeSeed("fuzz_host_io", "faults-and-retries", s.script());
    }
    {
        Session s(sim);
        // No exchange follows in this session, so the reads in the script concern what the writes
        // left in the image and not a reply from the PLC.
        s.setting(kSetCommMode, 1);
        s.write(11, 100, QByteArray::fromHex("34127856"), 2);
        s.write(0, 0x1F, QByteArray(1, '\1'), 1);
        s.write(2, 8190, QByteArray::fromHex("010101"), 3);  // runs past the end of M
        s.read(11, 100, 2);
        s.read(0, 0x1F, 1);
        s.read(2, 8190, 4);
        s.address(0, 0x1F);
        s.address(12, 256);
        writeSeed("fuzz_host_io", "image-only", s.script());
    }
}

// --- fuzz_frames ---

void recordFrames(plcsim::PlcSimulator& sim)
{
    Writer wordRead;  // D100 x5, sequence 0x21
    // The first byte of a fuzz_frames seed selects the kind of input, 0 to 6 in this function, and
    // the fields after it must keep the order and widths of that kind. The word read, for
    // instance, has a 16-bit count where the word write has an 8-bit one.
    wordRead.u8(0);
    wordRead.u8(0x21);
    wordRead.u8(11);
    wordRead.u16(100);
    wordRead.u16(5);
    writeSeed("fuzz_frames", "word-read-D100", wordRead.data());

    Writer wordWrite;  // D200 x3 with doubled data, sequence 0x23
    wordWrite.u8(1);
    wordWrite.u8(0x23);
    wordWrite.u8(11);
    wordWrite.u16(200);
    wordWrite.u8(3);
    wordWrite.bytes(QByteArray::fromHex("34121000FF10"));
    writeSeed("fuzz_frames", "word-write-D200", wordWrite.data());

    Writer bitWrite;  // M272 (0x110) on, sequence 0x24
    bitWrite.u8(2);
    bitWrite.u8(0x24);
    bitWrite.u8(2);
    bitWrite.u16(272);
    bitWrite.u8(1);
    writeSeed("fuzz_frames", "bit-write-M272", bitWrite.data());

    // A reply's data as the simulator sends it, D0.. with 0x10 bytes.
    ReplyCase c = readCase(kCyclicList, 11, 0, 16, 1);
    const QByteArray reply = simulatorReply(sim, c);
    Writer replyData;
    replyData.u8(3);
    // Drops the leading 10 02 and the last four bytes, 10 03 and two check digits, leaving header
    // and data with 0x10 still doubled. Sixteen consecutive words take in the whole value table,
    // 0x1010 at D10 included. fromRawData does not copy, so reply must outlive data.
    const QByteArray data = QByteArray::fromRawData(reply.constData() + 2, reply.size() - 6);
    replyData.u16(int(data.size()));
    replyData.bytes(data);
    writeSeed("fuzz_frames", "reply-D0x16", replyData.data());

    Writer compactRead;  // the compact read of D100 x2, owner tag 5
    compactRead.u8(4);
    for (std::int32_t v : {0, 0, 5, 0, 11, 100, 2, 0, 0})
        compactRead.i32(v);
    writeSeed("fuzz_frames", "compact-read-D100", compactRead.data());

    Writer compactWrite;  // the compact write of D100 = 0x1234
    compactWrite.u8(5);
    for (std::int32_t v : {3, 1, 5, 1, 11, 100, 1, 0, 0})
        compactWrite.i32(v);
    compactWrite.sizedBytes(QByteArray::fromHex("3412"));
    writeSeed("fuzz_frames", "compact-write-D100", compactWrite.data());

    Writer address;  // W1A0 in hexadecimal
    address.u8(6);
    address.u8(12);
    writeAddress(address, 0x1A0);
    writeSeed("fuzz_frames", "address-W1A0", address.data());
}

// --- fuzz_truth: a reply built from a memory, one byte lost, inserted or doubled ---

void recordTruth()
{
    struct Seed {
        const char* name;
        // Bit 0 is the compact form, bit 1 a bit device, bit 2 the first try, bits 3 and 4 the
        // fault, bit 5 a zero sequence byte. 0x2A is 0x20 + 0x08 + 0x02: sequence answered as 0,
        // one byte lost, bit device.
        int flags;       // form, device, try, fault (see fuzz_truth.cpp)
        // Counted from the start of the reply on the wire. In the DLE form the data begins at 40,
        // and its first byte 0x10 is sent twice, so 40 and 41 are that pair and losing 41 leaves a
        // lone 0x10 before a zero.
        int where;       // the byte the fault strikes
        int inserted;    // selector: 0 a 0x00, 2 a 0x10
    };
    // Word data 10 00 00 10 46 A7 ...: a pair on the wire and zero bytes.
    static const Seed seeds[] = {
        {"dle-words-clean", 0x00, 0, 0},
        {"dle-words-lose-header-zero", 0x08, 20, 0},
        {"dle-words-lose-data-zero", 0x08, 43, 0},
        {"dle-words-lose-pair-half", 0x08, 41, 0},
        {"dle-words-insert-zero", 0x10, 30, 0},
        {"dle-words-insert-dle", 0x10, 42, 2},
        {"dle-words-double-dle", 0x18, 40, 0},
        {"dle-words-first-try-lose", 0x0C, 45, 0},
        {"dle-bits-zero-seq-lose", 0x2A, 40, 0},
        {"dle-bits-double", 0x1A, 40, 0},
        {"compact-words-clean", 0x01, 0, 0},
        {"compact-words-lose", 0x09, 2, 0},
        {"compact-words-insert", 0x11, 3, 0},
        {"compact-bits-double", 0x1B, 1, 0},
        {"compact-bits-first-try-lose", 0x0F, 0, 0},
    };
    for (const Seed& s : seeds) {
        Writer w;
        // These writes must follow the order in which the target reads its input: flags, device,
        // count, start, position, inserted byte, memory. One field more or less would shift all
        // that come after it.
        w.u8(s.flags);
        w.u8(0);          // D or M
        w.u8(3);          // 4 words, or 4 groups of points
        w.u16(100);       // from 100 on
        w.u16(s.where);
        w.u8(0);          // the inserted byte by selector:
        w.u8(s.inserted); //   0x00 or 0x10
        // The target maps each byte by its two lowest bits: 0 gives 0x00, 1 gives 0x10, and 2 or 3
        // keep the byte. So 01 00 00 01 46 A7 00 05 becomes 10 00 00 10 46 A7 00 10, four words;
        // the bit devices use just the first four bytes, one a group.
        for (int b : {0x01, 0x00, 0x00, 0x01, 0x46, 0xA7, 0x00, 0x05})
            w.u8(b);
        writeSeed("fuzz_truth", s.name, w.data());
    }
}

}  // namespace

// Exit code 2 means wrong usage, 1 that a seed could not be written or a simulator reply was
// refused. The memory has to be loaded before the first record function, since the replies are
// taken from it.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    corpusDir = QString::fromLocal8Bit(argv[1]);

    plcsim::PlcSimulator sim{plcsim::Options{}};
    loadMemory(sim);
    recordReplies(sim);
    recordRebuilds();
    recordSessions(sim);
    recordFrames(sim);
    recordTruth();
    std::printf("wrote %d seeds into %s\n", written, argv[1]);
    return 0;
}
