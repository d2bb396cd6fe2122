// Time allowances of timing-bound checks. A sanitizer build runs the same code several times
// slower, so a bound that holds with room to spare in a plain build is scaled there rather than
// dropped.
#pragma once

namespace tavrin::testkit {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 5;
// The sanitizers' shadow memory and AddressSanitizer's quarantine of freed blocks (a quarter of a
// gigabyte by default) make a process's resident size say nothing about what the code keeps.
inline constexpr bool kMemoryFiguresMeanSomething = false;
#else
inline constexpr int kSlowdown = 1;
inline constexpr bool kMemoryFiguresMeanSomething = true;
#endif

/// `bound` as this build allows it: unchanged in a plain build.
template <class Duration>
constexpr Duration allowing(Duration bound) {
    return bound * kSlowdown;
}

}  // namespace tavrin::testkit
