/*
 * Exercises SecretServiceCredentials against a keyring the test desktop starts, skipping when it
 * can't be started. Three death tests run their bodies in forked children: each call must fail at
 * once without a keyring or without a bus, and a call must abort on the thread that owns the
 * default main context.
 */
#include "platform/credentials.hpp"

#include "platform/test_desktop.hpp"
#include "testing/service_skip.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel::platform {
namespace {

using testing::TestDesktop;

TEST(SecretServiceCredentials, ReadsWritesAndDeletesOneEntryByServiceAndUser) {
    std::string why_not;
    if (!TestDesktop::get().start_keyring(why_not))
        QV_SKIP_WITHOUT_SERVICE() << why_not;
    SecretServiceCredentials keyring;
    using Text = std::optional<std::string>;

    // A missing entry is a success holding nothing, not an error.
    auto missing = keyring.read("es.brivok.quorvel", "session");
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(*missing, Text());

    ASSERT_TRUE(keyring.write("es.brivok.quorvel", "session", R"({"sid":"abc"})"));
    // Each of these two entries shares one attribute with the first, so the later reads show that
    // lookup and removal match both attributes.
    ASSERT_TRUE(keyring.write("es.brivok.quorvel", "other", "second"));
    ASSERT_TRUE(keyring.write("es.brivok.other", "session", "third"));
    EXPECT_EQ(*keyring.read("es.brivok.quorvel", "session"), Text(R"({"sid":"abc"})"));

    // Writing again replaces the secret rather than adding a second entry.
    std::string binary("caf\xC3\xA9 \x01\xFF", 8);
    // Eight bytes given with an explicit length must come back unchanged, replacing the JSON
    // value.
    ASSERT_TRUE(keyring.write("es.brivok.quorvel", "session", binary));
    EXPECT_EQ(*keyring.read("es.brivok.quorvel", "session"), Text(binary));

    ASSERT_TRUE(keyring.remove("es.brivok.quorvel", "session"));
    EXPECT_EQ(*keyring.read("es.brivok.quorvel", "session"), Text());
    // Removing an entry that is already gone still succeeds.
    EXPECT_TRUE(keyring.remove("es.brivok.quorvel", "session"));
    EXPECT_EQ(*keyring.read("es.brivok.quorvel", "other"), Text("second"));
    EXPECT_EQ(*keyring.read("es.brivok.other", "session"), Text("third"));

    // A 19-byte service name with a NUL inside is refused by check_names before the keyring is
    // asked; the message is the write error, then a colon and a space, then the reason.
    auto nul = keyring.write(std::string_view("es.brivok.quorvel\0x", 19), "session", "x");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(),
              "Quorvel couldn't save to your keyring: the entry's name holds a NUL character");
}

// Each child starts a fresh session, whose bus has no keyring on it.
void expect_every_call_fails(char const* cause) {
    SecretServiceCredentials keyring;
    auto read = keyring.read("es.brivok.quorvel", "session");
    auto write = keyring.write("es.brivok.quorvel", "session", "x");
    auto remove = keyring.remove("es.brivok.quorvel", "session");
    // All three calls must fail with their own prefix; the expected cause is checked in the read's
    // message only.
    bool ok = !read && !write && !remove &&
              read.error().message().starts_with("Quorvel couldn't read from your keyring: ") &&
              write.error().message().starts_with("Quorvel couldn't save to your keyring: ") &&
              remove.error().message().starts_with("Quorvel couldn't delete from your keyring: ") &&
              read.error().message().find(cause) != std::string::npos;
    if (!ok)
        std::fprintf(stderr, "unexpected: %s\n", read ? "read succeeded" : read.error().message().c_str());
    std::exit(ok ? 0 : 1);
}

TEST(SecretServiceCredentialsDeathTest, FailsAtOnceWithoutAKeyring) {
    EXPECT_EXIT(expect_every_call_fails("org.freedesktop.secrets"), ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceCredentialsDeathTest, FailsAtOnceWithoutABus) {
    EXPECT_EXIT(
        {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("XDG_RUNTIME_DIR");
            expect_every_call_fails("no session bus is running");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceCredentialsDeathTest, RefusesToBlockTheMainLoop) {
    // Acquiring the default context makes this thread its owner, so read's first check aborts; the
    // death output must name the checked call.
    EXPECT_DEATH(
        {
            g_main_context_acquire(g_main_context_default());
            SecretServiceCredentials().read("es.brivok.quorvel", "session");
        },
        "g_main_context_is_owner");
}

} // namespace
} // namespace quorvel::platform
