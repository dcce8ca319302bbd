// Reply bytes for any pending request: the input chooses the request (list,
// device, range, frame form, sequence byte, owner tag) and the bytes that
// come back, in pieces as a serial port delivers them. The host's side is
// played as the host plays it: while replyLen is -1, hand over what has
// arrived until DataCom says the reply is complete, then settle it; give up
// with len 0 when nothing completes.
//
// Invariants:
// - every status DataCom reports is one of the defined codes, of the right
//   kind for the call (length completion gives 0 or 1 and changes nothing
//   else; the settling status matches own/foreign, callerId and what the host
//   passed);
// - a reply that is not accepted, a foreign one and a write acknowledgement
//   leave the image exactly as it was; an accepted read changes only units
//   inside the range the request asked for, each to the value the reply
//   carries for it;
// - a write mirrors only its own range, with the values it writes;
// - the request is settled exactly once: sendList empties, frameSeq moves
//   once; a failure with a retry left reads 0 and leaves the entry at the
//   head of its list, anything else retires it, and an own one-shot read
//   then gets exactly one callback, with the outcome that matches the status;
// - the outcome does not depend on how the bytes were cut into pieces: the
//   same bytes handed over at once give the same status and image.
#include "FuzzDriver.h"
#include "FuzzFormats.h"

#include <algorithm>

using namespace fuzz;

namespace {

struct Outcome {
    int status = -1;      // the settling call's status; -2: no request was built
    LocalRegister image;
    std::vector<CallbackCall> callbacks;
};

// The settling status: a reply judged by CheckReply (len equal to replyLen)
// is accepted or rejected; every other case is fixed by len. With a retry
// left, a failure reads 0 instead of its code.
void checkSettlingStatus(int status, const ReplyCase& c, int len, int replyLen)
{
    const bool own = !(c.flags & kForeign);
    const int v = callerOffset(c.callerId);
    const int foreign = own ? 0 : 100;
    const int accepted = own ? 1 : 100;
    FUZZ_CHECK(isDefinedStatus(status), "status %d is not a defined code", status);
    int failure;
    if (len == 0 && replyLen != 0)
        failure = 41 + v + foreign;
    else if (len != replyLen)
        failure = 71 + v + foreign;
    else
        failure = 11 + v + foreign;
    if (c.flags & kRetry)
        failure = 0;
    const bool judged = len == replyLen && !(len == 0 && replyLen != 0);
    FUZZ_CHECK(status == failure || (judged && status == accepted),
               "status %d; expected %d%s (len %d, replyLen %d, own %d, callerId %d)", status,
               failure, judged ? " or success" : "", len, replyLen, own, c.callerId);
    // A DLE-framed reply is judged by the record's isWrite: 0 read, 1 write, nothing else.
    FUZZ_CHECK((c.flags & kCompact) || !(c.flags & kOddIsWrite) || status != accepted,
               "a DLE-framed reply to a record with isWrite 2 was accepted");
}

// Runs one exchange; `cutAt` lists the sizes at which the host hands over
// what it has so far. Returns the settling status, or -2 when no request was built.
Outcome exchange(const ReplyCase& c, const std::vector<int>& cutAt, QByteArray* settledWith)
{
    DriverProbe driver{freshDriver()};
    ComInfo info = defaultSettings();
    info.useCompactFrame = (c.flags & kCompact) ? 1 : 0;
    info.multiStation = (c.flags & kMultiStation) ? 1 : 0;
    info.retryLimit = (c.flags & kRetry) ? 1 : 0;
    ::SetComInfo(&info);
    ::RegistCallBackFuncIntf(recordCallback, 0);
    callbackCalls().clear();
    driver.image.locked([](LocalRegister& image) { fillImage(image, 1); });
    driver.frameSeq = c.seq;

    PlcVar entry = replyEntry(c, info);
    queueReplyEntry(c, entry);

    const LocalRegister loaded = driver.image.copy();
    ComPacket* request = ::ComCommunication();
    Outcome out;

    // A write shows its values from the moment its request is built, and
    // shows nothing else.
    const std::vector<Change> mirrored = changesBetween(loaded, driver.image.copy());
    if (c.list() == kWriteList)
        checkWrittenValues(mirrored, c.type, c.start, c.count, c.data, false, "write mirror");
    else
        FUZZ_CHECK(mirrored.empty(), "building a read changed the image");

    if (request == nullptr) {
        FUZZ_CHECK(driver.sendList.isEmpty(), "no request handed over, yet one is pending");
        out.status = -2;
        out.image = driver.image.copy();
        out.callbacks = callbackCalls();
        return out;
    }

    FUZZ_CHECK(driver.sendList.size() == 1 && request == &driver.sendList.first(),
               "the request handed over is not the one pending");
    FUZZ_CHECK(request->frameLen == request->frame.size() && request->frameLen > 0,
               "frameLen %d for a frame of %d bytes", request->frameLen, int(request->frame.size()));
    FUZZ_CHECK(request->spare1 == 0 && request->spare2 == 0 && request->spare3 == 0,
               "spare fields not zero");
    const bool compact = (c.flags & kCompact) != 0;
    // A DLE-framed bit read whose last 16-point word would run past the
    // area, while its groups fit, is asked 8 points earlier: its record then
    // starts one group earlier and holds one more.
    const std::int64_t areaPoints =
        ostrevan::isBitType(c.type) ? ostrevan::kDevices[c.type].capacity : 0;
    const std::int64_t askedWords = c.count >= 0 ? (std::int64_t(c.count) + 1) / 2 : c.count / 2;
    const bool earlier = !compact && c.list() != kWriteList && ostrevan::isBitType(c.type) &&
                         c.start >= 8 && c.start + 8 * std::int64_t(c.count) <= areaPoints &&
                         c.start + 16 * askedWords > areaPoints;
    FUZZ_CHECK(request->var.type == c.type && request->var.start == c.start - (earlier ? 8 : 0) &&
                   request->var.count == c.count + (earlier ? 1 : 0) && request->var.data == c.data,
               "the request's record is not a copy of its entry");
    if (compact) {
        FUZZ_CHECK(request->replyLen >= 1, "compact replyLen %d", request->replyLen);
    } else {
        FUZZ_CHECK(request->replyLen == -1, "DLE-framed replyLen %d", request->replyLen);
        if (c.list() != kWriteList)
            FUZZ_CHECK(request->dataOffset == (c.seq == 0x10 ? 41 : 40),
                       "dataOffset %d with sequence byte 0x%02X", request->dataOffset, c.seq);
    }
    const PendingRead asked = pendingRead(driver);
    const LocalRegister built = driver.image.copy();
    const int seqBefore = driver.frameSeq;

    const QByteArray& reply = c.reply;
    int len = 0;
    QByteArray handed;
    if (!compact && !(c.flags & kTimeOut)) {
        // Length completion: piece by piece, then all that came.
        std::vector<int> sizes;
        for (int end : cutAt)
            if (end > 0 && end < reply.size())
                sizes.push_back(end);
        std::sort(sizes.begin(), sizes.end());
        if (!reply.isEmpty())
            sizes.push_back(int(reply.size()));
        for (int size : sizes) {
            QByteArray sofar = reply.left(size);
            PlcVar* r = ::DataCom(&sofar, size);
            FUZZ_CHECK(r == &driver.doneVar, "length completion returned no result record");
            FUZZ_CHECK(r->result == 0 || r->result == 1, "length completion gave %d", r->result);
            FUZZ_CHECK(driver.frameSeq == seqBefore && driver.sendList.size() == 1 &&
                           sameImage(built, driver.image.copy()) && callbackCalls().empty(),
                       "length completion settled something");
            if (r->result == 1) {
                FUZZ_CHECK(request->replyLen == size, "complete at %d bytes, replyLen %d", size,
                           request->replyLen);
                handed = sofar;
                len = size;
                break;
            }
            FUZZ_CHECK(request->replyLen == -1, "incomplete, yet replyLen became %d",
                       request->replyLen);
        }
        // Nothing complete arrived: the host times out.
    } else if (compact && !(c.flags & kTimeOut)) {
        handed = reply.left(request->replyLen);
        len = int(handed.size());
    }
    if (c.flags & kTimeOut)
        handed = reply;  // what arrived before the time-out, handed over with len 0

    const int replyLen = request->replyLen;
    PlcVar* result = ::DataCom(&handed, len);
    FUZZ_CHECK(result == &driver.doneVar, "settling returned no result record");
    out.status = result->result;
    checkSettlingStatus(out.status, c, len, replyLen);
    if (settledWith)
        *settledWith = handed;

    FUZZ_CHECK(driver.sendList.isEmpty(), "the request is still pending after settling");
    FUZZ_CHECK(driver.frameSeq == nextFrameSeq(seqBefore), "frameSeq went from %d to %d",
               seqBefore, driver.frameSeq);
    const bool success = out.status == 1 || out.status == 100;
    FUZZ_CHECK(driver.commError == (success ? 0 : 1), "commError %d after status %d",
               int(driver.commError), out.status);
    FUZZ_CHECK(info.retryCount == (!success && (c.flags & kRetry) ? 1 : 0),
               "retryCount %d after status %d", info.retryCount, out.status);

    const std::vector<Change> stored = changesBetween(built, driver.image.copy());
    if (out.status == 1 && asked.form != RequestForm::DleWrite &&
        asked.form != RequestForm::CompactWrite)
        checkStoredValues(stored, asked, handed);
    else
        FUZZ_CHECK(stored.empty(), "status %d changed %zu units of the image", out.status,
                   stored.size());

    // Finished (accepted, or failed for good), the entry is retired; sent
    // back for another try, it is still at the head of its list.
    const bool retired = out.status != 0;
    switch (c.list()) {
    case kWriteList:
        FUZZ_CHECK(driver.lists.writeList().size() == (retired ? 0 : 1), "%d writes queued after status %d",
                   int(driver.lists.writeList().size()), out.status);
        break;
    case kOnceList:
        FUZZ_CHECK(driver.lists.onceList().size() == (retired ? 0 : 1), "%d one-shot reads queued after status %d",
                   int(driver.lists.onceList().size()), out.status);
        break;
    default:
        FUZZ_CHECK(driver.lists.readList().size() == 1, "the cyclic list lost or gained a block");
        break;
    }
    out.image = driver.image.copy();
    out.callbacks = callbackCalls();
    return out;
}

void checkCallbacks(const ReplyCase& c, const Outcome& out)
{
    const bool ownOnce = c.list() == kOnceList && !(c.flags & kForeign);
    if (!ownOnce) {
        FUZZ_CHECK(out.callbacks.empty(), "%zu callbacks for a request that gets none",
                   out.callbacks.size());
        return;
    }
    if (out.status == 0) {  // sent back for another try: not finished yet
        FUZZ_CHECK(out.callbacks.empty(), "a callback for a one-shot read still being tried");
        return;
    }
    FUZZ_CHECK(out.callbacks.size() == 1, "an own one-shot read got %zu callbacks",
               out.callbacks.size());
    const CallbackCall& call = out.callbacks.front();
    FUZZ_CHECK(call.arg == 77 && call.callerId == c.callerId && call.requestId == 5,
               "callback for the wrong request");
    FUZZ_CHECK(call.outcome == (out.status == 1 ? kOutcomeDone : kOutcomeFailed),
               "outcome %d after status %d", call.outcome, out.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in(data, size);
    const ReplyCase c = ReplyCase::read(in);

    QByteArray settledWith;
    const Outcome pieces = exchange(c, c.pieceEnds, &settledWith);
    checkCallbacks(c, pieces);
    if (tracing()) {
        LocalRegister loaded;
        fillImage(loaded, 1);
        std::fprintf(stderr, "%s%d x%d, %s, list %d: status %d, %zu units changed, %zu callbacks\n",
                     typeName(c.type), c.start, c.count, (c.flags & kCompact) ? "compact" : "DLE",
                     c.list(), pieces.status, changesBetween(loaded, pieces.image).size(),
                     pieces.callbacks.size());
    }

    // The same bytes at once (up to where the pieces found the reply complete).
    if (!c.pieceEnds.empty() && !(c.flags & (kCompact | kTimeOut)) && pieces.status != -2) {
        ReplyCase whole = c;
        if (!settledWith.isEmpty())
            whole.reply = settledWith;
        const Outcome once = exchange(whole, {}, nullptr);
        FUZZ_CHECK(once.status == pieces.status, "in pieces %d, at once %d", pieces.status,
                   once.status);
        FUZZ_CHECK(sameImage(once.image, pieces.image), "the image depends on the pieces");
        FUZZ_CHECK(once.callbacks.size() == pieces.callbacks.size(),
                   "the callbacks depend on the pieces");
    }
    releaseDriver();
    return 0;
}
