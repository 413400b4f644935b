// kexointegrity's reports: the records, their files under the reports
// directory (JSON indented by two blanks, files 0600, directories 0777),
// the batching of large reports 1000 records per file, the console lines,
// and the agent's file-information request that several commands share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fmt.h"
#include "platform/base/result.h"
#include "platform/json/json.h"
#include "shared/kxlog/kxlog.h"

namespace kexointegrity::common {

using Json = platform::json::Json;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr const char* kReportsDir = "/var/opt/tolvar/log/kexo/integrity/";
inline constexpr int64_t kRecordsPerFile = 1000;

// A report time stamp: decimal Unix seconds.
std::string TimeStampOf(TimePoint t);

// ---- records ----------------------------------------------------------------

// One cloud object that no journal object names.
struct ObjectInfo {
  std::string ObjectID;
  TimePoint LastModified{};
  int64_t Size = 0;
  Json ToJson() const;
};

// The cloud orphan report.
struct OrphanObjects {
  using Item = ObjectInfo;
  std::string CloudAccountName;
  std::string BucketName;
  std::string TimeStamp;
  std::vector<ObjectInfo> Orphans;
  Json ToJson() const;
};

struct OrphanInfo {
  std::string ObjectId;
  std::string ChunkId;
  Json ToJson() const;
};

// The per-file journal orphan report.
struct OrphanInfoForFile {
  std::string FileId;
  std::string TimeStamp;
  std::vector<OrphanInfo> Orphans;
  Json ToJson() const;
};

// One file with journal objects its bucket does not hold.
struct ObjectInfoFromDB {
  std::string FileId;
  std::vector<std::string> ObjectId;
  Json ToJson() const;
};

// The volume journal orphan report.
struct OrphanObjectsFromDB {
  using Item = ObjectInfoFromDB;
  std::string HostName;
  std::string VolumeName;
  std::string TimeStamp;
  std::vector<ObjectInfoFromDB> Orphans;
  Json ToJson() const;
};

struct SiblingsInfo {
  std::string FileId;
  std::string ParentId;
  std::string TimeStamp;
  std::vector<std::string> Siblings;
  Json ToJson() const;
};

struct ParentInfo {
  std::string FileId;
  std::string TimeStamp;
  std::vector<std::string> Parents;
  Json ToJson() const;
};

struct FileEntry {
  std::string fileid;
  std::string filename;
  std::string status;  // "exists", "not exists" or "unknown"
  Json ToJson() const;
};

// The volume validation report.
struct ValidateInVolume {
  std::vector<FileEntry> entries;
  Json ToJson() const;
};

// What an agent answers to a file-information request.
struct FileInfo {
  int64_t Size = 0;
  TimePoint ModTime{};
  bool IsDir = false;
  // "{Size ModTime IsDir}" for log lines.
  std::string String() const;
};

// Decodes an agent's reply: keys matched without regard to letter case,
// missing keys left zero, other keys ignored.
platform::Result<FileInfo> DecodeFileInfo(std::string_view body);

// ---- files --------------------------------------------------------------------

// A name taken into a report path (account, bucket, host, volume, file id)
// with "%" and "/" escaped as %25 and %2F, so it stays inside its own path
// component.
std::string EscapeReportName(std::string_view name);

// dir + component + "/": the directory of a report. A component that is
// empty, "." or ".." is refused, as is a name that holds a NUL byte.
platform::Result<std::string> ReportSubdir(const std::string& reports_dir, const std::string& component);

// Where the files of a batched report go: dir + stem + k + ".json".
struct BatchLocation {
  std::string dir;   // ends with "/"
  std::string stem;  // "orphan" or "orphans"
  std::string File(int64_t k) const;
};

// orphans-<account>-<bucket>-<time>/orphan<k>.json
platform::Result<BatchLocation> CloudOrphanLocation(const std::string& reports_dir, const std::string& account,
                                                    const std::string& bucket, const std::string& timestamp);
// orphans-in-db-for-tier-<host>-<volume>-<time>/orphans<k>.json
platform::Result<BatchLocation> VolumeOrphanLocation(const std::string& reports_dir, const std::string& host,
                                                     const std::string& volume, const std::string& timestamp);
// <file id>/: the directory of the volume validation report.
platform::Result<std::string> ValidationReportDir(const std::string& reports_dir, const std::string& fileid);

// The single-file reports.
std::string FileOrphanReportPath(const std::string& reports_dir, const std::string& timestamp);
std::string SiblingsReportPath(const std::string& reports_dir, const std::string& timestamp);
std::string ParentsReportPath(const std::string& reports_dir, const std::string& timestamp);

// The directory part of a path, doubled slashes cleaned, without a closing
// slash.
std::string ReportDirOf(const std::string& path);

// Creates the last level of dir (mode 0777 before the file-creation mask)
// when absent.
platform::Error MakeReportDir(const std::string& dir);

// Writes one report file whole: its directory's last level is created when
// absent, then the record, indented by two blanks, replaces the file (mode
// 0600 for a new file; an existing file keeps its mode). Failures are
// printed and logged here and returned.
platform::Error WriteReportIntoJson(const Json& record, const std::string& path);
template <class Record>
platform::Error WriteReportIntoJson(const Record& record, const std::string& path) {
  return WriteReportIntoJson(record.ToJson(), path);
}

// A report of one file: its directory is made first (a failure is printed
// and the write still tried), then the file is written and its location
// printed. A failed write is printed and logged by the writer and returned.
platform::Error WriteSingleReport(const Json& record, const std::string& path);
template <class Record>
platform::Error WriteSingleReport(const Record& record, const std::string& path) {
  return WriteSingleReport(record.ToJson(), path);
}

// Writes text to standard output at once (nothing waits in a buffer).
void Print(const std::string& text);

// ---- batching -----------------------------------------------------------------

// A report written 1000 records per file by one task: file k holds records
// 1000(k-1)+1 .. 1000k. Finish writes the rest and prints where the files
// are, or the line for an empty result.
template <class Report>
class BatchedReport {
 public:
  using Item = typename Report::Item;

  BatchedReport(Report header, BatchLocation location, std::string empty_line)
      : report_(std::move(header)), location_(std::move(location)), empty_line_(std::move(empty_line)) {
    report_.Orphans.clear();
  }

  void Add(Item item) {
    report_.Orphans.push_back(std::move(item));
    ++count_;
    if (count_ % kRecordsPerFile == 0) Write(count_ / kRecordsPerFile);
  }

  // With claim_empty false (a run that failed somewhere), no line claims
  // that nothing was found.
  void Finish(bool claim_empty = true) {
    if (!report_.Orphans.empty()) Write(count_ / kRecordsPerFile + 1);
    if (!last_path_.empty()) {
      Print(platform::Sprintf("Reports can be found at location %s\n", ReportDirOf(last_path_)));
    } else if (claim_empty) {
      Print(empty_line_ + "\n");
    }
  }

  int64_t count() const { return count_; }
  int failed_writes() const { return failed_writes_; }

 private:
  void Write(int64_t k) {
    last_path_ = location_.File(k);
    if (WriteReportIntoJson(report_, last_path_)) ++failed_writes_;
    report_.Orphans.clear();
  }

  Report report_;
  BatchLocation location_;
  std::string empty_line_;
  int64_t count_ = 0;
  std::string last_path_;
  int failed_writes_ = 0;
};

// The volume validation report, filled by many tasks: every 1000th entry
// takes the batch out and writes it as <count>.json; Finish writes the rest
// under the final count.
class ValidationBatch {
 public:
  explicit ValidationBatch(std::string dir) : dir_(std::move(dir)) {}
  void Add(FileEntry entry);
  void Finish();
  int64_t count() const;
  int failed_writes() const;

 private:
  void Write(std::vector<FileEntry> entries, int64_t count, const char* what);

  const std::string dir_;
  mutable std::mutex mu_;
  std::vector<FileEntry> batch_;
  int64_t count_ = 0;
  int failed_writes_ = 0;
};

// ---- console --------------------------------------------------------------------

// Prints the values separated by blanks and followed by an empty line, and
// logs the same text at debug level.
template <class... A>
void PrintConsole(const A&... values) {
  const std::string parts[] = {platform::Sprintf("%v", values)...};
  std::string text;
  for (size_t i = 0; i < sizeof...(A); ++i) text += (i ? " " : "") + parts[i];
  Print(text + "\n\n");
  kxlog::Debugf("%s", text);
}

// A byte count in the largest unit it fills: "1.50 KB", "1023.00 Bytes".
std::string getHumanReadableFormat(double bytes);

// ---- agent ----------------------------------------------------------------------------

// Asks the agent (a host as the journal records it) about a path on its
// volume. A reply with an error status fails with its reason phrase: "Bad
// Request" means the path does not exist there.
platform::Result<FileInfo> GetFileInfoFromAgentVolume(const std::string& path, const std::string& agent);

}  // namespace kexointegrity::common
