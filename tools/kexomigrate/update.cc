// --update and --opensearch: the post-upgrade update of the configuration
// store, Kafka and the search indices, and the copy of the search settings.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "microservices/common/analytics/analytics.h"
#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxzk/kxzk.h"
#include "shared/manage/manage.h"
#include "shared/mq/mq.h"
#include "shared/vfs/vfs.h"
#include "tools/kexomigrate/internal.h"

namespace kexomigrate {

namespace json = platform::json;
using json::Json;

namespace {

constexpr const char* kTopic = "InsightsEvents";
// One delete request carries this whole comma-separated list. The engine expands each `*`, so
// `vol_*` covers every index whose name starts with `vol_`.
constexpr const char* kOldInsightsIndices = "status_summary,fernwhisk_md,*_tierinfo,vol_*";
// The pause follows every failed try, the last one included: three failures cost 9 seconds of
// waiting on top of the tries themselves.
constexpr auto kInitPause = std::chrono::seconds(3);
constexpr int kInitTries = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// ---- mappings of the new indices

Json Field(const char* type) { return Json{{"type", type}}; }

// {"mappings":{<type>:{"properties":<properties>}}}
Json Mappings(const char* type_name, Json properties) {
  // Built from the inside out, each finished level moved into the one around it. The type name is
  // a level of its own, so the caller chooses it: `_doc`, `file` and `job` are in use here.
  Json type;
  type["properties"] = std::move(properties);
  Json mappings;
  mappings[type_name] = std::move(type);
  Json doc;
  doc["mappings"] = std::move(mappings);
  return doc;
}

// Starting from an explicit object makes an empty list come out as {} and not as null. A name
// given twice keeps its last definition.
Json Properties(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json props = Json::object();
  for (const auto& [name, def] : fields) props[name] = def;
  return props;
}

// No "type" is given, so the engine treats the field as a plain object, not as its "nested" type.
// In an array of such objects the values are flattened per sub-field, and a query cannot tie a
// chunkid to the offset that stood beside it.
Json Nested(Json properties) { return Json{{"properties", std::move(properties)}}; }

// Keyword fields match only as a whole value, while text fields are split into words for
// searching. Changing one for the other changes which queries find a document.
std::string ReportingCacheMapping() {
  Json chunk = Properties({{"chunkid", Field("keyword")},
                           {"objectid", Field("keyword")},
                           {"targetid", Field("keyword")},
                           {"targetname", Field("keyword")},
                           {"bucketname", Field("keyword")},
                           {"size", Field("long")},
                           {"usecount", Field("long")},
                           {"isupload", Field("boolean")},
                           {"timestamp", Field("text")}});
  return json::Marshal(Mappings("_doc", Properties({{"Type", Field("keyword")},
                                                     {"AccessCount", Field("long")},
                                                     {"ChunkInfo", Nested(chunk)},
                                                     {"FullPath", Field("keyword")}})))
      .value();
}

// Unlike the other two mappings this one also carries index settings, because a normalizer has to
// be defined in the index whose fields name it.
std::string ReportingFileinfoMapping() {
  Json normalizer;
  normalizer["type"] = "custom";
  normalizer["char_filter"] = Json::array();
  normalizer["filter"] = Json::array({"lowercase"});
  Json settings;
  // The name at the end of this chain must stay the same as the one fullpath refers to below, or
  // the engine refuses to create the index.
  settings["analysis"]["normalizer"]["lowercase_normalizer"] = normalizer;

  Json epoch = Field("date");
  // Without this format a bare number would be read as milliseconds: 1700000000 would land in
  // January 1970 instead of November 2023.
  epoch["format"] = "epoch_second";
  Json fullpath = Field("keyword");
  fullpath["doc_values"] = true;
  fullpath["normalizer"] = "lowercase_normalizer";
  Json props = Properties({{"fileid", Field("keyword")},
                           {"chunkids", Nested(Properties({{"chunkid", Field("keyword")}, {"offset", Field("long")}}))},
                           {"targetid", Field("long")},
                           {"targetname", Field("keyword")},
                           {"bucketname", Field("keyword")},
                           {"tierid", Field("long")},
                           {"agentname", Field("keyword")},
                           {"vol_name", Field("keyword")},
                           {"job_id", Field("long")},
                           {"down_job_id", Field("long")},
                           {"jobstarttime", Field("keyword")},
                           {"jobendtime", Field("keyword")},
                           {"size", Field("long")},
                           {"uptimestamp", epoch},
                           {"downtimestamp", epoch},
                           {"fullpath", fullpath},
                           {"isdelete", Field("boolean")},
                           {"candisplay", Field("boolean")},
                           {"up_progress", Field("boolean")}});
  Json doc;
  doc["settings"] = std::move(settings);
  // The merge works on top-level keys. Mappings() brings only "mappings", so the settings placed
  // before it stay.
  doc.update(Mappings("file", std::move(props)));
  return json::Marshal(doc).value();
}

std::string ReportingJobinfoMapping() {
  return json::Marshal(Mappings("job", Properties({{"ID", Field("long")},
                                                   {"Instance", Field("long")},
                                                   {"ClTierID", Field("keyword")},
                                                   {"StartTime", Field("text")},
                                                   {"EndTime", Field("text")},
                                                   {"Status", Field("text")},
                                                   {"ErrorDetails", Field("text")},
                                                   {"TriggerSource", Field("text")},
                                                   {"FilesMigrated", Field("long")},
                                                   {"DataSize", Field("long")},
                                                   {"LastUpdateTime", Field("text")}})))
      .value();
}

// The mapping is a function, so its JSON is built when the job's turn comes and not at program
// start. The failure text is printed after reindex's own message, whichever step of the job
// failed.
struct ReindexJob {
  const char* old_index;
  const char* new_index;
  std::string (*mapping)();
  const char* failure;
};

// Worked through from top to bottom. The first job that fails ends the update, and the old indices
// of the jobs after it stay untouched.
const ReindexJob kJobs[] = {
    {"cloudstat_cache", "reporting_cache", ReportingCacheMapping, "Reporting_cache index creation failed\n"},
    {"cloudstat_fileinfo", "reporting_fileinfo", ReportingFileinfoMapping, "Reporting_fileinfo index creation failed\n"},
    {"cloudstat_jobinfo", "reporting_jobinfo", ReportingJobinfoMapping, "Reporting_jobinfo index creation failed\n"},
};

// ---- steps

// Both values are appended to comma-separated lists: a comma inside one
// would split it into two entries.
platform::Error CheckListEntry(const char* what, const std::string& value) {
  // "/data,old" is refused here, since a reader of the list would see "/data" and "old". An empty
  // value passes.
  if (value.find(',') == std::string::npos) return nullptr;
  Line(platform::Sprintf("Invalid %s %q: it must not contain \",\".", what, value));
  return jorverr::New(jorverr::ErrInvalidInput, platform::Sprintf("%s must not contain \",\"", what));
}

platform::Error InitSearchEngine() {
  // Holds the error of the latest try, so after three failures the caller gets the last one and
  // the earlier ones are dropped.
  platform::Error err;
  for (int i = 0; i < kInitTries; i++) {
    err = analytics::Init();
    if (!err) return nullptr;
    Pause(kInitPause);
  }
  Line("OpenSearch Initialization failed");
  return err;
}

// The percentage of a progress record. A copy that reports nothing to do
// has nothing left to do.
double Percent(const analytics::OSReindexResponse& p) {
  // This also keeps the division below from having zero as its divisor.
  if (p.Total == 0) return 100;
  // All three kinds of change count as progress: 30 created and 10 updated out of 80 give 40 * 100
  // / 80 = 50.
  return (p.Created + p.Updated + p.Deleted) * 100 / p.Total;
}

// One reindex job: old copied into a new index with the mapping, then the
// old index deleted.
platform::Error reindex(const std::string& old_index, const std::string& new_index, const std::string& mapping) {
  // The shared client must be ready by now; updateCoreServices runs InitSearchEngine before the
  // first job.
  analytics::OpenSearch& os = analytics::OSInstance;
  Message(platform::Sprintf("\nReindexing %s to %s :\n", old_index, new_index));
  auto exists = os.Exec(analytics::OSIndexExistsRequest(old_index));
  if (!exists.ok()) {
    // A missing old index counts as success, and the new index is not created either. Any other
    // error leaves it unknown whether there is data to copy, so the job stops.
    if (analytics::IsStatus(exists.err(), 404)) {
      Message(platform::Sprintf("Index %s Not Found, Reindexing not necessary", old_index));
      return nullptr;
    }
    Message(platform::Sprintf("Failed to check if index %s exists: %v", old_index, exists.err()));
    return exists.err();
  }
  // The new index must exist with its mapping before the first document arrives; otherwise the
  // engine would guess the field types from the data. An empty mapping skips this step, though
  // every entry of kJobs supplies one.
  if (!mapping.empty()) {
    if (auto err = os.CheckAndCreateIndex(new_index, mapping)) {
      Message(platform::Sprintf("\nEncountered an error while creating  new index %s : %v\n", new_index, err));
      return err;
    }
    Message(platform::Sprintf("\nCreated new index %s\n", new_index));
  }

  platform::Error err;
  auto queues = os.ReindexandSendProgress(old_index, new_index, kPollInterval);
  // Two events end the loop: Done through the flag, Failed through err. A Failed event must
  // therefore carry a non-null error, or the loop would go on waiting for events.
  for (bool done = false; !done && !err;) {
    auto ev = queues.Next();
    switch (ev.kind) {
      case analytics::ReindexQueues::Event::Progress:
        // The carriage return draws each percentage over the one before, so the progress stays on
        // a single line.
        Message(platform::Sprintf("\rCompleted %.2f%%...", Percent(ev.progress)));
        break;
      case analytics::ReindexQueues::Event::Failed:
        Message(platform::Sprintf("\nEncountered an error while reindexing %s to %s : %v\n", old_index, new_index,
                                  ev.err));
        err = ev.err;
        break;
      case analytics::ReindexQueues::Event::Done:
        done = true;
        break;
    }
  }
  // The old index goes only after the copy has reported Done; until then it may be the only
  // complete set of the documents. If the delete fails, the job counts as failed although the copy
  // is finished.
  if (!err) {
    err = os.Send(analytics::OSIndexDeleteRequest(old_index));
    if (err) {
      Message(platform::Sprintf("\nEncountered an error while deleting old index %s : %v\n", old_index, err));
    }
  }
  Message("\n");
  return err;
}

// The name of the server that owns the configuration path.
platform::Result<std::string> ServerNameFor(const std::string& path) {
  std::string name;
  // The cluster lookup is made only for a path other than "/" on a machine that has the cluster
  // management file. Otherwise the local server name is used.
  if (path == "/" || !platform::FileExists(manage::CommandFilePath(vfs::kClusterManageFile))) {
    name = vfs::GetServerName();
  } else {
    Line("Getting server name for server as a cluster res");
    auto found = GetServerNameCluster(path);
    if (!found.ok()) Message(platform::Sprintf("Error while getting the server name: %v", found.err()));
    // A result can hold a value beside its error: GetServerNameCluster hands back what it had
    // found when a later mount lookup failed. That name is still used. When no resource owns the
    // path, cn is empty and the local name takes over below.
    if (found.has_value()) name = found->cn;
  }
  if (name.empty()) name = vfs::GetServerName();
  if (name.empty()) {
    Line("Failed to read Lumora server information.");
    return platform::NewError("failed to read Lumora server information");
  }
  return name;
}

// The RSA pair, then the KEXO key it unwraps.
platform::Error LoadKeys() {
  if (auto err = crypt::InitKeys(paths().key_dir)) {
    Line("Failed to read certificates for initializing KEXO encryption keys.");
    return err;
  }
  if (auto err = crypt::InitKEXOKeys()) {
    Line("Verify: Failed to initialize KEXO encryption keys using certificates.");
    return err;
  }
  return nullptr;
}

platform::Result<std::string> ReadParam(const char* key) { return kxzk::GetConfigParam(key); }

// One setting of the older search engine copied to its current key, with
// the lines that say what was read and written.
struct SettingCopy {
  // The initializers in updateOsInZk fill these fields by position, and all of them are plain
  // strings. Fields or entries that change places still compile but print the wrong line or touch
  // the wrong key.
  const char* from;
  const char* to;
  const char* absent;   // the older key cannot be read
  const char* value;    // its value
  const char* skip;     // its value is blank
  const char* set;      // the value written
  const char* not_set;  // the current key reads back empty
  const char* copied;   // the value read back
};

// Whether the copy was made and reads back.
bool CopySetting(const SettingCopy& c) {
  auto old = ReadParam(c.from);
  if (!old.ok()) {
    LineValue(c.absent, platform::ErrorText(old.err()));
    return false;
  }
  LineValue(c.value, *old);
  // Only spaces are trimmed for this test, so "   " is skipped while a lone tab counts as a value.
  if (platform::TrimChars(*old, " ").empty()) {
    Line(c.skip);
    return false;
  }
  // Copied as it stands; a failed write shows in the read-back.
  (void)kxzk::SetConfigParam(c.to, *old);
  LineValue(c.set, *old);
  auto now = ReadParam(c.to);
  // A failed read and an empty value are treated alike: either way the setting is not there.
  if (now.value_or("").empty()) {
    LineValue(c.not_set, platform::ErrorText(now.err()));
    return false;
  }
  LineValue(c.copied, *now);
  return true;
}

}  // namespace

// Looks for the cluster resource with a volume mounted at or above path. Finding none is not an
// error: the result is then an empty ClusterVolume, so a caller has to test cn as well as the
// error.
platform::Result<ClusterVolume> GetServerNameCluster(const std::string& path) {
  std::vector<vfs::ResourceData> resources;
  if (vfs::GetResourcesToRegister(resources, true) != 0) {
    return platform::Result<ClusterVolume>(ClusterVolume{}, platform::NewError("no cluster resources found to register"));
  }
  ClusterVolume found;
  for (const auto& res : resources) {
    const std::string pool = vfs::GetPoolNameFromResourceName(res.Cn);
    for (const auto& volume : vfs::GetVolumeList(pool)) {
      auto mount = vfs::GetMountPathFromVolumeName(volume);
      if (!mount.ok()) return platform::Result<ClusterVolume>(found, mount.err());
      // The closing slash makes the prefix end at a whole directory name: a mount at /media/vol
      // owns /media/vol/a but not /media/vol2. The mount point itself lacks the slash and needs
      // the equality test.
      const std::string dir = mount->ends_with('/') ? *mount : *mount + "/";
      if (*mount == path || path.starts_with(dir)) {
        found = ClusterVolume{res.Cn, pool, *mount};
        // This leaves the volumes of one resource only. The search goes on with the next resource,
        // and a match there replaces this one.
        break;
      }
    }
  }
  return found;
}

// The steps run in a fixed order and the first error ends the run; nothing done before it is
// rolled back. The first parameter is not used.
platform::Error updateCoreServices(const std::string&, const std::string& prefix_path) {
  // Refused before anything is written. The server's own name is checked
  // here too: it is the name registered unless a cluster resource owns
  // the path.
  if (auto err = CheckListEntry("configuration path", prefix_path)) return err;
  if (auto err = CheckListEntry("server name", vfs::GetServerName())) return err;

  if (auto err = LoadKeys()) return err;
  if (auto err = kxzk::SetConfigParam("rsa", "")) return err;

  auto scan = kxzk::GetDefaultScanInfo();
  // A default scan record that is found is taken as the sign of an earlier update, and the topic,
  // the indices and the path registration below are all passed over. A lookup that yields no value
  // goes on to write the record.
  if (scan.has_value() && scan->found) {
    Line("Update: ZooKeeper is already updated. Skipping. ");
    return scan.err();
  }
  if (auto err = kxzk::kxzkSetScanConfig("scnrdefaultinfo", 1, "", "no", "none", "", "", "")) {
    Line("Failed to set default scanner info.");
    return err;
  }
  if (auto err = mq::CreateTopic(kTopic)) {
    Message(platform::Sprintf("Failed to create %s topic in kafka\n", kTopic));
    return err;
  }
  // Has to come before the jobs and the deletion below, which all talk to the engine through
  // analytics::OSInstance.
  if (auto err = InitSearchEngine()) return err;

  for (const auto& job : kJobs) {
    if (auto err = reindex(job.old_index, job.new_index, job.mapping())) {
      Message(job.failure);
      return err;
    }
  }

  Message("Deleting old insights indices");
  if (auto err = analytics::OSInstance.Send(analytics::OSIndexDeleteRequest(kOldInsightsIndices))) {
    if (!analytics::IsStatus(err, 404)) {
      Message(platform::Sprintf("\nEncountered an error while deleting old insights indices : %v\n", err));
      return err;
    }
    // Nothing to delete; the configuration path is registered all the same.
    Message("Old insight indices not found, they should have already been deleted");
  }

  std::string path = prefix_path;
  // "/data/" becomes "/data", while "/" is kept because it would otherwise turn into an empty
  // path. One slash at most is removed.
  if (path != "/" && path.ends_with('/')) path.pop_back();
  auto name = ServerNameFor(path);
  if (!name.ok()) return name.err();
  // Checked again because the name may now be that of a cluster resource, which was not known when
  // the local name was checked at the start.
  if (auto err = CheckListEntry("server name", *name)) return err;
  if (auto err = kxzk::SetMediaVolume(path, *name)) {
    Message(platform::Sprintf("\nFailed to update configuration path in ZooKeeper. : %v\n", err));
    return err;
  }
  return nullptr;
}

platform::Error updateOsInZk(const std::string&) {
  if (auto err = LoadKeys()) return err;
  // An OpenSearch uri that is already set is left alone, and the secure mode with it. A read that
  // fails counts as empty, so the copy is then attempted.
  if (!ReadParam("osuri").value_or("").empty()) return nullptr;
  const SettingCopy uri{"esuri",
                        "osuri",
                        "ElasticSearch uri is not present in ZooKeeper ",
                        "ElasticSearch uri is ",
                        "Skipping setting OpenSearch uri in ZooKeeper since ElasticSearch uri was empty.",
                        "Set OpenSearch uri in ZooKeeper to ",
                        "OpenSearch uri is not set in ZooKeeper ",
                        "OpenSearch uri is "};
  const SettingCopy mode{"essecuremode",
                         "ossecuremode",
                         "ElasticSearch secure mode is not present in ZooKeeper ",
                         "ElasticSearch secure mode value is ",
                         "Skipping setting OpenSearch secure mode in ZooKeeper since ElasticSearch secure mode was empty.",
                         "Set OpenSearch secure mode in ZooKeeper to ",
                         "OpenSearch secure mode is not set in ZooKeeper ",
                         "OpenSearch secure mode is "};
  // The mode is copied only once the uri has been copied and read back. A copy that was skipped or
  // did not succeed is told by the printed lines alone: the caller still gets no error, and the
  // closing line is left out.
  if (!CopySetting(uri) || !CopySetting(mode)) return nullptr;
  Line("OpenSearch configuration is updated in ZooKeeper.");
  return nullptr;
}

}  // namespace kexomigrate
