#include "tools/k3sgrow/k3sgrow.h"

#include <algorithm>

#include "platform/base/text.h"
#include "platform/process/process.h"
#include "platform/flags/flags.h"

namespace k3sgrow {

std::vector<std::string> NodeNames(const std::string& kubectl_output) {
  std::string text;
  for (char c : kubectl_output) {
    if (c != '\n' && c != '\r') text += c;
  }
  for (size_t pos = 0; (pos = text.find("node/", pos)) != std::string::npos;) {
    text.replace(pos, 5, " ");
    pos += 1;
  }
  std::vector<std::string> names;
  for (auto& piece : platform::SplitAll(text, ' ')) {
    if (!piece.empty()) names.push_back(std::move(piece));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Substitution(size_t index, const std::string& name) {
  std::string escaped;
  for (char c : name) {
    if (c == '/' || c == '&' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "s/<label_node_" + std::to_string(index) + ">/" + escaped + "/g";
}

int Main(const std::vector<std::string>& argv, std::ostream& err) {
  platform::flags::FlagSet fs(argv.empty() ? "k3sgrow" : argv[0]);
  fs.SetOutput(&err);
  std::string file;
  fs.StringVar(&file, "file", "", "json file to edit");
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (auto e = fs.Parse(args)) return e == platform::flags::ErrHelp ? 0 : 2;

  // Whatever kubectl printed counts, whatever its status; a command that
  // cannot run lists no node.
  platform::process::RunOptions limit;
  limit.timeout = kCommandLimit;
  auto listed = platform::process::Run({"kubectl", "get", "nodes", "-o=name"}, limit);
  std::vector<std::string> names = NodeNames(listed.out);
  for (size_t i = 0; i < names.size(); i++) {
    // "--" keeps a path that begins with '-' from being read as an option.
    // A failed edit is not reported; the next name follows.
    // A file linked into place is edited where the link leads; the link stays.
    platform::process::Run({"sed", "-i", "--follow-symlinks", "-e", Substitution(i, names[i]), "--", file}, limit);
  }
  return 0;
}

}  // namespace k3sgrow
