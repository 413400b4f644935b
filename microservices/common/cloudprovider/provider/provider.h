// What every cloud provider (S3, Azure Blob, Google Cloud Storage) shares:
// the listing record, the credentials record, the download result, the
// checksum metadata, the time-limit convention, the download procedure over
// the pool of 5 MiB buffers, and the seam through which providers read the
// journal and open stored secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/cloudprovider/pool/kxpool.h"
#include "microservices/common/cloudprovider/provider/retry.h"
#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/chan.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "shared/kxlog/kxlog.h"

namespace provider {

// One object of a bucket listing.
struct ObjectInfo {
  std::string Key;
  std::chrono::system_clock::time_point LastModified{};
  int64_t Size = 0;

  bool operator==(const ObjectInfo&) const = default;
};

// The caller's hand-over queue of a listing: each send waits until the
// caller's consumer (on another task) has taken the object. The caller makes
// and closes it; a provider never closes it.
using ObjectQueue = platform::Chan<ObjectInfo>;

// What the S3 and Azure constructors are given. Callers pass an empty
// session token. The secret never appears in a text made of this record.
struct CloudCredentials {
  std::string AccessKeyID;
  std::string SecretKey;
  std::string SessionToken;

  // For log lines: the key identifier, the other fields masked.
  std::string String() const;
};

// A byte stream that can be closed (the Data field of a download result,
// which the providers leave empty).
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual platform::Result<size_t> Read(char* buf, size_t len) = 0;
  virtual void Close() = 0;
};

// Result of an account-level download: GetObject fills Checksum and BufPtr
// only. BufPtr holds the object's bytes (its length cut to the object's
// size) and belongs to the caller, who gives it back with PutBufBackInPool.
struct DownloadObjectOutput {
  platform::Error Err;
  std::string Checksum;
  std::shared_ptr<ReadCloser> Data;
  pool::BufPtr BufPtr;
};

// The plain form of every operation calls its WithTimeOut form with this.
inline constexpr std::chrono::seconds kDefaultTimeOut{180};

// User metadata every upload stores: the base64 MD5 digest of the body.
inline constexpr std::string_view kChecksumKey = "md5chksum";

// Existence statuses.
inline constexpr std::string_view kStatusFound = "Found";
inline constexpr std::string_view kStatusNotFound = "NotFound";

// The standard base64 text (padded, 24 characters) of the 16-byte MD5
// digest of data: the value of the md5chksum metadata and of Content-MD5.
std::string ChecksumOf(std::string_view data);

// Standard base64 (padded) of raw bytes.
std::string Base64(std::string_view raw);

// ---------------------------------------------------------------------------
// Keys a delete request can name

// Where a request names its object: in an XML body, or in the URL's path.
enum class KeyPlace { Body, UrlPath };

// Why a delete request could not name the key exactly, byte for byte, or
// "" when it can. A request whose key a writer or a reader along the way
// cuts or changes deletes another object than the one checked, so such a
// key is never sent: an empty key; text that is not UTF-8; a control
// character (U+0000 to U+001F, U+007F to U+009F: a NUL ends a C string,
// and XML readers turn CR and CR LF into LF); in an XML body also white
// space at either end of the key (U+0020, U+00A0, the other space
// separators, U+2028, U+2029, U+FEFF), which readers that trim text drop
// (s3rver's does); and in a URL path a segment between slashes that is
// "." or "..", which a server may resolve against the segments before it.
std::string UncarriedKey(std::string_view key, KeyPlace place);

// The error of a delete refused for the reason why, naming the key; nullptr
// when why is "".
platform::Error UncarriedKeyError(std::string_view key, const std::string& why);

// The error of the first of keys that rule (a store's UncarriedKey) refuses,
// or nullptr: for a list of deletes, refused whole before any is sent.
platform::Error FirstUncarriedKey(const std::vector<std::string>& keys, std::string (*rule)(std::string_view));

// ---------------------------------------------------------------------------
// The download procedure
//
// A provider asks the store for the whole object and then, in this order:
//   1. CheckReportedSize with the size the store reports;
//   2. its own look-up of the checksum metadata;
//   3. reads the body into a BodyReceiver (which takes a pool buffer);
//   4. FinishBody.
// Every failure after the buffer was taken gives it back to the pool: the
// receiver does so when it is destroyed still holding it.

// Fails (logged at error level, returned as a plain error) when the
// requested size is above the size the store reports.
platform::Error CheckReportedSize(const kxlog::LogFields& log, uint64_t reported, uint64_t requested,
                                  std::string_view key, std::string_view chunk_id);

// Takes an object's body into a pool buffer, taken at the first byte.
class BodyReceiver {
 public:
  BodyReceiver() = default;
  ~BodyReceiver();
  BodyReceiver(const BodyReceiver&) = delete;
  BodyReceiver& operator=(const BodyReceiver&) = delete;

  // Appends the chunk. False once the buffer is full and bytes remain: the
  // body is larger than a buffer, and the rest is not wanted.
  bool Write(std::string_view chunk);
  // Takes the buffer now (a body of no byte still gets one).
  void Begin();

  size_t count() const { return n_; }
  bool overflowed() const { return overflow_; }
  bool holds_buffer() const { return buf_ != nullptr; }

  // Hands the buffer over, its length cut to count(); the receiver no
  // longer gives it back.
  pool::BufPtr Release();

 private:
  pool::BufPtr buf_;
  size_t n_ = 0;
  bool overflow_ = false;
};

// The head of a download's reply, checked as soon as it is in: the size it
// reports against the requested size (CheckReportedSize), then the
// checksum metadata, which must be there. A head that passes gives the
// checksum, and the receiver takes its buffer for the body; one that fails
// gives the error to return, and no buffer is taken.
platform::Result<std::string> AcceptHead(const kxlog::LogFields& log, uint64_t reported, uint64_t requested,
                                         const std::map<std::string, std::string>& metadata, std::string_view key,
                                         std::string_view chunk_id, BodyReceiver& body);

struct Downloaded {
  pool::BufPtr buf;
  std::string checksum;
};

// The end of a download: the count read must equal the reported size, and
// the read must have ended at the body's end after at least one byte
// (read_ok false: the transfer failed). Failures are logged and returned as
// plain errors, and the buffer stays with the receiver (which gives it back);
// on success the buffer is handed over and a debug line written.
platform::Result<Downloaded> FinishBody(const kxlog::LogFields& log, BodyReceiver& body,
                                        uint64_t reported, bool read_ok, std::string_view key,
                                        std::string_view chunk_id, uint64_t requested,
                                        std::string checksum);

// ---------------------------------------------------------------------------
// The journal and the key store, as the providers' connector look-ups read
// them: the installation's journal handle and KEXO key by default.

struct JournalAccess {
  std::function<platform::Result<std::vector<kxalmsg::DbTier>>(kxalmsg::CloudAccountIDT)>
      FindByCloudIDInTiersJournal;
  std::function<platform::Result<kxalmsg::DbCloudAccount>(kxalmsg::CloudAccountIDT)>
      FindByIDInCloudAccountJournal;
  std::function<platform::Result<std::string>(std::string_view)> DecryptWithKEXOEncKeyStr;
};

// The access in force (a copy: safe while a test replaces it).
JournalAccess Journal();

namespace testing {
// Replaces the members that are set; unset members keep the installation's.
// An empty argument restores the installation's access.
void SetJournal(JournalAccess access);
}  // namespace testing

}  // namespace provider
