// Helpers shared by the test support sources; not for tests.
#pragma once

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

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

// A server's command line as started where it is placed.
inline std::vector<std::string> Placed(const ServerPlacement& where, const std::vector<std::string>& argv) {
  return where.wrap ? where.wrap(argv) : argv;
}

// Whether the placed server's 127.0.0.1:port accepts connections.
inline bool Listening(const ServerPlacement& where, int port) {
  return where.port_open ? where.port_open(port) : PortOpen(port);
}

// A fixed port is tried once; a free one is picked anew at each attempt.
inline int PickPort(int fixed) { return fixed ? fixed : FreePort(); }

}  // namespace testsupport
