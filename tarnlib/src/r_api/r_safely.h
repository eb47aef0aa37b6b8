/* r_safely.h — calling R from C++ without R's errors jumping over C++ frames.
 *
 * r_safely(fn) runs fn under R_UnwindProtect. When R raises an error (or an
 * interrupt) inside fn, the jump is stopped at this frame and a tarn::RUnwind
 * is thrown instead, so destructors run on the way out; the boundary that
 * catches it then resumes R's jump with resume_r_unwind(), after every C++
 * object is gone. fn itself must hold no C++ object with a destructor across
 * an R call and must not throw.
 *
 * unwind_token_init() is called once when the package loads.
 *
 * stop_if_interrupted() asks R whether the user pressed Ctrl-C (under
 * R_ToplevelExec, so R's jump ends there) and throws Tarnkit::Interrupt if
 * so; the boundary raises R's own interrupt once no C++ frame is left. It
 * serves as the check of a Checkpoints. R's main thread only.
 */
#ifndef TARNLIB_R_API_R_SAFELY_H
#define TARNLIB_R_API_R_SAFELY_H

#include <csetjmp>

#include <Rinternals.h>

namespace tarn {

/* Not a std::exception on purpose: handlers for our own errors must not
 * swallow a pending R jump. */
struct RUnwind {};

void unwind_token_init();
SEXP unwind_token();
[[noreturn]] void resume_r_unwind();
void stop_if_interrupted();

namespace detail {
template <class Fn> SEXP call_fn(void *data)
{
    (*static_cast<Fn *>(data))();
    return R_NilValue;
}
void jump_back(void *jmpbuf, Rboolean jump);
} // namespace detail

template <class Fn> void r_safely(Fn fn)
{
    std::jmp_buf jmpbuf;
    if (setjmp(jmpbuf)) throw RUnwind();
    R_UnwindProtect(&detail::call_fn<Fn>, &fn, &detail::jump_back, &jmpbuf, unwind_token());
}

} // namespace tarn

#endif
