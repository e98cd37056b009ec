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

// The cycle sums in the order blockDecrypt uses them (cycle 8 down to 1).
constexpr std::array<std::uint32_t, kCycles> kDecryptSums = [] {
  std::array<std::uint32_t, kCycles> sums{};
  for (int c = kCycles; c >= 1; --c) sums[kCycles - c] = static_cast<std::uint32_t>(c) * kCipherCycleDelta;
  return sums;
}();

// blockDecrypt on words. Written so that the part of each half-cycle that
// does not depend on the word just computed (the other word minus its key
// word) is ready early: encryption is cipher feedback, so every block waits
// for this chain and its length is what bounds the sending side.
inline void decryptWords(std::uint32_t& l, std::uint32_t& r, const CipherStream::KeyWords& k) {
  const std::uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3];
#pragma GCC unroll 8
  for (int c = 0; c < kCycles; ++c) {
    const std::uint32_t sum = kDecryptSums[c];
    const std::uint32_t rk = r - k3;
    r = rk - ((l << 4) + (k2 ^ l)) - ((l >> 5) ^ sum);
    const std::uint32_t lk = l - k1;
    l = lk - ((r << 4) + (k0 ^ r)) - ((r >> 5) ^ sum);
  }
}

// The register step on words: blockDecrypt under key2 of blockDecrypt
// under key1.
inline void stepWords(std::uint32_t& l, std::uint32_t& r, const CipherStream::KeyWords& k1,
                      const CipherStream::KeyWords& k2) {
  decryptWords(l, r, k1);
  decryptWords(l, r, k2);
}

// Decryption runs the register step of many blocks side by side: the input
// of block j is ciphertext block j-1, known before any of them is
// deciphered. kGroupBlocks blocks form one group, held as two halves of
// kLanes words each.
constexpr int kLanes = 8;
constexpr int kGroupBlocks = 2 * kLanes;
constexpr std::size_t kGroupBytes = 8 * kGroupBlocks;

typedef std::uint32_t Lanes __attribute__((vector_size(4 * kLanes)));

__attribute__((always_inline)) inline void decryptLanes(Lanes& l, Lanes& r, const CipherStream::KeyWords& k) {
#pragma GCC unroll 8
  for (int c = 0; c < kCycles; ++c) {
    const std::uint32_t sum = kDecryptSums[c];
    r -= ((l << 4) + (l ^ k[2]) + k[3]) + ((l >> 5) ^ sum);
    l -= ((r << 4) + (r ^ k[0]) + k[1]) + ((r >> 5) ^ sum);
  }
}

// Register steps of kGroupBlocks blocks: `in` holds the register inputs
// (8 bytes each, in order), `out` receives the key stream blocks.
__attribute__((always_inline)) inline void keyStreamGroupBody(const std::uint8_t* in, std::uint8_t* out,
                                                              const CipherStream::KeyWords& k1,
                                                              const CipherStream::KeyWords& k2) {
  Lanes words[4];
  std::memcpy(words, in, kGroupBytes);
  // Words alternate L, R in memory: split them into an L and an R vector
  // per half, and interleave them back afterwards.
  const Lanes evens = {0, 2, 4, 6, 8, 10, 12, 14};
  const Lanes odds = {1, 3, 5, 7, 9, 11, 13, 15};
  Lanes l0 = __builtin_shuffle(words[0], words[1], evens);
  Lanes r0 = __builtin_shuffle(words[0], words[1], odds);
  Lanes l1 = __builtin_shuffle(words[2], words[3], evens);
  Lanes r1 = __builtin_shuffle(words[2], words[3], odds);
  decryptLanes(l0, r0, k1);
  decryptLanes(l1, r1, k1);
  decryptLanes(l0, r0, k2);
  decryptLanes(l1, r1, k2);
  const Lanes low = {0, 8, 1, 9, 2, 10, 3, 11};
  const Lanes high = {4, 12, 5, 13, 6, 14, 7, 15};
  words[0] = __builtin_shuffle(l0, r0, low);
  words[1] = __builtin_shuffle(l0, r0, high);
  words[2] = __builtin_shuffle(l1, r1, low);
  words[3] = __builtin_shuffle(l1, r1, high);
  std::memcpy(out, words, kGroupBytes);
}

using KeyStreamGroup = void (*)(const std::uint8_t*, std::uint8_t*, const CipherStream::KeyWords&,
                                const CipherStream::KeyWords&);

// Full-width vectors where the processor has AVX2; the plain build works on
// half-width ones. Chosen at run time rather than through an ifunc, whose
// resolver would run before a sanitizer's run time is ready.
__attribute__((target("avx2"))) void keyStreamGroupAvx2(const std::uint8_t* in, std::uint8_t* out,
                                                        const CipherStream::KeyWords& k1,
                                                        const CipherStream::KeyWords& k2) {
  keyStreamGroupBody(in, out, k1, k2);
}

void keyStreamGroupPlain(const std::uint8_t* in, std::uint8_t* out, const CipherStream::KeyWords& k1,
                         const CipherStream::KeyWords& k2) {
  keyStreamGroupBody(in, out, k1, k2);
}

KeyStreamGroup pickKeyStreamGroup() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? keyStreamGroupAvx2 : keyStreamGroupPlain;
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
  // Finish a block left open by the previous call.
  for (; i < n && position_ != 0; ++i) {
    data[i] ^= register_[position_];
    register_[position_] = data[i];
    position_ = (position_ + 1) & 7u;
  }
  if (n - i >= 8) {
    // Whole blocks with the register in two words: each ciphertext block is
    // the next register input, so the words never leave the registers.
    std::uint32_t l = load32(register_.data());
    std::uint32_t r = load32(register_.data() + 4);
    for (; n - i >= 8; i += 8) {
      stepWords(l, r, words1_, words2_);
      l ^= load32(data + i);
      r ^= load32(data + i + 4);
      store32(data + i, l);
      store32(data + i + 4, r);
    }
    store32(register_.data(), l);
    store32(register_.data() + 4, r);
  }
  if (i == n) return;
  stepRegister();
  for (; i < n; ++i) {
    data[i] ^= register_[position_];
    register_[position_] = data[i];
    ++position_;
  }
}

void CipherStream::streamDecrypt(std::uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && position_ != 0; ++i) {
    const std::uint8_t c = data[i];
    data[i] = c ^ register_[position_];
    register_[position_] = c;
    position_ = (position_ + 1) & 7u;
  }
  // Whole blocks, a group at a time (the last group may be short). The
  // inputs are gathered before the group is deciphered in place, and the
  // group's last ciphertext block is kept as the next group's first input.
  static const KeyStreamGroup keyStreamGroup = pickKeyStreamGroup();
  std::uint8_t in[kGroupBytes];
  std::uint8_t stream[kGroupBytes];
  while (n - i >= 8) {
    const std::size_t blocks = std::min<std::size_t>((n - i) / 8, kGroupBlocks);
    const std::size_t bytes = blocks * 8;
    std::memcpy(in, register_.data(), 8);
    std::memcpy(in + 8, data + i, bytes - 8);
    std::memcpy(register_.data(), data + i + bytes - 8, 8);
    keyStreamGroup(in, stream, words1_, words2_);
    for (std::size_t j = 0; j < bytes; j += 8) {
      std::uint64_t word;
      std::uint64_t key;
      std::memcpy(&word, data + i + j, 8);
      std::memcpy(&key, stream + j, 8);
      word ^= key;
      std::memcpy(data + i + j, &word, 8);
    }
    i += bytes;
  }
  if (i == n) return;
  stepRegister();
  for (; i < n; ++i) {
    const std::uint8_t c = data[i];
    data[i] = c ^ register_[position_];
    register_[position_] = c;
    ++position_;
  }
}

void CipherStream::resetRegister() {
  register_ = kCipherRegisterStart;
  position_ = 0;
}

void CipherStream::stepRegister() {
  std::uint32_t l = load32(register_.data());
  std::uint32_t r = load32(register_.data() + 4);
  stepWords(l, r, words1_, words2_);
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
