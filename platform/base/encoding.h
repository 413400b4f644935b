// Byte encodings shared by the clients: hex, percent-encoding, base64, and
// the digests written in them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Lower-case hex of raw bytes.
std::string HexEncode(std::string_view raw);

// Percent-encoding with upper-case hex digits: only A-Z a-z 0-9 - . _ ~
// (and '/' when keep_slash) stay as they are.
std::string PercentEncode(std::string_view s, bool keep_slash);

// Percent-decoding; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s);

// Standard base64 with '=' padding.
std::string Base64Encode(std::string_view raw);

// URL-safe base64 ('-' and '_') without padding.
std::string Base64UrlEncode(std::string_view raw);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// A UUID's 16 bytes from any of its usual texts: 36 characters with
// hyphens (8-4-4-4-12), 32 hex digits, either of them in braces or after
// the prefix "urn:uuid:" (any letter case); hex digits in either case.
// Nothing for any other text.
std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text);

}  // namespace platform
