/*
 * Checks the context that build_app_context produces: its identity fields, that only the updater
 * gets plug-in settings and in what form, that the built-in update key decodes as a minisign
 * public-key file, that access checks grant and refuse as the capability table says, and that
 * window icons are found only when the installation has them as regular files. The fixture builds
 * a fresh context for each test and dereferences the result, so a broken build of the context
 * breaks every test rather than one.
 */
#include "config/app_context.hpp"

#include "base/json.hpp"
#include "config/build_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::config {
namespace {

// Standard base64 with padding, as minisign and the updater's key text use it; nullopt on any other input.
std::optional<std::string> base64_decode(std::string_view text) {
    // Six bits are added per character and a byte is emitted whenever eight are gathered. For
    // "TWE=": T (19) gives 6 bits; W (22) makes 1238 with 12 bits, so count drops to 4 and 1238 >>
    // 4 = 77 ('M'); E (4) makes 79236 with 10 bits, count drops to 2 and (79236 >> 2) & 0xff = 97
    // ('a'); then '=' ends the loop, giving "Ma".
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    unsigned bits = 0, count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            // Padding may stand only in the last two positions and must run to the end; the bits
            // left over, fewer than eight, are dropped.
            if (i + 2 < text.size() || text.substr(i).find_first_not_of('=') != std::string_view::npos)
                return std::nullopt;
            break;
        }
        auto const value = ALPHABET.find(text[i]);
        if (value == std::string_view::npos)
            return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

class AppContextTest : public ::testing::Test {
  protected:
    AppContext const context = *build_app_context();
};

TEST_F(AppContextTest, CarriesTheApplicationsIdentity) {
    EXPECT_EQ(context.config.product_name, "Quorvel");
    EXPECT_EQ(context.config.version, "0.4.0");
    EXPECT_EQ(context.config.identifier, "es.brivok.quorvel");
    EXPECT_TRUE(context.config.page_interface);
    EXPECT_EQ(context.config.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(context.package.name, "Quorvel");
    EXPECT_EQ(context.package.version.major, 0u);
    EXPECT_EQ(context.package.version.minor, 4u);
    EXPECT_EQ(context.package.version.patch, 0u);
    EXPECT_EQ(context.package.version.pre, "");
    EXPECT_EQ(context.package.version.build, "");
    EXPECT_EQ(context.package.version.to_string(), context.config.version);
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.description,
              "Quorvel for desktop: the Hub in a native window, with games downloaded to play offline.");
    EXPECT_EQ(context.package.package_name, "quorvel-desktop");
    EXPECT_EQ(context.page_scripts,
              (std::vector<std::string>{"core", "autostart", "dialog", "notification", "opener", "updater"}));
    EXPECT_FALSE(context.assets.find("/index.html").has_value());
    // Pins the number of permission sets, so adding or removing a set shows up here.
    EXPECT_EQ(context.permission_sets.size(), 17u);
    EXPECT_TRUE(context.grants.has_own_permission_set());
}

TEST_F(AppContextTest, GivesOnlyTheUpdaterItsSettings) {
    auto const& settings = context.config.plugin_settings;
    EXPECT_EQ(settings.names(), std::vector<std::string>{"updater"});
    // The empty name is included so that a lookup of "" also finds nothing.
    for (std::string_view const other :
         {"opener", "dialog", "notification", "autostart", "orx", "frame-rate", ""})
        EXPECT_EQ(settings.find(other), nullptr) << other;

    Json const* updater = settings.find("updater");
    ASSERT_NE(updater, nullptr);
    std::vector<std::string> keys;
    for (auto const& [key, _] : updater->items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));

    std::string const base(built_in_site_base_url());
    // These hold the build setting to the form updater_settings relies on when it joins base and
    // path with no separator.
    EXPECT_TRUE(base.starts_with("https://")) << base;
    EXPECT_FALSE(base.ends_with("/")) << base;
    EXPECT_EQ(updater->at("endpoints"),
              Json::array({base + "/api/app-updates/{{target}}-{{arch}}/{{current_version}}"}));
    EXPECT_EQ(updater->at("windows"), (Json{{"installMode", "passive"}}));
    EXPECT_EQ(updater->at("pubkey"), std::string(update_public_key()));
}

TEST_F(AppContextTest, UpdateKeyIsAMinisignPublicKeyFile) {
    std::string_view const key = update_public_key();
    // The key is base64 twice over: the outer text decodes to a file of a comment line and a key
    // line, and that key line is base64 again.
    ASSERT_EQ(key.size(), 152u);
    auto const file = base64_decode(key);
    ASSERT_TRUE(file.has_value());
    auto const newline = file->find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(file->starts_with("untrusted comment: ")) << *file;
    // Everything after the first newline, which includes the key line's own trailing newline.
    std::string key_line = file->substr(newline + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    key_line.pop_back();
    auto const raw = base64_decode(key_line);
    ASSERT_TRUE(raw.has_value()) << key_line;
    // Signature algorithm "Ed", an eight-byte key id, a 32-byte Ed25519 key.
    EXPECT_EQ(raw->size(), 42u);
    EXPECT_TRUE(raw->starts_with("Ed"));
}

TEST_F(AppContextTest, ChecksCallsAgainstTheGrants) {
    EXPECT_EQ(access_check(context, "app_info", "main", "main", "quorvel://localhost/"), std::nullopt);
    // The orx permissions are granted only to the launcher capability's window, so the same page
    // from "main" is refused.
    EXPECT_EQ(access_check(context, "plugin:orx|new_game", "main", "main", "quorvel://localhost/"),
              "Command plugin:orx|new_game not allowed by ACL");
}

TEST_F(AppContextTest, FindsOnlyTheWindowIconsTheInstallationShips) {
    auto const dir = std::filesystem::path(::testing::TempDir()) /
                     ("config-icons-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(installed_window_icons(context, dir).empty());
    std::filesystem::create_directories(dir / "icons" / "128x128@2x.png"); // a folder is no icon
    std::ofstream(dir / "icons" / "128x128.png") << "png";
    // The .ico file exists but is not a window icon, since only the PNG entries are, so it is not
    // returned.
    std::ofstream(dir / "icons" / "icon.ico") << "ico";
    EXPECT_EQ(installed_window_icons(context, dir),
              std::vector<std::filesystem::path>{dir / "icons" / "128x128.png"});
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace quorvel::config
