// The three work lists with their lock: the cyclic read list, served in
// rotation, and the write and one-shot queues, served from the head.
//
// The list exports take the lock themselves. Everything else goes through a
// Held object, which holds the lock for as long as it lives: the driver
// takes one to choose and build a request, or to settle one, so a host
// thread never sees a half-made choice.
#ifndef OSTREVAN_WORK_LISTS_H
#define OSTREVAN_WORK_LISTS_H

#include "../common/Locking.h"
#include "../include/ostrevan/ostrevan.h"

#include <QList>
#include <QMutex>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrevan {

// The cyclic read blocks in polling order, rotated by moving where the list
// begins rather than its entries: a rotation costs the same for one block or
// a million.
class ReadList {
public:
    int size() const { return static_cast<int>(blocks_.size()); }
    bool isEmpty() const { return blocks_.empty(); }
    // The next block to poll.
    const PlcVar& head() const { return blocks_[head_]; }
    // The head to the end of the polling order.
    void rotate()
    {
        if (++head_ == blocks_.size())
            head_ = 0;
    }
    // A block at the end of the polling order.
    void append(const PlcVar& block);
    void clear();
    // Takes `blocks` as the new list, polled from the first; the old blocks
    // go back in `blocks`.
    void swap(std::vector<PlcVar>& blocks);
    QList<PlcVar> inPollingOrder() const;
    // Changes whenever the list is replaced or cleared, never by a rotation
    // or an append: a block taken before and a head seen after a change of
    // generation need not be the same block.
    std::uint64_t generation() const { return generation_; }

private:
    std::vector<PlcVar> blocks_;
    std::size_t head_ = 0;
    std::uint64_t generation_ = 0;
};

class WorkLists {
public:
    // The lists, with the lock held from construction to destruction.
    class Held {
    public:
        explicit Held(WorkLists& lists) : lock_(&lists.listMutex), lists_(lists) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        // Releases the lock early; the lists must not be touched after.
        void release() { lock_.unlock(); }

        ReadList& readList() { return lists_.readList_; }
        QList<PlcVar>& writeList() { return lists_.writeList_; }
        QList<PlcVar>& onceList() { return lists_.onceList_; }

        // Whether onceList holds an entry of the host request (callerId, requestId).
        bool isOnceQueued(int callerId, int requestId) const;
        // Whether an entry after the head of onceList belongs to the head's request.
        bool moreOfTheHeadRequest() const;
        // After a request was given up: empties the write and one-shot queues,
        // with multiStation only of the entries of `station`. The one-shot
        // entries removed, in queue order.
        QList<PlcVar> purge(bool multiStation, int station);

    private:
        MutexLocker lock_;
        WorkLists& lists_;
    };

    // The cyclic blocks for the host's variables, with the settings of the
    // moment: cut, sorted and merged, in polling order. Takes no lock.
    static std::vector<PlcVar> planReadList(const QList<HostVar>& hostVars, const ComInfo& info);

    // The list exports' work. Each takes the lock.
    int AddListReadVar(const PlcVar& var);
    int AddListWriteVar(const PlcVar& var, int mode);
    int AddListOnceReadVar(PlcVar& var, int mode, const ComInfo& info);

    // Copies of the lists, for tests and checks.
    QList<PlcVar> readList() const;
    QList<PlcVar> writeList() const;
    QList<PlcVar> onceList() const;

private:
    mutable QMutex listMutex;
    ReadList readList_;
    QList<PlcVar> writeList_;
    QList<PlcVar> onceList_;
};

}  // namespace ostrevan

#endif
