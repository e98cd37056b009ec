/*
 * Signs and verifies ZIP archives with an Ed25519 signature kept in the archive comment. Both
 * sides locate the end record with findEndRecord. Both sign kSignatureContext followed by the
 * SHA-512 of every byte before the comment-length field. The comment and its length therefore stay
 * outside the signed data and can be written after signing. signPackage replaces any existing
 * comment with kSignaturePrefix and the base64 signature, and verifyPackage accepts only a comment
 * of exactly that form.
 */
#include "net/update_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdint>
#include <memory>

namespace net {

namespace {

constexpr std::size_t kEndRecordSize = 22;       // without the comment
constexpr std::size_t kCommentLengthOffset = 20;  // inside the end record
// The comment length is a 16-bit field, so the end record lies at most this far before its last
// possible position.
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kEncodedSignatureSize = 88;  // base64 of 64 bytes

// Deleters that let unique_ptr free OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Reads a little-endian 16-bit field, as ZIP stores them; the caller must keep at + 1 in range.
std::uint16_t read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Rejects PEM text over 64 KiB, which also keeps the size within int for BIO_new_mem_buf, and any
// key that is not Ed25519.
Pkey readKey(std::string_view pem, bool is_private) {
  if (pem.size() > (1 << 16)) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                      : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

// kSignatureContext + SHA-512 of the bytes before the comment length.
std::optional<std::string> signedMessage(std::string_view archive, std::size_t end_record) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The digest stops before the comment-length field, so an archive hashes the same before and
  // after signing as long as everything before that field is unchanged.
  if (EVP_Digest(archive.data(), end_record + kCommentLengthOffset, digest.data(), &length, EVP_sha512(), nullptr) !=
      1) {
    return std::nullopt;
  }
  std::string message(kSignatureContext);
  message.append(reinterpret_cast<const char*>(digest.data()), length);
  return message;
}

}  // namespace

std::optional<std::size_t> findEndRecord(std::string_view archive) {
  if (archive.size() < kEndRecordSize) return std::nullopt;
  const std::size_t last = archive.size() - kEndRecordSize;
  const std::size_t first = last > kMaxComment ? last - kMaxComment : 0;
  // Scans backwards from the last place a record fits, so the candidate nearest the end is tried
  // first; the `at-- > first` form also visits `first` itself.
  for (std::size_t at = last + 1; at-- > first;) {
    if (archive.compare(at, 4, "PK\x05\x06") != 0) continue;
    // A signature match counts only when its comment length reaches exactly to the end of the
    // archive, which skips such bytes inside a comment. A 100-byte archive without a comment has
    // its record at 78, and 78 + 22 + 0 = 100.
    if (at + kEndRecordSize + read16(archive, at + kCommentLengthOffset) == archive.size()) return at;
  }
  return std::nullopt;
}

bool verifyPackage(std::string_view archive, std::string_view public_key_pem) {
  const auto end = findEndRecord(archive);
  if (!end) return false;
  const std::string_view comment = archive.substr(*end + kEndRecordSize);
  // The comment must be the prefix followed by 88 base64 characters and nothing else; any other
  // comment, including none, fails.
  if (comment.size() != kSignaturePrefix.size() + kEncodedSignatureSize || !comment.starts_with(kSignaturePrefix)) {
    return false;
  }
  const std::string_view encoded = comment.substr(kSignaturePrefix.size());
  std::array<unsigned char, kEncodedSignatureSize> decoded{};
  // 88 characters decode to 66 bytes, the last two of them padding.
  if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                      static_cast<int>(encoded.size())) != 66 ||
      !encoded.ends_with("==")) {
    return false;
  }
  const Pkey key = readKey(public_key_pem, false);
  if (!key) return false;
  const auto message = signedMessage(archive, *end);
  if (!message) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 signs the message whole, so no digest type is given and the one-shot EVP_DigestVerify
  // is used.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only the first 64 decoded bytes form the signature; the two padding bytes are left out.
  return EVP_DigestVerify(ctx.get(), decoded.data(), kSignatureSize,
                          reinterpret_cast<const unsigned char*>(message->data()), message->size()) == 1;
}

std::optional<std::string> signPackage(std::string_view archive, std::string_view private_key_pem) {
  const auto end = findEndRecord(archive);
  if (!end) return std::nullopt;
  const Pkey key = readKey(private_key_pem, true);
  if (!key) return std::nullopt;
  const auto message = signedMessage(archive, *end);
  if (!message) return std::nullopt;
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<unsigned char, kSignatureSize> signature{};
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message->data()),
                     message->size()) != 1 ||
      length != kSignatureSize) {
    return std::nullopt;
  }
  // EVP_EncodeBlock writes 88 characters and a terminating NUL, hence the extra byte; the NUL is
  // not copied into the comment.
  std::array<unsigned char, kEncodedSignatureSize + 1> encoded{};
  EVP_EncodeBlock(encoded.data(), signature.data(), static_cast<int>(signature.size()));
  std::string comment(kSignaturePrefix);
  comment.append(reinterpret_cast<const char*>(encoded.data()), kEncodedSignatureSize);

  // The copy ends where the comment starts, so any old comment is dropped before the new length is
  // written little-endian.
  std::string out(archive.substr(0, *end + kEndRecordSize));
  out[*end + kCommentLengthOffset] = static_cast<char>(comment.size() & 0xFF);
  out[*end + kCommentLengthOffset + 1] = static_cast<char>(comment.size() >> 8);
  out += comment;
  return out;
}

}  // namespace net
