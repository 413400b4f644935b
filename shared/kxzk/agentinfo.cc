// Agent configuration records under /dransel/kexo/config/agentconfig.
#include <utility>

#include "platform/base/fmt.h"
#include "platform/json/json.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxzk/internal.h"
#include "shared/kxzk/kxzk.h"

namespace kxzk {

namespace zk = platform::zookeeper;
namespace json = platform::json;
using internal::Session;

namespace {

// These names live under the same parent node as the records of single agents, so they go through
// the same read and write functions; an agent with one of these names would address the same node.
constexpr const char* kGlobalInfoName = "agtglobalinfo";
constexpr const char* kDefaultInfoName = "agtdefaultinfo";
constexpr const char* kScanDefaultName = "scnrdefaultinfo";

// Joins without checking the name. The readers and writers pass it to CheckNodeName before they
// use the resulting path.
std::string AgentPath(const std::string& name) { return std::string(kAgentConfigNode) + "/" + name; }

// An agent's scan settings are a child of its own node, so "a1" gives <root>/a1/scnrconfig. The
// default scan settings have no agent above them and are stored directly in
// <root>/scnrdefaultinfo.
std::string ScanPath(const std::string& name) {
  if (name == kScanDefaultName) return AgentPath(name);
  return AgentPath(name) + "/scnrconfig";
}

// Keeps an absent list apart from an empty one: no value becomes null, a list without entries
// becomes [].
json::Json ListJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  json::Json a = json::Json::array();
  for (const auto& s : *list) a.push_back(s);
  return a;
}

// Names the JSON type that was found and the record type that was wanted, for a value that is
// neither null nor an object.
platform::Error NotAnObject(const json::Json& v, const char* type) {
  return platform::NewError("json: cannot unmarshal " + json::TypeWord(v) +
                            " into value of type kxzk." + type);
}

// The agent records: reads report a failed existence check with the read
// code and a failed read in a message of their own.
const internal::RecordTree kAgentTree{kxzkSanityCheck, &jorverr::ErrConfigReadFailed, true};

}  // namespace

// ---- JSON ------------------------------------------------------------------------

nlohmann::ordered_json AgtGlobalInfo::ToJSON() const {
  // The ordered JSON type keeps keys in the order of insertion, so the order of these assignments
  // is the order in the stored text.
  json::Json j = json::Json::object();
  j["version"] = Version;
  j["fdn"] = Fdn;
  // The stored key differs from the member's name; FromJSON must read the same spelling, or a
  // stored value is not found again.
  j["useinsecure"] = AllowDataInSecure;
  return j;
}

// A JSON null succeeds and leaves the record as it was. Otherwise the fields are read one after
// another, and the first error ends the reading with the later fields untouched.
platform::Error AgtGlobalInfo::FromJSON(const nlohmann::ordered_json& v) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return NotAnObject(v, "AgtGlobalInfo");
  if (auto err = json::GetInt64(v, "version", Version)) return err;
  if (auto err = json::GetString(v, "fdn", Fdn)) return err;
  if (auto err = json::GetString(v, "useinsecure", AllowDataInSecure)) return err;
  return nullptr;
}

// Key spellings are the stored format and have to match those in FromJSON exactly, including the
// two that contain capitals. A field added here needs its counterpart there.
nlohmann::ordered_json AgtSpecInfo::ToJSON() const {
  json::Json j = json::Json::object();
  j["version"] = Version;
  j["fdn"] = Fdn;
  j["id"] = Id;
  // Goes through ListJSON, so a record without servers set is stored with null and one with an
  // empty list with [].
  j["gatewayservers"] = ListJSON(GatewayServers);
  j["dataservers"] = ListJSON(DataServers);
  j["agentisenabled"] = AgentsIsEnabled;
  j["agtport"] = AgtPort;
  j["rcagtport"] = RcAgtPort;
  j["scanport"] = ScanPort;
  j["loglvl"] = LogLvl;
  j["throttleenabled"] = Throttleenabled;
  j["throttleduration"] = Throttleduration;
  j["Throttlefilelimit"] = Throttlefilelimit;
  j["IsOfflineModeActive"] = IsOfflineModeActive;
  return j;
}

// Follows the same rules as the global record: null changes nothing, another non-object is an
// error, and the first bad field stops the reading.
platform::Error AgtSpecInfo::FromJSON(const nlohmann::ordered_json& v) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return NotAnObject(v, "AgtSpecInfo");
  if (auto err = json::GetInt64(v, "version", Version)) return err;
  if (auto err = json::GetString(v, "fdn", Fdn)) return err;
  if (auto err = json::GetString(v, "id", Id)) return err;
  if (auto err = json::GetStringList(v, "gatewayservers", GatewayServers)) return err;
  if (auto err = json::GetStringList(v, "dataservers", DataServers)) return err;
  if (auto err = json::GetString(v, "agentisenabled", AgentsIsEnabled)) return err;
  // Ports and switches are text in the stored record, so a JSON number here is not the form ToJSON
  // writes; the version and the two throttle amounts are the integers.
  if (auto err = json::GetString(v, "agtport", AgtPort)) return err;
  if (auto err = json::GetString(v, "rcagtport", RcAgtPort)) return err;
  if (auto err = json::GetString(v, "scanport", ScanPort)) return err;
  if (auto err = json::GetString(v, "loglvl", LogLvl)) return err;
  if (auto err = json::GetString(v, "throttleenabled", Throttleenabled)) return err;
  if (auto err = json::GetInt64(v, "throttleduration", Throttleduration)) return err;
  if (auto err = json::GetInt64(v, "Throttlefilelimit", Throttlefilelimit)) return err;
  if (auto err = json::GetString(v, "IsOfflineModeActive", IsOfflineModeActive)) return err;
  return nullptr;
}

nlohmann::ordered_json AgtScanInfo::ToJSON() const {
  json::Json j = json::Json::object();
  j["version"] = Version;
  j["fdn"] = Fdn;
  j["is_incremental"] = IncrementalScan;
  // The schedule is a nested object that its own type writes, so changes to its keys belong there.
  j["schedule"] = Schedule.ToJSON();
  return j;
}

// Reads the flat fields first and the nested schedule last, so an error in the schedule comes
// after the other fields were filled in.
platform::Error AgtScanInfo::FromJSON(const nlohmann::ordered_json& v) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return NotAnObject(v, "AgtScanInfo");
  if (auto err = json::GetInt64(v, "version", Version)) return err;
  if (auto err = json::GetString(v, "fdn", Fdn)) return err;
  if (auto err = json::GetString(v, "is_incremental", IncrementalScan)) return err;
  const json::Json* sched = nullptr;
  if (auto err = json::GetObject(v, "schedule", sched)) return err;
  // A null pointer means there is no schedule object to read; Schedule then keeps the values it
  // had.
  if (sched) {
    if (auto err = Schedule.FromJSON(*sched)) return err;
  }
  return nullptr;
}

// Works for a type that has ToJSON; a failure to turn the JSON value into text comes back in the
// result.
template <class T>
platform::Result<std::string> Marshal(const T& record) {
  return json::Marshal(record.ToJSON());
}

// Text that does not parse leaves the record untouched, but a field error can leave it partly
// filled. The getters below therefore return an empty record on failure, not the one they passed
// in.
template <class T>
platform::Error Unmarshal(std::string_view data, T& record) {
  auto parsed = json::Parse(data);
  if (!parsed.ok()) return parsed.err();
  return record.FromJSON(*parsed);
}

// The template bodies are in this source file, so other source files can link only against the
// types instantiated here. A new record type needs a line for Marshal and one for Unmarshal.
template platform::Result<std::string> Marshal(const AgtGlobalInfo&);
template platform::Result<std::string> Marshal(const AgtSpecInfo&);
template platform::Result<std::string> Marshal(const AgtScanInfo&);
template platform::Result<std::string> Marshal(const DataserverInfo&);
template platform::Error Unmarshal(std::string_view, AgtGlobalInfo&);
template platform::Error Unmarshal(std::string_view, AgtSpecInfo&);
template platform::Error Unmarshal(std::string_view, AgtScanInfo&);
template platform::Error Unmarshal(std::string_view, DataserverInfo&);

// ---- building blocks ---------------------------------------------------------------

platform::Error kxzkCreateNode(const std::string& path, std::string_view data) {
  // Opens a session of its own, also when the caller already holds one.
  auto s = internal::OpenSession();
  if (!s.ok()) return s.err();
  // A persistent node outlives the session that made it. ZooKeeper creates no missing parents and
  // refuses a path that exists; both come back as an error here.
  auto made = s->conn->Create(path, data, zk::CreateFlags::Persistent, s->acl);
  if (!made.ok()) {
    // The store's error is attached as the original error; CreateEmptyNode looks at it to
    // recognise a node that already exists.
    return jorverr::Newf(jorverr::ErrConfigWriteFailed, made.err(), "Error while creating object %s",
                         path);
  }
  return nullptr;
}

// Part of kAgentTree, so it runs before agent records are read or written through that tree; even
// a read may therefore create the root node.
platform::Error kxzkSanityCheck() {
  return internal::EnsureBaseNodes({kAgentConfigNode}, "Error while creating root agent config object");
}

// A record that does not exist is a success with found false; an error is kept for a bad name or a
// failing store.
platform::Result<NodeData> kxzkGetConfig(const std::string& name) {
  return internal::ReadRecord(kAgentTree, "agent", name, AgentPath(name));
}

platform::Error kxzkSetConfig(const std::string& name, std::string_view data) {
  return internal::WriteRecord(kAgentTree, "agent", name, AgentPath(name), data);
}

// ---- records ------------------------------------------------------------------------

platform::Error SetAgtInfobyName(const std::string& name, const AgtSpecInfo& info) {
  // Converted before the store is contacted, so a record that cannot be written as text leaves the
  // store unchanged.
  auto data = Marshal(info);
  if (!data.ok()) return data.err();
  return kxzkSetConfig(name, *data);
}

// Callers have to look at found as well as at the error: a missing node gives no error and an
// empty record, while a node that exists but cannot be read or parsed gives an error with found
// true.
platform::Result<Found<AgtSpecInfo>> GetAgtInfobyName(const std::string& name) {
  using R = platform::Result<Found<AgtSpecInfo>>;
  auto nd = kxzkGetConfig(name);
  if (!nd.ok()) {
    // Passes found on from the read: it is true when the existence check succeeded and fetching
    // the data then failed.
    return R(Found<AgtSpecInfo>{{}, nd->found},
             jorverr::New(jorverr::ErrConfigReadFailed, "configuration not found", nd.err()));
  }
  if (!nd->found) return Found<AgtSpecInfo>{};
  AgtSpecInfo info;
  if (auto err = Unmarshal(nd->data, info)) {
    return R(Found<AgtSpecInfo>{{}, true},
             jorverr::Newf(jorverr::ErrConfigReadFailed, err, "Error while unmarshaling object %s",
                           name));
  }
  return Found<AgtSpecInfo>{std::move(info), true};
}

// Reads the default record as if it were an agent. On failure it adds a message around the error
// of GetAgtInfobyName and keeps that call's found flag; a missing default is not an error.
platform::Result<Found<AgtSpecInfo>> GetDefaultAgtInfo() {
  auto r = GetAgtInfobyName(kDefaultInfoName);
  if (!r.ok()) {
    return platform::Result<Found<AgtSpecInfo>>(
        Found<AgtSpecInfo>{{}, r->found},
        jorverr::New(jorverr::ErrConfigReadFailed, "error while getting agent default info", r.err()));
  }
  return r;
}

// Replaces the whole record; the values stored before are not merged in.
platform::Error SetAgtGlobalInfo(int64_t version, const std::string& fdn,
                                 const std::string& useinsecure) {
  AgtGlobalInfo info{version, fdn, useinsecure};
  auto data = Marshal(info);
  if (!data.ok()) return data.err();
  return kxzkSetConfig(kGlobalInfoName, *data);
}

platform::Result<Found<AgtGlobalInfo>> GetAgtGlobalInfo() {
  using R = platform::Result<Found<AgtGlobalInfo>>;
  auto nd = kxzkGetConfig(kGlobalInfoName);
  // The error of the read passes through unchanged, without the extra message that the agent
  // records get.
  if (!nd.ok()) return R(Found<AgtGlobalInfo>{{}, nd->found}, nd.err());
  if (!nd->found) return Found<AgtGlobalInfo>{};
  AgtGlobalInfo info;
  if (Unmarshal(nd->data, info)) {
    return R(Found<AgtGlobalInfo>{{}, true},
             jorverr::New(jorverr::ErrConfigReadFailed, "Error while unmarshaling agent global info"));
  }
  return Found<AgtGlobalInfo>{std::move(info), true};
}

// Works from the top down: check the name, make sure of the root node, then of the agent's node,
// and write the settings last. ZooKeeper does not create parents, so the write of a new scnrconfig
// node would fail without the steps before it.
platform::Error kxzkSetScanConfig(const std::string& name, int64_t version,
                                  const std::string& fdn, const std::string& isIncremental,
                                  const std::string& scheduleType, const std::string& startDate,
                                  const std::string& startTime, const std::string& duration) {
  AgtScanInfo info;
  info.Version = version;
  info.Fdn = fdn;
  info.IncrementalScan = isIncremental;
  info.Schedule.Type = schedule::ScheduleFrequencyT(scheduleType);
  info.Schedule.StartDate = startDate;
  info.Schedule.StartTime = startTime;
  info.Schedule.Duration = duration;

  // Must come before the name is built into a path below.
  if (auto err = internal::CheckNodeName("agent", name)) return err;
  if (auto err = kxzkSanityCheck()) return err;
  auto s = internal::OpenSession();
  if (!s.ok()) return s.err();
  // The default settings lie directly under the root node, which exists by now, so there is no
  // agent node to prepare.
  if (name != kScanDefaultName) {
    std::string agent = AgentPath(name);
    auto st = s->conn->Exists(agent);
    if (!st.ok()) {
      return jorverr::Newf(jorverr::ErrConfigWriteFailed, st.err(), "Error while checking object %s",
                           name);
    }
    // Just a missing agent node is created, and empty; one that exists keeps its data.
    if (!st->has_value()) {
      if (auto err = internal::CreateEmptyNode(agent)) {
        return jorverr::Newf(jorverr::ErrConfigWriteFailed, err, "Error while writing object %s", name);
      }
    }
  }
  auto data = Marshal(info);
  if (!data.ok()) return data.err();
  // Calls the inner write directly because the name check and the root node are already done and
  // the open session can be used again.
  return internal::WriteRecordNode(*s, ScanPath(name), name, *data);
}

// Reports found false both for an agent without scan settings and for an agent that does not
// exist, since the check looks at the full path.
platform::Result<NodeData> kxzkGetScanConfig(const std::string& name) {
  return internal::ReadRecord(kAgentTree, "agent", name, ScanPath(name));
}

// Has the same three outcomes as GetAgtInfobyName: missing without an error, unreadable with the
// found flag of the read, and unparseable with found true.
platform::Result<Found<AgtScanInfo>> GetDefaultScanInfo() {
  using R = platform::Result<Found<AgtScanInfo>>;
  auto nd = kxzkGetScanConfig(kScanDefaultName);
  if (!nd.ok()) {
    return R(Found<AgtScanInfo>{{}, nd->found},
             jorverr::New(jorverr::ErrConfigReadFailed, "Scanner Default setting not found", nd.err()));
  }
  if (!nd->found) return Found<AgtScanInfo>{};
  AgtScanInfo info;
  if (auto err = Unmarshal(nd->data, info)) {
    return R(Found<AgtScanInfo>{{}, true},
             jorverr::New(jorverr::ErrConfigReadFailed,
                          "Scanner Default setting cannot be unmarshalled", err));
  }
  return Found<AgtScanInfo>{std::move(info), true};
}

// ---- shared by the record trees ------------------------------------------------------

namespace internal {

// Takes the paths in the given order, so a parent has to be listed before its child. The first
// failure ends the loop, and nodes made up to then remain.
platform::Error EnsureBaseNodes(std::initializer_list<const char*> paths, const char* message) {
  auto s = OpenSession();
  if (!s.ok()) return s.err();
  for (const char* path : paths) {
    auto st = s->conn->Exists(path);
    if (!st.ok()) return jorverr::New(jorverr::ErrCreateFailed, message, st.err());
    // An existing node is left alone, data included, which makes repeated calls harmless.
    if (st->has_value()) continue;
    if (auto err = CreateEmptyNode(path)) return jorverr::New(jorverr::ErrCreateFailed, message, err);
  }
  return nullptr;
}

// Treats "already exists" as success, because another process can make the node between the
// caller's existence check and this create.
platform::Error CreateEmptyNode(const std::string& path) {
  platform::Error err = kxzkCreateNode(path, "");
  if (!err) return nullptr;
  // Made at the same moment by another process: it exists, as wanted.
  const jorverr::ErrorT* e = jorverr::AsErrorT(err);
  // The first original error is the one kxzkCreateNode attached from the store. An error without
  // that shape, or with another code, is returned to the caller.
  if (e && !e->OrigErrs().empty() && zk::CodeOf(e->OrigErrs().front()) == zk::Code::NodeExists) return nullptr;
  return err;
}

// The order matters: the name is checked before its path reaches the store, and the tree's init
// runs before the lookup. Up to the existence check an error comes with found false.
platform::Result<NodeData> ReadRecord(const RecordTree& tree, std::string_view what,
                                      const std::string& name, const std::string& path) {
  using R = platform::Result<NodeData>;
  if (auto err = CheckNodeName(what, name)) return R(NodeData{}, err);
  if (auto err = tree.init()) return R(NodeData{}, err);
  auto s = OpenSession();
  if (!s.ok()) return R(NodeData{}, s.err());
  auto st = s->conn->Exists(path);
  if (!st.ok()) {
    // The tree supplies the error code for this step, so trees that share this function can report
    // a failed check differently.
    return R(NodeData{}, jorverr::Newf(*tree.check_code, st.err(), "Error while checking object %s", name));
  }
  // Absence is an ordinary answer, not an error.
  if (!st->has_value()) return NodeData{};
  auto got = s->conn->Get(path);
  if (!got.ok()) {
    NodeData nd;
    // The node was seen a moment ago, so found is true although its data could not be fetched; it
    // may also have been deleted in between.
    nd.found = true;
    // A tree without wrap_read gets the store's own error, with no added code or message.
    if (!tree.wrap_read) return R(nd, got.err());
    return R(nd, jorverr::Newf(jorverr::ErrConfigReadFailed, got.err(), "Error while reading object %s", name));
  }
  return NodeData{true, std::move(got->first), got->second};
}

// Does the checks and opens the session, then leaves the choice between setting and creating to
// WriteRecordNode. A caller that has done these steps itself can call that function directly.
platform::Error WriteRecord(const RecordTree& tree, std::string_view what, const std::string& name,
                            const std::string& path, std::string_view data, std::optional<int32_t> version) {
  if (auto err = CheckNodeName(what, name)) return err;
  if (auto err = tree.init()) return err;
  auto s = OpenSession();
  if (!s.ok()) return s.err();
  return WriteRecordNode(*s, path, name, data, version);
}

// With a version given, the write succeeds only on an existing node whose version matches, and no
// node is created. Without one, the node is looked up first and then set or created.
platform::Error WriteRecordNode(const Session& s, const std::string& path, const std::string& name,
                                std::string_view data, std::optional<int32_t> version) {
  platform::Error err;
  if (version) {
    auto set = s.conn->Set(path, data, *version);
    if (!set.ok()) err = set.err();
  } else {
    auto st = s.conn->Exists(path);
    if (!st.ok()) {
      return jorverr::Newf(jorverr::ErrConfigWriteFailed, st.err(), "Error while checking object %s", name);
    }
    if (st->has_value()) {
      // Uses the version just seen, so a write that slips in between is not overwritten: if Exists
      // reports 4 and another process raises it to 5, the set with 4 is refused and returned as an
      // error.
      auto set = s.conn->Set(path, data, (*st)->version);
      if (!set.ok()) err = set.err();
    } else {
      // If another process creates the node after the check, this fails with "node exists" and is
      // reported; unlike CreateEmptyNode, it cannot count as success, because the other process's
      // data is in the node.
      err = kxzkCreateNode(path, data);
    }
  }
  // One message covers the three ways of writing and names the record; after a failed create it
  // encloses the inner error, which names the full path.
  if (err) return jorverr::Newf(jorverr::ErrConfigWriteFailed, err, "Error while writing object %s", name);
  return nullptr;
}

}  // namespace internal

}  // namespace kxzk
