// The providers' tables of per-bucket connectors, the one lock of the cloud
// layer, and the shape every account-level object operation shares.
//
// Each provider (S3, Azure Blob, Cloud Storage) keeps its connectors in a
// table from bucket name (compared exactly) to connector, made on first
// need. A connector enters the table when the registry builds the provider
// (AddTierConnectors: one per tier bucket of the account) or, for a bucket
// asked for later, when GetConnector rebuilds it from the journal (the
// account's tiers, its row and its stored secret). Within one pass over the
// tiers, a later tier naming the same bucket replaces an earlier one's
// connector. Nothing is ever removed.
//
// Threads: cloudObjectsLock guards the registry of providers and every
// connector table. GetConnector holds it from its first look-up to its
// last, a rebuild included, so that of two threads asking at once for a
// missing bucket the second finds the connector the first put in;
// AddTierConnectors takes it for each insertion. Both take the lock
// themselves: never call them, or CallConnector, while holding it. A
// connector handed out is shared by every thread and never changed; its
// store requests run outside the lock, any number at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "microservices/common/cloudprovider/provider/provider.h"
#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "shared/kxlog/kxlog.h"

namespace provider {

// The one process-wide lock of the cloud layer (see above).
extern std::mutex cloudObjectsLock;

// A provider's table of connectors: absent until first needed.
template <class Ptr>
using ConnectorTable = std::optional<std::map<std::string, Ptr>>;

// Opens the connector of the tier's bucket from the account's journal row
// and the row's stored secret, opened. Each provider has one.
template <class Ptr>
using OpenConnector = platform::Result<Ptr> (*)(const kxalmsg::DbCloudAccount& account, const kxalmsg::DbTier& tier,
                                                const std::string& secret);

// What the look-up on demand needs to know of a provider.
template <class Ptr>
struct ConnectorKind {
  // The provider's log labels.
  const kxlog::LogFields& (*log)();
  // The error line of a bucket missing from the table ("%v": the bucket).
  const char* miss;
  // The column of the account's row that holds the sealed secret.
  std::string kxalmsg::DbCloudAccount::*secret;
  OpenConnector<Ptr> open;
  // Unset: a tier whose account row cannot be read gets no connector, and
  // the look-up goes on. Set: such a read ends the look-up with nothing
  // found, after this error line ("%v": the read's error).
  const char* unreadable_account = nullptr;
};

// The error of an account-level operation on a bucket without a connector:
// ErrInvalidCloudStorageResrcName with the message, wrapping nothing.
platform::Error NoConnector(const char* message);

// An account-level download's result: the connector's buffer (now the
// caller's) and checksum; a failed download gives its error alone.
platform::Result<DownloadObjectOutput> DownloadOutput(platform::Result<Downloaded> got);

namespace internal {

// The rebuild of a missing bucket's connector, the lock held by the caller:
// for each tier of the account naming the bucket, the account's row and its
// secret opened, handed to put. False: the look-up ends with nothing found.
bool RebuildFromJournal(const kxlog::LogFields& log, const char* unreadable_account,
                        std::string kxalmsg::DbCloudAccount::*secret, kxalmsg::CloudAccountIDT account_id,
                        const std::string& bucket,
                        const std::function<void(const kxalmsg::DbCloudAccount&, const kxalmsg::DbTier&,
                                                 const std::string& secret)>& put);

template <class R>
struct ResultValue {};
template <class T>
struct ResultValue<platform::Result<T>> {
  using type = T;
};

}  // namespace internal

// The bucket's connector with true, or nothing with false. A bucket missing
// from the table is logged and rebuilt from the journal first. Takes
// cloudObjectsLock.
template <class Ptr>
std::pair<Ptr, bool> GetConnector(ConnectorTable<Ptr>& table, const ConnectorKind<Ptr>& kind,
                                  kxalmsg::CloudAccountIDT account_id, const std::string& bucket) {
  std::lock_guard lk(cloudObjectsLock);
  if (!table) table.emplace();
  if (auto it = table->find(bucket); it != table->end()) return {it->second, true};
  kind.log().Errorf(kind.miss, bucket);
  const bool go_on = internal::RebuildFromJournal(
      kind.log(), kind.unreadable_account, kind.secret, account_id, bucket,
      [&](const kxalmsg::DbCloudAccount& account, const kxalmsg::DbTier& tier, const std::string& secret) {
        auto conn = kind.open(account, tier, secret);
        if (conn) (*table)[bucket] = std::move(*conn);
      });
  if (go_on) {
    if (auto it = table->find(bucket); it != table->end()) return {it->second, true};
  }
  return {nullptr, false};
}

// A connector for every tier of the account, as the registry adds them when
// it builds a provider: the table is made when absent, a connector that
// does not open is skipped, and a failed tier read adds none.
template <class Ptr>
void AddTierConnectors(ConnectorTable<Ptr>& table, OpenConnector<Ptr> open, const kxalmsg::DbCloudAccount& account,
                       const std::string& secret) {
  {
    std::lock_guard lk(cloudObjectsLock);
    if (!table) table.emplace();
  }
  auto tiers = Journal().FindByCloudIDInTiersJournal(account.ID);
  if (!tiers) return;
  for (const kxalmsg::DbTier& tier : *tiers) {
    auto conn = open(account, tier, secret);
    if (!conn) continue;
    std::lock_guard lk(cloudObjectsLock);
    (*table)[tier.CloudStorageResrcName] = std::move(*conn);
  }
}

// Every account-level object operation once its debug lines are written:
// the bucket's connector (GetConnector), then the connector's WithTimeOut
// form called with the default limit, the bucket and args. A bucket without
// a connector gives the NoConnector error with message, beside an empty
// value where the operation returns one.
template <class Ptr, class Method, class... Args>
auto CallConnector(ConnectorTable<Ptr>& table, const ConnectorKind<Ptr>& kind, kxalmsg::CloudAccountIDT account_id,
                   const std::string& bucket, const char* message, Method method, Args&&... args) {
  using Connector = typename Ptr::element_type;
  using R = std::invoke_result_t<Method, const Connector&, std::chrono::nanoseconds, const std::string&, Args...>;
  auto [conn, found] = GetConnector(table, kind, account_id, bucket);
  if (!found) {
    if constexpr (std::is_same_v<R, platform::Error>) {
      return R(NoConnector(message));
    } else {
      return R(typename internal::ResultValue<R>::type{}, NoConnector(message));
    }
  }
  return std::invoke(method, std::as_const(*conn), std::chrono::nanoseconds(kDefaultTimeOut), bucket,
                     std::forward<Args>(args)...);
}

}  // namespace provider
