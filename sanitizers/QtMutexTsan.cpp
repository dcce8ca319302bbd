// ThreadSanitizer's view of Qt's mutexes, for the ThreadSanitizer build only.
//
// Debian's QtCore is not built with ThreadSanitizer, and QMutex::lock() and
// QMutex::unlock() run inside libQt5Core, so ThreadSanitizer never sees a
// QMutex taken. The driver's own lock (common/Locking.h) tells it of the
// hand-over, which is enough to keep races away; this file goes further for
// the whole process: it stands in for Qt's exported lock functions (loaded
// with LD_PRELOAD, see sanitizers/with-tsan-qt), calls Qt's own, and reports
// each lock and unlock through ThreadSanitizer's mutex annotations. Every
// QMutex is then known as a mutex: the order in which listMutex and regMutex
// are taken is checked (a lock-order inversion is reported), and so is any
// QMutexLocker outside the driver. Nothing is hidden: an access made without
// the lock is still reported.
//
// Recursive mutexes (Qt's own) are passed through without annotations; the
// driver uses only non-recursive ones. A process without ThreadSanitizer
// (ctest itself, when the whole run is preloaded) never locks a QMutex here,
// and the annotations are weak so that such a process still loads the file.
#include <QMutex>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
void __tsan_mutex_pre_lock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion) __attribute__((weak));
int __tsan_mutex_pre_unlock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_unlock(void* addr, unsigned flags) __attribute__((weak));
}

namespace {

template <typename Fn>
Fn qtFunction(const char* mangledName)
{
    void* fn = dlsym(RTLD_NEXT, mangledName);
    if (fn == nullptr) {
        std::fprintf(stderr, "QtMutexTsan: %s not found in QtCore\n", mangledName);
        std::abort();
    }
    return reinterpret_cast<Fn>(fn);
}

using LockFn = void (*)(void*);
using TryLockFn = bool (*)(void*, int);

bool isAnnotated(const QBasicMutex* mutex)
{
    return __tsan_mutex_pre_lock != nullptr && !mutex->isRecursive();
}

void annotatedLock(void* mutex, LockFn qtLock)
{
    __tsan_mutex_pre_lock(mutex, 0);
    qtLock(mutex);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

bool annotatedTryLock(void* mutex, TryLockFn qtTryLock, int timeout)
{
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const bool locked = qtTryLock(mutex, timeout);
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed),
                           0);
    return locked;
}

void annotatedUnlock(void* mutex, LockFn qtUnlock)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    qtUnlock(mutex);
    __tsan_mutex_post_unlock(mutex, 0);
}

}  // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto qtLock = qtFunction<LockFn>("_ZN6QMutex4lockEv");
    if (isAnnotated(this))
        annotatedLock(this, qtLock);
    else
        qtLock(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto qtTryLock = qtFunction<TryLockFn>("_ZN6QMutex7tryLockEi");
    if (isAnnotated(this))
        return annotatedTryLock(this, qtTryLock, timeout);
    return qtTryLock(this, timeout);
}

void QMutex::unlock() noexcept
{
    static const auto qtUnlock = qtFunction<LockFn>("_ZN6QMutex6unlockEv");
    if (isAnnotated(this))
        annotatedUnlock(this, qtUnlock);
    else
        qtUnlock(this);
}
