/* checkpoints.h — a check run every so often during long work.
 *
 * Work that can take seconds (ordering or reading millions of runs) counts
 * its steps; every kEvery steps it calls the check its caller gave, which may
 * throw to stop the work (the R routines give one that throws
 * Tarnkit::Interrupt when the user pressed Ctrl-C). A Checkpoints without a
 * check costs one test per step. The check runs on the thread of the work:
 * give one that calls R only to work that runs on R's main thread.
 */
#ifndef TARNLIB_CORE_CHECKPOINTS_H
#define TARNLIB_CORE_CHECKPOINTS_H

#include <cstdint>

namespace tarn {

class Checkpoints {
public:
    using Check = void (*)();

    explicit Checkpoints(Check check = nullptr) : fCheck(check) {}

    /* One step of work done. */
    void step()
    {
        if (fCheck && ++fSteps >= kEvery) now();
    }
    /* Runs the check now (between larger pieces of work). */
    void now()
    {
        fSteps = 0;
        if (fCheck) fCheck();
    }

private:
    /* About a millisecond of the cheapest steps (comparisons of a sort). */
    static constexpr uint32_t kEvery = 1u << 16;
    Check fCheck;
    uint32_t fSteps = 0;
};

} // namespace tarn

#endif
