/* C API: mutexes, conditions, suspension points and worker threads, for C
 * code that reads without calling R. None of these touch R or the error slot
 * from a worker thread; failures there are reported by the result only. */
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tarnlib.h"

struct TarnMutex {
    std::mutex m;
};

struct TarnCondition {
    std::condition_variable cv;
};

struct TarnSuspend {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
};

extern "C" TarnMutex *TARN_Parallel_InitMutex(void)
{
    return new (std::nothrow) TarnMutex();
}

extern "C" void TARN_Parallel_DoneMutex(TarnMutex *mutex)
{
    delete mutex;
}

extern "C" int TARN_Parallel_LockMutex(TarnMutex *mutex)
{
    if (!mutex) return -1;
    try {
        mutex->m.lock();
    } catch (...) {
        return -1;
    }
    return 0;
}

extern "C" int TARN_Parallel_TryLockMutex(TarnMutex *mutex)
{
    if (!mutex) return -1;
    return mutex->m.try_lock() ? 1 : 0;
}

extern "C" int TARN_Parallel_UnlockMutex(TarnMutex *mutex)
{
    if (!mutex) return -1;
    mutex->m.unlock();
    return 0;
}

extern "C" TarnCondition *TARN_Parallel_InitCondition(void)
{
    return new (std::nothrow) TarnCondition();
}

extern "C" void TARN_Parallel_DoneCondition(TarnCondition *cond)
{
    delete cond;
}

extern "C" int TARN_Parallel_SignalCondition(TarnCondition *cond)
{
    if (!cond) return -1;
    cond->cv.notify_one();
    return 0;
}

extern "C" int TARN_Parallel_BroadcastCondition(TarnCondition *cond)
{
    if (!cond) return -1;
    cond->cv.notify_all();
    return 0;
}

extern "C" int TARN_Parallel_WaitCondition(TarnCondition *cond, TarnMutex *mutex)
{
    if (!cond || !mutex) return -1;
    /* The caller holds the mutex: adopt it for the wait and hand it back
     * locked, as the caller expects. */
    std::unique_lock<std::mutex> lock(mutex->m, std::adopt_lock);
    try {
        cond->cv.wait(lock);
    } catch (...) {
        lock.release();
        return -1;
    }
    lock.release();
    return 0;
}

extern "C" TarnSuspend *TARN_Parallel_InitSuspend(void)
{
    return new (std::nothrow) TarnSuspend();
}

extern "C" void TARN_Parallel_DoneSuspend(TarnSuspend *s)
{
    delete s;
}

extern "C" int TARN_Parallel_Suspend(TarnSuspend *s)
{
    if (!s) return -1;
    try {
        std::unique_lock<std::mutex> lock(s->m);
        s->cv.wait(lock, [s] { return s->woken; });
        s->woken = false;
    } catch (...) {
        return -1;
    }
    return 0;
}

extern "C" int TARN_Parallel_WakeUp(TarnSuspend *s)
{
    if (!s) return -1;
    try {
        std::lock_guard<std::mutex> lock(s->m);
        s->woken = true;
    } catch (...) {
        return -1;
    }
    s->cv.notify_one();
    return 0;
}

namespace {

/* Runs one worker; an exception escaping the body only marks the run failed. */
void run_worker(TarnThreadFun fun, void *user, int index, bool *failed)
{
    try {
        fun(user, index);
    } catch (...) {
        *failed = true;
    }
}

} // namespace

extern "C" int TARN_Parallel_RunThreads(TarnThreadFun fun, void *user, int num_threads)
{
    if (!fun || num_threads < 1) return -1;
    std::vector<std::thread> threads;
    /* One flag per worker, so that no two threads write the same byte. */
    std::unique_ptr<bool[]> failed(new (std::nothrow) bool[static_cast<size_t>(num_threads)]());
    if (!failed) return -1;
    bool start_failed = false;
    try {
        threads.reserve(static_cast<size_t>(num_threads - 1));
        for (int i = 1; i < num_threads; i++) {
            threads.emplace_back(run_worker, fun, user, i, &failed[i]);
        }
    } catch (...) {
        start_failed = true;
    }
    if (!start_failed) run_worker(fun, user, 0, &failed[0]);
    for (std::thread &t : threads) t.join();
    if (start_failed) return -1;
    for (int i = 0; i < num_threads; i++) {
        if (failed[i]) return -1;
    }
    return 0;
}
