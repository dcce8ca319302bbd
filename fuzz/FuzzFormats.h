// The input format of each fuzz target, read by the target and written by the
// corpus recorder, so that recorded seeds and fuzzed inputs mean the same.
#ifndef OSTREVAN_FUZZ_FORMATS_H
#define OSTREVAN_FUZZ_FORMATS_H

#include "FuzzInput.h"

#include "driver/Driver.h"

#include <vector>

namespace fuzz {

// --- fuzz_reply: one pending request and the bytes that come back ---

enum ReplyFlags : int {
    kCompact = 1 << 0,       // the request goes out as a compact frame
    kForeign = 1 << 1,       // the entry carries another owner tag than the settings
    kListShift = 2,          // bits 2, 3: 0 cyclic read, 1 write, 2 one-shot read (3: cyclic)
    kOddIsWrite = 1 << 4,    // isWrite 2: a record no reply can be judged for
    kTimeOut = 1 << 5,       // the host gives up: DataCom with len 0
    kMultiStation = 1 << 6,
    kRetry = 1 << 7,         // retryLimit 1: a failure sends the request back for another try
};

struct ReplyCase {
    int flags = 0;
    int type = 11;
    int start = 0;
    int count = 1;
    int seq = 0;
    int callerId = 0;
    std::vector<int> pieceEnds;  // the host hands over what it has at each of these sizes
    QByteArray data;             // the entry's data (what a write writes)
    QByteArray reply;

    int list() const
    {
        const int l = (flags >> kListShift) & 3;
        return l == 3 ? 0 : l;
    }

    static ReplyCase read(Reader& in)
    {
        ReplyCase c;
        c.flags = in.u8();
        c.type = readType(in);
        c.start = in.i32();
        c.count = in.count();
        c.seq = in.u8();
        c.callerId = std::int8_t(in.u8());
        const int pieces = in.u8() % 5;
        for (int i = 0; i < pieces; ++i)
            c.pieceEnds.push_back(in.u16());
        c.data = in.sizedBytes();
        c.reply = in.rest();
        return c;
    }

    QByteArray write() const
    {
        Writer w;
        w.u8(flags);
        writeType(w, type);
        w.i32(start);
        w.count(count);
        w.u8(seq);
        w.u8(callerId);
        w.u8(int(pieceEnds.size()));
        for (int end : pieceEnds)
            w.u16(end);
        w.sizedBytes(data);
        w.bytes(reply);
        return w.data();
    }
};

// The entry the request is built from, and where it is queued.
inline PlcVar replyEntry(const ReplyCase& c, const ComInfo& info)
{
    PlcVar v;
    v.callerId = c.callerId;
    v.requestId = 5;
    v.isWrite = (c.flags & kOddIsWrite) ? 2 : (c.list() == kWriteList ? 1 : 0);
    v.compactFlag = info.useCompactFrame;
    v.ownerTag = (c.flags & kForeign) ? info.ownerTag + 1 : info.ownerTag;
    v.label = QStringLiteral("fuzz");
    v.addrText = QString::number(c.start);
    v.type = c.type;
    v.start = c.start;
    v.station = 0;
    v.count = c.count;
    v.data = c.data;
    return v;
}

inline void queueReplyEntry(const ReplyCase& c, PlcVar& entry)
{
    switch (c.list()) {
    case kWriteList: ::AddListWriteVar(&entry, 1); break;
    case kOnceList: ::AddListOnceReadVar(&entry, 1); break;
    default: ::AddListReadVar(&entry); break;
    }
}

// --- fuzz_rebuild: the host's variable list ---

struct RebuildVar {
    int type = 11;          // the host's byte: 0..255
    QByteArray addrText;    // as the host wrote it, junk included
    int count = 1;
};

struct RebuildCase {
    int blockWords = 64;  // signed byte: 0 and negative values are host misconfigurations
    int ownerTag = 1;
    int useCompactFrame = 0;
    std::vector<RebuildVar> vars;

    static constexpr int kMaxVars = 64;
    // Units of all variables together: a panel's screens stay far below.
    static constexpr int kMaxTotalUnits = 2 * kMaxUnits;

    static RebuildCase read(Reader& in)
    {
        RebuildCase c;
        c.blockWords = std::int8_t(in.u8());
        c.ownerTag = in.u8();
        c.useCompactFrame = in.u8() & 1;
        int budget = kMaxTotalUnits;
        while (!in.atEnd() && int(c.vars.size()) < kMaxVars) {
            RebuildVar v;
            v.type = in.u8();
            v.count = in.count();
            if (v.count > budget)
                v.count = budget;
            if (v.count > 0)
                budget -= v.count;
            v.addrText = in.bytes(in.u8() % 24);
            c.vars.push_back(v);
        }
        return c;
    }

    QByteArray write() const
    {
        Writer w;
        w.u8(blockWords);
        w.u8(ownerTag);
        w.u8(useCompactFrame);
        for (const RebuildVar& v : vars) {
            w.u8(v.type);
            w.count(v.count);
            w.u8(int(v.addrText.size()));
            w.bytes(v.addrText);
        }
        return w.data();
    }
};

// --- fuzz_host_io: a sequence of export calls ---

enum HostOp : int {
    kGetRegisterData,
    kSetRegisterData,
    kAddListWriteVar,
    kAddListOnceReadVar,
    kComCommunication,
    kDataCom,
    kReCreatReadVarList,
    kSettings,
    kAddListReadVar,
    kPlcAddressChange,
    kHostOpCount
};

// How DataCom is told the number of bytes.
enum DataComLength : int {
    kLenIsSize,      // an honest host: the bytes it holds
    kLenZero,        // a time-out
    kLenIsReplyLen,  // the pending request's replyLen (the settling call)
    kLenArbitrary,   // a host that miscounts
};

enum SettingsField : int {
    kSetCommMode,
    kSetCompact,
    kSetBlockWords,
    kSetMultiStation,
    kSetOwnerTag,
    kSetRetryLimit,
    kSetDefaultStation,
    kSettingsFieldCount
};

// A PlcVar as a host fills it for AddListWriteVar, AddListOnceReadVar and
// AddListReadVar: every field its own, consistent or not.
struct VarArgs {
    int callerId = 0;
    int requestId = 0;
    int isWrite = 0;
    int ownerTag = 1;
    int station = 0;
    int type = 11;
    int start = 0;
    int address = 0;  // addrText is this number in the device's base
    int count = 1;
    QByteArray data;

    void write(Writer& w) const
    {
        w.u8(callerId);
        w.u8(requestId);
        w.u8(isWrite);
        w.u8(ownerTag);
        w.u8(station);
        writeType(w, type);
        w.i32(start);
        writeAddress(w, address);
        w.count(count);
        w.sizedBytes(data);
    }
};

struct VarRead {
    VarArgs fields;
    AddressText address;
};

inline VarRead readVarArgs(Reader& in)
{
    VarRead r;
    VarArgs& v = r.fields;
    v.callerId = std::int8_t(in.u8());
    v.requestId = std::int8_t(in.u8());
    v.isWrite = in.u8() % 3;
    v.ownerTag = in.u8() % 3;
    v.station = in.u8() % 4;
    v.type = readType(in);
    v.start = in.i32();
    r.address = readAddress(in, v.type);
    v.count = in.count();
    v.data = in.sizedBytes();
    return r;
}

inline PlcVar toPlcVar(const VarRead& r)
{
    PlcVar v;
    v.callerId = r.fields.callerId;
    v.requestId = r.fields.requestId;
    v.isWrite = r.fields.isWrite;
    v.ownerTag = r.fields.ownerTag;
    v.station = r.fields.station;
    v.type = r.fields.type;
    v.start = r.fields.start;
    v.addrText = r.address.text;
    v.count = r.fields.count;
    v.data = r.fields.data;
    v.label = QStringLiteral("screen");
    return v;
}

// Writes the ops in the format fuzz_host_io reads; the recorder's helper.
class HostScript {
public:
    void getRegisterData(int type, int address, int count, int presetSize)
    {
        w_.u8(kGetRegisterData);
        writeType(w_, type);
        writeAddress(w_, address);
        w_.count(count);
        w_.u8(presetSize);
    }
    void setRegisterData(int type, int address, const QByteArray& data, int count, int station,
                         int callerId, int requestId)
    {
        w_.u8(kSetRegisterData);
        writeType(w_, type);
        writeAddress(w_, address);
        w_.sizedBytes(data);
        w_.count(count);
        w_.u8(station);
        w_.u8(callerId);
        w_.u8(requestId);
    }
    void addListWriteVar(const VarArgs& v, int mode)
    {
        w_.u8(kAddListWriteVar);
        v.write(w_);
        w_.u8(mode);
    }
    void addListOnceReadVar(const VarArgs& v, int mode)
    {
        w_.u8(kAddListOnceReadVar);
        v.write(w_);
        w_.u8(mode);
    }
    void comCommunication() { w_.u8(kComCommunication); }
    void dataCom(const QByteArray& reply, int lengthMode, int len = 0)
    {
        w_.u8(kDataCom);
        w_.u8(lengthMode);
        w_.i32(len);
        w_.sizedBytes(reply);
    }
    void reCreatReadVarList(const std::vector<RebuildVar>& vars)
    {
        w_.u8(kReCreatReadVarList);
        w_.u8(int(vars.size()));
        for (const RebuildVar& v : vars) {
            w_.u8(v.type);
            w_.count(v.count);
            w_.u8(int(v.addrText.size()));
            w_.bytes(v.addrText);
        }
    }
    void settings(int field, int value)
    {
        w_.u8(kSettings);
        w_.u8(field);
        w_.u8(value);
    }
    void addListReadVar(const VarArgs& v)
    {
        w_.u8(kAddListReadVar);
        v.write(w_);
    }
    void plcAddressChange(int type, int address)
    {
        w_.u8(kPlcAddressChange);
        writeType(w_, type);
        writeAddress(w_, address);
    }

    const QByteArray& data() const { return w_.data(); }

private:
    Writer w_;
};

}  // namespace fuzz

#endif
