/* guard.h — the outer edge of every C API function.
 *
 * guarded(failure, body) runs body and returns its result. Any exception
 * becomes a message in the error slot and the result `failure`, so no
 * exception leaves the C API. An R error raised inside (R could not allocate)
 * is resumed once the C++ frames are gone, as R's own errors always are.
 * Callers keep no C++ object alive in their own frame.
 */
#ifndef TARNLIB_C_API_GUARD_H
#define TARNLIB_C_API_GUARD_H

#include <exception>

#include "r_api/r_safely.h"
#include "tarnlib.h"

namespace tarn {

template <class R, class Fn> R guarded(R failure, Fn body)
{
    bool r_jump = false;
    try {
        return body();
    } catch (const RUnwind &) {
        r_jump = true;
    } catch (const Tarnkit::Interrupt &) {
        TARN_SetError("interrupted by the user");
    } catch (const std::exception &e) {
        TARN_SetError(e.what());
    } catch (...) {
        TARN_SetError("tarnlib: unexpected failure of an unknown kind");
    }
    if (r_jump) resume_r_unwind();
    return failure;
}

/* The same for functions without a result. */
template <class Fn> void guarded_void(Fn body)
{
    guarded(0, [&]() {
        body();
        return 0;
    });
}

} // namespace tarn

#endif
