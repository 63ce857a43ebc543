#pragma once

// The stream of bytes that readers of outside input take in pieces. An interface; a stream belongs to one
// thread at a time.

#include "base/result.hpp"

#include <cstddef>
#include <span>

namespace quorvel::archives {

// A stream of bytes read once to its end, such as an archive entry that checks its checksum on the last read.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Fills the front of `buffer` and gives the number of bytes put there, 0 at the end, or the stream's
    // error.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

} // namespace quorvel::archives
