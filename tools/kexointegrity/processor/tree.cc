/*
 * Climbs the journal from an entry to the root, joining the names into a volume path, and pages
 * through siblings and chunk ids. GetPathfromDB does the climb and passes each name through
 * CheckPathName before joining it; GetPathfromDBAndValidate builds on it and then asks the agent
 * about the result. The functions keep no state between calls: what they read comes from the
 * handles passed in, and journal errors go back to the caller unchanged.
 */
#include "tools/kexointegrity/processor/tree.h"

#include <set>

#include "platform/sql/errors.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "tools/kexointegrity/common/report.h"

namespace kexointegrity::processor {

using platform::Error;
using platform::Result;

// The whole value is compared with "." and "..", so "..a.." and "..." pass. The slash test runs
// first, so "../x" is refused for its "/". A null why never reaches the error, because the
// accepting branch returns before it.
Error CheckPathName(std::string_view value, const std::string& source) {
  const char* why = nullptr;
  if (value.find('/') != std::string_view::npos) {
    why = " (it holds \"/\")";
  } else if (value.find('\0') != std::string_view::npos) {
    why = " (it holds a NUL)";
  } else if (value.empty() || value == "." || value == "..") {
    why = "";
  } else {
    return nullptr;
  }
  return std::make_shared<RefusedPathName>(
      platform::Sprintf("%s is %q, which cannot go into a volume path%s", source, value, why));
}

TreeSources InstallationSources() {
  return TreeSources{&jorvsql::Instance(), [](const std::string& key) { return kxzk::GetConfigParam(key); }};
}

// The TTL lookup comes first, and its failure ends the call before any climbing. Its answer is
// used only at the end, to decide whether the suffix applies.
Result<std::string> GetPathfromDB(const std::string& fileid, const TreeSources& s) {
  auto ttl = s.journal->CheckforTTLFileID(fileid);
  if (!ttl.ok()) return ttl.err();
  kxlog::Debugf("Getting path for id %s", fileid);
  if (fileid == kRootID) {
    return platform::Errorf("fileid %s is the top of the tree and lies on no volume", fileid);
  }

  // Grows at the front as the loop climbs: "/a.txt", then "/dir/a.txt", then "/VOL1/dir/a.txt".
  std::string path;
  std::set<std::string> seen;
  for (std::string current = fileid; current != kRootID;) {
    // Without this set a looping chain would never reach the root and the loop would not end. An
    // entry that is its own parent is caught on the second pass.
    if (!seen.insert(current).second) {
      Error err = platform::Errorf("the parent chain of fileid %s loops back to %s", fileid, current);
      kxlog::Errorf("Error %v while finding parent for fileid %v in table ", err, current);
      return err;
    }
    auto name = s.journal->GetNameByID(current);
    if (!name.ok()) {
      kxlog::Errorf("Error %v while getting name for fileid %v in table ", name.err(), current);
      return name.err();
    }
    if (Error err = CheckPathName(*name, "the journal name of fileid " + current)) {
      kxlog::Errorf("Error %v while getting path for fileid %v", err, fileid);
      return err;
    }
    path = "/" + *name + path;
    auto parents = s.journal->GetParentId(current);
    if (!parents.ok()) {
      kxlog::Errorf("Error %v while finding parent for fileid %v in table ", parents.err(), current);
      return parents.err();
    }
    // Only the first parent is followed, so an entry with several parents still gets a single
    // path.
    current = parents->front();
  }

  // Returns before the configuration store is read, so an unusable suffix cannot fail a watched
  // entry.
  if (ttl->Watched) return kVolumeRoot + path;

  // The first component is the volume, whose cloud-back form carries the
  // suffix.
  size_t end = path.find('/', 1);
  // The search for end starts at 1 to skip the leading slash. For "/VOL1/dir/a.txt" end is 5,
  // volume is "VOL1" and rest is "/dir/a.txt"; for "/VOL1" there is no second slash and rest stays
  // empty.
  std::string volume = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  std::string rest = end == std::string::npos ? "" : path.substr(end);
  std::string suffix = kDefaultCbvSuffix;
  // A store that cannot be read is no error and leaves the default in place, while a suffix that
  // was read but refused fails the call.
  if (auto got = s.config_param("cbvprefix"); got.ok()) {
    // An empty suffix is no name of its own: the volume's name, checked
    // above, then stands alone.
    if (Error err = got->empty() ? nullptr : CheckPathName(*got, "the configuration parameter cbvprefix")) {
      kxlog::Errorf("Error %v while getting path for fileid %v", err, fileid);
      return err;
    }
    suffix = *got;
  } else {
    kxlog::Error("Did not get cloud back volume suffix from zk, defaulting to _cbv");
  }
  return std::string(kVolumeRoot) + "/" + volume + suffix + rest;
}

// Any failure of the agent request is returned as it came, so an error here does not by itself
// mean that the path is missing.
Result<AgentPath> GetPathfromDBAndValidate(const std::string& fileid, const TreeSources& s) {
  auto path = GetPathfromDB(fileid, s);
  if (!path.ok()) {
    kxlog::Errorf("Error %v while getting path for fileid %v in database ", path.err(), fileid);
    return {AgentPath{}, path.err()};
  }
  auto agent = s.journal->GetAgentFromFileID(fileid);
  if (!agent.ok()) {
    kxlog::Errorf("Error getting agent for file id %v", fileid);
    return {AgentPath{"", *path}, agent.err()};
  }
  if (auto info = common::GetFileInfoFromAgentVolume(*path, *agent); !info.ok()) {
    kxlog::Errorf("Error validating path %v on agent %v for file id %v", *path, *agent, fileid);
    return {AgentPath{*agent, *path}, info.err()};
  }
  // Cuts at the first colon: "host1:9000" gives "host1". Without a colon, find gives npos and the
  // whole string is kept.
  return AgentPath{agent->substr(0, agent->find(':')), *path};
}

Result<std::vector<std::string>> GetParentID(const std::string& fileid, const TreeSources& s) {
  auto parents = s.journal->GetParentId(fileid);
  if (!parents.ok()) {
    kxlog::Errorf("Error %v while finding parent for fileid %v", parents.err(), fileid);
    return parents.err();
  }
  // An empty list becomes ErrNoRows, so a successful result holds at least one parent.
  if (parents->empty()) {
    kxlog::Debugf("There is no parentid exists in database with given fileid or wrong fileid is provided %s \n",
                  fileid);
    return platform::sql::ErrNoRows;
  }
  if (parents->size() == 1) {
    kxlog::Debugf("Successfullly retrieves parentid %s from database for given fileid %s \n", parents->front(),
                  fileid);
  } else {
    kxlog::Debugf("There are multiple parentids exists in database with given fileid %s \n", fileid);
  }
  return parents;
}

Result<SiblingsResult> GetSiblingsInfo(const std::string& fileid, const TreeSources& s) {
  auto parents = s.journal->GetParentId(fileid);
  if (!parents.ok()) {
    kxlog::Errorf("Error %v while finding parentid for fileid %s in table ", parents.err(), fileid);
    return parents.err();
  }
  // Unlike GetParentID, an empty parent list is a success here, with no parent and no children.
  if (parents->empty()) {
    kxlog::Errorf("There is no parentid for fileid %s in table ", fileid);
    return SiblingsResult{};
  }
  kxlog::Debugf("Finding fileids for siblings of a file with fileid %s, parentid %+v", fileid, *parents);
  SiblingsResult out;
  out.parent = parents->front();
  // Stops at the first empty page rather than at a short one, which costs one extra query. A
  // failed page drops the children gathered so far.
  for (int64_t offset = 0;; offset += jorvsql::kPageSize) {
    auto page = s.journal->GetChildrenFileIds(out.parent, offset);
    if (!page.ok()) {
      kxlog::Errorf("Error %v while finding siblings for fileid %v in table ", page.err(), fileid);
      return page.err();
    }
    if (page->empty()) break;
    out.children.insert(out.children.end(), page->begin(), page->end());
  }
  kxlog::Debugf("Successfully returning  siblings list of a file with fileid %s", fileid);
  return out;
}

// Pages like GetSiblingsInfo. The caller gets all the chunk ids or an error, never a partial list.
Result<std::vector<std::string>> AllChunkIDs(const std::string& fileid, jorvsql::SqlDB& journal) {
  std::vector<std::string> chunks;
  for (int64_t offset = 0;; offset += jorvsql::kPageSize) {
    auto page = journal.GetChunkIDs(fileid, offset);
    if (!page.ok()) {
      kxlog::Errorf("Error %v while getting chunks for fileid %v in table ", page.err(), fileid);
      return Result<std::vector<std::string>>(page.err());
    }
    if (page->empty()) break;
    chunks.insert(chunks.end(), page->begin(), page->end());
  }
  return chunks;
}

}  // namespace kexointegrity::processor
