// Helpers shared by the test support sources; not for tests.
#pragma once

#include <string>

namespace testsupport {

// The path of an executable: name itself when it has a slash, else the
// first match on PATH; empty when none.
std::string FindProgram(const std::string& name);

// Whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// The last max bytes of a file (for error texts about a server's log).
std::string TailOfFile(const std::string& path, size_t max = 3000);
// Written whole: temporary file beside it, then rename. Throws.
void WriteWholeFile(const std::string& path, const std::string& data, int mode = 0644);

// A text as one single-quoted shell word.
std::string ShellQuote(const std::string& s);

// Whether 127.0.0.1:port accepts a connection now.
bool PortOpen(int port);

}  // namespace testsupport
