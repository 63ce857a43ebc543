#pragma once

// The process's descriptor limit. Every transfer, file answer and child pipe holds descriptors, and the soft
// limit many sessions start with (1,024) is soon reached by pages that hold many requests open: past it,
// nothing else can be opened. Like browsers, Quorvel raises the soft limit to the hard one at start-up.

#include <cstdint>
#include <optional>

namespace quorvel::platform {

// Raises the soft limit on open descriptors to the hard limit; the limit now in force, or 0 when it can't be
// read. Call it once, early, before threads start.
std::uint64_t raise_descriptor_limit();

// The soft limit the process had before `raise_descriptor_limit` raised it; nothing when it was never raised.
// Children start with it again (spawn_process), since a program that uses select() or closes every
// descriptor up to its limit suffers from a raised one.
std::optional<std::uint64_t> descriptor_limit_at_start();

} // namespace quorvel::platform
