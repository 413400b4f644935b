// Unicode character classes and simple case folding, from the tables that
// scripts/gen_unicode_tables.py generates.
#pragma once

#include <string_view>

namespace platform {

// Whether r prints as itself: a letter, mark, number, punctuation
// character, symbol or the ASCII space. Controls, format characters,
// separators other than U+0020, surrogates, private use and unassigned code
// points do not.
bool IsPrintRune(char32_t r);

// The simple case folding of r (U+212A KELVIN SIGN and 'K' fold to 'k',
// U+017F LONG S and 'S' to 's'); r itself when it has none.
char32_t FoldRune(char32_t r);

// Whether a and b are equal under simple case folding, character by
// character. Bytes that are not valid UTF-8 must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform
