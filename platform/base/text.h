// Small ASCII text helpers: case folding, trimming, hex digit values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// s with 'A'..'Z' turned into 'a'..'z'; other bytes stay as they are.
std::string AsciiLower(std::string_view s);

// s without leading and trailing bytes found in chars.
std::string_view TrimChars(std::string_view s, std::string_view chars);

// s without leading and trailing blanks (spaces and tabs).
inline std::string_view TrimBlanks(std::string_view s) { return TrimChars(s, " \t"); }

// s cut at every sep, the pieces as they are (no trimming); an empty s is
// one empty piece.
std::vector<std::string> SplitAll(std::string_view s, char sep);

// Reads the len decimal digits of s at pos into v; false when any of them is
// not a digit or the run does not fit in s.
bool FixedDigits(std::string_view s, size_t pos, size_t len, int& v);

// The value of a hex digit (either case), or -1 when c is not one.
int HexDigitValue(char c);

// The value of key in a settings text of "KEY=value" lines: a line names
// key when the text before its first "=" is key with blanks around it; its
// value is the rest of the line without blanks (and a "\r") at either end.
// The last line naming key counts; empty when no line does.
std::string SettingValue(std::string_view text, std::string_view key);

}  // namespace platform
