// A journal entry's place in the file tree: its path on its agent's volume,
// its parents and its siblings. The tree's top is the entry "root"; the
// entries right below it are volumes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace kexointegrity::processor {

inline constexpr const char* kRootID = "root";
// Every volume path starts here.
inline constexpr const char* kVolumeRoot = "/media/duv";
// The cloud-back volume suffix when the configuration store gives none.
inline constexpr const char* kDefaultCbvSuffix = "_CBV";

// A journal name, or the configuration store's cloud-back suffix, that
// cannot go into a volume path: it holds "/" or a NUL, or is empty, "." or
// "..", and so would name a place outside its directory (an empty name
// drops out of the joined path: "VOL1//a.txt" is "VOL1/a.txt"). Such a
// value is never joined into a path asked of an agent. An empty suffix is
// taken: the volume's own name, never empty, then stands alone.
class RefusedPathName : public platform::TextError {
 public:
  using TextError::TextError;
};

// nullptr when value can be joined into a volume path as a name (or, for
// a suffix that is not empty, as part of the volume's name); otherwise a
// RefusedPathName
// whose text names the value and `source`, where it came from ("the journal
// name of fileid X", "the configuration parameter cbvprefix").
platform::Error CheckPathName(std::string_view value, const std::string& source);

// What the tree walks read: the journal and the configuration store.
struct TreeSources {
  jorvsql::SqlDB* journal = nullptr;
  std::function<platform::Result<std::string>(const std::string& key)> config_param;
};

// The installation's journal handle and configuration store.
TreeSources InstallationSources();

// Every chunk id of the file, page after page; a failed page is logged and
// returned.
platform::Result<std::vector<std::string>> AllChunkIDs(const std::string& fileid, jorvsql::SqlDB& journal);

// The entry's path on its agent's volume: "/media/duv/<volume><suffix>/..."
// ("/media/duv/<volume>/..." for an entry under TTL watch). A parent chain
// that loops, or ends before "root", fails; so does a name on the chain, or
// a suffix, that CheckPathName refuses.
platform::Result<std::string> GetPathfromDB(const std::string& fileid,
                                            const TreeSources& sources = InstallationSources());

struct AgentPath {
  std::string agent;  // the agent's host
  std::string path;
};

// GetPathfromDB, then the entry's agent is asked whether the path exists.
// Success gives the agent's host without its port. On failure the value
// holds what was found so far: the path once it was built, and the agent's
// host (as the journal records it) once it was found.
platform::Result<AgentPath> GetPathfromDBAndValidate(const std::string& fileid,
                                                     const TreeSources& sources = InstallationSources());

// Every parent id the journal holds for the entry, in the journal's order.
platform::Result<std::vector<std::string>> GetParentID(const std::string& fileid,
                                                       const TreeSources& sources = InstallationSources());

struct SiblingsResult {
  std::vector<std::string> children;  // of the first parent, the entry itself included
  std::string parent;
};

// The children of the entry's first parent.
platform::Result<SiblingsResult> GetSiblingsInfo(const std::string& fileid,
                                                 const TreeSources& sources = InstallationSources());

}  // namespace kexointegrity::processor
