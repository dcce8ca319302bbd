// The status codes DataCom reports in doneVar.result.
//
// A failure code is its base plus v, the pending request's callerId when it
// lies in 0..11 (else 0), so the host can tell whose request failed. Own
// replies (the request carries the current ComInfo.ownerTag) use the bases
// below; foreign ones add 100.
#ifndef OSTREVAN_STATUS_H
#define OSTREVAN_STATUS_H

namespace ostrevan {

enum Status : int {
    // Nothing settled: the reply is still incomplete, or a failed exchange
    // will be tried again. The host calls ComCommunication as usual.
    kNothingYet = 0,
    // The reply was accepted (and, for a read, stored). From length
    // completion: the reply is complete and replyLen now holds its length;
    // the host settles it with a second DataCom call.
    kSuccess = 1,
    // The reply failed its check code (or, compact, its length, status or sum).
    kBadReply = 11,
    // Nothing arrived before the host's time-out.
    kNoReply = 41,
    // The host collected a number of bytes other than replyLen.
    kWrongLength = 71,
    // A good reply to a request of another owner tag: judged, not stored.
    kForeignSuccess = 100,
    // Added to every failure code of a reply to a request of another owner tag.
    kForeign = 100,
};

constexpr int kMaxCallerOffset = 11;

inline bool isSuccess(int status) { return status == kSuccess || status == kForeignSuccess; }

// "Success(1)", "BadReply(16)", "ForeignNoReply(141)": for traces and test messages.
const char* statusName(int status);

}  // namespace ostrevan

#endif
