#include "tools/kexoconfig/certs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/termhold.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"

namespace kexoconfig {

KeyOps InstallationKeyOps(const std::string& certs_dir) {
  KeyOps ops;
  ops.init_keys = [certs_dir] { return crypt::InitKeys(certs_dir); };
  ops.init_kexo_keys = [] { return crypt::InitKEXOKeys(); };
  ops.rewrap = [] { return crypt::ReWrapKEXOKey(); };
  ops.has_wrapped_key = [] { return crypt::HasKEXOEncKey(); };
  return ops;
}

Certificates::Certificates(CertSources sources, KeyOps ops, std::string certs_dir)
    : sources_(std::move(sources)), ops_(std::move(ops)), dir_(std::move(certs_dir)) {}

platform::Error Certificates::copyCerts() {
  key_handled_ = false;
  // Every file is read and judged (and the KEXO key loaded or re-wrapped,
  // which may take store round trips) before any is written; the files
  // judged before a failure are still written, as a pass that wrote them
  // one by one would have.
  std::vector<Write> writes;
  platform::Error judged = Install(sources_.ca, InstalledCA(), writes);
  if (!judged) judged = Install(sources_.cert, InstalledCert(), writes);
  if (!judged) judged = Install(sources_.key, InstalledKey(), writes);
  platform::Error err;
  {
    // The certificate and its key must match: one termination hold across
    // the writes and the key's mode, so that SIGINT or SIGTERM leaves the
    // files of this pass all old or all new. Each write takes a hold of its
    // own inside this one, granted even when the process is already ending;
    // when it was ending before this point, the hold and the first write are
    // refused.
    platform::TerminationHold hold;
    for (const Write& w : writes) {
      err = w.replace ? platform::ReplaceFile(w.path, w.data, w.new_mode)
                      : platform::WriteFileAtomic(w.path, w.data, w.new_mode);
      if (err) break;
    }
    if (!err) err = judged;
    if (!err && chmod(InstalledKey().c_str(), 0600) != 0) {
      err = platform::Errorf("chmod %s: %s", InstalledKey(), std::strerror(errno));
    }
  }
  if (!err && key_handled_) phase_ = !phase_;
  return err;
}

platform::Error Certificates::Install(const std::string& source, const std::string& installed,
                                      std::vector<Write>& writes) {
  if (source.empty() || source == installed) return nullptr;
  auto data = platform::ReadFile(source);
  if (!data.ok()) {
    kxlog::LogFields{"ENCRYPT", "CRYPT", data.err()}.Errorf("failed to read input file: %s, err:%v", source,
                                                            data.err());
    return data.err();
  }
  // The key is never readable by others, not even for a moment.
  const mode_t new_mode = installed == InstalledKey() ? 0600 : 0000;
  struct stat st;
  if (stat(installed.c_str(), &st) != 0) {
    if (errno != ENOENT) return platform::Errorf("stat %s: %s", installed, std::strerror(errno));
    writes.push_back({installed, std::move(*data), new_mode, false});
    return nullptr;
  }
  auto old = platform::ReadFile(installed);
  if (!old.ok()) return old.err();
  // The file keeps its mode, owner and group.
  auto overwrite = [&]() -> platform::Error {
    writes.push_back({installed, std::move(*data), new_mode, true});
    return nullptr;
  };

  const bool changed = !old->empty() && *old != *data && ops_.has_wrapped_key();
  if (!changed) return overwrite();

  auto load = [&] {
    platform::Error e = ops_.init_keys();
    if (!e) e = ops_.init_kexo_keys();
    return e;
  };
  if (phase_) {
    // Second pass: the KEXO key is wrapped and stored anew once, before the
    // first changed file is installed.
    platform::Error e;
    if (!key_handled_) {
      e = load();
      if (!e) e = ops_.rewrap();
    }
    if (!e) e = overwrite();
    key_handled_ = true;
    return e;
  }
  // First pass.
  if (key_handled_) return nullptr;  // held back for the second pass
  if (!load()) {
    key_handled_ = true;
    return nullptr;  // held back for the second pass
  }
  if (!load()) {
    phase_ = true;
    key_handled_ = true;
    return overwrite();
  }
  platform::Error e = load();
  if (e) {
    kxlog::LogFields{"ENCRYPT", "CRYPT", e}.Errorf("incoming cert diff from old content: %s", e);
  } else {
    e = ops_.rewrap();
  }
  key_handled_ = true;
  return e;
}

platform::Error updatezkuri(const std::string& zk_uri, const std::string& config_file) {
  auto text = platform::ReadFile(config_file);
  if (!text.ok()) return text.err();
  auto out = kxzk::ReplaceZkUriLines(*text, zk_uri);
  if (!out.ok()) return out.err();
  return platform::ReplaceFile(config_file, *out, 0600);
}

platform::Error EnsureCredsDir(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return platform::Errorf("credentials directory %s: not a directory", path);
  }
  if (errno != ENOENT || mkdir(path.c_str(), 0700) != 0) {
    return platform::Errorf("credentials directory %s: %s", path, std::strerror(errno));
  }
  // The file-creation mask may have taken bits off; the owner is root
  // whoever runs the tool.
  if (chmod(path.c_str(), 0700) != 0 || chown(path.c_str(), 0, 0) != 0) {
    return platform::Errorf("credentials directory %s: %s", path, std::strerror(errno));
  }
  return nullptr;
}

bool checkIfReconfigure(const KeyOps& ops) {
  if (ops.init_keys()) return false;
  if (!ops.has_wrapped_key()) return false;
  return !ops.init_kexo_keys();
}

}  // namespace kexoconfig
