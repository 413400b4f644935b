// Whole-file writes: a temporary file beside the file written, fsync, final
// mode, rename over it. A crash leaves the old file or the new one, never a
// half-written one.
//
// A path that is a symbolic link (a chain of them included) is followed to
// its final target, and that target is replaced in its own directory: the
// link stays a link and shows the new content; a dangling link gets its
// target created. A link is followed only where the kernel's rule for shared
// directories would follow it, wherever it lies in the path (a directory
// part as well as the end): in a sticky world-writable directory (/tmp)
// only a link owned by this user (effective uid) or by the directory's
// owner; any other fails the write, naming the link, and nothing is
// written. The path is walked one name at a time from a directory
// descriptor, each link judged against the directory that holds it, and the
// file is staged, renamed and (in place) rewritten through the descriptor
// of the directory the walk ends in: nothing is looked up by name again
// between the check and the write. A link put at the final target after
// the walk is not followed in turn: the rename replaces it, and the
// in-place write below (or ReplaceFile reading the mode and owner to keep)
// fails on it.
//
// A file that a rename cannot replace (a file mounted on its own: EBUSY,
// EXDEV) is rewritten in place instead, and a failed in-place write puts the
// old content back. Mode bits the new mode takes away are taken before the
// first byte is written and bits it adds are given only once the new content
// is flushed, so neither content is ever readable under a wider mode than
// its own (the same when the old content is put back). There is no atomic
// way to rewrite such a file: a crash of the machine in the middle of it can
// still leave new bytes followed by old ones.
//
// SIGINT and SIGTERM: every write below (and each half of a staged one)
// runs under a TerminationHold (termhold.h), so a signal ends the process
// only once a write in progress is whole and its staged file renamed or
// removed. A file staged by StageFile and not yet committed or discarded is
// removed when a signal ends the process. Once the process is ending on a
// signal, a write not yet started is refused ("not started, the process is
// ending on a signal"), unless its thread already holds a TerminationHold:
// files that must change together are written under one hold taken around
// all of them, so that a signal leaves them all old or all new.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform {

// Writes data as the whole file with exactly mode.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// A whole-file write that replaces an existing file with its mode, owner and
// group kept; a file that does not exist yet is created with new_mode.
Error ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode);

// mode less the process's file-creation mask: what open(2) gives a file it
// creates with mode.
mode_t LessUmask(mode_t mode);

// The file that a write to path lands in: path itself, or the path through
// the symbolic links it names, in its directory parts as well as at its end
// (a relative link read from the link's own directory). Not checked for
// existence. A link that is not to be followed
// (see above) is an error naming it.
Result<std::string> WriteTarget(const std::string& path);

// The two halves of a whole-file write, for callers that replace several
// files together. StageFile makes a complete temporary file beside path's
// write target (hidden name), with its final mode, flushed to disk, and
// returns its path. CommitFile makes the staged file take the target's
// place (in place where a rename cannot); the staged file is gone after it,
// whatever the outcome (when refused as the process ends, by the end).
// DiscardStaged removes a staged file that is not to be committed. Only a
// path that StageFile returned, and not yet committed or discarded, is
// taken: the staged file is found again by the directory it was made in.
Result<std::string> StageFile(const std::string& path, std::string_view data, mode_t mode);
Error CommitFile(const std::string& staged, const std::string& path);
void DiscardStaged(const std::string& staged);

// Flushes a directory's entries (after renames into it).
void SyncDir(const std::string& dir);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

bool FileExists(const std::string& path);

namespace testing {

// Called on the writing thread, still under the write's hold, each time
// WriteFileAtomic, ReplaceFile or CommitFile has put its file in place, with
// the path the caller named: for tests that need something to happen
// between the writes of files that change together (a signal). nullptr
// removes it.
void SetAfterWriteHook(std::function<void(const std::string& path)> hook);

}  // namespace testing

// Opens path for appending (a log file), creating it with mode (less the
// process's file-creation mask) when absent; close-on-exec. The error names
// the path: "open <path>: <reason>".
Result<std::FILE*> OpenAppend(const std::string& path, mode_t mode);

}  // namespace platform
