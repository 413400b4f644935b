#include "shared/kxlog/kxlog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "shared/kxzk/kxzk.h"

namespace kxlog {

namespace detail {
// The gate, tested by every call before any work; the set-up flag.
std::atomic<bool> g_setup{false};
std::atomic<int> g_gate{static_cast<int>(Level::Debug)};
}  // namespace detail

namespace {

// The level of the line writer, changed together with the gate.
std::atomic<int> g_writer_level{static_cast<int>(Level::Info)};
// The handler of fatal calls (SetExitHandler).
std::atomic<ExitHandler> g_exit_handler{nullptr};

// Serialises set-up: KxlogInit and the lazy set-up of the first call.
std::mutex g_setup_mu;
// The options of KxlogInit (guarded by g_setup_mu): a set-up that could not
// reach the store is repeated with them, so the output stays the one the
// program chose.
KxlogOptions g_options;
// True on the thread that runs a set-up, so that a line it writes (an
// unknown level text) does not start another one.
thread_local bool t_in_setup = false;

// Output and names, guarded by mu. Never freed: lines may be written until
// the process ends.
struct Output {
  std::mutex mu;
  std::FILE* file = nullptr;  // nullptr: standard output
  std::string service;
  std::string component;
};

Output& output() {
  static auto* o = new Output();
  return *o;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

void ApplyLevel(Level l) {
  g_writer_level.store(static_cast<int>(l));
  detail::g_gate.store(static_cast<int>(l));
}

// A file value is written bare when it holds only letters, digits and
// - . / @ ^ _ +.
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendPair(std::string& line, std::string_view key, std::string_view value, bool quote_all) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  if (quote_all || NeedsQuoting(value)) {
    line += platform::Quote(value);
  } else {
    line += value;
  }
}

// The local time in RFC 3339 form with whole seconds.
std::string Now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  int hours = static_cast<int>((off / 3600) % 100);
  int minutes = static_cast<int>((off % 3600) / 60);
  char zone[8] = {sign, static_cast<char>('0' + hours / 10), static_cast<char>('0' + hours % 10), ':',
                  static_cast<char>('0' + minutes / 10), static_cast<char>('0' + minutes % 10), 0};
  return s + zone;
}

std::string Source(const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  std::string_view func = loc.function_name() ? loc.function_name() : "";
  if (file.empty() || func.empty() || loc.line() == 0) return "???:???:0";
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + detail::FunctionName(func) + ":" + std::to_string(loc.line());
}

void WriteLine(const std::string& line, std::FILE* f) {
  // Pending output of the program's own stdio calls goes first.
  std::fflush(f);
  int fd = fileno(f);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = std::string("Failed to write to log, ") + std::strerror(errno) + "\n";
      ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
      (void)ignored;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// The lines a LineBatch of this thread holds, and where they go.
struct HeldLines {
  int depth = 0;
  std::string text;
  std::FILE* to = nullptr;  // the output when they were written
};
thread_local HeldLines t_held;
constexpr size_t kHeldMax = 64 * 1024;

// Writes the held lines and empties the hold; the caller holds the output's
// lock. Lines held for an output that is no longer the present one are
// dropped: that file may be closed.
void WriteHeldLocked(const Output& o) {
  if (!t_held.text.empty() && t_held.to == (o.file ? o.file : stdout)) WriteLine(t_held.text, t_held.to);
  t_held.text.clear();
}

void Emit(Level l, const std::source_location& loc, const std::string& msg) {
  if (g_writer_level.load() < static_cast<int>(l)) return;
  bool with_source = detail::g_gate.load() == static_cast<int>(Level::Debug);
  Output& o = output();
  std::lock_guard lk(o.mu);
  bool to_file = o.file != nullptr;
  std::FILE* to = to_file ? o.file : stdout;
  // Held lines go first, and go now when this line goes elsewhere or ends
  // the process.
  const bool hold = t_held.depth > 0 && l > Level::Fatal;
  if (!hold || t_held.to != to) WriteHeldLocked(o);
  std::string line;
  if (to_file) AppendPair(line, "time", Now(), true);
  AppendPair(line, "level", LevelName(l), !to_file);
  if (!msg.empty()) AppendPair(line, "msg", msg, !to_file);
  if (with_source) AppendPair(line, "source", Source(loc), !to_file);
  line += '\n';
  if (!hold) {
    WriteLine(line, to);
    return;
  }
  t_held.to = to;
  t_held.text += line;
  if (t_held.text.size() >= kHeldMax) WriteHeldLocked(o);
}

// Hands every level text from the store to SetLogLevel, for the life of
// the process.
void ApplyLevels(std::shared_ptr<platform::Chan<std::string>> updates) {
  while (auto level = updates->Recv()) SetLogLevel(*level);
}

// Once set up, the store's debug notes are written as debug lines (before,
// the store keeps them). A note that comes while a reset is under way is
// dropped, since writing it would start a set-up that needs the store.
void TakeStoreNotes() {
  kxzk::SetDebugLog([](const std::string& note) {
    if (detail::g_setup.load(std::memory_order_acquire)) Debugf("%s", note);
  });
}

// The set-up of KxlogInit; the caller holds g_setup_mu.
void SetUpLocked(const KxlogOptions& opts) {
  struct Guard {
    Guard() { t_in_setup = true; }
    ~Guard() { t_in_setup = false; }
  } guard;
  {
    Output& o = output();
    std::lock_guard lk(o.mu);
    o.file = opts.File;
    o.service = opts.ServiceName;
  }
  if (!opts.LogLevel.empty()) {
    SetLogLevel(opts.LogLevel);
    detail::g_setup.store(true, std::memory_order_release);
    TakeStoreNotes();
    return;
  }
  auto watch = kxzk::GetLogLevelW();
  if (!watch.ok()) {
    SetLogLevel("debug");
    return;
  }
  SetLogLevel(watch->level);
  std::thread(ApplyLevels, watch->updates).detach();
  detail::g_setup.store(true, std::memory_order_release);
  TakeStoreNotes();
}

// Sets the logger up on its first call.
void EnsureSetUp() {
  if (detail::g_setup.load(std::memory_order_acquire) || t_in_setup) return;
  std::lock_guard lk(g_setup_mu);
  if (detail::g_setup.load(std::memory_order_acquire)) return;
  SetUpLocked(g_options);
}

}  // namespace

platform::Error KxlogInit(const KxlogOptions& options) {
  std::lock_guard lk(g_setup_mu);
  g_options = options;
  SetUpLocked(options);
  return nullptr;
}

platform::Error SetLogLevel(std::string_view level) {
  std::optional<Level> l = ParseLevel(level);
  if (!l) {
    LogFields{"KXLOG", "SETLOGLEVEL", nullptr}.Error("Set to default log level Error");
    ApplyLevel(Level::Error);
    return platform::Errorf("not a valid log level: %q", level);
  }
  ApplyLevel(*l);
  return nullptr;
}

void SetExitHandler(ExitHandler handler) { g_exit_handler.store(handler); }

LineBatch::LineBatch() { ++t_held.depth; }

LineBatch::~LineBatch() {
  if (--t_held.depth > 0 || t_held.text.empty()) return;
  Output& o = output();
  std::lock_guard lk(o.mu);
  WriteHeldLocked(o);
}

void StderrLine(std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetCompName(std::string_view name) {
  Output& o = output();
  std::lock_guard lk(o.mu);
  o.component = std::string(name);
}

namespace detail {

void LogList(Level l, const std::source_location& loc, const std::vector<platform::FmtArg>& values) {
  EnsureSetUp();
  if (g_writer_level.load() < static_cast<int>(l)) return;
  Emit(l, loc, platform::Sprintf("%v", platform::FmtArg::List(values)));
}

void LogFormat(Level l, const Format& f, std::initializer_list<platform::FmtArg> values) {
  EnsureSetUp();
  if (g_writer_level.load() < static_cast<int>(l)) return;
  Emit(l, f.loc, platform::SprintfArgs(f.text, std::span<const platform::FmtArg>(values.begin(),
                                                                                values.size())));
}

void Exit() {
  std::fflush(nullptr);
  if (ExitHandler handler = g_exit_handler.load()) handler(1);
  std::fflush(nullptr);
  ::_exit(1);
}

std::string FunctionName(std::string_view sig) {
  std::string_view s = sig;
  // Template arguments the compiler appends: "... [with T = int]".
  if (size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // Trailing qualifiers, then the parameter list.
  for (;;) {
    size_t n = s.size();
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (s.size() >= q.size() && s.substr(s.size() - q.size()) == q) s.remove_suffix(q.size());
    }
    if (s.size() == n) break;
  }
  if (!s.empty() && s.back() == ')') {
    int depth = 0;
    size_t i = s.size();
    while (i > 0) {
      --i;
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) break;
    }
    if (depth == 0) s = s.substr(0, i);
  }
  // The return type: everything up to the last blank outside brackets.
  int depth = 0;
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '>' || c == ')' || c == ']' || c == '}') ++depth;
    if ((c == '<' || c == '(' || c == '[' || c == '{') && depth > 0) --depth;
    if (c == ' ' && depth == 0) {
      s = s.substr(i);
      break;
    }
  }
  return s.empty() ? std::string("???") : std::string(s);
}

}  // namespace detail

namespace testing {

void Reset() {
  std::lock_guard lk(g_setup_mu);
  kxzk::SetDebugLog(nullptr);
  g_options = KxlogOptions{};
  detail::g_setup.store(false);
  detail::g_gate.store(static_cast<int>(Level::Debug));
  g_writer_level.store(static_cast<int>(Level::Info));
  Output& o = output();
  std::lock_guard olk(o.mu);
  o.file = nullptr;
}

bool IsSetUp() { return detail::g_setup.load(); }

Level CurrentLevel() { return static_cast<Level>(detail::g_gate.load()); }

}  // namespace testing

}  // namespace kxlog
