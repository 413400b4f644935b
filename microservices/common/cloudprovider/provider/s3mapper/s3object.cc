// Operations of the S3 provider that send requests: the connector's object
// operations and the bucket operations of both kinds of object, each with
// its completion line and, when its deadline passes, its deadline line.

#include <limits>

#include "microservices/common/cloudprovider/provider/bucketchecks.h"
#include "microservices/common/cloudprovider/provider/s3mapper/internal.h"
#include "microservices/common/cloudprovider/provider/s3mapper/s3mapper.h"
#include "platform/base/fmt.h"
#include "shared/jorverr/jorverr.h"

namespace s3mapper {

using internal::Log;
using platform::Error;
using platform::Result;
using Clock = std::chrono::steady_clock;

namespace {

// The two lines of a request's instrumentation.
struct OpTexts {
  // A format with two verbs, filled with the request identifier and then the elapsed time.
  const char* completion;
  const char* deadline;  // nullptr: the operation writes none
};

constexpr OpTexts kPing{"Ping request %s took %s to complete", "Ping request's context canceled, %v"};
constexpr OpTexts kListBuckets{"ListBuckets request %s took %s to complete",
                               "ListBuckets request's context canceled, %v"};
constexpr OpTexts kValidateBucket{"ValidateBucket request %s took %s to complete",
                                  "ValidateBucket request's context canceled, %v"};
constexpr OpTexts kCreateBuckets{"CreateBuckets request %s took %s to complete",
                                 "CreateBuckets request's context canceled, %v"};
constexpr OpTexts kDeleteBuckets{"DeleteBuckets request %s took %s to complete",
                                 "DeleteBuckets request's context canceled, %v"};
constexpr OpTexts kListObjects{"ListObjects request %s took %s to complete",
                               "ListObjects request's context canceled, %v"};
// Uploads and downloads have no deadline line; when they fail they log the S3 error code, if there
// is one.
constexpr OpTexts kUploadObject{"UploadObject request %s took %s to complete", nullptr};
constexpr OpTexts kDownloadObject{"DownloadObject request %s took %s to complete", nullptr};
constexpr OpTexts kDeleteObject{"DeleteObject request %s took %s to complete",
                                "DeleteObject request's context canceled, %v"};
constexpr OpTexts kDeleteObjects{"DeleteObjects request %s took %s to complete",
                                 "DeleteObjects request's context canceled, %v"};
constexpr OpTexts kIsObjectExists{"IsObjectExists request %s took %s to complete",
                                  "IsObjectExists request's context canceled, %v"};

// The deadline of an operation, counted from its start.
Clock::time_point getS3Context(Duration limit) {
  const auto now = Clock::now();
  // Compares by subtraction because now + limit could overflow. A limit such as Duration::max() is
  // longer than the time left on the clock and becomes the latest time point, in effect no
  // deadline.
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  // The cast lets this compile where the steady clock ticks more coarsely than nanoseconds. A
  // limit of zero gives a deadline that has already been reached.
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Request options that write the completion line when the request is done.
RequestOptions Instrumented(const OpTexts& t, std::optional<Clock::time_point> deadline) {
  RequestOptions o;
  o.deadline = deadline;
  // Time is counted from the building of the options and not from the sending, so callers build
  // them in the very expression that makes the request.
  const auto start = Clock::now();
  const char* completion = t.completion;
  // Captures by value, because the callback runs after this function has returned. The format
  // pointer stays valid since it points to a string literal.
  o.on_complete = [completion, start](const std::string& request_id) {
    Log().Debugf(completion, request_id, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
  };
  return o;
}

// Request options without instrumentation.
RequestOptions Plain(std::optional<Clock::time_point> deadline) {
  // For the second request of an operation: it shares the deadline but must not add a second
  // completion line.
  RequestOptions o;
  o.deadline = deadline;
  return o;
}

bool Canceled(const Error& err) { return ErrorCode(err) == kCodeRequestCanceled; }

void DeadlineLine(const OpTexts& t, const Error& err) {
  // The null test comes first because the text is used as the format. Errors other than a passed
  // deadline write nothing here; the caller still returns them.
  if (t.deadline && Canceled(err)) Log().Errorf(t.deadline, err);
}

// Keeps the store's order; an empty list gives an empty list, which is not an error.
std::vector<std::string> Names(const std::vector<BucketEntry>& buckets) {
  std::vector<std::string> names;
  names.reserve(buckets.size());
  for (const auto& b : buckets) names.push_back(b.Name);
  return names;
}

// ---------------------------------------------------------------------------
// Bucket operations, shared by S3Object and S3Connecter

Result<bool> Ping(const Client& s3, Duration limit) {
  // Lists the buckets and drops the list. Success therefore shows more than a reachable endpoint:
  // the signature was accepted and the credentials may list buckets. Credentials limited to a
  // single bucket can fail here although that bucket works.
  auto got = s3.ListBuckets(Instrumented(kPing, getS3Context(limit)));
  if (!got) {
    DeadlineLine(kPing, got.err());
    // Carries both the flag and the error, so a caller that reads only the value sees false.
    return Result<bool>(false, got.err());
  }
  return true;
}

Result<std::vector<std::string>> ListBuckets(const Client& s3, Duration limit) {
  auto got = s3.ListBuckets(Instrumented(kListBuckets, getS3Context(limit)));
  if (!got) {
    DeadlineLine(kListBuckets, got.err());
    return Result<std::vector<std::string>>(std::vector<std::string>{}, got.err());
  }
  return Names(*got);
}

Result<bool> ValidateBucket(const Client& s3, Duration limit, const std::string& bucket, const std::string& region,
                            const char* location_line) {
  // One deadline covers both requests. With a limit of 180 seconds, a listing that takes 170
  // leaves 10 for the location request.
  const auto deadline = getS3Context(limit);
  auto got = s3.ListBuckets(Instrumented(kValidateBucket, deadline));
  if (!got) {
    DeadlineLine(kValidateBucket, got.err());
    // Every failure of the listing gets this code, refused credentials included; the client's
    // error is kept as the cause to tell them apart.
    return Result<bool>(false, jorverr::New(jorverr::ErrCloudServerNotReachable,
                                            "Unable to contact Cloud server configured with the account", got.err()));
  }
  // An account with no bucket at all is reported as an internal error, distinct from a list that
  // merely lacks this bucket.
  if (got->empty()) {
    return Result<bool>(false, provider::OwnError(jorverr::ErrInternalError, "Cloud server returned empty bucket list"));
  }
  bool listed = false;
  // The comparison is exact and case-sensitive.
  for (const auto& b : *got) listed = listed || b.Name == bucket;
  if (!listed) {
    return Result<bool>(false, provider::OwnError(jorverr::ErrInvalidCloudStorageResrcName, "Bucket is not found"));
  }
  // Uninstrumented, so the validation as a whole writes one completion line, that of the listing.
  auto location = s3.GetBucketLocation(bucket, Plain(deadline));
  if (!location) {
    DeadlineLine(kValidateBucket, location.err());
    // The returned error does not include the location error, so this line is where the reason can
    // be found.
    Log().Errorf("ValidateBucket request failed, %v", location.err());
    return Result<bool>(false,
                        provider::OwnError(jorverr::ErrInvalidCloudStorageResrcName, "Bucket Validation failed"));
  }
  Log().Debugf(location_line, *location);
  // S3 reports an empty location for buckets in us-east-1, and an empty answer is accepted for
  // whatever region was asked. For example, "" with "eu-west-1" gives true, while "eu-west-1" with
  // "us-east-1" gives false without an error.
  return location->empty() || *location == region;
}

// Returns the client's error unchanged, so callers can still read the S3 code, for instance that
// of a name already taken.
Error CreateBucket(const Client& s3, Duration limit, const std::string& bucket, const std::string& region) {
  // us-east-1 is the store's default region and takes no location
  // constraint (the store refuses one naming it).
  const std::string location = region == "us-east-1" ? "" : region;
  Error err = s3.CreateBucket(bucket, location, Instrumented(kCreateBuckets, getS3Context(limit)));
  if (err) DeadlineLine(kCreateBuckets, err);
  return err;
}

// The bucket is not emptied first, and S3 refuses to delete one that still holds objects. Callers
// have to delete the objects beforehand.
Error DeleteBucket(const Client& s3, Duration limit, const std::string& bucket) {
  Error err = s3.DeleteBucket(bucket, Instrumented(kDeleteBuckets, getS3Context(limit)));
  if (err) DeadlineLine(kDeleteBuckets, err);
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// S3Object bucket operations

Result<bool> S3Object::PingWithTimeOut(Duration limit) const { return s3mapper::Ping(*S3, limit); }
Result<bool> S3Object::Ping() const { return PingWithTimeOut(provider::kDefaultTimeOut); }

Result<std::vector<std::string>> S3Object::ListBucketsWithTimeOut(Duration limit) const {
  // The qualified name is needed: inside the class a plain ListBuckets finds the member functions
  // and hides the shared one. The same holds for the other forwarding methods. All of them
  // dereference S3, so it must be set.
  return s3mapper::ListBuckets(*S3, limit);
}
Result<std::vector<std::string>> S3Object::ListBuckets() const { return ListBucketsWithTimeOut(provider::kDefaultTimeOut); }

Result<bool> S3Object::ValidateBucketWithTimeOut(Duration limit, const std::string& bucket,
                                                 const std::string& region) const {
  // The last argument is a format with one verb for the location; the connector passes a slightly
  // different text, so the log shows which kind of object did the check.
  return s3mapper::ValidateBucket(*S3, limit, bucket, region, "Location, %v");
}
Result<bool> S3Object::ValidateBucket(const std::string& bucket, const std::string& region) const {
  return ValidateBucketWithTimeOut(provider::kDefaultTimeOut, bucket, region);
}

Error S3Object::CreateBucketWithTimeOut(Duration limit, const std::string& bucket, const std::string& region) const {
  return s3mapper::CreateBucket(*S3, limit, bucket, region);
}
Error S3Object::CreateBucket(const std::string& bucket, const std::string& region) const {
  return CreateBucketWithTimeOut(provider::kDefaultTimeOut, bucket, region);
}

Error S3Object::DeleteBucketsWithTimeOut(Duration limit, const std::string& bucket) const {
  return s3mapper::DeleteBucket(*S3, limit, bucket);
}
Error S3Object::DeleteBuckets(const std::string& bucket) const {
  return DeleteBucketsWithTimeOut(provider::kDefaultTimeOut, bucket);
}

// ---------------------------------------------------------------------------
// S3Connecter bucket operations

Result<bool> S3Connecter::PingWithTimeOut(Duration limit) const { return s3mapper::Ping(*S3, limit); }
Result<bool> S3Connecter::Ping() const { return PingWithTimeOut(provider::kDefaultTimeOut); }

Result<std::vector<std::string>> S3Connecter::ListBucketsWithTimeOut(Duration limit) const {
  return s3mapper::ListBuckets(*S3, limit);
}
Result<std::vector<std::string>> S3Connecter::ListBuckets() const {
  return ListBucketsWithTimeOut(provider::kDefaultTimeOut);
}

bool S3Connecter::ValidateBucketWithTimeOut(Duration limit, const std::string& bucket,
                                            const std::string& region) const {
  auto got = s3mapper::ValidateBucket(*S3, limit, bucket, region, "Location received, %v");
  // Folds three outcomes into false: an unreachable store, an unknown bucket and a bucket in
  // another region. A caller that needs the reason has to use the account-level form.
  return got.ok() && *got;
}
bool S3Connecter::ValidateBucket(const std::string& bucket, const std::string& region) const {
  return ValidateBucketWithTimeOut(provider::kDefaultTimeOut, bucket, region);
}

Error S3Connecter::CreateBucketWithTimeOut(Duration limit, const std::string& bucket, const std::string& region) const {
  return s3mapper::CreateBucket(*S3, limit, bucket, region);
}
Error S3Connecter::CreateBucket(const std::string& bucket, const std::string& region) const {
  return CreateBucketWithTimeOut(provider::kDefaultTimeOut, bucket, region);
}

Error S3Connecter::DeleteBucketsWithTimeOut(Duration limit, const std::string& bucket) const {
  return s3mapper::DeleteBucket(*S3, limit, bucket);
}
Error S3Connecter::DeleteBuckets(const std::string& bucket) const {
  return DeleteBucketsWithTimeOut(provider::kDefaultTimeOut, bucket);
}

// ---------------------------------------------------------------------------
// S3Connecter object operations

Result<std::vector<ObjectInfo>> S3Connecter::ListObjectsWithTimeOut(Duration /*limit*/, const std::string& bucket,
                                                                    ObjectQueue& queue) const {
  using List = std::vector<ObjectInfo>;
  // No deadline: a listing runs as long as the bucket's size and the
  // consumer's pace require. The HTTP client's idle time-out still ends
  // a request whose peer stalls.
  std::string token;
  // Runs on across pages, so the logged number is the position in the whole listing and not within
  // a page.
  int64_t handed = 0;
  for (int page_no = 0;; page_no++) {
    // The first request carries an empty token, later ones the token of the page before. Each page
    // is a request of its own with its own completion line, so 2500 objects in pages of 1000 write
    // three.
    auto page = S3->ListObjectsV2(bucket, token, Instrumented(kListObjects, std::nullopt));
    if (!page) {
      // Only a failure of the first page can write the deadline line; a later one is just
      // returned.
      if (page_no == 0) DeadlineLine(kListObjects, page.err());
      // Objects of earlier pages have already reached the consumer and are not taken back. Whoever
      // uses them must check this result before treating the listing as complete.
      return Result<List>(List{}, page.err());
    }
    for (const ObjectEntry& e : page->Contents) {
      ObjectInfo info{e.Key, e.LastModified, e.Size};
      // Logged before the object is sent, so the number is how many went before it: 0 for the
      // first object.
      Log().Debugf("nubmer of objects found %d", handed);
      // Send gives false once the queue is closed. Stopping here as an error keeps a cut-off
      // listing from looking complete.
      if (!queue.Send(std::move(info))) {
        return Result<List>(List{}, jorverr::New(jorverr::ErrInternalError,
                                                 platform::Sprintf("Listing of bucket %s stopped: the queue was closed",
                                                                   bucket)));
      }
      handed++;
    }
    // The queue is left open on every way out, success included; the caller closes it to release
    // its consumer.
    if (!page->IsTruncated) return List{};
    // A truncated page is followed by its token even when it held no
    // object. Without a usable token the listing cannot go on, and ending
    // it as complete would hide the rest of the bucket.
    if (page->NextContinuationToken.empty() || page->NextContinuationToken == token) {
      return Result<List>(
          List{}, jorverr::New(jorverr::ErrInternalError,
                               platform::Sprintf("Listing of bucket %s is incomplete: page %d is marked truncated "
                                                 "without a new continuation token",
                                                 bucket, page_no + 1)));
    }
    // The new token differs from the one just used, as checked above, so the same page is not
    // requested twice in a row.
    token = page->NextContinuationToken;
  }
}

Result<std::vector<ObjectInfo>> S3Connecter::ListObjects(const std::string& bucket, ObjectQueue& queue) const {
  return ListObjectsWithTimeOut(provider::kDefaultTimeOut, bucket, queue);
}

Error S3Connecter::UploadObjectWithTimeOut(Duration limit, const std::string& bucket, const std::string& key,
                                           std::string_view data) const {
  // Computed once and used twice: in Content-MD5 it guards the transfer, in the metadata it stays
  // with the object for later downloads.
  const std::string checksum = provider::ChecksumOf(data);
  PutObjectInput in;
  in.Bucket = bucket;
  in.Key = key;
  in.Body = data;
  // Needed for reading back: DownloadObject refuses an object that lacks this entry, even if its
  // bytes are intact.
  in.Metadata.emplace(std::string(provider::kChecksumKey), checksum);
  in.ContentMD5 = checksum;  // the store refuses a body that does not match
  Error err = S3->PutObject(in, Instrumented(kUploadObject, getS3Context(limit)));
  if (err) {
    // An error without an S3 code writes no line here, but it is returned all the same.
    if (std::string code = ErrorCode(err); !code.empty()) Log().Errorf("S3 error while upload, %v", code);
  }
  return err;
}

Error S3Connecter::UploadObject(const std::string& bucket, const std::string& key, std::string_view data) const {
  return UploadObjectWithTimeOut(provider::kDefaultTimeOut, bucket, key, data);
}

Result<DownloadResult> S3Connecter::DownloadObjectWithTimeOut(Duration limit, const std::string& bucket,
                                                              const std::string& key, const std::string& chunk_id,
                                                              uint64_t size) const {
  const kxlog::LogFields& log = Log();
  // The reply's head is checked as soon as it is in: the reported length
  // against the requested size, then the checksum metadata. Only a head that
  // passes both gets a pool buffer for the body; one that fails stops the
  // transfer. The receiver gives the buffer back on every way out but
  // success.
  bool head_seen = false;
  // Stays null unless the head was turned down, and then holds the reason.
  Error refused;
  uint64_t reported = 0;
  std::string checksum;
  provider::BodyReceiver body;
  auto on_head = [&](const ObjectHead& head) {
    head_seen = true;
    // A reply without a length counts as 0 bytes, so it is judged like an empty object.
    reported = head.ContentLength.value_or(0);
    auto sum = provider::AcceptHead(log, reported, size, head.Metadata, key, chunk_id, body);
    if (!sum) {
      refused = sum.err();
      // Returning false makes the client give up the transfer before any body byte is stored.
      return false;
    }
    checksum = std::move(*sum);
    return true;
  };
  auto got = S3->GetObject(
      bucket, key, on_head, [&body](std::string_view chunk) { return body.Write(chunk); },
      Instrumented(kDownloadObject, getS3Context(limit)));
  // Looked at before got, because ending the transfer from the callback is the provider's own
  // decision; the reason lies in refused and not in what the client reports.
  if (refused) return refused;
  // No head means that no usable reply came, so there is no body to judge and the client's error
  // is returned as it is. A transfer that broke after an accepted head goes on to FinishBody
  // instead.
  if (!got.ok() && !head_seen) {
    if (std::string code = ErrorCode(got.err()); !code.empty()) {
      log.Errorf("DownloadObject request's failed, %v", code);
    }
    return got.err();
  }
  // The body was read until it ended, the buffer was full (the rest of a
  // larger body is not wanted), or the transfer failed.
  const bool read_ok = got.ok() || body.overflowed();
  return provider::FinishBody(log, body, reported, read_ok, key, chunk_id, size, std::move(checksum));
}

Result<DownloadResult> S3Connecter::DownloadObject(const std::string& bucket, const std::string& key,
                                                   const std::string& chunk_id, uint64_t size) const {
  return DownloadObjectWithTimeOut(provider::kDefaultTimeOut, bucket, key, chunk_id, size);
}

// S3 answers the deletion of a missing key with success, so a null error does not prove that the
// object existed.
Error S3Connecter::DeleteObjectWithTimeOut(Duration limit, const std::string& bucket, const std::string& key) const {
  Error err = S3->DeleteObject(bucket, key, Instrumented(kDeleteObject, getS3Context(limit)));
  if (err) DeadlineLine(kDeleteObject, err);
  return err;
}

Error S3Connecter::DeleteObject(const std::string& bucket, const std::string& key) const {
  return DeleteObjectWithTimeOut(provider::kDefaultTimeOut, bucket, key);
}

Error S3Connecter::DeleteObjectsWithTimeOut(Duration limit, const std::string& bucket,
                                            const std::vector<std::string>& keys) const {
  // S3 rejects a deletion request that names no object, so sending one would turn having nothing
  // to do into a failure.
  if (keys.empty()) return nullptr;
  // The keys are not split up, and S3 accepts at most 1000 per request, so callers with more must
  // send them in slices.
  auto got = S3->DeleteObjects(bucket, keys, false, Instrumented(kDeleteObjects, getS3Context(limit)));
  if (!got) {
    DeadlineLine(kDeleteObjects, got.err());
    return got.err();
  }
  if (got->Errors.empty()) return nullptr;
  // The reply is a success even when keys were not deleted: each failed key
  // is reported, and so is the call.
  for (const DeleteError& e : got->Errors) {
    Log().Errorf("DeleteObjects: object %q of bucket %s not deleted, %s: %s", e.Key, bucket, e.Code, e.Message);
  }
  // The list is known not to be empty at this point, so front() is valid.
  const DeleteError& first = got->Errors.front();
  // With 3 failures among 10 keys the message reads "3 of 10 objects not deleted from bucket" and
  // the name. Only the first key's code and message become the cause; the others are found in the
  // log. The remaining 7 keys are gone, so a repeated call is harmless.
  return jorverr::New(jorverr::ErrInternalError,
                      platform::Sprintf("%d of %d objects not deleted from bucket %s", got->Errors.size(), keys.size(),
                                        bucket),
                      std::make_shared<S3Error>(first.Code, platform::Sprintf("%s (key %q)", first.Message, first.Key)));
}

Error S3Connecter::DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys) const {
  return DeleteObjectsWithTimeOut(provider::kDefaultTimeOut, bucket, keys);
}

Result<std::string> S3Connecter::IsObjectExistsWithTimeOut(Duration limit, const std::string& bucket,
                                                           const std::string& key) const {
  auto head = S3->HeadObject(bucket, key, Instrumented(kIsObjectExists, getS3Context(limit)));
  if (head) return std::string(provider::kStatusFound);
  // Becomes the value of the result, which is how a caller tells a missing object from a request
  // that failed for another reason; both come with an error.
  const std::string code = ErrorCode(head.err());
  DeadlineLine(kIsObjectExists, head.err());
  // A missing object gets a line of its own; other failures apart from a passed deadline are only
  // returned.
  if (code == provider::kStatusNotFound) Log().Errorf("IsObjectExists: object not found , %v", head.err());
  return Result<std::string>(code, head.err());
}

Result<std::string> S3Connecter::IsObjectExists(const std::string& bucket, const std::string& key) const {
  return IsObjectExistsWithTimeOut(provider::kDefaultTimeOut, bucket, key);
}

}  // namespace s3mapper
