#include "shell/backends/webkitgtk/body_input_stream.hpp"

#include <webkit2/webkit2.h>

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
    // more than PACE_WINDOW bytes are handed over beyond the last answered mark.
    GWeakRef view;
    guint64 handed;   // bytes handed to WebKit so far
    guint64 marked;   // the last mark sent
    guint64 taken;    // the last mark answered
    gboolean unpaced; // no page to pace against: reads complete as bytes come
    // Runs while a read is held for a mark. A page's process that is itself waiting for this answer (a
    // synchronous request takes it whole before it handles anything else) never answers a mark: when none
    // comes for a while, the rest of the body goes unpaced.
    GSource* hold_timer;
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

constexpr guint PACE_PATIENCE_MS = 1000;

bool held_by_pace(QvBodyStream const* self) {
    return !self->unpaced && self->handed - self->taken >= PACE_WINDOW;
}

void stop_hold_timer(QvBodyStream* self) {
    if (self->hold_timer) {
        g_source_destroy(self->hold_timer);
        g_source_unref(self->hold_timer);
        self->hold_timer = nullptr;
    }
}

gboolean on_hold_too_long(gpointer data) {
    auto* self = static_cast<QvBodyStream*>(data);
    g_source_unref(std::exchange(self->hold_timer, nullptr));
    self->unpaced = TRUE;
    if (self->pending)
        try_complete(self);
    return G_SOURCE_REMOVE;
}

// Goes on with the pending read, unless the page's process is too far behind: then it waits for a mark.
void resume(QvBodyStream* self) {
    if (!held_by_pace(self)) {
        stop_hold_timer(self);
        try_complete(self);
    } else if (!self->hold_timer) {
        self->hold_timer = g_timeout_source_new(PACE_PATIENCE_MS);
        g_source_set_callback(self->hold_timer, on_hold_too_long, self, nullptr);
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
    if (error) {
        // The page can't answer (it is going, or runs no script): pacing against it would stall the read.
        self->unpaced = TRUE;
        g_error_free(error);
    } else if (pace->mark > self->taken) {
        self->taken = pace->mark;
    }
    if (self->pending)
        resume(self);
}

void note_handed(QvBodyStream* self, gsize size) {
    self->handed += size;
    if (self->unpaced || self->handed - self->marked < PACE_STEP)
        return;
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&self->view));
    if (!view) {
        self->unpaced = TRUE;
        return;
    }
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
    self->hold_timer = nullptr;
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

} // namespace quorvel::shell::detail
