/*
 * Holds the parts of the connector look-up that do not depend on the connector's type, with the
 * lock they share. The look-up calls RebuildFromJournal with that lock held, and connectors reach
 * the table only through the put callback.
 */
#include "microservices/common/cloudprovider/provider/connectorcache.h"

#include "shared/jorverr/jorverr.h"

namespace provider {

std::mutex cloudObjectsLock;

platform::Error NoConnector(const char* message) {
  return jorverr::New(jorverr::ErrInvalidCloudStorageResrcName, message);
}

platform::Result<DownloadObjectOutput> DownloadOutput(platform::Result<Downloaded> got) {
  if (!got) return got.err();
  DownloadObjectOutput out;
  out.Checksum = std::move(got->checksum);
  out.BufPtr = std::move(got->buf);
  return out;
}

namespace internal {

// True does not mean that a connector was put, only that the caller should look in the table
// again. As put runs under the caller's lock, it must not take cloudObjectsLock.
bool RebuildFromJournal(const kxlog::LogFields& log, const char* unreadable_account,
                        std::string kxalmsg::DbCloudAccount::*secret, kxalmsg::CloudAccountIDT account_id,
                        const std::string& bucket,
                        const std::function<void(const kxalmsg::DbCloudAccount&, const kxalmsg::DbTier&,
                                                 const std::string& secret)>& put) {
  const JournalAccess journal = Journal();
  auto tiers = journal.FindByCloudIDInTiersJournal(account_id);
  if (!tiers) return true;
  for (const kxalmsg::DbTier& tier : *tiers) {
    if (tier.CloudStorageResrcName != bucket) continue;
    auto account = journal.FindByIDInCloudAccountJournal(account_id);
    if (!account) {
      if (!unreadable_account) continue;
      log.Errorf(unreadable_account, account.err());
      return false;
    }
    auto opened = journal.DecryptWithKEXOEncKeyStr((*account).*secret);
    // A secret that does not open skips this tier only.
    if (!opened) continue;
    put(*account, tier, *opened);
  }
  return true;
}

}  // namespace internal

}  // namespace provider
