#pragma once

// A GInputStream over a streamed scheme body, read by WebKit on the main thread: an asynchronous read takes
// what has arrived, or waits (holding no thread) until the body's feeder brings more, ends it or fails it; a
// failed body ends the read with an error, so the page sees a failed load. Reads are paced by how much of the
// body the page's process has taken, so a body faster than the page doesn't pile up in this process; a page
// that takes nothing for too long (busy, or waiting synchronously for this very answer) gets a somewhat wider
// window and then a failed load, never an unbounded one. Internal to the WebKitGTK backend.

#include "shell/body_stream.hpp"

#include <cstdint>
#include <gio/gio.h>
#include <memory>

typedef struct _WebKitWebView WebKitWebView;

namespace quorvel::shell::detail {

// `view` is the page that asked (may be null: then reads are not paced).
GInputStream* body_input_stream_new(std::shared_ptr<BodyStream> body, WebKitWebView* view);

// The most bytes any paced stream of this process has had handed to WebKit beyond what its page's process was
// known to have taken, since the start or the last reset (for tests).
std::uint64_t body_input_stream_peak_unanswered();
void reset_body_input_stream_peak();

} // namespace quorvel::shell::detail
