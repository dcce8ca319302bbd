// The register image with its lock: the host's reads, the mirror of written
// values and the store of reply data. Every operation takes the image's own
// lock (regMutex) for as short as it can; none takes any other lock, so a
// caller holding the lists' lock may call any of them.
#ifndef OSTREVAN_IMAGE_H
#define OSTREVAN_IMAGE_H

#include "LocalRegister.h"

#include "../common/Locking.h"
#include "../include/ostrevan/ostrevan.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <cstdint>
#include <utility>

namespace ostrevan {

// Where the data of an accepted read reply lie and where they go.
struct ReplyData {
    bool compact = false;  // compact form: fixed-size units; else DLE-framed, doubling undone
    int type = 0;
    int start = 0;         // first device number (bit devices: a multiple of 8)
    int count = 0;         // groups or words the request asked (compact store)
    int dataOffset = 0;    // compact: raw index of the first data byte
    int dataBytes = 0;     // data bytes once doubling is undone
    int replyLen = -1;     // compact: bytes of the reply to look at; -1: all received
};

class Image {
public:
    // The values of `var` (host format: a byte per point, two per word) into
    // its area; what lies outside the area is dropped.
    void WriteLocalRegister(const PlcVar& var);

    // count units from the device that addrText names into data, which grows
    // as needed: 0 for an unusable address or a request too large to hold, 1
    // otherwise (also for unknown types and counts below 1, copying nothing).
    int GetRegisterData(int type, const QString& addrText, QByteArray& data, int count);

    // Copies the data of an accepted read reply into the image: for a compact
    // reply, the n raw bytes received; for a DLE-framed one, its n data bytes
    // with doubling already undone.
    void StoreReplyData(const ReplyData& where, const std::uint8_t* bytes, std::int64_t n);

    // The image as it stands, for tests and checks.
    LocalRegister copy() const
    {
        MutexLocker lock(&regMutex);
        return localRegister;
    }

    // Runs body(LocalRegister&) under the image's lock, for tests and tools
    // that prepare or inspect the image in place.
    template <typename Body>
    auto locked(Body&& body)
    {
        MutexLocker lock(&regMutex);
        return std::forward<Body>(body)(localRegister);
    }

private:
    void storeLocked(const ReplyData& where, const std::uint8_t* bytes, std::int64_t n);

    mutable QMutex regMutex;
    LocalRegister localRegister;
};

}  // namespace ostrevan

#endif
