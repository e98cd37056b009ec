// Throughput of the node tunnel's cipher on 1400-byte frames: one
// encryptFrame plus one decryptChunk per frame, against OpenSSL AES-128-CTR
// encrypting and decrypting the same buffer for context. Bytes/s counts each
// frame once (one trip through both directions). The two directions are
// also measured on their own: encryption is cipher feedback, so every block
// waits for the one before; decryption knows every register input up front
// and runs many blocks side by side.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/packet/cipher_stream.h"
#include "engine/packet/mem_pack.h"

namespace {

constexpr std::uint32_t kFrameSize = 1400;

void BM_CipherStreamFrame(benchmark::State& state) {
  tunnel::CipherStream sender;
  tunnel::CipherStream receiver;
  sender.setKey("benchmark key", false);
  receiver.setKey("benchmark key", true);
  ZunMemStream::MemPack frame(kFrameSize);
  // The first frame carries the session header; keep it out of the loop.
  sender.encryptFrame(frame);
  if (!receiver.decryptChunk(frame)) {
    state.SkipWithError("header not accepted");
    return;
  }
  frame.resize(kFrameSize, false);
  for (auto _ : state) {
    sender.encryptFrame(frame);
    if (!receiver.decryptChunk(frame)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK(BM_CipherStreamFrame);

void BM_CipherStreamEncrypt(benchmark::State& state) {
  tunnel::CipherStream sender;
  sender.setKey("benchmark key", false);
  ZunMemStream::MemPack frame(kFrameSize);
  for (auto _ : state) {
    sender.streamEncrypt(frame.data(), kFrameSize);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK(BM_CipherStreamEncrypt);

void BM_CipherStreamDecrypt(benchmark::State& state) {
  tunnel::CipherStream receiver;
  receiver.setKey("benchmark key", true);
  ZunMemStream::MemPack frame(kFrameSize);
  for (auto _ : state) {
    receiver.streamDecrypt(frame.data(), kFrameSize);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK(BM_CipherStreamDecrypt);

void BM_Aes128CtrFrame(benchmark::State& state) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const unsigned char iv[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> enc(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> dec(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!enc || !dec || EVP_EncryptInit_ex(enc.get(), EVP_aes_128_ctr(), nullptr, key, iv) != 1 ||
      EVP_DecryptInit_ex(dec.get(), EVP_aes_128_ctr(), nullptr, key, iv) != 1) {
    state.SkipWithError("AES-128-CTR not available");
    return;
  }
  ZunMemStream::MemPack frame(kFrameSize);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(enc.get(), frame.data(), &n, frame.data(), static_cast<int>(kFrameSize));
    EVP_DecryptUpdate(dec.get(), frame.data(), &n, frame.data(), static_cast<int>(kFrameSize));
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK(BM_Aes128CtrFrame);

}  // namespace
