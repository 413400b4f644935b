// What the parts of the package share: the open session with its node ACL,
// and small helpers.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/zookeeper/zookeeper.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxzk/kxzk.h"

namespace kxzk::internal {

namespace zk = platform::zookeeper;

struct Session {
  std::shared_ptr<zk::Conn> conn;
  std::vector<zk::ACL> acl;  // the ACL of every node created
};

// The open session, opening it when none is open.
platform::Result<Session> OpenSession();
// The open session, if there is one.
std::optional<Session> CurrentSession();

// Makes sure path exists: creates it with data and the session's ACL when
// absent. A node that another process creates at the same moment counts as
// made; any other failure of the check or the creation is returned.
platform::Error EnsureNode(const Session& s, const std::string& path, std::string_view data);

// A name used as one path component: refused (ErrInvalidInput) when empty
// or holding "/".
platform::Error CheckNodeName(std::string_view what, const std::string& name);

// The status of path: nullopt when it does not exist.
inline platform::Result<std::optional<zk::Stat>> Exists(const Session& s, const std::string& path) {
  return s.conn->Exists(path);
}

// kxzkCreateNode with no data, for nodes that only need to exist: a node
// another process makes at the same moment counts as made.
platform::Error CreateEmptyNode(const std::string& path);

// Makes sure each of paths exists, in order, creating an absent one with
// CreateEmptyNode; opens the session first. A failed check or creation is
// ErrCreateFailed with message, wrapping the client's or kxzkCreateNode's
// error; the first one ends it.
platform::Error EnsureBaseNodes(std::initializer_list<const char*> paths, const char* message);

// How a subtree of records (agent records, data-scale records) is reached
// and how its readers report a failure.
struct RecordTree {
  platform::Error (*init)();               // opens the session, makes the base nodes
  const jorverr::ErrorCodeT* check_code;  // of a reader's failed existence check
  bool wrap_read;                          // a failed read as "Error while reading object %s"
};

// Reads the record node path, whose name (of kind what) goes into the
// messages. The name is checked first (CheckNodeName), then the tree's
// init runs (its error unchanged). A failed existence check is the tree's
// check_code, "Error while checking object %s"; an absent node is not
// found, without error; a failed read is found, with the client's error
// (wrapped as ErrConfigReadFailed "Error while reading object %s" when the
// tree says so).
platform::Result<NodeData> ReadRecord(const RecordTree& tree, std::string_view what,
                                      const std::string& name, const std::string& path);

// Writes the record node path, after the same name check and init:
// WriteRecordNode.
platform::Error WriteRecord(const RecordTree& tree, std::string_view what, const std::string& name,
                            const std::string& path, std::string_view data,
                            std::optional<int32_t> version = std::nullopt);

// Writes a record node. Without a version: set conditionally on the version
// an existence check just read, or created when absent. With one: set
// conditionally on it (an absent node is not created). Failures are
// ErrConfigWriteFailed, "Error while checking object %s" or "Error while
// writing object %s" with name.
platform::Error WriteRecordNode(const Session& s, const std::string& path, const std::string& name,
                                std::string_view data, std::optional<int32_t> version = std::nullopt);

// Runs the hook set by testing::SetBeforeGatewayWriteHook, if any.
void RunBeforeGatewayWriteHook();

}  // namespace kxzk::internal
