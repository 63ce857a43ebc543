/*
 * Hands links, folders and single items to the desktop's default programs through GIO. `open_url`
 * checks the scheme with `scheme_of` and `is_openable_url`, then `launch_default` finds and starts
 * that scheme's handler. `open_folder` runs `check_folder` first, then starts the
 * `inode/directory` handler on a one-element file list. `show_item` makes the path absolute and
 * normal, asks the FileManager1 D-Bus interface to select it within `m_show_items_limit`, and on
 * any failure falls back to `open_folder` on the holding folder. The folder-related failures share
 * the sentence built by `folder_sentence`.
 */
#include "platform/opener.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/private/glib_ptr.hpp"
#include "platform/private/session_bus.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quorvel::platform {

namespace {

// What opens a scheme's links, as the person would call it.
std::string handler_name(std::string const& scheme) {
    // Only "mailto" and "tel" get their own words; every other scheme is named as the web browser.
    if (scheme == "mailto")
        return "mail program";
    if (scheme == "tel")
        return "program for telephone links";
    return "web browser";
}

// GIO's own texts ("Operation not supported") say nothing a person can act on: the reasons name what is
// missing instead.
Result<void> launch_default(std::string const& uri, std::string const& scheme) {
    // A null handler means the desktop has no default for the scheme; the handle only tells "none
    // set up" apart from "didn't start".
    GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme.c_str()));
    if (!handler)
        return fail("no " + handler_name(scheme) + " is set up on this computer.");
    ErrorSlot error;
    // GIO's own error text is dropped here, so the reason names the program that failed to start.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out()))
        return fail("the " + handler_name(scheme) + " didn't start.");
    return {};
}

std::string file_uri(std::filesystem::path const& path) {
    // GIO builds the "file:" URI from the path, escaping whatever a URI can't hold as is.
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    return uri.get();
}

Result<void> check_folder(std::filesystem::path const& folder, std::string const& sentence) {
    std::error_code ec;
    // Not-found is tested before `ec`, so a missing folder gets the plain sentence even when `ec`
    // is set as well.
    auto status = std::filesystem::status(folder, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return fail(sentence + ": it doesn't exist.");
    if (ec)
        return fail(sentence + ": " + ec.message() + ".");
    // `status` follows symbolic links, so a link to a folder passes.
    if (status.type() != std::filesystem::file_type::directory)
        return fail(sentence + ": it is not a folder.");
    return {};
}

std::string folder_sentence(std::filesystem::path const& folder) {
    return "Quorvel couldn't open the folder " + folder.string();
}

// ShowItems takes an array of URIs and a startup id; one URI and an empty id are sent. The limit
// bounds the wait in milliseconds, and a bus that can't be reached fails before any call.
Result<void> call_show_items(std::string const& uri, std::chrono::milliseconds limit) {
    QV_ASSIGN_OR_RETURN(auto bus, session_bus());
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    ErrorSlot error;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, error.out());
    // A null reply comes with the error filled in; `show_item` discards this reason anyway.
    if (!reply)
        return fail(error.message());
    g_variant_unref(reply);
    return {};
}

} // namespace

namespace {

std::string scheme_of(std::string_view url) {
    // Only text before the first colon counts, so "/etc/passwd" or "https//x" gives an empty
    // scheme, which no check accepts.
    std::size_t colon = url.find(':');
    return colon == std::string_view::npos ? std::string() : to_lower_ascii(url.substr(0, colon));
}

} // namespace

bool is_openable_url(std::string_view url) {
    std::string const scheme = scheme_of(url);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

Result<void> GioOpener::open_url(std::string_view url) {
    if (!is_openable_url(url))
        return fail("only web, mail and telephone links are opened.");
    // The URL goes to the handler unchanged; only the scheme used for lookup is lowercased.
    return launch_default(std::string(url), scheme_of(url));
}

Result<void> GioOpener::open_folder(std::filesystem::path const& folder) {
    std::string sentence = folder_sentence(folder);
    QV_TRY(check_folder(folder, sentence));
    // Asked by content type rather than by URI, so that a handler registered for "file:" links can't take
    // folders over: this is the program the desktop opens folders with.
    GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_type("inode/directory", FALSE));
    // Asked with `FALSE`, the lookup does not require a handler that accepts URIs.
    if (!handler)
        return fail(sentence + ": no file manager is set up on this computer.");
    GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
    ErrorSlot error;
    // The list lives on the stack and only has to outlast the call, which reads the single
    // `GFile`.
    GList files{file.get(), nullptr, nullptr};
    if (!g_app_info_launch(handler.get(), &files, nullptr, error.out()))
        return fail(sentence + ": the file manager didn't start.");
    return {};
}

Result<void> GioOpener::show_item(std::filesystem::path const& path) {
    std::error_code ec;
    // `exists` is false both for a missing path and for an error; `ec` decides which reason is
    // shown.
    if (!std::filesystem::exists(path, ec))
        return fail("Quorvel couldn't show " + path.string() + ": " +
                    (ec ? ec.message() + "." : "it doesn't exist."));
    // Normalising turns "dir/./out.zip" into "dir/out.zip", so the file manager receives a clean
    // URI.
    std::filesystem::path item = std::filesystem::absolute(path, ec).lexically_normal();
    if (call_show_items(file_uri(item), m_show_items_limit))
        return {};
    // Not every desktop runs a file manager with that interface: the folder that holds the item is the next
    // best.
    return open_folder(item.has_relative_path() ? item.parent_path() : item);
}

} // namespace quorvel::platform
