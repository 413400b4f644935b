/*
 * Turns result records into JSON files on disk. A record's ToJson builds the document, a location
 * helper picks the path, and WriteReportIntoJson replaces the file; single-file and batched
 * reports both end there. Paths are joined by plain concatenation, so the reports directory must
 * come with its closing slash. The agent query runs the other way, posting a path and decoding the
 * JSON reply into a FileInfo. ValidationBatch is filled by many tasks and guards its counters and
 * pending entries with a mutex.
 */
#include "tools/kexointegrity/common/report.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/base/files.h"
#include "platform/base/timefmt.h"
#include "tools/kexointegrity/common/httpclient.h"

namespace kexointegrity::common {

using platform::Error;
using platform::Result;

// Fractions of a second are dropped: 1.9 s after the epoch gives "1".
std::string TimeStampOf(TimePoint t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

namespace {

// A list as the reports write it: null when it was never filled.
template <class T>
Json ListOf(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.ToJson());
  return list;
}

// Strings have no ToJson; as a non-template, this overload is preferred for them.
Json ListOf(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return Json(items);
}

}  // namespace

Json ObjectInfo::ToJson() const {
  Json j = Json::object();
  j["ObjectID"] = ObjectID;
  j["LastModified"] = platform::FormatRFC3339Nano(LastModified);
  j["Size"] = Size;
  return j;
}

Json OrphanObjects::ToJson() const {
  Json j = Json::object();
  j["CloudAccountName"] = CloudAccountName;
  j["BucketName"] = BucketName;
  j["TimeStamp"] = TimeStamp;
  j["Orphans"] = ListOf(Orphans);
  return j;
}

Json OrphanInfo::ToJson() const {
  Json j = Json::object();
  j["ObjectId"] = ObjectId;
  j["ChunkId"] = ChunkId;
  return j;
}

Json OrphanInfoForFile::ToJson() const {
  Json j = Json::object();
  j["FileId"] = FileId;
  j["TimeStamp"] = TimeStamp;
  j["Orphans"] = ListOf(Orphans);
  return j;
}

Json ObjectInfoFromDB::ToJson() const {
  Json j = Json::object();
  j["FileId"] = FileId;
  j["ObjectId"] = ListOf(ObjectId);
  return j;
}

Json OrphanObjectsFromDB::ToJson() const {
  Json j = Json::object();
  j["HostName"] = HostName;
  j["VolumeName"] = VolumeName;
  j["TimeStamp"] = TimeStamp;
  j["Orphans"] = ListOf(Orphans);
  return j;
}

Json SiblingsInfo::ToJson() const {
  Json j = Json::object();
  j["FileId"] = FileId;
  j["ParentId"] = ParentId;
  j["TimeStamp"] = TimeStamp;
  j["Siblings"] = ListOf(Siblings);
  return j;
}

Json ParentInfo::ToJson() const {
  Json j = Json::object();
  j["FileId"] = FileId;
  j["TimeStamp"] = TimeStamp;
  j["Parents"] = ListOf(Parents);
  return j;
}

Json FileEntry::ToJson() const {
  Json j = Json::object();
  j["fileid"] = fileid;
  j["filename"] = filename;
  j["status"] = status;
  return j;
}

Json ValidateInVolume::ToJson() const {
  Json j = Json::object();
  j["entries"] = ListOf(entries);
  return j;
}

std::string FileInfo::String() const {
  return platform::Sprintf("{%d %s %t}", Size, platform::FormatRFC3339Nano(ModTime), IsDir);
}

Result<FileInfo> DecodeFileInfo(std::string_view body) {
  auto doc = platform::json::Parse(body);
  if (!doc.ok()) return doc.err();
  FileInfo info;
  // A reply of plain null counts as an answer with nothing set: size 0, the epoch as time, not a
  // directory.
  if (doc->is_null()) return info;
  if (!doc->is_object()) {
    return platform::Errorf("json: cannot unmarshal %s into value of type FileInfo", platform::json::TypeWord(*doc));
  }
  if (auto err = platform::json::GetInt64(*doc, "Size", info.Size)) return err;
  if (auto err = platform::json::GetBool(*doc, "IsDir", info.IsDir)) return err;
  std::string mod;
  if (auto err = platform::json::GetString(*doc, "ModTime", mod)) return err;
  // An absent or null ModTime leaves mod empty, which would not parse as a time, so parsing runs
  // only when a value came.
  if (const Json* m = platform::json::Find(*doc, "ModTime"); m && !m->is_null()) {
    auto t = platform::ParseRFC3339(mod);
    if (!t.ok()) return t.err();
    info.ModTime = *t;
  }
  return info;
}

// ---- files --------------------------------------------------------------------

std::string EscapeReportName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // "%" is escaped as well so that two names cannot meet: "a/b" becomes "a%2Fb", while a name
    // that already reads "a%2Fb" becomes "a%252Fb".
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> ReportSubdir(const std::string& reports_dir, const std::string& component) {
  // A slash would add a level that MakeReportDir does not create, ".." would leave the reports
  // directory, and a NUL would cut the path short in the C calls.
  if (component.empty() || component == "." || component == ".." ||
      component.find('\0') != std::string::npos || component.find('/') != std::string::npos) {
    return platform::Errorf("%q cannot name a report directory", component);
  }
  return reports_dir + component + "/";
}

std::string BatchLocation::File(int64_t k) const { return dir + stem + std::to_string(k) + ".json"; }

Result<BatchLocation> CloudOrphanLocation(const std::string& reports_dir, const std::string& account,
                                          const std::string& bucket, const std::string& timestamp) {
  // The time stamp is joined unescaped, so ReportSubdir's check still matters here.
  auto dir = ReportSubdir(reports_dir, "orphans-" + EscapeReportName(account) + "-" + EscapeReportName(bucket) +
                                           "-" + timestamp);
  if (!dir.ok()) return dir.err();
  return BatchLocation{*dir, "orphan"};
}

Result<BatchLocation> VolumeOrphanLocation(const std::string& reports_dir, const std::string& host,
                                           const std::string& volume, const std::string& timestamp) {
  auto dir = ReportSubdir(reports_dir, "orphans-in-db-for-tier-" + EscapeReportName(host) + "-" +
                                           EscapeReportName(volume) + "-" + timestamp);
  if (!dir.ok()) return dir.err();
  return BatchLocation{*dir, "orphans"};
}

Result<std::string> ValidationReportDir(const std::string& reports_dir, const std::string& fileid) {
  // The file id is the whole component here, so an empty id or ".." passes the escaping unchanged
  // and is refused by ReportSubdir.
  return ReportSubdir(reports_dir, EscapeReportName(fileid));
}

std::string FileOrphanReportPath(const std::string& reports_dir, const std::string& timestamp) {
  return reports_dir + "orphans-in-db-for-file/orphans" + timestamp + ".json";
}

std::string SiblingsReportPath(const std::string& reports_dir, const std::string& timestamp) {
  return reports_dir + "list-siblings/siblings" + timestamp + ".json";
}

std::string ParentsReportPath(const std::string& reports_dir, const std::string& timestamp) {
  return reports_dir + "get-parent/parents" + timestamp + ".json";
}

// "a//b/c.json" gives "a/b", "c.json" gives ".", and "/c.json" gives "/" because the part before
// its slash is empty.
std::string ReportDirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string clean;
  for (char c : dir) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "/" : clean;
}

Error MakeReportDir(const std::string& dir) {
  for (;;) {
    if (::mkdir(dir.c_str(), 0777) == 0) return nullptr;
    if (errno == EINTR) continue;
    // A directory that is already there counts as success, even if another process made it just
    // before this call. Anything else under that name is an error.
    if (errno == EEXIST) {
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
      errno = ENOTDIR;
    }
    return platform::Errorf("mkdir %s: %s", dir, std::strerror(errno));
  }
}

Error WriteReportIntoJson(const Json& record, const std::string& path) {
  const std::string dir = ReportDirOf(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // A failure here is only printed; the write is still tried and its error is returned.
    if (Error err = MakeReportDir(dir)) {
      Print("Error unable to create folder for dataintegrity  " + err->Error() + "\n");
    }
  }
  // The text is complete before the file is touched, so a record that cannot be marshalled leaves
  // an earlier report as it was.
  auto text = platform::json::MarshalIndent(record, "", "  ");
  if (!text.ok()) {
    PrintConsole("WriteReportIntoJson: Failed while Marshilling the orphan Objects");
    return text.err();
  }
  // A report that is written again keeps the mode and owner it was given.
  if (Error err = platform::ReplaceFile(path, *text, 0600)) {
    kxlog::Error("Error writing to json file ", err);
    PrintConsole("WriteReportIntoJson: Failed writing report in the json file");
    return err;
  }
  return nullptr;
}

Error WriteSingleReport(const Json& record, const std::string& path) {
  if (Error err = MakeReportDir(ReportDirOf(path))) {
    Print("Error unable to create folder for kexointegrity  " + err->Error() + "\n");
  }
  if (Error err = WriteReportIntoJson(record, path)) return err;
  Print(platform::Sprintf("Reports can be found at location %s\n", path));
  return nullptr;
}

// ---- batching -----------------------------------------------------------------

void ValidationBatch::Add(FileEntry entry) {
  std::vector<FileEntry> full;
  int64_t count = 0;
  {
    std::lock_guard lk(mu_);
    batch_.push_back(std::move(entry));
    // The count rises under the same lock that takes the entry, so just one task sees each
    // multiple of 1000, takes the batch and names its file by that count.
    count = ++count_;
    if (count % kRecordsPerFile != 0) return;
    full.swap(batch_);
  }
  // The lock is released by now: Write locks mu_ itself, which would deadlock if it were held, and
  // other tasks can go on adding while the file is written.
  Write(std::move(full), count, "writing report ");
}

// Call this after the last Add, since a later entry would wait in batch_ for another Finish or the
// next multiple of 1000. With 2500 entries, Add has written 1000.json and 2000.json and this
// writes 2500.json; with 2000 the rest is empty and nothing is written.
void ValidationBatch::Finish() {
  std::vector<FileEntry> rest;
  int64_t count = 0;
  {
    std::lock_guard lk(mu_);
    rest.swap(batch_);
    count = count_;
  }
  if (!rest.empty()) Write(std::move(rest), count, "Report location ");
}

int64_t ValidationBatch::count() const {
  std::lock_guard lk(mu_);
  return count_;
}

int ValidationBatch::failed_writes() const {
  std::lock_guard lk(mu_);
  return failed_writes_;
}

void ValidationBatch::Write(std::vector<FileEntry> entries, int64_t count, const char* what) {
  const std::string path = dir_ + std::to_string(count) + ".json";
  kxlog::Debug(what, path);
  // The entries are moved into the record, so a failed file is counted but not tried again.
  if (WriteReportIntoJson(ValidateInVolume{std::move(entries)}, path)) {
    std::lock_guard lk(mu_);
    ++failed_writes_;
  }
}

// ---- console ----------------------------------------------------------------------

void Print(const std::string& text) {
  std::cout << text;
  std::cout.flush();
}

std::string getHumanReadableFormat(double x) {
  static const char* const kUnits[] = {"Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  kxlog::Debugf("Total in bytes %v", x);
  size_t unit = 0;
  // Stops at YB even for larger values. 3145728 is divided twice, through 3072 to 3, and prints
  // "3.00 MB"; 1023 is not divided and prints "1023.00 Bytes".
  while (unit + 1 < std::size(kUnits) && x / 1024 >= 1) {
    x /= 1024;
    ++unit;
  }
  return platform::Sprintf("%.2f %s", x, kUnits[unit]);
}

// ---- agent --------------------------------------------------------------------------

Result<FileInfo> GetFileInfoFromAgentVolume(const std::string& path, const std::string& agent) {
  kxlog::Debugf("Calling getfileinfo data %v, agent : %v", path, agent);
  auto reply = PostToAgent(agent, "/api/v1/getfileinfo", Json(path));
  if (!reply.ok()) {
    kxlog::Errorf("Error while fetching file info from agent file path - %s, err - %v", path, reply.err());
    // The error goes back unchanged, so a caller can tell "Bad Request", a path that does not
    // exist, from other failures.
    return reply.err();
  }
  auto info = DecodeFileInfo(*reply);
  if (!info.ok()) {
    kxlog::Errorf("Error while unmarshalling json for file path %s, err - %v", path, info.err());
    return info.err();
  }
  kxlog::Debugf("data after unmarshall %v", *info);
  return info;
}

}  // namespace kexointegrity::common
