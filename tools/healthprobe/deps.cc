// The installation behind the probes: real commands, requests, store and
// checks.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "config/common/config.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/kxzk/kxzk.h"
#include "tools/healthprobe/healthprobe.h"

namespace healthprobe {

// Out and Err share mu_, so texts written by different threads through one Console do not mix,
// even across the two streams.
void Console::Out(std::string_view text) {
  std::lock_guard lk(mu_);
  out_(text);
}

// The newline is joined on first so that text and line end go out under one lock. Out takes mu_,
// so it is not held here.
void Console::Outln(std::string_view text) {
  std::string line(text);
  line += '\n';
  Out(line);
}

void Console::Err(std::string_view text) {
  std::lock_guard lk(mu_);
  err_(text);
}

std::shared_ptr<Console> Console::Std() {
  auto write = [](std::FILE* f) {
    return [f](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), f);
      // Flushing after each write makes output appear at once even when the stream is a pipe or
      // file, which stdio would otherwise buffer.
      std::fflush(f);
    };
  };
  return std::make_shared<Console>(write(stdout), write(stderr));
}

Deps RealDeps() {
  Deps d;
  d.console = Console::Std();
  d.run = [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return platform::process::Run(argv, platform::process::RunOptions{limit});
  };
  // Every request may take up to 300 seconds.
  d.transport = NewTransport(d.paths, std::chrono::seconds(300));
  d.store.get_param = [](const std::string& key) { return kxzk::GetConfigParam(key); };
  d.store.decrypt = [](const std::string& sealed) { return crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(sealed); };
  d.validate.kafka = common::ValidateKafkaURI;
  d.validate.search = common::ValidateOSURI;
  d.validate.database = common::ValidateDBCred;
  d.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  // The final 1 makes setenv replace a variable that already exists.
  d.set_env = [](const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); };
  return d;
}

}  // namespace healthprobe
