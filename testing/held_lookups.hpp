#pragma once

// Name look-ups that hang, for tests of what waits on them. A test binary that links the `held_lookups`
// object library gets its own `getaddrinfo`, which every library of the process calls instead of the C
// library's (an executable's symbols come first): look-ups of HELD_LOOKUP_HOST wait while a `HeldLookups`
// exists and then fail as an unknown name; every other name goes to the C library unchanged. Any thread.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quorvel::testing {

inline constexpr std::string_view HELD_LOOKUP_HOST = "held-lookup.test";

// While it exists, look-ups of HELD_LOOKUP_HOST hang; its end lets every held one go. One at a time.
class HeldLookups {
  public:
    HeldLookups();
    ~HeldLookups();
    HeldLookups(HeldLookups const&) = delete;
    HeldLookups& operator=(HeldLookups const&) = delete;

    // Whether `count` look-ups are held within `limit`.
    bool wait_for_waiting(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::size_t waiting() const;
};

} // namespace quorvel::testing
