/*
 * Sets one member of a JSON object file. Main reads the options and the file, has Poke build the
 * complete new text, and only then replaces the file, so a failure in an earlier step leaves it
 * untouched. The value is stored as a JSON string, whatever it looks like: 5 becomes "5".
 */
#include "tools/jsonpoke/jsonpoke.h"

#include <chrono>

#include "platform/base/files.h"
#include "platform/base/timefmt.h"
#include "platform/flags/flags.h"
#include "platform/json/json.h"

namespace jsonpoke {

namespace json = platform::json;

platform::Result<std::string> Poke(const json::Json& object, const std::string& field,
                                   const std::string& value) {
  // Read untyped: keys sorted at every level, every number a double.
  nlohmann::json doc = json::Generic(object);
  // Adds the member, or overwrites an existing one whatever its type was.
  doc[field] = value;
  return json::MarshalIndent(doc, "", "    ");
}

int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  platform::flags::FlagSet fs(argv.empty() ? "jsonpoke" : argv[0]);
  fs.SetOutput(&err);
  std::string file, field, value;
  fs.StringVar(&file, "file", "", "json file to edit");
  fs.StringVar(&field, "field", "", "json field to edit");
  fs.StringVar(&value, "value", "", "json value to edit");
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (auto e = fs.Parse(args)) return e == platform::flags::ErrHelp ? 0 : 2;

  std::string content;
  // An unreadable file leaves content empty, and the parse check below then ends the run.
  if (auto data = platform::ReadFile(file); data.ok()) {
    content = std::move(*data);
  } else {
    out << data.err()->Error() << "\n";
  }
  auto parsed = json::Parse(content);
  if (!parsed.ok() || !parsed->is_object()) {
    out << "Unable to unmarshal configuration file\n";
    return 0;
  }
  auto text = Poke(*parsed, field, value);
  auto fail = [&](const platform::Error& e) {
    // Flushed first so that earlier messages come before the error where both streams share a
    // destination.
    out.flush();
    err << platform::FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") << " "
        << e->Error() << "\n";
    return 1;
  };
  if (!text.ok()) return fail(text.err());
  // Replaced whole: a failed write leaves the old file as it was.
  if (auto e = platform::ReplaceFile(file, *text, platform::LessUmask(0666))) return fail(e);
  return 0;
}

}  // namespace jsonpoke
