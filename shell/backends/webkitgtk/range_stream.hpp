#pragma once

// A GInputStream over a byte range of an open file, read with pread so that a large file is streamed to the
// web view and never read whole. Takes ownership of the descriptor. Internal to the WebKitGTK backend.

#include <cstdint>
#include <gio/gio.h>

namespace quorvel::shell::detail {

GInputStream* range_input_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

} // namespace quorvel::shell::detail
