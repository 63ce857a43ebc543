#pragma once

// A GInputStream over a streamed scheme body, read by WebKit on the main thread: an asynchronous read takes
// what has arrived, or waits (holding no thread) until the body's feeder brings more, ends it or fails it; a
// failed body ends the read with an error, so the page sees a failed load. Internal to the WebKitGTK backend.

#include "shell/body_stream.hpp"

#include <gio/gio.h>
#include <memory>

namespace quorvel::shell::detail {

GInputStream* body_input_stream_new(std::shared_ptr<BodyStream> body);

} // namespace quorvel::shell::detail
