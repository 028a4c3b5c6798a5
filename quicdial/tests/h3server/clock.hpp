// clock.hpp: the one time base of the server: CLOCK_MONOTONIC in nanoseconds, the unit
// ngtcp2 timestamps use.
#pragma once

#include <cstdint>
#include <ctime>

namespace h3server {

using Timestamp = std::uint64_t;  // nanoseconds
inline constexpr Timestamp kNever = UINT64_MAX;
inline constexpr Timestamp kMillisecond = 1000000;

inline Timestamp now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Timestamp>(ts.tv_sec) * 1000000000u + static_cast<Timestamp>(ts.tv_nsec);
}

}  // namespace h3server
