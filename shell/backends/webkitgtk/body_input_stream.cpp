#include "shell/backends/webkitgtk/body_input_stream.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>

namespace {

struct MainWake;

} // namespace

extern "C" {

typedef struct {
    GInputStream parent;
    std::shared_ptr<quorvel::shell::BodyStream>* body;
    std::shared_ptr<MainWake>* wake;
    // The read in progress; main thread only.
    GTask* pending;
    void* buffer;
    gsize count;
    GSource* cancel_source;
    // Pacing against the page's process (main thread only): WebKit sends each piece it reads to the page's
    // process without waiting for it to be taken, so what the page has not taken yet waits in this process.
    // Every PACE_STEP bytes handed over, a no-op script goes to the page by the same channel; its answer
    // comes back only once the page's process has taken every piece sent before it. No read completes while
    // more than the window is handed over beyond the last answered mark.
    GWeakRef view;
    guint64 handed;   // bytes handed to WebKit so far
    guint64 marked;   // the last mark sent
    guint64 taken;    // the last mark answered
    gboolean unpaced; // no page to pace against (a load of no view): reads complete as bytes come
    // Since when the oldest mark still unanswered has waited (monotonic µs); 0: none is.
    gint64 waiting_since;
    // Runs while a read is held for a mark: it widens the window once the page has been silent for a while,
    // and fails the body once it has been silent too long.
    GSource* hold_timer;
    // The body failed here (the page took nothing for too long): every read fails from now on.
    gboolean failed;
} QvBodyStream;

typedef struct {
    GInputStreamClass parent_class;
} QvBodyStreamClass;
}

namespace {

// What a wake-up from the feeder's thread finds on the main thread: the stream while it lives. Owned by the
// stream and let go when it is finalized, on the main thread, where the wake-ups look at it too.
struct MainWake {
    QvBodyStream* self;
};

void try_complete(QvBodyStream* self);

constexpr guint64 PACE_STEP = 1024 * 1024;
constexpr guint64 PACE_WINDOW = 4 * PACE_STEP;
// A page's process that waits for this very answer (a synchronous request takes it whole before it handles
// anything else) answers no mark until the body has ended, and WebKit holds what it is given in this process
// meanwhile. Once the oldest mark has waited PACE_PATIENCE_MS, the window widens to STALLED_WINDOW, so that a
// small synchronous request still completes; a body held at that window with no mark answered for
// PACE_DEADLINE_MS fails, and the page's load with it.
constexpr guint64 STALLED_WINDOW = 16 * PACE_STEP;
constexpr gint64 PACE_PATIENCE_MS = 1000;
constexpr gint64 PACE_DEADLINE_MS = 5000;

constexpr char const* STALLED_TEXT = "The page took nothing of the answer for too long.";

std::atomic<std::uint64_t> s_peak_unanswered{0};

bool is_stalled(QvBodyStream const* self, gint64 now) {
    return self->waiting_since != 0 && now - self->waiting_since >= PACE_PATIENCE_MS * 1000;
}

bool held_by_pace(QvBodyStream const* self, gint64 now) {
    if (self->unpaced)
        return false;
    guint64 const window = is_stalled(self, now) ? STALLED_WINDOW : PACE_WINDOW;
    return self->handed - self->taken >= window;
}

void stop_hold_timer(QvBodyStream* self) {
    if (self->hold_timer) {
        g_source_destroy(self->hold_timer);
        g_source_unref(self->hold_timer);
        self->hold_timer = nullptr;
    }
}

void finish_pending(QvBodyStream* self, gssize size, GError* error);

// The page's process has taken nothing for too long: the body fails, and its feeder hears that nothing more
// will be read.
void fail_stalled(QvBodyStream* self) {
    self->failed = TRUE;
    self->body->reset();
    if (self->pending)
        finish_pending(self, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, STALLED_TEXT));
}

void resume(QvBodyStream* self);

gboolean on_hold_timer(gpointer data) {
    auto* self = static_cast<QvBodyStream*>(data);
    g_source_unref(std::exchange(self->hold_timer, nullptr));
    if (self->pending)
        resume(self);
    return G_SOURCE_REMOVE;
}

// Goes on with the pending read, unless the page's process is too far behind: then it waits for a mark, for
// the window to widen, or for the deadline.
void resume(QvBodyStream* self) {
    gint64 const now = g_get_monotonic_time();
    if (!held_by_pace(self, now)) {
        stop_hold_timer(self);
        try_complete(self);
        return;
    }
    gint64 const deadline_ms = is_stalled(self, now) ? PACE_DEADLINE_MS : PACE_PATIENCE_MS;
    gint64 const due = self->waiting_since + deadline_ms * 1000;
    if (now >= due) {
        stop_hold_timer(self);
        fail_stalled(self);
        return;
    }
    if (!self->hold_timer) {
        self->hold_timer = g_timeout_source_new(static_cast<guint>((due - now + 999) / 1000));
        g_source_set_callback(self->hold_timer, on_hold_timer, self, nullptr);
        g_source_attach(self->hold_timer, g_main_context_get_thread_default());
    }
}

struct PaceMark {
    std::weak_ptr<MainWake> wake;
    guint64 mark;
};

void on_mark_taken(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PaceMark> const pace(static_cast<PaceMark*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    auto wake = pace->wake.lock();
    if (!wake)
        return g_clear_error(&error);
    QvBodyStream* self = wake->self;
    // A mark the page's process could not answer (it is going away) says nothing of what it took: the body
    // stays held, and fails at its deadline unless the load ends first.
    if (error) {
        g_error_free(error);
    } else if (pace->mark > self->taken) {
        self->taken = pace->mark;
        self->waiting_since = self->taken == self->marked ? 0 : g_get_monotonic_time();
    }
    if (self->pending)
        resume(self);
}

void note_handed(QvBodyStream* self, gsize size) {
    self->handed += size;
    if (self->unpaced)
        return;
    std::uint64_t const unanswered = self->handed - self->taken;
    for (auto peak = s_peak_unanswered.load(); unanswered > peak;)
        if (s_peak_unanswered.compare_exchange_weak(peak, unanswered))
            break;
    if (self->handed - self->marked < PACE_STEP)
        return;
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&self->view));
    if (!view)
        return; // the page is gone: its load ends, and nothing more goes out meanwhile than the window
    if (self->taken == self->marked)
        self->waiting_since = g_get_monotonic_time();
    self->marked = self->handed;
    webkit_web_view_evaluate_javascript(view, "0", -1, "quorvel-pace", nullptr, nullptr, on_mark_taken,
                                        new PaceMark{*self->wake, self->marked});
    g_object_unref(view);
}

gboolean resume_on_main(gpointer data) {
    if (auto wake = static_cast<std::weak_ptr<MainWake>*>(data)->lock())
        if (wake->self->pending)
            resume(wake->self);
    return G_SOURCE_REMOVE;
}

void finish_pending(QvBodyStream* self, gssize size, GError* error) {
    stop_hold_timer(self);
    if (self->cancel_source) {
        g_source_destroy(self->cancel_source);
        g_source_unref(self->cancel_source);
        self->cancel_source = nullptr;
    }
    GTask* task = std::exchange(self->pending, nullptr);
    if (error)
        g_task_return_error(task, error);
    else
        g_task_return_int(task, size);
    g_object_unref(task);
}

void try_complete(QvBodyStream* self) {
    using quorvel::shell::BodyRead;
    if (self->failed) {
        finish_pending(self, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, STALLED_TEXT));
        return;
    }
    std::weak_ptr<MainWake> weak = *self->wake;
    auto const read =
        (*self->body)
            ->read_or_wait(std::span<char>(static_cast<char*>(self->buffer), self->count), [weak = std::move(
                                                                                                weak)] {
                g_idle_add_full(G_PRIORITY_DEFAULT, resume_on_main, new std::weak_ptr<MainWake>(weak),
                                [](gpointer data) { delete static_cast<std::weak_ptr<MainWake>*>(data); });
            });
    switch (read.kind) {
    case BodyRead::Kind::waiting:
        return;
    case BodyRead::Kind::bytes:
        note_handed(self, read.size);
        finish_pending(self, static_cast<gssize>(read.size), nullptr);
        return;
    case BodyRead::Kind::end:
        finish_pending(self, 0, nullptr);
        return;
    case BodyRead::Kind::failed:
        finish_pending(self, -1, g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", read.error.c_str()));
        return;
    }
}

gboolean on_cancelled(GCancellable*, gpointer data) {
    auto* self = static_cast<QvBodyStream*>(data);
    if (self->pending) {
        if (*self->body)
            (*self->body)->drop_waiter();
        finish_pending(self, -1,
                       g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "The read was cancelled"));
    }
    return G_SOURCE_REMOVE;
}

} // namespace

extern "C" {

G_DEFINE_TYPE(QvBodyStream, qv_body_stream, G_TYPE_INPUT_STREAM)

static void qv_body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int,
                                      GCancellable* cancellable, GAsyncReadyCallback callback,
                                      gpointer user_data) {
    auto* self = reinterpret_cast<QvBodyStream*>(stream);
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(qv_body_stream_read_async));
    if (g_task_return_error_if_cancelled(task)) {
        g_object_unref(task);
        return;
    }
    self->pending = task;
    self->buffer = buffer;
    self->count = count;
    if (cancellable) {
        self->cancel_source = g_cancellable_source_new(cancellable);
        g_source_set_callback(self->cancel_source, G_SOURCE_FUNC(on_cancelled), self, nullptr);
        g_source_attach(self->cancel_source, g_main_context_get_thread_default());
    }
    resume(self);
}

static gssize qv_body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

static gssize qv_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                                  GError** error) {
    using quorvel::shell::BodyRead;
    auto* self = reinterpret_cast<QvBodyStream*>(stream);
    if (self->failed) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, STALLED_TEXT);
        return -1;
    }
    auto const read = (*self->body)->wait_read(std::span<char>(static_cast<char*>(buffer), count));
    if (read.kind == BodyRead::Kind::failed) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", read.error.c_str());
        return -1;
    }
    return read.kind == BodyRead::Kind::bytes ? static_cast<gssize>(read.size) : 0;
}

static void qv_body_stream_finalize(GObject* object) {
    auto* self = reinterpret_cast<QvBodyStream*>(object);
    delete self->wake;
    delete self->body;
    g_weak_ref_clear(&self->view);
    stop_hold_timer(self);
    G_OBJECT_CLASS(qv_body_stream_parent_class)->finalize(object);
}

static void qv_body_stream_class_init(QvBodyStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = qv_body_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = qv_body_stream_read;
    G_INPUT_STREAM_CLASS(klass)->read_async = qv_body_stream_read_async;
    G_INPUT_STREAM_CLASS(klass)->read_finish = qv_body_stream_read_finish;
}

static void qv_body_stream_init(QvBodyStream* self) {
    self->body = nullptr;
    self->wake = nullptr;
    self->pending = nullptr;
    self->buffer = nullptr;
    self->count = 0;
    self->cancel_source = nullptr;
    g_weak_ref_init(&self->view, nullptr);
    self->handed = 0;
    self->marked = 0;
    self->taken = 0;
    self->unpaced = FALSE;
    self->waiting_since = 0;
    self->hold_timer = nullptr;
    self->failed = FALSE;
}
}

namespace quorvel::shell::detail {

GInputStream* body_input_stream_new(std::shared_ptr<BodyStream> body, WebKitWebView* view) {
    auto* self = static_cast<QvBodyStream*>(g_object_new(qv_body_stream_get_type(), nullptr));
    g_weak_ref_set(&self->view, view);
    self->unpaced = view ? FALSE : TRUE;
    self->body = new std::shared_ptr<BodyStream>(std::move(body));
    self->wake = new std::shared_ptr<MainWake>(std::make_shared<MainWake>(MainWake{self}));
    return G_INPUT_STREAM(self);
}

std::uint64_t body_input_stream_peak_unanswered() {
    return s_peak_unanswered.load();
}

void reset_body_input_stream_peak() {
    s_peak_unanswered.store(0);
}

} // namespace quorvel::shell::detail
