// The process-wide logger: one line of key=value pairs per call, into the
// log file a program opened (KxlogInit) or, for a program that never calls
// KxlogInit, on standard output with the level taken from the configuration
// store's log-level node and kept in step with it.
//
// Levels, in rising order of detail: panic, fatal, error, warning, info,
// debug, trace. A call below the logger's level costs one comparison: its
// values are neither formatted nor copied.
//
// Every call captures the caller's source location; at exactly debug level
// the line carries it as source=<file>:<function>:<line>.
#pragma once

#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace kxlog {

enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

struct KxlogOptions {
  std::FILE* File = nullptr;  // an open, writable file; nullptr: standard output
  std::string LogLevel;       // e.g. "Error"; empty: the level of the configuration store
  std::string ServiceName;    // carried, written into no line
};

// Sets the output and the level; always succeeds. Call once, first thing,
// before the program starts any thread. The file is never closed here.
platform::Error KxlogInit(const KxlogOptions& options);

// Applies a level text (letter case ignored; "warn" is warning). Any other
// text writes an error line, sets the level to error and is returned.
platform::Error SetLogLevel(std::string_view level);

// Records the component name; no line shows it.
void SetCompName(std::string_view name);

// Writes one line on standard error for a failure that comes before the
// logger can be set up: the local date and time ("2006/01/02 15:04:05"), a
// blank and the message.
void StderrLine(std::string_view message);

// How a fatal call ends the process, for programs that must finish
// something (post a status, flush a report) on every way out: the handler
// is called with status 1 after the fatal line was written, and should end
// the process itself; if it returns, the process ends with status 1.
// nullptr restores the plain exit.
using ExitHandler = void (*)(int status);
void SetExitHandler(ExitHandler handler);

// While one lives, the lines the calling thread writes are held and then
// written together when it ends (or when they reach 64 KB): code that logs
// a line for each of many items in a row makes one write instead of one per
// line. The lines and their order are the same; each keeps the time of its
// call. A fatal or panic line writes what was held before it, then itself.
// Nested batches hold until the outermost one ends.
class LineBatch {
 public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
};

namespace detail {

extern std::atomic<bool> g_setup;
extern std::atomic<int> g_gate;

// True when a set-up logger drops calls of this level.
inline bool Skip(Level l) {
  return g_setup.load(std::memory_order_acquire) &&
         g_gate.load(std::memory_order_relaxed) < static_cast<int>(l);
}

// A value of a plain call, with the caller's location; turned into text only
// when the line is written.
class Arg {
 public:
  template <class T>
  Arg(const T& v, std::source_location loc = std::source_location::current())  // NOLINT
      : ptr_(&v), make_(&MakeOf<T>), loc_(loc) {}
  platform::FmtArg Make() const { return make_(ptr_); }
  const std::source_location& loc() const { return loc_; }

 private:
  template <class T>
  static platform::FmtArg MakeOf(const void* p) {
    return platform::FmtArg(*static_cast<const T*>(p));
  }
  const void* ptr_;
  platform::FmtArg (*make_)(const void*);
  std::source_location loc_;
};

// The format text of a formatted call, with the caller's location.
struct Format {
  Format(const char* s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s ? s : ""), loc(l) {}
  Format(std::string_view s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  Format(const std::string& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// Writes one line (set-up first when needed).
void LogList(Level l, const std::source_location& loc, const std::vector<platform::FmtArg>& values);
void LogFormat(Level l, const Format& f, std::initializer_list<platform::FmtArg> values);
[[noreturn]] void Exit();

template <class... A>
void Plain(Level l, const Arg& first, const A&... rest) {
  if (Skip(l)) return;
  LogList(l, first.loc(), {first.Make(), platform::FmtArg(rest)...});
}

template <class... A>
void Formatted(Level l, const Format& f, const A&... a) {
  if (Skip(l)) return;
  LogFormat(l, f, {platform::FmtArg(a)...});
}

// The qualified name of a function from its signature as the compiler
// spells it ("int ns::f(int) const" gives "ns::f").
std::string FunctionName(std::string_view signature);

}  // namespace detail

// ---- unlabelled calls ----------------------------------------------------------
// The plain calls write their values as one list: "[v1 v2 ...]".

template <class... A>
void Error(detail::Arg first, const A&... rest) {
  detail::Plain(Level::Error, first, rest...);
}
template <class... A>
void Info(detail::Arg first, const A&... rest) {
  detail::Plain(Level::Info, first, rest...);
}
template <class... A>
void Debug(detail::Arg first, const A&... rest) {
  detail::Plain(Level::Debug, first, rest...);
}
template <class... A>
void Errorf(detail::Format f, const A&... a) {
  detail::Formatted(Level::Error, f, a...);
}
template <class... A>
void Infof(detail::Format f, const A&... a) {
  detail::Formatted(Level::Info, f, a...);
}
template <class... A>
void Debugf(detail::Format f, const A&... a) {
  detail::Formatted(Level::Debug, f, a...);
}
// Writes the line at fatal level (unless the level is panic) and ends the
// process at once with status 1, whatever the level.
template <class... A>
[[noreturn]] void Fatalf(detail::Format f, const A&... a) {
  detail::Formatted(Level::Fatal, f, a...);
  detail::Exit();
}

// ---- labelled calls --------------------------------------------------------------
// The labels and the error name the call site in the source; no line shows
// them.
struct LogFields {
  std::string Module;
  std::string Operation;
  platform::Error Err;

  template <class... A>
  void Error(detail::Arg first, const A&... rest) const {
    detail::Plain(Level::Error, first, rest...);
  }
  template <class... A>
  void Info(detail::Arg first, const A&... rest) const {
    detail::Plain(Level::Info, first, rest...);
  }
  template <class... A>
  void Debug(detail::Arg first, const A&... rest) const {
    detail::Plain(Level::Debug, first, rest...);
  }
  template <class... A>
  void Errorf(detail::Format f, const A&... a) const {
    detail::Formatted(Level::Error, f, a...);
  }
  template <class... A>
  void Warnf(detail::Format f, const A&... a) const {
    detail::Formatted(Level::Warning, f, a...);
  }
  template <class... A>
  void Infof(detail::Format f, const A&... a) const {
    detail::Formatted(Level::Info, f, a...);
  }
  template <class... A>
  void Debugf(detail::Format f, const A&... a) const {
    detail::Formatted(Level::Debug, f, a...);
  }
};

namespace testing {
// Back to the state at process start: not set up, standard output.
void Reset();
bool IsSetUp();
Level CurrentLevel();
}  // namespace testing

}  // namespace kxlog
