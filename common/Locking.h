// The driver's scoped lock on a QMutex.
//
// Under ThreadSanitizer it also tells the sanitizer that the mutex was taken
// and released: Qt's contended lock and unlock paths run inside libQt5Core,
// which is not instrumented, so without these notes every wait on a busy
// mutex would be reported as a race on the data it guards.
#ifndef OSTREVAN_LOCKING_H
#define OSTREVAN_LOCKING_H

#include <QMutex>

#if defined(__SANITIZE_THREAD__)
#  define OSTREVAN_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define OSTREVAN_TSAN 1
#  endif
#endif

#if defined(OSTREVAN_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace ostrevan {

class MutexLocker {
public:
    explicit MutexLocker(QMutex* mutex) : mutex_(mutex)
    {
        mutex_->lock();
#if defined(OSTREVAN_TSAN)
        __tsan_acquire(mutex_);
#endif
    }

    ~MutexLocker() { unlock(); }

    // Releases the mutex before the end of the scope; once only.
    void unlock()
    {
        if (mutex_ == nullptr)
            return;
#if defined(OSTREVAN_TSAN)
        __tsan_release(mutex_);
#endif
        mutex_->unlock();
        mutex_ = nullptr;
    }

    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

private:
    QMutex* mutex_;
};

}  // namespace ostrevan

#endif
