// The requests of the Google Cloud Storage provider: the bucket checks of
// both the account and its connectors, and the connector's object
// operations.

#include <set>

#include "microservices/common/cloudprovider/provider/bucketchecks.h"
#include "microservices/common/cloudprovider/provider/gcpmapper/gcs.h"
#include "microservices/common/cloudprovider/provider/gcpmapper/internal.h"
#include "platform/base/timefmt.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace gcpmapper {

namespace internal {

// Turns each bucket or object operation into calls on a StorageClient and logs what fails. Methods
// without a time limit forward to their WithTimeOut form with kDefaultTimeOut, and that form does
// the work. Upload stores a checksum in the object's metadata, and download reads it back from
// there to judge the body. Download and delete first fetch the object's attributes, then act on
// the generation those attributes gave. Both listings follow page tokens until an empty one
// arrives, with PageTokens breaking a loop.
const kxlog::LogFields& Log() {
  // Allocated once on first use and never deleted, so code that logs while static objects are
  // being destroyed still finds it.
  static const kxlog::LogFields* log = new kxlog::LogFields{"DATA", "GCSOPERATION", nullptr};
  return *log;
}

}  // namespace internal

using internal::Log;

namespace {

// A listed object as its log line shows it: "{key 2022-02-01 10:20:30.5
// +0000 UTC 123}".
std::string ObjectText(const provider::ObjectInfo& o) {
  // The edits below rely on a four-digit year and a closing "Z": index 10 is then the "T" between
  // date and time, and the last character is the zone, which the format text writes out as "+0000
  // UTC" instead.
  std::string when = platform::FormatRFC3339Nano(o.LastModified);  // "...T10:20:30.5Z"
  when[10] = ' ';
  when.pop_back();
  return platform::Sprintf("{%s %s +0000 UTC %d}", o.Key, when, o.Size);
}

// The page tokens of one listing: a token that comes back a second time
// would lead round the same pages forever.
class PageTokens {
 public:
  // Records the token as it checks it, so call this once per page. For the tokens "a", "b", "a" it
  // answers false, false, true. An empty token marks the last page and never counts as repeated.
  bool Repeated(const std::string& token) { return !token.empty() && !seen_.insert(token).second; }

 private:
  std::set<std::string> seen_;
};

}  // namespace

// Fixes an absolute point in time, so that requests given the same deadline share one limit
// instead of each starting a new one. The steady clock keeps it unaffected by changes to the wall
// clock.
std::chrono::steady_clock::time_point GetGcsContext(Duration limit) { return std::chrono::steady_clock::now() + limit; }

// ---- bucket checks ----

platform::Result<std::vector<std::string>> GcsBuckets::ListBuckets() const {
  return ListBucketsWithTimeOut(provider::kDefaultTimeOut);
}

// Collects the names of all pages under one deadline. A failure on a later page drops the names
// gathered so far: the caller gets either the full list or ListFailed, while the cause goes to the
// log only.
platform::Result<std::vector<std::string>> GcsBuckets::ListBucketsWithTimeOut(Duration limit) const {
  auto deadline = GetGcsContext(limit);
  std::vector<std::string> names;
  std::string token;
  PageTokens tokens;
  do {
    auto page = Client->ListBuckets(ProjectId, token, deadline);
    if (!page) {
      Log().Errorf("Error while fetching container list, %v", page.err());
      return provider::ListFailed();
    }
    for (auto& n : page->Names) names.push_back(std::move(n));
    // The empty token of the first round asks for the first page; from here on each request
    // continues where the previous page ended.
    token = std::move(page->NextPageToken);
    if (tokens.Repeated(token)) {
      Log().Errorf("Error while fetching container list, %v",
                   platform::Errorf("page token %q came back a second time", token));
      return provider::ListFailed();
    }
  } while (!token.empty());
  return names;
}

platform::Result<bool> GcsBuckets::Ping() const { return PingWithTimeOut(provider::kDefaultTimeOut); }

// Success is judged by a bucket listing, so the check exercises the credentials as well as the
// connection. The listing is bounded by kDefaultTimeOut, not by the argument.
platform::Result<bool> GcsBuckets::PingWithTimeOut(Duration) const {
  return provider::PingByListing(Log(), ListBucketsWithTimeOut(provider::kDefaultTimeOut), provider::PingLine::kText);
}

// Searches the account's whole bucket listing instead of asking for the one bucket, so a bucket
// that is not listed under ProjectId is not found here, and each check costs a full listing.
platform::Result<bool> GcsBuckets::ValidateBucket(const std::string& bucket) const {
  return provider::FindInListing(Log(), ListBucketsWithTimeOut(provider::kDefaultTimeOut), bucket);
}

// ---- upload ----

platform::Error GcsConnecter::UploadObject(const std::string& bucket, const std::string& key,
                                           std::string_view data) const {
  return UploadObjectWithTimeOut(provider::kDefaultTimeOut, bucket, key, data);
}

platform::Error GcsConnecter::UploadObjectWithTimeOut(Duration limit, const std::string& bucket,
                                                      const std::string& key, std::string_view data) const {
  // The checksum is computed from the same bytes that are sent. DownloadObjectWithTimeOut looks it
  // up under this same key, so the two must change together.
  std::map<std::string, std::string> metadata = {{std::string(provider::kChecksumKey), provider::ChecksumOf(data)}};
  // One request carries the metadata and the data: the object is committed
  // when it succeeds, and nothing is when it fails.
  auto attrs = Client->InsertObject(bucket, key, data, metadata, GetGcsContext(limit));
  if (!attrs) {
    Log().Errorf("Google cloud storage error while upload, writer close with , %v", attrs.err());
    return attrs.err();
  }
  return nullptr;
}

// ---- download ----

platform::Result<provider::Downloaded> GcsConnecter::DownloadObject(const std::string& bucket, const std::string& key,
                                                                    const std::string& chunk_id,
                                                                    uint64_t size) const {
  return DownloadObjectWithTimeOut(provider::kDefaultTimeOut, bucket, key, chunk_id, size);
}

platform::Result<provider::Downloaded> GcsConnecter::DownloadObjectWithTimeOut(Duration limit,
                                                                               const std::string& bucket,
                                                                               const std::string& key,
                                                                               const std::string& chunk_id,
                                                                               uint64_t size) const {
  // One deadline covers both the attributes request and the read of the body.
  auto deadline = GetGcsContext(limit);
  // The attributes first: the size and checksum are known before any byte
  // is read, and the read is pinned to the generation they describe, so
  // that body and checksum belong to the same object.
  auto attrs = Client->GetObjectAttrs(bucket, key, deadline);
  if (!attrs) {
    Log().Errorf("DownloadObject request's failed, %v", attrs.err());
    return attrs.err();
  }
  const auto reported = static_cast<uint64_t>(attrs->Size);
  // Compares the size the service reports with the size the caller gave; an error here ends the
  // download before the body is requested.
  if (auto err = provider::CheckReportedSize(Log(), reported, size, key, chunk_id)) return err;
  // Stays empty when the object carries no checksum entry, for instance because something other
  // than UploadObjectWithTimeOut wrote it; FinishBody receives that empty text.
  std::string checksum;
  if (auto it = attrs->Metadata.find(std::string(provider::kChecksumKey)); it != attrs->Metadata.end()) {
    checksum = it->second;
  }
  provider::BodyReceiver body;
  // The result of Write tells the client whether to go on. A refused chunk stops the transfer, and
  // ReadObject then reports an error even though the buffer merely filled up, which is why the
  // error is sorted out below.
  auto err = Client->ReadObject(
      bucket, key, attrs->Generation, [&body](std::string_view chunk) { return body.Write(chunk); }, deadline);
  bool read_ok = true;
  if (err) {
    // With no byte received and no overflow there is no body to judge, so the transfer's own error
    // is returned. If the connection breaks after 400 of 1000 bytes, read_ok becomes false and
    // FinishBody decides with the count it has.
    if (!body.overflowed() && body.count() == 0) {
      Log().Errorf("DownloadObject request's failed, %v", err);
      return err;
    }
    // A full buffer ends the read legitimately; anything else broke it.
    read_ok = body.overflowed();
  }
  return provider::FinishBody(Log(), body, reported, read_ok, key, chunk_id, size, std::move(checksum));
}

// ---- delete ----

platform::Error GcsConnecter::DeleteObject(const std::string& bucket, const std::string& key) const {
  return DeleteObjectWithTimeOut(provider::kDefaultTimeOut, bucket, key);
}

platform::Error GcsConnecter::DeleteObjectWithTimeOut(Duration limit, const std::string& bucket,
                                                      const std::string& key) const {
  // Checked before any request, because a name altered on its way through the URL could address a
  // different object and delete that one.
  if (auto err = provider::UncarriedKeyError(key, UncarriedObjectName(key))) {
    Log().Errorf("Google cloud storage error while delete, %v", err);
    return err;
  }
  auto deadline = GetGcsContext(limit);
  // Supplies the generation for the conditional delete. If generation 17 is read here and an
  // upload then replaces it with 18, the delete asks for 17 and is refused, so the newer object
  // survives. A missing object already fails at this step.
  auto attrs = Client->GetObjectAttrs(bucket, key, deadline);
  if (!attrs) {
    Log().Errorf("Google cloud storage error while delete, %v", attrs.err());
    return attrs.err();
  }
  if (auto err = Client->DeleteObject(bucket, key, attrs->Generation, deadline)) {
    Log().Errorf("Google cloud storage error while delete, %v", err);
    return err;
  }
  return nullptr;
}

platform::Error GcsConnecter::DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys) const {
  return DeleteObjectsWithTimeOut(provider::kDefaultTimeOut, bucket, keys);
}

platform::Error GcsConnecter::DeleteObjectsWithTimeOut(Duration limit, const std::string& bucket,
                                                       const std::vector<std::string>& keys) const {
  // A key no request can name exactly refuses the whole list, before any
  // object is deleted.
  if (auto err = provider::FirstUncarriedKey(keys, UncarriedObjectName)) {
    Log().Errorf("Google cloud storage error while delete, %v", err);
    return err;
  }
  // Deletes in list order and stops at the first failure: if the second of three keys fails, the
  // first is gone and the third is untouched. Each key gets the full limit afresh, so the whole
  // call can take up to the limit times the number of keys.
  for (const auto& key : keys) {
    kxlog::Debug("Object is ", key);
    if (auto err = DeleteObjectWithTimeOut(limit, bucket, key)) {
      Log().Errorf("Google cloud storage error while delete, %v", err);
      return err;
    }
    kxlog::Debugf("Deleted cloud object id %v", key);
  }
  return nullptr;
}

// ---- existence ----

platform::Result<std::string> GcsConnecter::IsObjectExists(const std::string& bucket, const std::string& key) const {
  return IsObjectExistsWithTimeOut(provider::kDefaultTimeOut, bucket, key);
}

// Has three outcomes: kStatusFound without an error, kStatusNotFound together with the error, and
// an empty text with the error when the question could not be answered. A caller must therefore
// look at the text as well as the error to tell absence from failure.
platform::Result<std::string> GcsConnecter::IsObjectExistsWithTimeOut(Duration limit, const std::string& bucket,
                                                                      const std::string& key) const {
  auto attrs = Client->GetObjectAttrs(bucket, key, GetGcsContext(limit));
  if (attrs) return std::string(provider::kStatusFound);
  if (IsObjectNotExist(attrs.err())) {
    Log().Errorf("Google cloud storage error object not found, %v", attrs.err());
    return platform::Result<std::string>(std::string(provider::kStatusNotFound), attrs.err());
  }
  return platform::Result<std::string>(std::string(), attrs.err());
}

// ---- listing ----

platform::Error GcsConnecter::ListObjects(const std::string& bucket, provider::ObjectQueue& queue) const {
  return ListObjectsWithTimeOut(provider::kDefaultTimeOut, bucket, queue);
}

platform::Error GcsConnecter::ListObjectsWithTimeOut(Duration, const std::string& bucket,
                                                     provider::ObjectQueue& queue) const {
  // No deadline: a listing runs as long as the bucket's size and the
  // consumer's pace require; the HTTP client's idle limit still ends a
  // request whose peer stalls.
  std::string token;
  // Guards a loop that has no deadline: without it, a service repeating its tokens would keep the
  // listing running and queue the same objects again and again.
  PageTokens tokens;
  int page_no = 0;
  do {
    auto page = Client->ListObjects(bucket, token, Client->page_size(), std::nullopt);
    // Counted before the result is checked, so the first page is number 1 in the error text below.
    page_no++;
    if (!page) {
      // Objects of earlier pages are already in the queue at this point, so an error means a
      // partial listing, not an empty one.
      return std::make_shared<WrapError>(platform::Sprintf("Bucket(%q).Objects: ", bucket), page.err());
    }
    for (auto& a : page->Items) {
      provider::ObjectInfo info{std::move(a.Name), a.Updated, a.Size};
      // Must come before Send, which moves the name out of info.
      Log().Errorf("Object %v found on the GCP Cloud", ObjectText(info));
      if (!queue.Send(std::move(info))) {
        // The caller closed its queue: nobody takes the rest.
        return platform::Errorf("Listing of bucket %q stopped: the queue was closed", bucket);
      }
    }
    token = std::move(page->NextPageToken);
    // Tested after the page's objects were queued. With the tokens "a", "b", "a" the objects of
    // page 3 are delivered, and then the error names page 3.
    if (tokens.Repeated(token)) {
      return jorverr::New(jorverr::ErrInternalError,
                          platform::Sprintf("Listing of bucket %s is incomplete: page %d gave a page token that "
                                            "came back a second time",
                                            bucket, page_no));
    }
  } while (!token.empty());
  // Reached only when the last page gave an empty token, so a null result means that every listed
  // object was queued. The queue is not closed here.
  return nullptr;
}

}  // namespace gcpmapper
