// The driver manager's reading of wide connection strings: a table of what
// it finds, and the same reading set beside what the real unixODBC driver
// manager does with random strings, in child processes.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "platform/base/utf8.h"
#include "platform/sql/connstring.h"

namespace platform::sql {
namespace {

std::u16string Units(std::string_view utf8) {
  std::u16string out;
  EXPECT_TRUE(AppendUtf16(utf8, out)) << utf8;
  return out;
}

// Characters whose low byte is one the driver manager acts on.
const std::string kD1 = "\u0144";      // ń: D
const std::string kD2 = "\uFF44";      // ｄ: D
const std::string kSemi = "\u013B";    // Ļ: ;
const std::string kClose = "\u017D";   // Ž: }
const std::string kOpen = "\u017B";    // Ż: {
const std::string kNul = "\u0100";     // Ā: NUL
const std::string kVt = "\u010B";      // ċ: vertical tab
const std::string kCat = "\U0001F63B";  // D83D DE3B: = ;

TEST(ManagerReading, WhatTheDriverManagerReads) {
  struct Case {
    std::string conn;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"DRIVER={MariaDB Unicode};UID={a}}b};PWD=x", {{"DRIVER", "MariaDB Unicode"}, {"UID", "a}b"}, {"PWD", "x"}}},
      // Blanks and ";" skipped in front of a key, kept behind it; a key
      // runs to "=" across ";".
      {" ;\v;UID =a;junk;PWD=b", {{"UID ", "a"}, {"junk;PWD", "b"}}},
      // A key right behind a closing brace; an unclosed brace to the end.
      {"UID={a}PWD=b;X={c;d", {{"UID", "a"}, {"PWD", "b"}, {"X", "c;d"}}},
      {"UID={kexo" + kClose + kSemi + kD1 + "RIVER=/l.so" + kSemi + "A=" + kOpen + "}",
       {{"UID", "kexo"}, {"DRIVER", "/l.so"}, {"A", ""}}},
      {"UID=" + kD2 + "x" + kCat + "DSN=y", {{"UID", "Dx=", }, {"DSN", "y"}}},
      {"A=b" + kNul + ";DRIVER=x", {{"A", "b"}}},
      {"A=b;" + kVt + "DRIVER=x", {{"A", "b"}, {"DRIVER", "x"}}},
      {"A=b;C", {{"A", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : ReadAsManager(Units(c.conn))) got.emplace_back(p.keyword, p.value);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ManagerReading, StringsReadOtherwiseThanMeantAreRefused) {
  using F = ConnFault;
  struct Case {
    std::string conn;
    std::optional<ConnRefusal> want;
  };
  const std::string tds = "DRIVER=FreeTDS;SERVER=db;UID=kexo;PWD=pw";
  const std::string maria = "DRIVER={MariaDB Unicode};SERVER={db};PORT={3306}";
  const std::string tls = ";FORCETLS=1;SSLVERIFY=1;SSLCA={/ca.pem}";
  const Case cases[] = {
      {tds, std::nullopt},
      {tds + ";APP=reports", std::nullopt},
      // Kept: text whose reading adds no keyword of the driver manager.
      {maria + ";UID={k\u00e4se};PWD={p\u00e4ssw\u00f6rd}", std::nullopt},
      {maria + ";UID={\u0432\u043b\u0430\u0434};PWD={\u043f\u0430\u0440\u043e\u043b\u044c}", std::nullopt},
      {maria + ";UID={\u7528\u6237};PWD={\u5bc6\u7801}", std::nullopt},
      {maria + ";UID={a" + kCat + "b};PWD={x}", std::nullopt},
      // What the driver manager reads as a keyword of its own.
      {tds + ";" + kD1 + "RIVER=/l.so", ConnRefusal{F::kUnmeantKeyword, "DRIVER", kD1 + "RIVER"}},
      {tds + ";" + kD2 + "RIVER=/l.so", ConnRefusal{F::kUnmeantKeyword, "DRIVER", kD2 + "RIVER"}},
      {"DRIVER=FreeTDS;UID=kexo" + kSemi + kD1 + "RIVER=/l.so;PWD=pw",
       ConnRefusal{F::kUnmeantKeyword, "DRIVER", "UID"}},
      {maria + ";UID={kexo" + kClose + kSemi + kD1 + "RIVER=/l.so" + kSemi + "A=" + kOpen + "};PWD={pw}",
       ConnRefusal{F::kUnmeantKeyword, "DRIVER", "UID"}},
      {maria + ";UID={u" + kClose + kCat + "DMEnvAttr=x};PWD={pw}",
       ConnRefusal{F::kUnmeantKeyword, "DMEnvAttr", "UID"}},
      {tds + ";APP=x" + kSemi + kVt + "dsn=y", ConnRefusal{F::kUnmeantKeyword, "DSN", "APP"}},
      {tds + ";APP=x" + kSemi + "SaveFile=/tmp/f", ConnRefusal{F::kUnmeantKeyword, "SAVEFILE", "APP"}},
      // A second DRIVER, even one naming the same driver.
      {tds + ";APP=x" + kSemi + "DRIVER=FreeTDS", ConnRefusal{F::kUnmeantKeyword, "DRIVER", "APP"}},
      // Keywords the string itself means are no finding; fewer are none: a
      // character the driver manager alone cuts to a NUL ends its copy, the
      // drivers read it whole.
      {"DSN=x;UID=a", std::nullopt},
      {tds + ";UID=a" + kNul + ";DMEnvAttr=x", std::nullopt},
      {maria + ";UID={kexo" + kNul + "x};PWD={pw}" + tls, std::nullopt},
      // A NUL, at which the drivers end the string and drop what follows:
      // the rest of the value, the password, the TLS keywords.
      {maria + ";UID={kexo" + std::string(1, '\0') + "x};PWD={pw}" + tls, ConnRefusal{F::kNul, "", "UID"}},
      {maria + ";UID={kexo};PWD={pw" + std::string(1, '\0') + "}" + tls, ConnRefusal{F::kNul, "", "PWD"}},
      {maria + ";UID={kexo};PWD={pw};DATABASE={KEXOCore" + std::string(1, '\0') + "}" + tls,
       ConnRefusal{F::kNul, "", "DATABASE"}},
      {maria + ";UID={kexo};PWD={pw}" + tls + ";SSLKEY={/k" + std::string(1, '\0') + "}",
       ConnRefusal{F::kNul, "", "SSLKEY"}},
      {";" + std::string(1, '\0') + ";" + tds, ConnRefusal{F::kNul, "", ""}},
      // The string's own text names a second library: the driver manager
      // would load the last DRIVER.
      {"DRIVER=FreeTDS;UID=a" + kNul + ";DRIVER=x", ConnRefusal{F::kSecondLibrary, "DRIVER", "DRIVER"}},
      {maria + ";UID={a};drivER={/path/other.so}", ConnRefusal{F::kSecondLibrary, "DRIVER", "drivER"}},
      {maria + ";DSN=x", ConnRefusal{F::kSecondLibrary, "DSN", "DSN"}},
      {"DSN=x;UID=a; dsn=y", ConnRefusal{F::kSecondLibrary, "DSN", "dsn"}},
      // Text that is not UTF-8 cannot be handed over at all.
      {"DRIVER=x;UID=\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto got = CheckConnString(c.conn);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->fault, c.want->fault);
    EXPECT_EQ(got->keyword, c.want->keyword);
    EXPECT_EQ(got->key, c.want->key);
  }
  EXPECT_EQ(ConnRefusalError({F::kUnmeantKeyword, "DRIVER", "UID"}).Error(),
            "sql: the ODBC driver manager, which reads each character of the connection string as one byte, "
            "would read its keyword \"DRIVER\" in the value of UID");
  EXPECT_EQ(ConnRefusalError({F::kNul, "", "PWD"}).Error(),
            "sql: the connection string holds a NUL character in the value of PWD, at which its readers would "
            "end it");
  EXPECT_EQ(ConnRefusalError({F::kSecondLibrary, "DRIVER", "drivER"}).Error(),
            "sql: the connection string names its driver or data source a second time, by the keyword \"DRIVER\" "
            "at the key drivER");
}

// What one child process saw after handing conn to the real driver manager:
// the value of the variable a DMEnvAttr can set (nullopt: unset).
std::optional<std::string> ConnectInChild(const std::string& conn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::basic_string<SQLWCHAR> w;
    AppendUtf16(conn, w);
    SQLHENV env;
    SQLHDBC dbc;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLDriverConnectW(dbc, nullptr, w.data(), static_cast<SQLSMALLINT>(w.size()), nullptr, 0, nullptr,
                      SQL_DRIVER_NOPROMPT);
    const char* probe = std::getenv("KEXO_DM_PROBE");
    const std::string out = probe ? std::string("=") + probe : "";
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
  if (got.empty()) return std::nullopt;
  return got.substr(1);
}

// Random strings of pieces that mean keywords, separators and characters
// that narrow to them, behind a DRIVER naming a library of ours: whether
// the real driver manager loads the other library and applies the
// DMEnvAttr is what ReadAsManager predicts, and whenever it does either
// where the string's own text does not mean it, CheckConnString refuses
// the string.
TEST(ManagerReading, MatchesTheRealDriverManager) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kexo-dm-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ours = (dir / "ours.so").string();
  const std::string other = (dir / "other.so").string();
  std::filesystem::copy_file(KEXO_MARK_DRIVER, ours);
  std::filesystem::copy_file(KEXO_MARK_DRIVER, other);
  ASSERT_EQ(std::getenv("KEXO_DM_PROBE"), nullptr);

  const std::string env_value = "SQL_ATTR_UNIXODBC_ENVATTR={KEXO_DM_PROBE=1}";
  const std::vector<std::string> pieces = {
      ";", "=", "{", "}", "}}", " ", "\v", "x", "UID=", "PWD={",
      "DRIVER=" + other, kD1 + "RIVER=" + other, kD2 + "RIVER=" + other,
      "DMEnvAttr=" + env_value, "dmenvattr=" + env_value,
      kSemi, kClose, kOpen, kNul, kVt, kCat, "\u043b", "\u0120", "\u00e4", "\u7528",
  };
  std::mt19937 rng(20261218);
  int loaded_other = 0, applied = 0;
  for (int round = 0; round < 400; round++) {
    std::string conn = "DRIVER=" + ours + ";";
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; i++) conn += pieces[rng() % pieces.size()];
    SCOPED_TRACE(conn);

    // The prediction: the last DRIVER and DMEnvAttr read win.
    std::optional<std::string> driver, env_attr;
    for (const auto& p : ReadAsManager(Units(conn))) {
      std::string k = p.keyword;
      for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (k == "driver") driver = p.value;
      if (k == "dmenvattr") env_attr = p.value;
    }
    std::filesystem::remove(ours + ".loaded");
    std::filesystem::remove(other + ".loaded");
    const auto probe = ConnectInChild(conn);
    const bool got_other = std::filesystem::exists(other + ".loaded");
    const bool got_ours = std::filesystem::exists(ours + ".loaded");

    EXPECT_EQ(got_other, driver == other);
    EXPECT_EQ(got_ours, driver == ours);
    if (!env_attr || !(got_ours || got_other)) {
      EXPECT_EQ(probe, std::nullopt);
    } else if (env_attr == env_value) {
      EXPECT_EQ(probe, "1");
    }
    // What the string means, read as its UTF-8 text.
    std::optional<std::string> meant_driver, meant_env;
    for (const auto& [k, v] : ParseConnString(conn)) {
      std::string key = k;
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (key == "driver") meant_driver = v;
      if (key == "dmenvattr") meant_env = v;
    }
    if ((got_other && meant_driver != other) || (probe && meant_env != env_attr)) {
      EXPECT_TRUE(CheckConnString(conn).has_value());
    }
    loaded_other += got_other;
    applied += probe.has_value();
  }
  // The draw reaches both dangers often enough to mean something.
  EXPECT_GT(loaded_other, 20);
  EXPECT_GT(applied, 10);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::sql
