/*
 * Runs the kexo-cmdfs program for tests and exchanges plain files with it: a JSON description of
 * the cluster goes in, and a log with one JSON object per line comes back. CmdFs writes the
 * description, starts the process and waits for the mount; after that, Set rewrites the
 * description and Ops reads the log afresh. The two argv builders only compose command lines, so
 * their callers write the description first and read the log themselves.
 */
#include "testsupport/cmdfs/cmdfs.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#ifndef KEXO_CMDFS_PATH
#error "KEXO_CMDFS_PATH must name the kexo-cmdfs executable"
#endif

namespace cmdfs {

using nlohmann::json;

std::string ProgramPath() { return KEXO_CMDFS_PATH; }

// The key names must match those kexo-cmdfs looks up. It falls back to a default for a missing
// key, so a misspelt one would go unnoticed.
std::string Cluster::ToJSON() const {
  json j;
  j["cluster"] = cluster;
  j["short_writes"] = short_writes;
  j["resources"] = json::array();
  for (const auto& r : resources) {
    j["resources"].push_back({{"name", r.name}, {"type", r.type}, {"ip", r.ip}, {"dn", r.dn},
                              {"pool", r.pool}, {"state", r.state}, {"location", r.location},
                              {"incarnation", r.incarnation}, {"revision", r.revision},
                              {"upSince", r.upSince}});
  }
  j["pools"] = json::object();
  for (const auto& [p, vols] : pools) j["pools"][p] = vols;
  j["replies"] = json::object();
  for (const auto& [p, text] : replies) j["replies"][p] = text;
  // dump() throws when a string is not valid UTF-8.
  return j.dump();
}

// The type stays "pool", and incarnation and revision stay "1"; a caller wanting something else
// changes the returned value.
Resource PoolResource(const std::string& name, const std::string& dn, const std::string& pool,
                      const std::string& state, const std::string& location) {
  Resource r;
  r.name = name;
  r.dn = dn;
  r.pool = pool;
  r.state = state;
  r.location = location;
  return r;
}

void WriteConfig(const std::string& path, const Cluster& cluster) {
  // Replaced whole: the file system reads it at every request.
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename below.
    std::ofstream out(tmp, std::ios::trunc);
    out << cluster.ToJSON();
    if (!out) throw std::runtime_error("cmdfs: cannot write " + tmp);
  }
  // The temporary file lies beside the target, so the rename swaps it in one step. A half-written
  // description would fail to parse and be taken as an empty one.
  std::filesystem::rename(tmp, path);
}

// A missing log gives an empty list.
std::vector<Op> ReadLog(const std::string& path) {
  std::vector<Op> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    // With exceptions turned off, a bad line comes back as discarded. This skips a line that is
    // still being written while the log is read.
    if (j.is_discarded()) continue;
    Op op;
    // Each kind of operation logs only some of the keys, so the rest take defaults: a release has
    // no offset, size or data.
    op.op = j.value("op", "");
    op.path = j.value("path", "");
    op.handle = j.value("handle", uint64_t{0});
    op.offset = j.value("offset", int64_t{0});
    op.size = j.value("size", int64_t{0});
    op.data = j.value("data", "");
    op.flags = j.value("flags", 0);
    out.push_back(std::move(op));
  }
  return out;
}

std::vector<std::string> LauncherArgv(const std::string& config, const std::string& log,
                                      const std::string& mount_dir, const std::vector<std::string>& argv) {
  // There is no --unshare here, so the binds over /_admin and /admin land in the mount namespace
  // of whoever runs this command.
  std::vector<std::string> out = {ProgramPath(), "--config", config, "--log", log, "--mount", mount_dir,
                                  "--bind", "_admin=/_admin", "--bind", "admin=/admin", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> WrapperArgv(const std::string& config, const std::string& log, const std::string& mount_dir,
                                     const std::string& mtab, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {ProgramPath(), "--unshare", "--config", config, "--log", log, "--mount", mount_dir,
                                  "--bind", "_admin=/_admin", "--bind", "admin=/admin"};
  // This has to go in before the "--", because the program stops reading its own options there.
  if (!mtab.empty()) out.insert(out.end(), {"--mtab", mtab});
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

CmdFs::CmdFs(const Cluster& cluster) : dir_(std::make_unique<testsupport::TempDir>()) {
  config_ = dir_->File("cluster.json");
  log_ = dir_->File("ops.log");
  mount_ = dir_->File("mnt");
  WriteConfig(config_, cluster);
  proc_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{ProgramPath(), "--config", config_, "--log", log_, "--mount", mount_, "--unshare"},
      std::map<std::string, std::string>{}, dir_->File("cmdfs.out"));
  // Up once the command file answers a stat through the process's view.
  const std::string probe = Root() + "/_admin/Manage_DUV/manage.cmd";
  // manage.cmd is served with or without cluster files, so the probe works for any description.
  // The wait is at most 500 rounds of 10 ms, about 5 seconds, and ends early if the process has
  // died.
  for (int i = 0; i < 500; i++) {
    if (std::filesystem::exists(probe)) return;
    if (!proc_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream err(dir_->File("cmdfs.out"));
  std::stringstream ss;
  ss << err.rdbuf();
  throw std::runtime_error("cmdfs: the file system did not come up: " + ss.str());
}

CmdFs::~CmdFs() {
  // The process is stopped while dir_, which holds its mount point, still exists.
  if (proc_) proc_->Stop();
}

void CmdFs::Set(const Cluster& cluster) { WriteConfig(config_, cluster); }

// The mount is visible only in the process's own namespace, so the path goes through /proc: pid 42
// and /tmp/x/mnt give /proc/42/root/tmp/x/mnt. It is valid only while that process runs.
std::string CmdFs::Root() const { return "/proc/" + std::to_string(proc_->pid()) + "/root" + mount_; }

std::vector<Op> CmdFs::Ops() const { return ReadLog(log_); }

std::vector<Op> CmdFs::Ops(const std::string& kind) const {
  std::vector<Op> out;
  for (auto& op : Ops()) {
    if (op.op == kind) out.push_back(op);
  }
  return out;
}

}  // namespace cmdfs
