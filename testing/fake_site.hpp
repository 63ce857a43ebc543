#pragma once

// A small HTTP/1.1 server on 127.0.0.1 that plays the site and the download server in tests and in the demo.
//
// It serves routes: static bodies, bodies made on the fly by a generator, files (both streamed, so a 1 GiB
// body never sits in memory), folders, and handler functions that see the request and answer anything. Static
// routes answer GET and HEAD with an ETag, Accept-Ranges, single byte ranges (206 with Content-Range, 416),
// and If-Range (the whole body when it does not match). Connections are kept alive. Every request is logged
// for the test to read, and fault switches change the next answers: status overrides, a connection dropped
// after N body bytes, a wrong Content-Length, bodies held back until released, a delay before each answer.
//
// It can also speak HTTPS with a certificate made for the test (`make_loopback_tls_identity`).
//
// Runs on threads of its own from construction to destruction; every method may be called from any thread.
// Handlers run on the server's threads and must not call back into the FakeSite's fault switches while a test
// waits on them in a way that needs the same answer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
    std::string method;
    std::string target; // as on the request line: path and query
    std::string path;   // before "?", not decoded
    std::string query;  // after "?", empty when there is none
    FakeHeaders headers;
    std::string body;
    std::uint64_t connection = 0; // which connection carried it, counted from 1

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// Fills `out` with the body's bytes from `offset` on.
using BodyGenerator = std::function<void(std::uint64_t offset, std::span<char> out)>;

struct FakeResponse {
    int status = 200;
    // Sent in order. A Content-Length given here is sent as it is (a way to lie); otherwise the server adds
    // the true one.
    FakeHeaders headers;
    std::string body;
    // When set, the body is `generated_size` bytes made by the generator instead of `body`.
    BodyGenerator generator;
    std::uint64_t generated_size = 0;
    // Sends no Content-Length: the body ends when the connection closes.
    bool without_length = false;
    // Sends the body in chunks (Transfer-Encoding: chunked), ended by the last chunk; with `drop_after`, the
    // connection closes before the last chunk.
    bool chunked = false;
    // When set, the connection closes after this many bytes of the body.
    std::optional<std::uint64_t> drop_after{};
};

using FakeHandler = std::function<FakeResponse(FakeRequest const&)>;

// The bytes of a deterministic test body: byte i is (i * 7 + i / 251) mod 256.
BodyGenerator pattern_body();
std::string pattern_bytes(std::uint64_t offset, std::size_t length);

// A certificate and its private key, both PEM, for a site that speaks TLS.
struct TlsIdentity {
    std::string certificate_pem;
    std::string key_pem;
};

// A fresh self-signed certificate for the IP address 127.0.0.1 (an EC P-256 key, valid for a day). The
// certificate is its own issuer: trust it as a CA file to reach a TLS FakeSite.
TlsIdentity make_loopback_tls_identity();

class FakeSite {
  public:
    struct Options {
        std::uint16_t port = 0;         // 0: chosen by the system
        std::optional<TlsIdentity> tls; // when set, the site speaks HTTPS only
    };

    FakeSite(); // listens on 127.0.0.1 with a port chosen by the system
    explicit FakeSite(std::uint16_t port);
    explicit FakeSite(Options options);
    ~FakeSite();
    FakeSite(FakeSite const&) = delete;
    FakeSite& operator=(FakeSite const&) = delete;

    std::uint16_t port() const;
    std::string url() const; // "http://127.0.0.1:PORT" (or https), no trailing "/"

    // Routes. A path is matched exactly against the request's path (before "?"); prefixes and folders are
    // tried after exact paths, the longest first.
    void add_static(std::string path, std::string body, FakeHeaders headers = {},
                    std::optional<std::string> etag = std::nullopt);
    void add_generated(std::string path, std::uint64_t size, BodyGenerator generator,
                       FakeHeaders headers = {}, std::optional<std::string> etag = std::nullopt);
    void add_file(std::string path, std::filesystem::path file, FakeHeaders headers = {},
                  std::optional<std::string> etag = std::nullopt);
    void add_handler(std::string path, FakeHandler handler);
    void add_prefix_handler(std::string prefix, FakeHandler handler);
    // Files under `folder` answer paths under `prefix` (which ends with "/"); "" and ".../" give index.html.
    void add_folder(std::string prefix, std::filesystem::path folder);
    void remove_route(std::string const& path);
    // Sends a static route's body at about `bytes_per_second` (0: as fast as it goes), as a slow line would:
    // for a demo whose progress a person should see.
    void pace(std::string const& path, std::uint64_t bytes_per_second);
    // Changes a static route's ETag (the body stays), as when the file was replaced.
    void set_etag(std::string const& path, std::optional<std::string> etag);

    // The request log.
    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();
    // Waits until the log holds at least `count` requests; false when `timeout` passed first.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::uint64_t connections_accepted() const;

    // Fault switches.
    // The next `count` requests are answered with `status`, an empty body and no other header.
    void override_status(int status, int count = 1);
    // The next `count` answers close the connection after `bytes` bytes of their body.
    void drop_after(std::uint64_t bytes, int count = 1);
    // The next `count` answers declare a Content-Length `delta` bytes off the truth, send their whole body
    // and close the connection.
    void misdeclare_length(std::int64_t delta, int count = 1);
    // Answers send their head, then hold their body until `release_bodies`.
    void stall_bodies();
    void release_bodies();
    // Requests are logged, then wait without any answer until `release_answers`.
    void hold_answers();
    void release_answers();
    // Every answer waits this long before its head goes out.
    void set_answer_delay(std::chrono::milliseconds delay);

    struct Impl;

  private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace quorvel::testing
