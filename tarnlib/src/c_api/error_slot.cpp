/* The process-wide error slot: the last failure's message, for TARN_GetError.
 * Used from R's main thread only, like the rest of the C API that touches R. */
#include <string>

#include "tarnlib.h"

namespace {

std::string &slot()
{
    static std::string message;
    return message;
}

/* What GetError shows when even copying a message failed. */
const char *const kNoMemory = "tarnlib: out of memory while recording an error";
bool out_of_memory = false;

} // namespace

extern "C" const char *TARN_GetError(void)
{
    if (out_of_memory) return kNoMemory;
    return slot().c_str();
}

extern "C" void TARN_SetError(const char *text)
{
    try {
        /* assign() copies: the caller's text may be freed right after. */
        slot().assign(text ? text : "");
        out_of_memory = false;
    } catch (...) {
        out_of_memory = true;
    }
}
