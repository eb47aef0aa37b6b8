/* result_room.h — refusing a result that R or the machine cannot hold, before
 * any of it is allocated.
 *
 * A read that asks for more than there is room for (a hundred thousand copies
 * of a large array, say) would otherwise grow the process until the system
 * kills it. check_result_room throws tarn::TooLarge when
 *   - a vector of the result would have more elements than an R vector can
 *     (`longest`, elements), or
 *   - the result (about `bytes` bytes, R's own headers included) is more than
 *     the process can still get: the memory the system reports available
 *     (free and reclaimable, swap included), within the process's own
 *     limits (its control group, its address-space and data limits).
 * The memory is only looked up for results of 256 MiB or more, so that small
 * reads cost nothing. `what` names the result in the message ("the points",
 * "the slices", "the slice").
 *
 * memory_room_bytes() is that room in bytes (a very large number where the
 * system says nothing).
 */
#ifndef TARNLIB_R_API_RESULT_ROOM_H
#define TARNLIB_R_API_RESULT_ROOM_H

#include <cstdint>

namespace tarn {

double memory_room_bytes();
void check_result_room(double bytes, double longest, const char *what);

} // namespace tarn

#endif
