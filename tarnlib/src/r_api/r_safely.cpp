#include "r_api/r_safely.h"

#include <R_ext/Utils.h>

#include "tarnlib.h"

namespace tarn {

namespace {
SEXP token = nullptr;
}

void unwind_token_init()
{
    if (token) return;
    token = R_MakeUnwindCont();
    R_PreserveObject(token);
}

SEXP unwind_token()
{
    return token;
}

void resume_r_unwind()
{
    R_ContinueUnwind(token);
}

namespace {

void check_user_interrupt(void *)
{
    R_CheckUserInterrupt();
}

} // namespace

void stop_if_interrupted()
{
    /* R takes the interrupt here (and forgets it); the boundary raises it
     * again as R's interrupt condition once the C++ frames are gone. */
    if (!R_ToplevelExec(check_user_interrupt, nullptr)) throw Tarnkit::Interrupt();
}

namespace detail {

void jump_back(void *jmpbuf, Rboolean jump)
{
    /* R has ended its own context before calling us; jumping back into the
     * frame of r_safely lets C++ take over the unwinding. */
    if (jump) std::longjmp(*static_cast<std::jmp_buf *>(jmpbuf), 1);
}

} // namespace detail

} // namespace tarn
