/*
 * Streams a byte range of an open file as a GInputStream. Each read takes the next bytes with
 * pread at a tracked offset, and the descriptor's own file position is left alone. The stream owns
 * the descriptor and closes it on close or on finalize, whichever comes first; each then sets it
 * to -1, so it is closed once.
 */
#include "shell/backends/webkitgtk/range_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

extern "C" {

// offset is the file position of the next read; remaining is how many bytes of the range are still
// unread.
typedef struct {
    GInputStream parent;
    int fd;
    guint64 offset;
    guint64 remaining;
} QvRangeStream;

typedef struct {
    GInputStreamClass parent_class;
} QvRangeStreamClass;

G_DEFINE_TYPE(QvRangeStream, qv_range_stream, G_TYPE_INPUT_STREAM)

static gssize qv_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                                   GError** error) {
    auto* self = reinterpret_cast<QvRangeStream*>(stream);
    if (self->remaining == 0 || count == 0)
        return 0;
    // Never reads past the range: with count 65536 and 1000 remaining it asks for 1000, and the
    // next call returns 0.
    auto want = static_cast<std::size_t>(std::min<guint64>(count, self->remaining));
    for (;;) {
        // A short read is returned as it is; GInputStream's callers read again for the rest.
        auto n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
        // Interrupted by a signal before reading anything: try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "%s", std::strerror(err));
            return -1;
        }
        if (n == 0) {
            // The file shrank under us: end with an error rather than a short, silent answer.
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file is shorter than the range");
            return -1;
        }
        self->offset += static_cast<guint64>(n);
        self->remaining -= static_cast<guint64>(n);
        return n;
    }
}

static gboolean qv_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = reinterpret_cast<QvRangeStream*>(stream);
    if (self->fd >= 0)
        ::close(self->fd);
    // Marked closed so that finalize does not close the descriptor a second time.
    self->fd = -1;
    return TRUE;
}

static void qv_range_stream_finalize(GObject* object) {
    auto* self = reinterpret_cast<QvRangeStream*>(object);
    if (self->fd >= 0)
        ::close(self->fd);
    self->fd = -1;
    G_OBJECT_CLASS(qv_range_stream_parent_class)->finalize(object);
}

static void qv_range_stream_class_init(QvRangeStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = qv_range_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = qv_range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = qv_range_stream_close;
}

static void qv_range_stream_init(QvRangeStream* self) {
    self->fd = -1;
    self->offset = 0;
    self->remaining = 0;
}
}

namespace quorvel::shell::detail {

// Takes ownership of fd. A length of 0 gives a stream that ends at once.
GInputStream* range_input_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
    auto* self = static_cast<QvRangeStream*>(g_object_new(qv_range_stream_get_type(), nullptr));
    self->fd = fd;
    self->offset = offset;
    self->remaining = length;
    return G_INPUT_STREAM(self);
}

} // namespace quorvel::shell::detail
