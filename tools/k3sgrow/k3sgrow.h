// k3sgrow: asks the k3s cluster for its node names (kubectl get nodes) and
// fills them, sorted, into the numbered placeholders <label_node_N> of a
// text file, one sed run per name. No shell is involved.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace k3sgrow {

// The node names of `kubectl get nodes -o=name` output ("node/<name>" per
// line), sorted by their bytes.
std::vector<std::string> NodeNames(const std::string& kubectl_output);

// The sed substitution that replaces every <label_node_index> by name, with
// the characters sed treats specially in a replacement escaped.
std::string Substitution(size_t index, const std::string& name);

// How long one kubectl or sed run may take.
inline constexpr std::chrono::seconds kCommandLimit{60};

// The program: argv as started; option errors to err.
int Main(const std::vector<std::string>& argv, std::ostream& err);

}  // namespace k3sgrow
