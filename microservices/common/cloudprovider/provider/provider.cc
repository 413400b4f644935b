/*
 * Checks and collects a download's reply, decides which keys a delete may name, and hands out the
 * functions that read the journal and open secrets. In a download AcceptHead judges the head and
 * has the receiver take a pool buffer, Write copies chunks into it, and FinishBody compares the
 * count with the reported size before it releases the buffer. Until that release the receiver owns
 * the buffer, so its destructor is the one place that cleans up after a failure. The journal
 * functions are process-wide state, copied and replaced under a mutex.
 */
#include "microservices/common/cloudprovider/provider/provider.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/utf8.h"

namespace provider {

// An empty secret prints as nothing and a set one as four stars whatever its length, so a log line
// tells whether it was given without telling how long it is.
std::string CloudCredentials::String() const {
  return platform::Sprintf("{AccessKeyID: %s, SecretKey: %s, SessionToken: %s}", AccessKeyID,
                           SecretKey.empty() ? "" : "****", SessionToken.empty() ? "" : "****");
}

std::string Base64(std::string_view raw) { return platform::Base64Encode(raw); }

std::string ChecksumOf(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  // EVP_Digest fills only the first len bytes of md, 16 for MD5; the rest of the array is
  // uninitialised and must stay out of the text.
  return Base64(std::string_view(reinterpret_cast<const char*>(md), len));
}

// ---------------------------------------------------------------------------

namespace {

// White space as text-trimming readers take it: the Unicode space
// separators, the line and paragraph separators, and the byte-order mark
// (the C0 ones are control characters).
bool TrimmedSpace(char32_t r) {
  return r == 0x20 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000 || r == 0xFEFF;
}

}  // namespace

// One pass finds the leftmost undecodable byte or control character; the rules that depend on
// place run only on a key that got through it.
std::string UncarriedKey(std::string_view key, KeyPlace place) {
  if (key.empty()) return "it is empty";
  char32_t first = 0, last = 0;
  for (size_t i = 0; i < key.size();) {
    auto [r, width] = platform::DecodeRune(key.substr(i));
    // The width matters: a key that really holds the character kRuneError stands for has it in
    // more than one byte, and is accepted.
    if (r == platform::kRuneError && width == 1) return platform::Sprintf("it is not UTF-8 (byte %d)", i);
    // The range is tested on decoded characters, not bytes: the euro sign is E2 82 AC, whose
    // middle byte lies between 7F and 9F, yet it passes as U+20AC.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      return platform::Sprintf("it holds the control character %U at byte %d", static_cast<uint32_t>(r), i);
    }
    if (i == 0) first = r;
    last = r;
    i += width;
  }
  if (place == KeyPlace::Body && (TrimmedSpace(first) || TrimmedSpace(last))) {
    const char32_t space = TrimmedSpace(first) ? first : last;
    return platform::Sprintf("it begins or ends with the white space %U", static_cast<uint32_t>(space));
  }
  if (place == KeyPlace::UrlPath) {
    // Whole segments are compared, so "..a" passes. For "x/.." the first round sees "x" and sets
    // start to 2; find then gives npos, which min cuts to 4, and the segment ".." is refused.
    // Without a match start becomes size + 1, which ends the loop.
    for (size_t start = 0; start <= key.size();) {
      const size_t end = std::min(key.find('/', start), key.size());
      const std::string_view segment = key.substr(start, end - start);
      if (segment == "." || segment == "..") return platform::Sprintf("it holds the path segment %q", segment);
      start = end + 1;
    }
  }
  return "";
}

platform::Error UncarriedKeyError(std::string_view key, const std::string& why) {
  if (why.empty()) return nullptr;
  // %q writes control characters as escapes, so a key ending in a line feed stays on one line of
  // the message.
  return platform::Errorf("object key %q cannot be named exactly: %s", key, why);
}

platform::Error FirstUncarriedKey(const std::vector<std::string>& keys, std::string (*rule)(std::string_view)) {
  for (const auto& key : keys) {
    if (auto err = UncarriedKeyError(key, rule(key))) return err;
  }
  return nullptr;
}

platform::Error CheckReportedSize(const kxlog::LogFields& log, uint64_t reported, uint64_t requested,
                                  std::string_view key, std::string_view chunk_id) {
  // Only a shortfall fails: with 100 requested, 100 and 120 pass and 99 does not. A requested size
  // of 0 passes whatever the store reports.
  if (requested <= reported) return nullptr;
  std::string text = platform::Sprintf(
      "Size of Object in cloud store does not match for chunkid %s, key %s with requested %v and received %v",
      chunk_id, key, requested, reported);
  // The text goes through "%s" because it holds the key, and a percent sign in a key must not be
  // read as a format.
  log.Errorf("%s", text);
  return platform::NewError(std::move(text));
}

platform::Result<std::string> AcceptHead(const kxlog::LogFields& log, uint64_t reported, uint64_t requested,
                                         const std::map<std::string, std::string>& metadata, std::string_view key,
                                         std::string_view chunk_id, BodyReceiver& body) {
  if (auto err = CheckReportedSize(log, reported, requested, key, chunk_id)) return err;
  auto sum = metadata.find(std::string(kChecksumKey));
  if (sum == metadata.end()) return platform::Errorf("Error fetching the object with key [ %s ] from cloud store", key);
  // Comes after both checks, so a refused head costs no buffer.
  body.Begin();
  return sum->second;
}

BodyReceiver::~BodyReceiver() {
  if (buf_) pool::PutBufBackInPool(std::move(buf_));
}

void BodyReceiver::Begin() {
  // Does nothing when a buffer is already held, so AcceptHead and then each Write can call it
  // without losing the bytes collected.
  if (!buf_) buf_ = pool::GetBufFromPool();
}

bool BodyReceiver::Write(std::string_view chunk) {
  Begin();
  // Room is counted from kBufSize, not from the buffer's own length, so the pool must hand out
  // buffers at least that long.
  size_t room = pool::kBufSize - n_;
  size_t take = chunk.size() < room ? chunk.size() : room;
  // An empty chunk may have a null data pointer, which memcpy must not get even for zero bytes.
  if (take > 0) {
    std::memcpy(buf_->data() + n_, chunk.data(), take);
    n_ += take;
  }
  if (take < chunk.size()) {
    // A body one byte over the buffer ends here with n_ at kBufSize. FinishBody then finds the
    // count below the reported size and fails, so a cut body is not handed out as a whole one.
    overflow_ = true;
    return false;
  }
  return true;
}

pool::BufPtr BodyReceiver::Release() {
  if (buf_) buf_->resize(n_);
  return std::move(buf_);
}

platform::Result<Downloaded> FinishBody(const kxlog::LogFields& log, BodyReceiver& body,
                                        uint64_t reported, bool read_ok, std::string_view key,
                                        std::string_view chunk_id, uint64_t requested,
                                        std::string checksum) {
  const uint64_t n = body.count();
  // Compared before read_ok, so a transfer that broke off at 90 of 120 bytes is reported as a size
  // mismatch; the read error below is left for bodies whose count agrees.
  if (n != reported) {
    std::string text = platform::Sprintf("Size does not match for chunkid %s with requested %v and received %v",
                                         chunk_id, requested, n);
    log.Errorf("%s", text);
    return platform::NewError(std::move(text));
  }
  // A read that ended by a failure, or at the end of a body that held no
  // byte at all, is not a download.
  if (!read_ok || n == 0) {
    std::string text = platform::Sprintf(
        "Error fetching the object with key [ %s ] from cloud store. Read response from cloud store failed.", key);
    log.Errorf("%s", text);
    return platform::NewError(std::move(text));
  }
  log.Debugf("Chunk downloaded with count %d and hash %s and key %s and chunk id %s\n", n, checksum, key,
             chunk_id);
  return Downloaded{body.Release(), std::move(checksum)};
}

// ---------------------------------------------------------------------------

namespace {

// The handle and the key store are reached inside the lambdas, at each call, so building this
// record opens neither.
JournalAccess Installation() {
  JournalAccess a;
  a.FindByCloudIDInTiersJournal = [](kxalmsg::CloudAccountIDT id) {
    return jorvsql::Instance().FindByCloudIDInTiersJournal(id);
  };
  a.FindByIDInCloudAccountJournal = [](kxalmsg::CloudAccountIDT id) {
    return jorvsql::Instance().FindByIDInCloudAccountJournal(id);
  };
  a.DecryptWithKEXOEncKeyStr = [](std::string_view sealed) {
    return crypt::GenericCrypt{}.DecryptWithKEXOEncKeyStr(sealed);
  };
  return a;
}

std::mutex g_journal_mu;
// Call with g_journal_mu held for as long as the reference is used. The object is never deleted,
// so it stays usable while other statics are destroyed at exit.
JournalAccess& Current() {
  static JournalAccess* a = new JournalAccess(Installation());
  return *a;
}

}  // namespace

JournalAccess Journal() {
  // The lock covers only the copying; look-ups made through the copy run outside it and don't hold
  // up other callers.
  std::lock_guard lk(g_journal_mu);
  return Current();
}

namespace testing {

void SetJournal(JournalAccess access) {
  // Starts from the installation's functions, not those in force, so replacements made by an
  // earlier call don't linger.
  JournalAccess a = Installation();
  if (access.FindByCloudIDInTiersJournal) a.FindByCloudIDInTiersJournal = std::move(access.FindByCloudIDInTiersJournal);
  if (access.FindByIDInCloudAccountJournal) {
    a.FindByIDInCloudAccountJournal = std::move(access.FindByIDInCloudAccountJournal);
  }
  if (access.DecryptWithKEXOEncKeyStr) a.DecryptWithKEXOEncKeyStr = std::move(access.DecryptWithKEXOEncKeyStr);
  std::lock_guard lk(g_journal_mu);
  Current() = std::move(a);
}

}  // namespace testing

}  // namespace provider
