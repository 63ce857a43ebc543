#pragma once

// A minisign key pair made for one test by the minisign tool itself, and signatures made with it, so that
// the verifier is checked against what the real tool writes. Tests only; one thread at a time.

#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorvel::platform::testing {

// Standard base64 with padding, the form the configuration and release descriptions carry.
inline std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned const n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {ALPHABET[n >> 18], ALPHABET[(n >> 12) & 63], ALPHABET[(n >> 6) & 63], ALPHABET[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        unsigned const n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {ALPHABET[n >> 18], ALPHABET[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned const n =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {ALPHABET[n >> 18], ALPHABET[(n >> 12) & 63], ALPHABET[(n >> 6) & 63], '='};
    }
    return out;
}

inline std::string read_whole_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

enum class SignatureFormat { Prehashed, Legacy };

class TestSigningKey {
  public:
    TestSigningKey() {
        if (!run({"minisign", "-G", "-W", "-p", pub().string(), "-s", sec().string()}))
            std::abort();
    }

    // The contents of the public-key file, and the base64 text of it (the configuration's form).
    std::string public_key_file() const { return read_whole_file(pub()); }
    std::string public_key() const { return base64(public_key_file()); }

    // The signature file minisign writes for `data`, as it is.
    std::string signature_file(std::string_view data, SignatureFormat format = SignatureFormat::Prehashed,
                               std::string const& trusted_comment = "quorvel test") const {
        auto const file = m_dir.path() / "data";
        auto const sig = m_dir.path() / "data.minisig";
        quorvel::testing::write_test_file(file, data);
        std::vector<std::string> args{"minisign",    "-S", "-s",         sec().string(), "-m",
                                      file.string(), "-x", sig.string(), "-t",           trusted_comment};
        if (format == SignatureFormat::Legacy)
            args.push_back("-l");
        if (!run(args))
            std::abort();
        return read_whole_file(sig);
    }
    // The same, as the base64 text release descriptions carry.
    std::string signature(std::string_view data, SignatureFormat format = SignatureFormat::Prehashed) const {
        return base64(signature_file(data, format));
    }

  private:
    std::filesystem::path pub() const { return m_dir.path() / "key.pub"; }
    std::filesystem::path sec() const { return m_dir.path() / "key.sec"; }

    // Runs the tool with its output going nowhere; true when it ends with status 0.
    static bool run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int const rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return false;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    quorvel::testing::TempDir m_dir;
};

} // namespace quorvel::platform::testing
