// Minimal UTF-8 decoding and encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

constexpr char32_t kRuneError = 0xFFFD;

// The first code point of s and its width in bytes. Invalid or truncated
// sequences, overlong forms and surrogates give (kRuneError, 1); an empty
// input gives (kRuneError, 0).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

void AppendRune(std::string& out, char32_t r);

// Number of code points, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

bool ValidUTF8(std::string_view s);

// s as UTF-16 code units appended to out, a surrogate pair for a code
// point above U+FFFF. False when s is not valid UTF-8 (a literal U+FFFD is
// valid); out then holds the units of what came before. at, when given,
// gets the byte offset in s of every unit appended.
template <class String>
bool AppendUtf16(std::string_view s, String& out, std::vector<size_t>* at = nullptr) {
  using Unit = typename String::value_type;
  const size_t size = s.size();
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == kRuneError && n <= 1) return false;
    const size_t offset = size - s.size();
    if (r >= 0x10000) {
      const char32_t v = r - 0x10000;
      out.push_back(static_cast<Unit>(0xD800 + (v >> 10)));
      out.push_back(static_cast<Unit>(0xDC00 + (v & 0x3FF)));
      if (at) at->insert(at->end(), 2, offset);
    } else {
      out.push_back(static_cast<Unit>(r));
      if (at) at->push_back(offset);
    }
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace platform
