// The records of the auth tables and their JSON forms.
#include <locale.h>
#include <wctype.h>

#include "microservices/auth/adb/adb.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"
#include "platform/json/json.h"
#include "shared/jorverr/jorverr.h"

namespace adb {

namespace json = platform::json;

// The ordered type writes keys in the order they are assigned here, so moving a line changes the
// output text.
nlohmann::ordered_json AdminRole::ToJSON() const {
  nlohmann::ordered_json j;
  j["admin"] = AdminName;
  j["admindn"] = AdminDN;
  j["role"] = Role;
  j["objecttype"] = ObjectType;
  return j;
}

nlohmann::ordered_json LDAPConfig::ToJSON() const {
  nlohmann::ordered_json j;
  j["host"] = Host;
  j["proxyDN"] = ProxyDN;
  j["proxyCred"] = ProxyCred;
  // An empty list becomes null rather than [], and the stored record and its test rely on that
  // form.
  if (LoginContext.empty()) {
    j["loginContext"] = nullptr;
  } else {
    j["loginContext"] = LoginContext;
  }
  j["serverContext"] = ServerContext;
  j["configServer"] = ConfigServer;
  j["ProxyPassCh"] = ProxyPassCh;
  return j;
}

// A JSON null succeeds and changes nothing. The fields are read in turn, so after an error the
// earlier ones may already hold new values; callers should drop the record then.
platform::Error LDAPConfig::FromJSON(const nlohmann::ordered_json& v) {
  if (!v.is_object()) {
    if (v.is_null()) return nullptr;
    return platform::NewError("json: cannot unmarshal " + json::TypeWord(v) + " into value of type adb.LDAPConfig");
  }
  if (auto err = json::GetString(v, "host", Host)) return err;
  if (auto err = json::GetString(v, "proxyDN", ProxyDN)) return err;
  if (auto err = json::GetString(v, "proxyCred", ProxyCred)) return err;
  if (auto err = json::GetStringList(v, "loginContext", LoginContext)) return err;
  if (auto err = json::GetString(v, "serverContext", ServerContext)) return err;
  if (auto err = json::GetString(v, "configServer", ConfigServer)) return err;
  // Read into a copy, so a time that fails the check never reaches ProxyPassCh.
  std::string when = ProxyPassCh;
  if (auto err = json::GetString(v, "ProxyPassCh", when)) return err;
  if (!ValidRFC3339(when)) {
    return platform::Errorf("parsing time %q as RFC 3339: cannot parse", when);
  }
  ProxyPassCh = when;
  return nullptr;
}

// The fixed mask hides the length of the credential as well as its content, yet still shows
// whether one is set.
std::string LDAPConfig::String() const {
  return platform::Sprintf("{%s %s %s %v %s %s %s}", Host, ProxyDN, ProxyCred.empty() ? "" : "xxxxx",
                           LoginContext, ServerContext, ConfigServer, ProxyPassCh);
}

nlohmann::ordered_json LumoContextInfo::ToJSON() const {
  nlohmann::ordered_json j;
  j["ConfigServers"] = ConfigServers;
  return j;
}

bool ValidRFC3339(const std::string& s) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  int year, month, day, hour, minute, second;
  // Nineteen characters of date and time plus at least one for the zone make 20. Testing the size
  // first keeps the fixed indexes below in range.
  if (s.size() < 20 || !platform::FixedDigits(s, 0, 4, year) || s[4] != '-' ||
      !platform::FixedDigits(s, 5, 2, month) || s[7] != '-' || !platform::FixedDigits(s, 8, 2, day) ||
      s[10] != 'T' || !platform::FixedDigits(s, 11, 2, hour) || s[13] != ':' ||
      !platform::FixedDigits(s, 14, 2, minute) || s[16] != ':' || !platform::FixedDigits(s, 17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays; the short-circuit keeps month 0 or 13 from
  // reading outside the table.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    // A fraction needs one to nine digits.
    if (i == start || i - start > 9) return false;
  }
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  int oh, om;
  // The length test comes first and guards the indexing. In "2024-05-01T10:00:00.5+02:00" i is 21
  // and 21 + 6 is the size, 27; with "+0200" the sum is one too many.
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && platform::FixedDigits(s, i + 1, 2, oh) &&
         s[i + 3] == ':' && platform::FixedDigits(s, i + 4, 2, om) && oh <= 23 && om <= 59;
}

platform::Result<std::string> AdminNameOfDN(const std::string& dn) {
  const std::string first = dn.substr(0, dn.find(','));
  const size_t eq = first.find('=');
  // For "cn=a=b" the signs are at 2 and 4, so one character, "a", is taken. Without a second sign
  // the count is huge and substr stops at the end.
  const std::string name = eq == std::string::npos ? "" : first.substr(eq + 1, first.find('=', eq + 1) - eq - 1);
  // Catches both a component without an equals sign and one with nothing after it.
  if (name.empty()) {
    return jorverr::Newf(jorverr::ErrInvalidInput, nullptr,
                         "The administrator DN %q names no administrator: its first component has no value", dn);
  }
  return name;
}

std::string LowerCase(const std::string& s) {
  // Created once and kept for the life of the process. Using its own locale makes the result
  // independent of the one the process has set.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without that locale only ASCII letters are lowered, so "Ä" would stay as it is.
  if (!loc) return platform::AsciiLower(s);
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  while (!rest.empty()) {
    auto [r, n] = platform::DecodeRune(rest);
    // The length separates a broken byte from a real U+FFFD in the input, which takes three bytes
    // and is handled like any other character.
    if (r == platform::kRuneError && n <= 1) {
      out.push_back(rest[0]);  // not UTF-8: kept as it is
      rest.remove_prefix(1);
      continue;
    }
    platform::AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)));
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace adb
