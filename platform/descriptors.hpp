#pragma once

// The process's descriptor limit. Every transfer, file answer and child pipe holds descriptors, and the soft
// limit many sessions start with (1,024) is soon reached by pages that hold many requests open: past it,
// nothing else can be opened. Like browsers, Quorvel raises the soft limit to the hard one at start-up.

#include <cstdint>

namespace quorvel::platform {

// Raises the soft limit on open descriptors to the hard limit; the limit now in force, or 0 when it can't be
// read. Call it once, early, before threads start.
std::uint64_t raise_descriptor_limit();

} // namespace quorvel::platform
