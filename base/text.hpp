#pragma once

// Text helpers: UTF-8 checks, Unicode white space, percent-coding and base64url. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

bool is_valid_utf8(std::string_view text);

// Whether a code point has Unicode's White_Space property.
bool is_unicode_white_space(char32_t cp);

// Empty, or made only of Unicode white space. Text that is not valid UTF-8 is not blank.
bool is_blank(std::string_view utf8);

// A base URL setting from an environment value: the value unchanged when it is given, valid UTF-8 and not
// blank, else `built_in`; then without its trailing "/" characters.
std::string base_url_setting(std::optional<std::string_view> value, std::string_view built_in);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is. The result may hold any bytes.
std::string percent_decode(std::string_view text);

// Encodes every byte except ASCII letters, digits and the bytes in `keep` as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view keep = {});

std::string base64url_encode(std::span<std::uint8_t const> bytes); // no padding
std::string base64url_encode(std::string_view bytes);
std::optional<std::string>
base64url_decode(std::string_view text); // accepts no padding and no other alphabet

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

std::string to_lower_ascii(std::string_view text);
// The text with "&", "<", ">" and '"' written as HTML's character references, for an element's text or an
// attribute's quoted value.
std::string html_escaped(std::string_view text);
std::string hex_encode(std::span<std::uint8_t const> bytes); // lower-case

} // namespace quorvel
