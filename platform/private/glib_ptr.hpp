#pragma once

// Owning handles for GLib values inside the platform library. Not part of its public interface.

#include <glib-object.h>

#include <memory>

namespace quorvel::platform {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Collects a GError from a call that reports one through a `GError**`.
class ErrorSlot {
  public:
    GError** out() { return &m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    char const* message() const { return m_error ? m_error->message : "unknown error"; }
    ~ErrorSlot() {
        if (m_error)
            g_error_free(m_error);
    }

  private:
    GError* m_error = nullptr;
};

} // namespace quorvel::platform
