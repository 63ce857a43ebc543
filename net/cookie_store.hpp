#pragma once

// The HTTP client's cookie-store hook. The client keeps no cookies of its own (curl's cookie engine stays
// off): before each request it asks the store for the Cookie header, and after each answer it hands the store
// the answer's Set-Cookie values. Implementations decide which origins may receive or set cookies. Called on
// the client's I/O thread, which serves every transfer: both calls must be quick and never block (a store
// that saves its cookies somewhere slow hands the saving to a thread of its own).

#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {

class CookieStore {
  public:
    virtual ~CookieStore() = default;

    // The Set-Cookie header values of an answer to a request for `url`, in the order received.
    virtual void store_set_cookies(std::string const& url,
                                   std::vector<std::string> const& set_cookie_values) = 0;

    // The Cookie header value to send with a request for `url`, or nothing to send none.
    virtual std::optional<std::string> store_cookie_header(std::string const& url) = 0;
};

} // namespace quorvel::net
