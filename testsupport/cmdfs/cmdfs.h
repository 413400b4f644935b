// The command-file test file system (kexo-cmdfs) for tests: a FUSE file
// system serving /_admin/Manage_DUV/manage.cmd and the cluster command
// files /admin/Tolvar/Cluster/ClusterConfig.cmd and ClusterManage.cmd,
// answering requests from a description of the cluster, and logging every
// operation on them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace cmdfs {

// One cluster resource, as both cluster command files list it.
struct Resource {
  std::string name;
  std::string type = "pool";  // the resourceType text
  std::string ip;
  std::string dn;
  std::string pool;
  std::string state = "Running";
  std::string location;
  std::string incarnation = "1";
  std::string revision = "1";
  std::string upSince;
};

// A pool resource with the fields the listings read.
Resource PoolResource(const std::string& name, const std::string& dn, const std::string& pool,
                      const std::string& state, const std::string& location);

struct Cluster {
  std::vector<Resource> resources;
  std::map<std::string, std::vector<std::string>> pools;  // pool name -> volume names
  // Whether the cluster command files exist (a server outside a cluster
  // has only manage.cmd).
  bool cluster = true;
  // Fixed reply texts by command-file path ("/_admin/Manage_DUV/manage.cmd"),
  // given whatever the request.
  std::map<std::string, std::string> replies;
  // Every write reports one byte fewer than it was given.
  bool short_writes = false;

  std::string ToJSON() const;
};

// One logged operation on a command file.
struct Op {
  std::string op;  // open, write, read, release
  std::string path;
  uint64_t handle = 0;
  int64_t offset = 0;
  int64_t size = 0;
  std::string data;  // what a write wrote
  int flags = 0;     // open flags
};

// The kexo-cmdfs program.
std::string ProgramPath();

// The file system served by a kexo-cmdfs process in a mount namespace of
// its own, reached through /proc/<pid>/root. Needs root.
class CmdFs {
 public:
  explicit CmdFs(const Cluster& cluster);
  ~CmdFs();
  CmdFs(const CmdFs&) = delete;
  CmdFs& operator=(const CmdFs&) = delete;

  // Replaces the description (used from the next request on).
  void Set(const Cluster& cluster);
  // The directory that stands for "/" for the command files.
  std::string Root() const;
  // Every logged operation so far, in order.
  std::vector<Op> Ops() const;
  // Only the operations of one kind.
  std::vector<Op> Ops(const std::string& kind) const;

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<testsupport::Process> proc_;
  std::string config_, log_, mount_;
};

// The command line that runs argv with the file system mounted and bound
// over /_admin and /admin, for a program started inside a private mount
// namespace (the sandbox's runner): the file system lives as long as the
// program. config and log are files of the caller (config written with
// WriteConfig).
std::vector<std::string> LauncherArgv(const std::string& config, const std::string& log,
                                      const std::string& mount_dir, const std::vector<std::string>& argv);
// The same around a command line that makes its own private namespaces
// (the sandbox's Argv()): the file system gets a mount namespace of its
// own first, in which /etc/mtab shows the content of the file mtab (when
// not empty); the command's namespaces inherit both. Run it with the
// sandbox's Env().
std::vector<std::string> WrapperArgv(const std::string& config, const std::string& log, const std::string& mount_dir,
                                     const std::string& mtab, const std::vector<std::string>& argv);
void WriteConfig(const std::string& path, const Cluster& cluster);
std::vector<Op> ReadLog(const std::string& path);

}  // namespace cmdfs
