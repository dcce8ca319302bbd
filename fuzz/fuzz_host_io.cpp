// Host calls with arbitrary arguments, in any order: screen reads and
// writes, queued writes and one-shot reads, rebuilds, settings changed on the
// fly, and the communication loop fed with any bytes, counted honestly or not.
// Counts are bounded to what a host could ask (100,000 units; queued writes
// 4,000 units per input, see kQueuedUnitsPerInput).
//
// Invariants, after every call:
// - only the calls that may change the image do, and only inside their own
//   range: an image-only write with the values it wrote (and a read-back
//   gives them again), a queued write while commError is set with its padded
//   values, a write request when it is built with its entry's values, an
//   accepted read reply with the values it carries;
// - GetRegisterData refuses exactly the negative addresses, leaves the
//   caller's array alone then, and otherwise lengthens it to exactly the
//   bytes written (never shortens it) and returns what the image holds;
// - the list exports return the lengths of their lists, merging appends
//   never take a queue past 1024 entries, and queuing a write never rewrites
//   the head of the write queue (it may be on the line already);
// - exactly one request is ever pending; ComCommunication hands the same one
//   back until DataCom settles it; DataCom with nothing pending changes nothing;
// - every status is a defined code; frameSeq never takes 16;
// - an address text written from a device number reads back as that number.
#include "FuzzDriver.h"
#include "FuzzFormats.h"
#include "lists/Lists.h"

#include <QList>

#include <algorithm>
#include <climits>

using namespace fuzz;

namespace {

// Each input is decoded into a series of host calls against one driver, so queues, pending
// request, settings and image carry over from one operation to the next. This caps the series,
// because each operation copies the whole register image at least twice to find what changed; the
// loop also ends once the input bytes run out.
constexpr int kMaxOps = 256;

// Queued host writes cost a scan of the write queue per piece, and a bit write
// is one piece per point: one input may queue this many units in all, so that
// it runs in well under a second under the fuzzer's instrumentation.
constexpr int kQueuedUnitsPerInput = 4000;

// State shared by the operations of one input. info refers to the ComInfo handed to SetComInfo, so
// a change made by settings() reaches the driver without another call. The pointer comparisons in
// comCommunication() and dataCom() work only while the probe's members refer to the live driver
// rather than to copies of it.
struct Session {
    DriverProbe driver;
    ComInfo& info;
    int queuedBudget = kQueuedUnitsPerInput;
};

// Mode 1 is a plain append and other values merge, so bytes below 0xF0 are spread evenly over 0, 1
// and 2. The top sixteen bytes become negative modes: 0xF1 gives -15.
int readMode(Reader& in)
{
    const std::uint8_t b = in.u8();
    return b < 0xF0 ? b % 3 : std::int8_t(b);
}

// Compares the identity, range and data of two records. PlcVar also has compactFlag, result, aux1
// and aux2, which are left out, so a difference in those alone still counts as the same record.
bool sameRecord(const PlcVar& a, const PlcVar& b)
{
    return a.callerId == b.callerId && a.requestId == b.requestId && a.isWrite == b.isWrite &&
           a.ownerTag == b.ownerTag && a.label == b.label && a.addrText == b.addrText &&
           a.type == b.type && a.start == b.start && a.station == b.station && a.count == b.count &&
           a.data == b.data;
}

// The head of the write queue may be on the line already: queuing never rewrites it.
struct WriteHead {
    explicit WriteHead(const DriverProbe& d) : had(!d.lists.writeList().isEmpty()), head(had ? d.lists.writeList().first() : PlcVar()) {}
    void check(const DriverProbe& d, const char* what) const
    {
        // With an empty queue beforehand there was no head to protect, so whatever the call queued
        // is accepted here.
        if (had)
            FUZZ_CHECK(!d.lists.writeList().isEmpty() && sameRecord(d.lists.writeList().first(), head),
                       "%s rewrote the head of the write queue", what);
    }
    // Has to stay declared before head: members are initialised in declaration order, and the
    // initialiser of head reads this flag.
    bool had;
    PlcVar head;
};

// Tells whether a unit number lies inside the area of its type. Bit areas are sized in bytes and
// hence multiplied by 8 to get points; word areas are already in words. The unit is 64 bits wide
// so that a start near INT_MAX plus an offset does not wrap.
bool inArea(int type, std::int64_t unit)
{
    const std::int64_t capacity = ostrevan::isBitType(type)
                                      ? std::int64_t(LocalRegister::bitAreaBytes(type)) * 8
                                      : LocalRegister::wordAreaWords(type);
    return unit >= 0 && unit < capacity;
}

// Works out the expected result from the address parser first, then compares the export's return
// value, the array length and each unit with the image itself. The calls are made in the order
// refused, nothing to copy, values copied, and each stage relies on the previous one having been
// ruled out.
void getRegisterData(Session& s, Reader& in)
{
    const int type = readType(in);
    const AddressText addr = readAddress(in, type);
    const int count = in.count();
    const int preset = in.u8();
    QString label, text = addr.text;
    // The array starts with 0 to 255 marker bytes, so that both lengthening and stray writes past
    // the values show up against the copy in before.
    QByteArray out(preset, char(0xEE));
    const QByteArray before = out;
    const int expectedFirst = ::PLCAddressChangeIntef(type, text);

    const int r = ::GetRegisterData(&label, type, &text, 0, &out, count);
    FUZZ_TRACE("GetRegisterData(type %d, \"%s\", count %d, %d bytes given) = %d, %d bytes\n", type,
               qPrintable(text), count, preset, r, int(out.size()));
    if (expectedFirst < 0) {
        FUZZ_CHECK(r == 0 && out == before, "a negative address was read (result %d)", r);
        return;
    }
    FUZZ_CHECK(r == 1, "GetRegisterData refused %s%d", typeName(type), expectedFirst);
    // An unknown type or a count of 0 or less is not a refusal: the result is still 1, as checked
    // above, but the array must come back as it was.
    if (!ostrevan::isKnownType(type) || count <= 0) {
        FUZZ_CHECK(out == before, "type %d count %d wrote into the caller's array", type, count);
        return;
    }
    // A point takes one byte and a word two. Ten words make 20 bytes: a 5-byte array must grow to
    // 20, while a 50-byte array stays at 50 and keeps its last 30 bytes.
    const std::int64_t written = ostrevan::isBitType(type) ? count : 2 * std::int64_t(count);
    FUZZ_CHECK(out.size() == std::max<std::int64_t>(preset, written),
               "%d units into a %d-byte array left %d bytes", count, preset, int(out.size()));
    FUZZ_CHECK(out.mid(int(written)) == before.mid(int(written)), "bytes past the values changed");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.constData());
    const LocalRegister image = s.driver.image.copy();
    for (std::int64_t i = 0; i < count; ++i) {
        // Added in 64 bits, because a valid start close to INT_MAX plus the offset would overflow
        // an int.
        const std::int64_t n = std::int64_t(expectedFirst) + i;
        if (ostrevan::isBitType(type)) {
            FUZZ_CHECK(bytes[i] == (image.point(type, n) ? 1 : 0), "%s%lld read as %d",
                       typeName(type), (long long)n, bytes[i]);
        } else {
            // Words arrive low byte first: the bytes 0x34, 0x12 stand for 0x1234.
            const int value = bytes[2 * i] | bytes[2 * i + 1] << 8;
            FUZZ_CHECK(value == image.word(type, n), "%s%lld read as 0x%04X, the image holds 0x%04X",
                       typeName(type), (long long)n, value, image.word(type, n));
        }
    }
}

// Covers three outcomes: a refusal, which must leave no trace; an image-only write when commMode
// is not 2, which is read back at once; and a queued write when commMode is 2, which may touch the
// image only while commError is set. The caller's snapshot must have been taken just before this
// call, as the changes are measured against it.
void setRegisterData(Session& s, Reader& in, const LocalRegister& before)
{
    const int type = readType(in);
    const AddressText addr = readAddress(in, type);
    QByteArray data = in.sizedBytes();
    int count = in.count();
    // Only queued writes draw on the budget, and a negative count costs nothing. With 100 units
    // left, a count of 500 is cut to 100, and later positive counts become 0.
    if (s.info.commMode == 2 && count > s.queuedBudget)
        count = s.queuedBudget;
    if (s.info.commMode == 2 && count > 0)
        s.queuedBudget -= count;
    const int station = in.u8() % 4;
    const int callerId = std::int8_t(in.u8());
    const int requestId = std::int8_t(in.u8());
    QString label("screen"), text = addr.text;
    const int writesBefore = s.driver.lists.writeList().size();
    const WriteHead head(s.driver);
    // Sampled before the call together with the queue length and head, because these are the
    // conditions the write is judged by afterwards.
    const bool commError = s.driver.commError != 0;
    const bool queued = s.info.commMode == 2;

    const int r = ::SetRegisterData(&label, type, &text, station, &data, count, callerId, requestId);
    FUZZ_TRACE("SetRegisterData(type %d, \"%s\", %d bytes, count %d) = %d; commMode %d, commError %d\n",
               type, qPrintable(text), int(data.size()), count, r, s.info.commMode, int(commError));
    const std::vector<Change> changes = changesBetween(before, s.driver.image.copy());
    head.check(s.driver, "SetRegisterData");
    // In queued mode the result is the queue length, so a call that leaves the queue empty also
    // returns 0 and is held to the same rule as a refusal.
    if (r == 0) {
        FUZZ_CHECK(changes.empty() && s.driver.lists.writeList().size() == writesBefore,
                   "a refused write changed something");
        return;
    }
    bool isNumber = false;
    const int first = ostrevan::parseAddress(type, text, &isNumber);
    FUZZ_CHECK(isNumber && first >= 0, "a write to \"%s\" was taken", qPrintable(text));
    if (!queued) {
        FUZZ_CHECK(r == 1 && s.driver.lists.writeList().size() == writesBefore,
                   "an image-only write returned %d or queued something", r);
        checkWrittenValues(changes, type, first, std::max(count, 0), data, false, "image-only write");
        // What was written reads back, wherever it lies inside the area.
        if (!ostrevan::isKnownType(type) || count <= 0)
            return;
        QString none;
        QByteArray back;
        // Only units fully supplied by data are compared, so an odd last byte of a word write is
        // left out: count 5 with 7 bytes gives min(5, 3) = 3 words.
        const int units = std::min<int>(count, ostrevan::isBitType(type) ? data.size() : data.size() / 2);
        ::GetRegisterData(&none, type, &text, 0, &back, std::max(units, 1));
        const auto* b = reinterpret_cast<const std::uint8_t*>(back.constData());
        const auto* d = reinterpret_cast<const std::uint8_t*>(data.constData());
        for (int i = 0; i < units; ++i) {
            // Unit numbers rise through the loop, so the first one past the area ends the
            // comparison; there is nowhere for later ones to have been stored.
            if (!inArea(type, std::int64_t(first) + i))
                break;
            // A point is set only by a byte of exactly 1; bytes such as 2 or 0xFF must read back
            // as 0.
            if (ostrevan::isBitType(type))
                FUZZ_CHECK(b[i] == (d[i] == 1 ? 1 : 0), "%s%d reads back %d", typeName(type),
                           first + i, b[i]);
            else
                FUZZ_CHECK(b[2 * i] == d[2 * i] && b[2 * i + 1] == d[2 * i + 1],
                           "%s%d reads back another value", typeName(type), first + i);
        }
        return;
    }
    FUZZ_CHECK(r == s.driver.lists.writeList().size(), "result %d for %d queued writes", r,
               int(s.driver.lists.writeList().size()));
    // Plain appends through AddListWriteVar are not held to the limit, so the queue may already be
    // longer. At 1030 entries it may stay at 1030 but not reach 1031.
    FUZZ_CHECK(s.driver.lists.writeList().size() <= std::max(writesBefore, ostrevan::kQueueLimit),
               "the write queue grew past its limit to %d", int(s.driver.lists.writeList().size()));
    // While commError is set the values must show at once. Otherwise the image has to wait until
    // ComCommunication builds the write's request, which comCommunication() checks.
    if (commError)
        checkWrittenValues(changes, type, first, count, data, true, "queued write while failing");
    else
        FUZZ_CHECK(changes.empty(), "a queued write changed the image before its request");
}

void addListWriteVar(Session& s, Reader& in)
{
    PlcVar v = toPlcVar(readVarArgs(in));
    const int mode = readMode(in);
    const int before = s.driver.lists.writeList().size();
    const WriteHead head(s.driver);
    const int r = ::AddListWriteVar(&v, mode);
    head.check(s.driver, "AddListWriteVar");
    FUZZ_TRACE("AddListWriteVar(type %d, start %d, count %d, %d bytes, mode %d) = %d\n", v.type,
               v.start, v.count, int(v.data.size()), mode, r);
    const int after = s.driver.lists.writeList().size();
    FUZZ_CHECK(r == after, "AddListWriteVar returned %d for %d entries", r, after);
    // Mode 1 must add exactly one entry, even beyond the limit. Any other mode may merge into an
    // existing entry, so the length may stay the same, but it can rise by one at most and only up
    // to the limit.
    if (mode == 1)
        FUZZ_CHECK(after == before + 1, "a plain append left %d entries after %d", after, before);
    else
        FUZZ_CHECK(after <= std::max(before, ostrevan::kQueueLimit) && after - before <= 1,
                   "a merging append went from %d to %d entries", before, after);
}

void addListOnceReadVar(Session& s, Reader& in)
{
    PlcVar v = toPlcVar(readVarArgs(in));
    // The call gets a pointer to v and may alter it, so the checks below need the record as it was
    // before.
    const PlcVar asGiven = v;
    const int mode = readMode(in);
    const int before = s.driver.lists.onceList().size();
    const int r = ::AddListOnceReadVar(&v, mode);
    FUZZ_TRACE("AddListOnceReadVar(type %d, \"%s\", count %d, mode %d) = %d\n", asGiven.type,
               qPrintable(asGiven.addrText), asGiven.count, mode, r);
    const int after = s.driver.lists.onceList().size();
    // A plain append does not look at the address: even a negative one must be queued, which is
    // why this case returns before the address is parsed.
    if (mode == 1) {
        FUZZ_CHECK(r == after && after == before + 1, "a plain append: %d, %d -> %d", r, before, after);
        return;
    }
    if (::PLCAddressChangeIntef(asGiven.type, asGiven.addrText) < 0) {
        FUZZ_CHECK(r == 0 && after == before && v.start == asGiven.start && v.count == asGiven.count,
                   "a negative one-shot address was taken");
        return;
    }
    FUZZ_CHECK(r == after, "AddListOnceReadVar returned %d for %d entries", r, after);
    FUZZ_CHECK(after <= std::max(before, ostrevan::kQueueLimit),
               "the one-shot queue grew past its limit to %d", after);
}

// Either a request was pending and must come back untouched, or the driver may choose an entry and
// build a new one. Only a request built from the write queue may change the image, and then only
// with the values of that queue's head.
void comCommunication(Session& s, const LocalRegister& before)
{
    DriverProbe& d = s.driver;
    // The address is kept, not a copy, since the rule is that the very same request object is
    // handed back.
    ComPacket* const pendingBefore = d.sendList.isEmpty() ? nullptr : &d.sendList.first();
    const bool hadWrite = !d.lists.writeList().isEmpty();
    const PlcVar headWrite = hadWrite ? d.lists.writeList().first() : PlcVar();
    const int sizes[3] = {int(d.lists.readList().size()), int(d.lists.writeList().size()), int(d.lists.onceList().size())};

    ComPacket* request = ::ComCommunication();
    FUZZ_TRACE("ComCommunication() = %s, list %d, %d bytes, replyLen %d\n",
               request ? (request == pendingBefore ? "the pending request" : "a new request") : "null",
               d.curListKind, request ? request->frameLen : 0, request ? request->replyLen : 0);
    const std::vector<Change> changes = changesBetween(before, d.image.copy());
    if (pendingBefore) {
        FUZZ_CHECK(request == pendingBefore && changes.empty(),
                   "a pending request was not handed back as it was");
        FUZZ_CHECK(sizes[0] == d.lists.readList().size() && sizes[1] == d.lists.writeList().size() &&
                       sizes[2] == d.lists.onceList().size(),
                   "handing back the pending request changed a list");
        return;
    }
    FUZZ_CHECK(d.sendList.size() <= 1, "%d requests pending", int(d.sendList.size()));
    if (request) {
        FUZZ_CHECK(request == &d.sendList.first() && request->frameLen == request->frame.size() &&
                       request->frameLen > 0,
                   "the request handed over is malformed");
    } else {
        FUZZ_CHECK(d.sendList.isEmpty(), "null returned with a request pending");
    }
    // A waiting write does not mean that it was served: curListKind tells which list the driver
    // took. The head was copied before the call, so its values are those the image has to show.
    if (hadWrite && d.curListKind == kWriteList)
        checkWrittenValues(changes, headWrite.type, headWrite.start, std::max(headWrite.count, 0),
                           headWrite.data, false, "write request");
    else
        FUZZ_CHECK(changes.empty(), "building a read request changed the image");
}

// Plays the host's side of a reply. The call has three possible meanings, checked in this order:
// nothing is pending, the pending request only wants to know whether the reply is complete, or the
// request is settled and leaves sendList.
void dataCom(Session& s, Reader& in, const LocalRegister& before)
{
    DriverProbe& d = s.driver;
    const int lengthMode = in.u8() % 4;
    // Read in every mode though only one uses it, so that changing the mode byte does not shift
    // the meaning of the bytes that follow.
    const int arbitrary = in.i32();
    QByteArray reply = in.sizedBytes();
    const QByteArray asSent = reply;

    const bool pending = !d.sendList.isEmpty();
    const int seq = d.frameSeq;
    // Taken before the call, because settling removes the request and length completion can
    // replace the -1 with the found length.
    const int replyLen = pending ? d.sendList.first().replyLen : 0;
    int len = int(reply.size());
    switch (lengthMode) {
    case kLenZero: len = 0; break;
    // A replyLen of -1 means the length is still unknown, and the real size is passed instead. A
    // known replyLen is passed even if the reply holds fewer bytes, so len can overstate what is
    // there.
    case kLenIsReplyLen: len = replyLen >= 0 ? replyLen : int(reply.size()); break;
    case kLenArbitrary: len = arbitrary; break;
    default: break;
    }
    PendingRead asked{};
    // What the request asked for has to be recorded now; once DataCom settles it, sendList no
    // longer holds it.
    if (pending)
        asked = pendingRead(d);
    const int sizes[3] = {int(d.lists.readList().size()), int(d.lists.writeList().size()), int(d.lists.onceList().size())};

    PlcVar* result = ::DataCom(&reply, len);
    FUZZ_TRACE("DataCom(%d bytes, len %d) = %d; commError %d\n", int(reply.size()), len,
               result ? result->result : -1, int(d.commError));
    const std::vector<Change> changes = changesBetween(before, d.image.copy());
    FUZZ_CHECK(reply == asSent, "DataCom changed the caller's bytes");
    if (!pending) {
        FUZZ_CHECK(result == nullptr && d.frameSeq == seq && changes.empty() &&
                       sizes[0] == d.lists.readList().size() && sizes[1] == d.lists.writeList().size() &&
                       sizes[2] == d.lists.onceList().size(),
                   "DataCom with nothing pending did something");
        return;
    }
    FUZZ_CHECK(result == &d.doneVar, "DataCom returned no result record");
    // With the length unknown, a nonzero len only asks whether the reply is complete: 0 is not
    // yet, 1 is complete, and nothing else may move. A len of 0 is the host giving up and falls
    // through to the settling checks.
    if (replyLen == -1 && len != 0) {
        FUZZ_CHECK(result->result == 0 || result->result == 1, "length completion gave %d",
                   result->result);
        FUZZ_CHECK(d.sendList.size() == 1 && d.frameSeq == seq && changes.empty(),
                   "length completion settled something");
        return;
    }
    FUZZ_CHECK(isDefinedStatus(result->result), "status %d is not a defined code", result->result);
    FUZZ_CHECK(d.sendList.isEmpty() && d.frameSeq == nextFrameSeq(seq),
               "settling left the request pending or moved frameSeq from %d to %d", seq, d.frameSeq);
    const bool isRead = asked.form == RequestForm::DleRead || asked.form == RequestForm::CompactRead;
    // Status 1 is an accepted reply to an own request, and only a read brings values to store. An
    // accepted write showed its values when its request was built, and an accepted foreign reply
    // gives 100 and must leave the image alone.
    if (result->result == 1 && isRead)
        checkStoredValues(changes, asked, reply);
    else
        FUZZ_CHECK(changes.empty(), "status %d changed the image", result->result);
}

// Rebuilds the cyclic list from 0 to 8 variables with arbitrary type bytes, counts and address
// texts of at most 23 characters. The result counts blocks, not variables, so it is compared with
// readList and not with n.
void reCreatReadVarList(Session& s, Reader& in, const LocalRegister& before)
{
    QList<HostVar> vars;
    const int n = in.u8() % 9;
    for (int i = 0; i < n; ++i) {
        HostVar h;
        h.type = in.u8();
        h.count = in.count();
        h.addrText = QString::fromLatin1(in.bytes(in.u8() % 24));
        vars.append(h);
    }
    const int writes = s.driver.lists.writeList().size();
    const int once = s.driver.lists.onceList().size();
    const int r = ::ReCreatReadVarList(&vars);
    FUZZ_TRACE("ReCreatReadVarList(%d variables) = %d\n", int(vars.size()), r);
    FUZZ_CHECK(r == s.driver.lists.readList().size(), "rebuild returned %d for %d blocks", r,
               int(s.driver.lists.readList().size()));
    FUZZ_CHECK(writes == s.driver.lists.writeList().size() && once == s.driver.lists.onceList().size() &&
                   sameImage(before, s.driver.image.copy()),
               "a rebuild touched the queues or the image");
}

// Changes one setting between calls, so that entries queued under one setting can be sent or
// settled under another. Most values are folded into a small range.
void settings(Session& s, Reader& in)
{
    const int field = in.u8() % kSettingsFieldCount;
    const std::uint8_t value = in.u8();
    FUZZ_TRACE("settings: field %d = %d\n", field, value);
    switch (field) {
    case kSetCommMode: s.info.commMode = value % 3; break;
    case kSetCompact: s.info.useCompactFrame = value & 1; break;
    // Kept signed on purpose of range: a byte of 200 gives -56, so zero and negative block sizes
    // reach the rebuild as well.
    case kSetBlockWords: s.info.blockWords = std::int8_t(value); break;
    case kSetMultiStation: s.info.multiStation = value & 1; break;
    case kSetOwnerTag: s.info.ownerTag = value % 3; break;
    case kSetRetryLimit: s.info.retryLimit = value % 4; break;
    default: s.info.defaultStation = value % 4; break;
    }
}

void addListReadVar(Session& s, Reader& in)
{
    PlcVar v = toPlcVar(readVarArgs(in));
    const int before = s.driver.lists.readList().size();
    const int r = ::AddListReadVar(&v);
    // Unlike the other two appends this one takes no mode, so each call must add exactly one
    // entry, whatever the record holds.
    FUZZ_CHECK(r == before + 1 && r == s.driver.lists.readList().size(), "AddListReadVar returned %d", r);
}

void plcAddressChange(Reader& in)
{
    const int type = readType(in);
    const AddressText addr = readAddress(in, type);
    const int n = ::PLCAddressChangeIntef(type, addr.text);
    // The result is an int, so numbers outside its range cannot be expected back; a number of -1
    // is left unchecked too.
    if (addr.number >= INT_MIN && addr.number <= INT_MAX && addr.number != -1)
        FUZZ_CHECK(n == addr.number, "\"%s\" (type %d) read as %d", qPrintable(addr.text), type, n);
}

}  // namespace

// Sets up a fresh driver, registers settings and callback, fills the image and only then starts
// the operations. Each operation takes its own arguments from the reader, so the order of reads
// inside the helpers defines the input format, and changing it gives saved inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in(data, size);
    DriverProbe driver{freshDriver()};
    ComInfo info = defaultSettings();
    info.retryLimit = 1;
    ::SetComInfo(&info);
    ::RegistCallBackFuncIntf(recordCallback, 0);
    // The record of callbacks outlives a single input, so entries from the previous run are
    // dropped here.
    callbackCalls().clear();
    driver.image.locked([](LocalRegister& image) { fillImage(image, 2); });
    Session s{driver, info};

    for (int op = 0; op < kMaxOps && !in.atEnd(); ++op) {
        // Taken anew for each operation, since changes accumulate and each must be charged to the
        // call that made it.
        const LocalRegister before = driver.image.copy();
        const int code = in.u8() % kHostOpCount;
        switch (code) {
        case kGetRegisterData: getRegisterData(s, in); break;
        case kSetRegisterData: setRegisterData(s, in, before); break;
        case kAddListWriteVar: addListWriteVar(s, in); break;
        case kAddListOnceReadVar: addListOnceReadVar(s, in); break;
        case kComCommunication: comCommunication(s, before); break;
        case kDataCom: dataCom(s, in, before); break;
        case kReCreatReadVarList: reCreatReadVarList(s, in, before); break;
        case kSettings: settings(s, in); break;
        case kAddListReadVar: addListReadVar(s, in); break;
        default: plcAddressChange(in); break;
        }
        // The three operations named here may change the image and check their own changes. Any
        // operation added later falls under this blanket check unless it is listed too.
        if (code != kSetRegisterData && code != kComCommunication && code != kDataCom)
            FUZZ_CHECK(sameImage(before, driver.image.copy()), "op %d changed the image", code);
        FUZZ_CHECK(driver.sendList.size() <= 1, "%d requests pending", int(driver.sendList.size()));
        FUZZ_CHECK(driver.frameSeq >= 0 && driver.frameSeq <= 255 && driver.frameSeq != 16,
                   "frameSeq %d", driver.frameSeq);
    }
    // Runs while info is still in scope, as the driver was given its address.
    releaseDriver();
    return 0;
}
