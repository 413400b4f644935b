// The configuration store: ZooKeeper nodes under /dransel/kexo/config, read
// and written over one process-wide session (TLS, digest authentication as
// kexouser). Parameters, agent records, data-scale records, the Kafka
// registration and the media-volume lists all live there.
//
// Every operation but DoesNodeExists opens the session first when none is
// open and returns the set-up's error unchanged when that fails; a failed
// set-up is tried again by the next operation.
//
// Operations that report whether a node was found return the found flag
// together with the error: on failure the Result still holds a value
// (empty record, found flag as far as it was known).
//
// Threads: every operation may be called from any thread at any time. The
// session is made once per process: concurrent first calls wait for one
// set-up (a process-wide lock held for the whole of it) and then share the
// session, which is never closed or replaced while the process runs (the
// test seam ResetSession aside). Requests of several threads run on that
// session at once; the client matches each reply to its request. Nothing
// orders the writes of different threads or processes to one node beyond
// the version checks each operation names. GetLogLevelW starts one task of
// its own per successful call, which reads the node on the shared session
// until the process ends. ZK_URI and ZK_PASSWORD are read
// from the environment at set-up, so they are set on the main thread
// before any other thread starts. The test seams are for a test's main
// thread, not for use while other threads call in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "microservices/common/schedule/schedule.h"
#include "platform/base/chan.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/zookeeper/zookeeper.h"

namespace kxzk {

// ---- node paths --------------------------------------------------------------

inline constexpr const char* kRootNode = "/dransel";
inline constexpr const char* kProductNode = "/dransel/kexo";
inline constexpr const char* kConfigNode = "/dransel/kexo/config";
inline constexpr const char* kLogLevelNode = "/dransel/kexo/config/loglevel";
inline constexpr const char* kRecoveryNode = "/dransel/kexo/config/recovery";
inline constexpr const char* kMediaVolumeNode = "/dransel/kexo/config/mediavolume";
inline constexpr const char* kMediaVolPathNode = "/dransel/kexo/config/mediavolume/mediavolpath";
inline constexpr const char* kServerNameNode = "/dransel/kexo/config/mediavolume/servername";
inline constexpr const char* kAgentConfigNode = "/dransel/kexo/config/agentconfig";
inline constexpr const char* kDatascaleNode = "/dransel/kexo/config/datascale";
inline constexpr const char* kDataServersNode = "/dransel/kexo/config/datascale/dataservers";
inline constexpr const char* kDataGatewaysNode = "/dransel/kexo/config/datascale/datagateways";
inline constexpr const char* kServerKeyNode = "/dransel/kexo/config/datascale/serverkey";
inline constexpr const char* kBrokerIdsNode = "/brokers/ids";
inline constexpr const char* kClusterIdNode = "/cluster/id";

// The digest user of every session and of every node's ACL.
inline constexpr const char* kexouser = "kexouser";

// The installation's settings file (KEY=VALUE lines) holding ZK_PASSWORD.
inline constexpr const char* kConfigFile = "/etc/opt/tolvar/kexo/config";

// The text of that file with every line that contains ZK_URI (a comment
// naming it included) replaced by "ZK_URI = " followed by zk_uri; the other
// lines and a final line break stay as they are. A value holding a line
// break would add a line of its own: refused (ErrInvalidInput).
platform::Result<std::string> ReplaceZkUriLines(std::string_view config_text, std::string_view zk_uri);

// ---- session and parameters ------------------------------------------------

// Opens the process-wide session when none is open.
platform::Error InitKXZK();

// One row of the parameter table.
struct ConfigParam {
  const char* key;
  const char* def;
};
// The 28 parameters with their defaults, in table order.
const std::vector<ConfigParam>& ConfigParams();

// The data of /dransel/kexo/config/<key> (key lower-cased; created with its
// default first when absent). A key outside the table fails with the plain
// error "Invalid config parameter".
platform::Result<std::string> GetConfigParam(const std::string& key);

// Stores value as the parameter's data, conditional on the version read by
// an existence check just before the write. Same key rule.
platform::Error SetConfigParam(const std::string& key, std::string_view value);

// For read-modify-write: the parameter's data with the version it was read
// at, and a write that succeeds only while the node still has that version
// (a ZooKeeper BadVersion error otherwise: read again and retry).
struct VersionedValue {
  std::string value;
  int32_t version = 0;
};
platform::Result<VersionedValue> GetConfigParamWithVersion(const std::string& key);
platform::Error SetConfigParamAtVersion(const std::string& key, std::string_view value,
                                        int32_t version);

// The current log-level text and a channel (no buffer) on which a task
// started by this call hands every later value of the node.
struct LogLevelWatch {
  std::string level;
  std::shared_ptr<platform::Chan<std::string>> updates;
};
platform::Result<LogLevelWatch> GetLogLevelW();

// A session of its own, apart from the process-wide one, for checking a
// ZooKeeper address before it is stored: the comma-separated host:port list
// uri (every address of every name, as the store takes its list), TLS with
// the given files (the server's chain must lead to a CA of ca_file and its
// certificate must name the address dialled; the protocol versions of the
// TLS policy file), digest authentication as kexouser with the store's
// password, and the session time-out requested. The password is sent only
// inside the TLS session. The caller closes the session.
struct TLSFiles;
platform::Result<std::shared_ptr<platform::zookeeper::Conn>> DialCheckSession(
    const std::string& uri, const TLSFiles& files, std::chrono::milliseconds session_timeout);

// Whether /dransel/kexo/config/<name> exists, on the already open session;
// opens none. No session, or a failed check: false with an error.
platform::Result<bool> DoesNodeExists(const std::string& name);

// Steps of the session set-up, used across the package.
//
// The installation's TLS files: the CA bundle certs/rootCAs/SSCert.pem, the
// client certificate certs/servercert.pem and its key certs/serverkey.pem,
// each taken from under the working directory only when present there and
// trusted (CheckTrustedFile) at the time of the choice, else from the
// installation's directory, whether or not it is there (a missing file then
// fails at its reading, under the installation's name). Present includes a
// symbolic link that leads nowhere; such a name, or any other that is not
// trusted, is passed over with a debug note (SetDebugLog) saying why.
// The callers read the chosen files later, by name, without checking them
// again: nobody but the running user and root can change what a checked
// name leads to, since every directory and link on its way and the file
// itself belong to one of them and are closed to others, and a relative
// name is resolved from the process's own working directory, not from a
// path that could be redirected.
// Shared by the clients that present the server certificate (ZooKeeper,
// search engine, Kafka, the document count); the test seam SetTLSDirs
// applies.
struct TLSFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
TLSFiles ChooseTLSFiles();
// initTLS: the TLS settings of one connection attempt: the files of
// ChooseTLSFiles and the versions of the TLS policy.
platform::Result<platform::zookeeper::TlsOptions> initTLS();
// Creates path with data and the node ACL when it does not exist.
platform::Error initzNode(const std::string& path, std::string_view data);
// The same for the node of a parameter.
platform::Error initConfigParam(const std::string& key, std::string_view def);
// True unless the file system says the path does not exist.
bool doesFileExists(const std::string& path);

// Whether the file rel under dir (empty: the working directory) may be
// trusted: dir, every directory from it down to the file, and the file
// itself are owned by the running user or root and writable by neither
// group nor others. A symbolic link on the way is judged by what it leads
// to, walked by the same rule (from "/" for an absolute target); the link
// itself lies in a directory already judged. nullptr when trusted, else an
// error saying why not (or why the walk failed).
platform::Error CheckTrustedFile(const std::string& dir, const std::string& rel);

// Where the package's debug notes go (the logger sets this up; the package
// itself writes no log line). Notes made before a sink is set wait, the
// latest few of them, and are handed to the sink when it is set. The sink
// may be called from any thread, the session's connection thread included,
// and must not call into this package. nullptr keeps notes waiting again.
void SetDebugLog(std::function<void(const std::string&)> sink);

// ---- agent records -----------------------------------------------------------

// A record read together with whether its node exists.
template <class T>
struct Found {
  T value{};
  bool found = false;
};

// A node's data with its status.
struct NodeData {
  bool found = false;
  std::string data;
  platform::zookeeper::Stat stat;
};

struct AgtGlobalInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string AllowDataInSecure;

  nlohmann::ordered_json ToJSON() const;
  platform::Error FromJSON(const nlohmann::ordered_json& v);
};

struct AgtSpecInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string Id;
  std::optional<std::vector<std::string>> GatewayServers;  // nullopt: written as null
  std::optional<std::vector<std::string>> DataServers;
  std::string AgentsIsEnabled;
  std::string AgtPort;
  std::string RcAgtPort;
  std::string ScanPort;
  std::string LogLvl;
  std::string Throttleenabled;
  int64_t Throttleduration = 0;
  int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive;

  nlohmann::ordered_json ToJSON() const;
  platform::Error FromJSON(const nlohmann::ordered_json& v);
};

struct AgtScanInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string IncrementalScan;
  schedule::ScheduleT Schedule;

  nlohmann::ordered_json ToJSON() const;
  platform::Error FromJSON(const nlohmann::ordered_json& v);
};

// The compact JSON text of a record; decoding one from stored data.
template <class T>
platform::Result<std::string> Marshal(const T& record);
template <class T>
platform::Error Unmarshal(std::string_view data, T& record);

platform::Error kxzkCreateNode(const std::string& path, std::string_view data);
platform::Error kxzkSanityCheck();
platform::Result<NodeData> kxzkGetConfig(const std::string& name);
platform::Error kxzkSetConfig(const std::string& name, std::string_view data);

platform::Error SetAgtInfobyName(const std::string& name, const AgtSpecInfo& info);
platform::Result<Found<AgtSpecInfo>> GetAgtInfobyName(const std::string& name);
platform::Result<Found<AgtSpecInfo>> GetDefaultAgtInfo();
platform::Error SetAgtGlobalInfo(int64_t version, const std::string& fdn,
                                 const std::string& useinsecure);
platform::Result<Found<AgtGlobalInfo>> GetAgtGlobalInfo();
platform::Error kxzkSetScanConfig(const std::string& name, int64_t version,
                                  const std::string& fdn, const std::string& isIncremental,
                                  const std::string& scheduleType, const std::string& startDate,
                                  const std::string& startTime, const std::string& duration);
platform::Result<NodeData> kxzkGetScanConfig(const std::string& name);
platform::Result<Found<AgtScanInfo>> GetDefaultScanInfo();

// ---- data-scale records ------------------------------------------------------

struct DataserverInfo {
  std::string ServerUri;
  std::string Health;
  std::string GatewayUri;
  std::optional<std::vector<std::string>> Agents;

  nlohmann::ordered_json ToJSON() const;
  platform::Error FromJSON(const nlohmann::ordered_json& v);
};

struct DatascalegatewayInfo {
  std::string GatewayUri;
  std::vector<std::string> DataserverUri;
  std::vector<std::string> Agents;  // always empty
  std::string Health;               // always empty
};

platform::Error kxzkDatascaleInitCheck();
platform::Error kxzkSetKexoServerConfig(const std::string& name, std::string_view data);
platform::Error SetKexoServerIp(const std::string& address);
platform::Result<NodeData> GetServerKeyConfig(const std::string& uuid);
platform::Result<NodeData> kxzkGetDataServerConfig(const std::string& name);
platform::Result<NodeData> kxzkGetDataGatewayConfig(const std::string& gateway);
platform::Error kxzkSetDataGatewayConfig(const std::string& gateway, std::string_view data);
platform::Result<Found<DataserverInfo>> GetDataServerInfoByName(const std::string& name);
platform::Result<std::vector<DataserverInfo>> GetAllDataServerInfo();
platform::Result<Found<std::vector<std::string>>> GetGatewayInfoByName(const std::string& gateway);
platform::Result<std::vector<DatascalegatewayInfo>> GetAllGatewayInfo();
// Removes server.ServerUri from the gateway's list; the write is
// conditional on the version the list was read at.
platform::Error RemoveDataScaleInfoByGateway(const std::string& gateway,
                                             const DataserverInfo& server);

// ---- Kafka registration and media-volume lists --------------------------------

platform::Result<std::vector<std::string>> GetKafkaBrokers();
platform::Result<std::string> GetKafkaClusterId();
// Appends "," + path and "," + name to the two lists in one transaction;
// an entry containing "," is refused.
platform::Error SetMediaVolume(const std::string& path, const std::string& name);
struct MediaVolumes {
  std::string paths;
  std::string names;
};
platform::Result<MediaVolumes> GetMediaVolume();

// ---- test seams ----------------------------------------------------------------

namespace testing {
// The pause after a failed attempt to open the session (3 s).
void SetRetryPause(std::chrono::milliseconds pause);
// The settings file read for ZK_PASSWORD.
void SetConfigFilePath(const std::string& path);
// Where initTLS looks: work_dir replaces the working directory (empty: the
// working directory itself), install_dir replaces /etc/opt/tolvar/kexo.
void SetTLSDirs(const std::string& work_dir, const std::string& install_dir);
// Closes and forgets the process-wide session.
void ResetSession();
// How many connection attempts the dialer has made in this process.
uint64_t DialAttempts();
// Called by RemoveDataScaleInfoByGateway between its read and its write.
void SetBeforeGatewayWriteHook(std::function<void()> hook);
// Called by SetMediaVolume between its reads and its write.
void SetBeforeMediaVolumeWriteHook(std::function<void()> hook);
}  // namespace testing

}  // namespace kxzk
