#include "engine/packet/cipher_stream.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace tunnel {

namespace {

constexpr int kCycles = 8;
constexpr std::uint32_t kMaxHeaderString = 0xFFFF;
// Bytes of a type-1 header after the fixed part and before the strings.
constexpr std::uint32_t kLengthFieldsSize = 6;
constexpr std::uint32_t kValueSize = 2;

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void append16(ZunMemStream::MemPack& pack, std::uint32_t v) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  pack.append(bytes, 2);
}

CipherStream::KeyWords words(const CipherStream::Digest& key) {
  return {load32(key.data()), load32(key.data() + 4), load32(key.data() + 8),
          load32(key.data() + 12)};
}

void decryptWords(std::uint32_t& l, std::uint32_t& r, const CipherStream::KeyWords& k) {
  for (int c = kCycles; c >= 1; --c) {
    const std::uint32_t sum = static_cast<std::uint32_t>(c) * kCipherCycleDelta;
    r -= (l << 4) + ((k[2] ^ l) + k[3]) + ((l >> 5) ^ sum);
    l -= (r << 4) + ((k[0] ^ r) + k[1]) + ((r >> 5) ^ sum);
  }
}

// Four independent blocks at once: on the receiving side the next register
// input is the previous ciphertext block, already known, so blocks need not
// wait for each other and the lanes keep the CPU's pipelines full.
constexpr int kLanes = 4;

void decryptLanes(std::uint32_t (&l)[kLanes], std::uint32_t (&r)[kLanes],
                  const CipherStream::KeyWords& k) {
  for (int c = kCycles; c >= 1; --c) {
    const std::uint32_t sum = static_cast<std::uint32_t>(c) * kCipherCycleDelta;
    for (int j = 0; j < kLanes; ++j) {
      r[j] -= (l[j] << 4) + ((k[2] ^ l[j]) + k[3]) + ((l[j] >> 5) ^ sum);
      l[j] -= (r[j] << 4) + ((k[0] ^ r[j]) + k[1]) + ((r[j] >> 5) ^ sum);
    }
  }
}

CipherStream::Digest md5(const void* data, std::size_t n) {
  CipherStream::Digest out{};
  unsigned int size = 0;
  // MD5 cannot fail on the default provider; should it, the zero digest
  // still keys both peers' streams identically for the same key text.
  if (EVP_Digest(data, n, out.data(), &size, EVP_md5(), nullptr) != 1) out.fill(0);
  return out;
}

void randomBytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::random_device device;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(device());
}

}  // namespace

void CipherStream::blockEncrypt(std::uint8_t* block, const Digest& key) {
  const KeyWords k = words(key);
  std::uint32_t l = load32(block);
  std::uint32_t r = load32(block + 4);
  for (int c = 1; c <= kCycles; ++c) {
    const std::uint32_t sum = static_cast<std::uint32_t>(c) * kCipherCycleDelta;
    l += (r << 4) + ((k[0] ^ r) + k[1]) + ((r >> 5) ^ sum);
    r += (l << 4) + ((k[2] ^ l) + k[3]) + ((l >> 5) ^ sum);
  }
  store32(block, l);
  store32(block + 4, r);
}

void CipherStream::blockDecrypt(std::uint8_t* block, const Digest& key) {
  std::uint32_t l = load32(block);
  std::uint32_t r = load32(block + 4);
  decryptWords(l, r, words(key));
  store32(block, l);
  store32(block + 4, r);
}

void CipherStream::setKey(std::string_view key, bool receiving) {
  key1_ = md5(key.data(), key.size());
  std::string twice;
  twice.reserve(key.size() * 2);
  twice.append(key).append(key);
  key2_ = md5(twice.data(), twice.size());
  words1_ = words(key1_);
  words2_ = words(key2_);
  resetRegister();
  header_done_ = false;
  peer_type2_ = false;
  if (receiving) {
    pending_.clear();
  } else {
    buildHeader(kHeaderPlain);
  }
}

void CipherStream::resetStream(bool receiving) {
  resetRegister();
  header_done_ = false;
  peer_type2_ = false;
  s0_.clear();
  s1_.clear();
  s2_.clear();
  value_ = 0;
  if (receiving) {
    pending_.clear();
  } else {
    buildHeader(kHeaderPlain);
  }
}

bool CipherStream::prepareHeader(std::string_view s0, std::string_view s1, std::string_view s2) {
  if (s0.size() > kMaxHeaderString || s1.size() > kMaxHeaderString ||
      s2.size() > kMaxHeaderString) {
    return false;
  }
  s0_.assign(s0);
  s1_.assign(s1);
  s2_.assign(s2);
  value_ = 0;
  buildHeader(kHeaderStrings);
  return true;
}

void CipherStream::encryptFrame(ZunMemStream::MemPack& packet) {
  if (pending_.size() != 0) {
    packet.seekStart();
    packet.insert(pending_.data(), pending_.size());
    pending_.clear();
  }
  streamEncrypt(packet.data(), packet.size());
  packet.seekStart();
}

bool CipherStream::decryptChunk(ZunMemStream::MemPack& bytes) {
  streamDecrypt(bytes.data(), bytes.size());
  bytes.seekStart();
  if (header_done_) return true;

  const std::uint32_t before = pending_.size();
  pending_.append(bytes.data(), bytes.size());
  bytes.resize(0, false);
  const std::uint32_t gathered = pending_.size();
  if (gathered < kHeaderFixedSize) return true;
  std::uint8_t* head = pending_.data();
  if (before < kHeaderFixedSize) blockDecrypt(head, key1_);

  const std::uint8_t type = head[0];
  if (type != head[7] || type > kHeaderType2) {
    // Keep only the bad header so later chunks fail the same way without
    // piling up.
    pending_.resize(kHeaderFixedSize, false);
    return false;
  }

  std::uint32_t header_size = kHeaderFixedSize;
  if (type == kHeaderStrings) {
    // The three lengths are read as soon as they are all there, so a header
    // sent on its own is consumed without waiting for the first frame.
    if (gathered < kHeaderFixedSize + kLengthFieldsSize) return true;
    const std::uint32_t n0 = load16(head + 8);
    const std::uint32_t n1 = load16(head + 10);
    const std::uint32_t n2 = load16(head + 12);
    header_size = kHeaderFixedSize + kLengthFieldsSize + n0 + n1 + n2 + kValueSize;
    if (gathered < header_size) return true;
    const char* text = reinterpret_cast<const char*>(head + kHeaderFixedSize + kLengthFieldsSize);
    s0_.assign(text, n0);
    s1_.assign(text + n0, n1);
    s2_.assign(text + n0 + n1, n2);
    value_ = load16(head + header_size - kValueSize);
  } else if (type == kHeaderType2) {
    // What the peer means by this type is unknown: the header is marked
    // done and every byte gathered, header included, is handed on.
    header_size = 0;
    peer_type2_ = true;
  }

  bytes.resize(gathered - header_size, false);
  if (gathered > header_size) std::memcpy(bytes.data(), head + header_size, gathered - header_size);
  bytes.seekStart();
  header_done_ = true;
  pending_.clear();
  return true;
}

void CipherStream::streamEncrypt(std::uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  // Whole blocks at position 0 go word-wide; the rest byte by byte.
  while (i < n) {
    if (position_ == 0 && n - i >= 8) {
      stepRegister();
      for (int j = 0; j < 8; ++j) {
        data[i + j] ^= register_[j];
        register_[j] = data[i + j];
      }
      i += 8;
      continue;
    }
    if (position_ == 0) stepRegister();
    data[i] ^= register_[position_];
    register_[position_] = data[i];
    position_ = (position_ + 1) & 7u;
    ++i;
  }
}

void CipherStream::streamDecrypt(std::uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  while (position_ == 0 && n - i >= 8 * kLanes) {
    std::uint32_t l[kLanes];
    std::uint32_t r[kLanes];
    l[0] = load32(register_.data());
    r[0] = load32(register_.data() + 4);
    for (int j = 1; j < kLanes; ++j) {
      l[j] = load32(data + i + 8 * (j - 1));
      r[j] = load32(data + i + 8 * (j - 1) + 4);
    }
    decryptLanes(l, r, words1_);
    decryptLanes(l, r, words2_);
    std::copy(data + i + 8 * (kLanes - 1), data + i + 8 * kLanes, register_.begin());
    for (int j = 0; j < kLanes; ++j) {
      std::uint8_t* block = data + i + 8 * j;
      store32(block, load32(block) ^ l[j]);
      store32(block + 4, load32(block + 4) ^ r[j]);
    }
    i += 8 * kLanes;
  }
  while (i < n) {
    if (position_ == 0 && n - i >= 8) {
      stepRegister();
      for (int j = 0; j < 8; ++j) {
        const std::uint8_t c = data[i + j];
        data[i + j] = c ^ register_[j];
        register_[j] = c;
      }
      i += 8;
      continue;
    }
    if (position_ == 0) stepRegister();
    const std::uint8_t c = data[i];
    data[i] = c ^ register_[position_];
    register_[position_] = c;
    position_ = (position_ + 1) & 7u;
    ++i;
  }
}

void CipherStream::resetRegister() {
  register_ = kCipherRegisterStart;
  position_ = 0;
}

void CipherStream::stepRegister() {
  std::uint32_t l = load32(register_.data());
  std::uint32_t r = load32(register_.data() + 4);
  decryptWords(l, r, words1_);
  decryptWords(l, r, words2_);
  store32(register_.data(), l);
  store32(register_.data() + 4, r);
}

void CipherStream::buildHeader(std::uint8_t type) {
  pending_.clear();
  std::uint8_t fixed[kHeaderFixedSize];
  fixed[0] = type;
  randomBytes(fixed + 1, 6);
  fixed[7] = type;
  blockEncrypt(fixed, key1_);
  pending_.append(fixed, sizeof(fixed));
  if (type != kHeaderStrings) return;
  append16(pending_, static_cast<std::uint32_t>(s0_.size()));
  append16(pending_, static_cast<std::uint32_t>(s1_.size()));
  append16(pending_, static_cast<std::uint32_t>(s2_.size()));
  pending_.append(s0_.data(), static_cast<std::uint32_t>(s0_.size()));
  pending_.append(s1_.data(), static_cast<std::uint32_t>(s1_.size()));
  pending_.append(s2_.data(), static_cast<std::uint32_t>(s2_.size()));
  append16(pending_, value_);
}

}  // namespace tunnel
