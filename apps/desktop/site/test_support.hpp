#pragma once

// Helpers shared by this folder's tests: a temporary folder and whole reads of answers.

#include "shell/responders.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvel::site::test {

using quorvel::testing::TempDir;

inline void write_file(std::filesystem::path const& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_whole(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string body_of(shell::SchemeResponse const& response) {
    auto body = shell::read_body(response);
    EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().message());
    return body ? *body : std::string();
}

} // namespace quorvel::site::test
