#include "platform/credentials.hpp"

#include "platform/private/glib_ptr.hpp"
#include "platform/private/session_bus.hpp"

#include <libsecret/secret.h>

#include <string>

namespace quorvel::platform {

namespace {

// Entries are found by their two attributes and by this schema name, so that another program's entry with the
// same attributes is never read or replaced.
SecretSchema const* credential_schema() {
    static SecretSchema const schema = [] {
        SecretSchema s{};
        s.name = "es.brivok.quorvel.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "user";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// A blocking D-Bus call on the thread that runs the main loop would freeze every window until the keyring
// answers, which can take as long as the user needs to type a password.
void check_not_on_main_loop() {
    QV_CHECK(!g_main_context_is_owner(g_main_context_default()));
}

// Attribute values travel as C strings: a NUL inside would silently name another entry.
Result<void> check_names(std::string_view service, std::string_view user, UserError const& what) {
    if (service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos)
        return unexpected(what.because("the entry's name holds a NUL character"));
    return {};
}

UserError const& read_error() {
    static UserError const e("Quorvel couldn't read from your keyring");
    return e;
}
UserError const& write_error() {
    static UserError const e("Quorvel couldn't save to your keyring");
    return e;
}
UserError const& remove_error() {
    static UserError const e("Quorvel couldn't delete from your keyring");
    return e;
}

Result<void> check_reachable(UserError const& what) {
    if (auto bus = check_session_bus_address(); !bus)
        return unexpected(what.because(bus.error()));
    return {};
}

} // namespace

Result<std::optional<std::string>> SecretServiceCredentials::read(std::string_view service,
                                                                  std::string_view user) {
    check_not_on_main_loop();
    QV_TRY(check_names(service, user, read_error()));
    QV_TRY(check_reachable(read_error()));
    std::string s(service), u(user);
    ErrorSlot error;
    SecretValuePtr value(secret_password_lookup_binary_sync(
        credential_schema(), nullptr, error.out(), "service", s.c_str(), "user", u.c_str(), nullptr));
    if (error)
        return unexpected(read_error().because(error.message()));
    if (!value)
        return std::optional<std::string>();
    gsize length = 0;
    gchar const* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

Result<void> SecretServiceCredentials::write(std::string_view service, std::string_view user,
                                             std::string_view secret) {
    check_not_on_main_loop();
    QV_TRY(check_names(service, user, write_error()));
    QV_TRY(check_reachable(write_error()));
    std::string s(service), u(user);
    std::string label = s + " (" + u + ")";
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    ErrorSlot error;
    gboolean stored = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                        label.c_str(), value.get(), nullptr, error.out(),
                                                        "service", s.c_str(), "user", u.c_str(), nullptr);
    if (!stored)
        return unexpected(write_error().because(error.message()));
    return {};
}

Result<void> SecretServiceCredentials::remove(std::string_view service, std::string_view user) {
    check_not_on_main_loop();
    QV_TRY(check_names(service, user, remove_error()));
    QV_TRY(check_reachable(remove_error()));
    std::string s(service), u(user);
    ErrorSlot error;
    // FALSE without an error means there was nothing to delete, which is what the caller wanted.
    secret_password_clear_sync(credential_schema(), nullptr, error.out(), "service", s.c_str(), "user",
                               u.c_str(), nullptr);
    if (error)
        return unexpected(remove_error().because(error.message()));
    return {};
}

} // namespace quorvel::platform
