// Reading a 1 MiB package manifest of 96,000 members (the five fields and every other name a manifest may
// carry, which readers pass over) with the program's strict reader, against the JSON library's own lenient
// reader of the same text. Prints times and the ratio; never fails on them.

#include "apps/desktop/games/manifest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MEMBERS = 96000;
constexpr int ROUNDS = 3;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    // Names of three letters or digits: never one of the five fields.
    static char const digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string text = R"({"id":"bench","version":"1.0.0")";
    for (int i = 0; i < MEMBERS; ++i) {
        char const name[] = {digits[i / (62 * 62)], digits[i / 62 % 62], digits[i % 62], 0};
        text += ",\"" + std::string(name) + "\":" + std::to_string(i % 7);
    }
    while (text.size() < 1024 * 1024 - 1)
        text += ' ';
    text += "}";
    std::printf("manifest: %zu bytes\n", text.size());

    double ours = 1e9;
    double peer = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        auto start = Clock::now();
        auto const manifest = quorvel::games::read_package_manifest(std::string_view(text), "bench", "1.0.0");
        double const took = seconds_since(start);
        if (!manifest) {
            std::printf("the manifest was refused: %s\n", manifest.error().message().c_str());
            return 1;
        }
        start = Clock::now();
        auto const lenient = nlohmann::json::parse(text);
        double const peer_took = seconds_since(start);
        std::printf("round %d: ours %.3f s, the library's reader %.3f s (%zu members)\n", round + 1, took,
                    peer_took, lenient.size());
        ours = std::min(ours, took);
        peer = std::min(peer, peer_took);
    }
    std::printf("1 MiB manifest: %.3f s (goal <= 0.5 s); the library's reader %.3f s; ratio %.2f\n", ours,
                peer, ours / peer);
    return 0;
}
