/*
 * Decodes the stored channel text and resolves this process's channel once. determine() tries the
 * channel file in the program directory, then the registry value (copying it into the file first),
 * then the default. For each source, channelFromText() runs decodeChannelText() and takes the JSON
 * object's "channel" string. channel() caches the result with a double-checked atomic flag, so
 * only the first callers take the mutex.
 */
#include "app/channel_identity.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <json/json.h>

#include "base/codec.h"
#include "base/files.h"
#include "platform/process.h"

namespace app {
namespace {

// The key must be exactly this long, while the IV may be longer because only its first 16 bytes
// are read.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;
// CRC word + reserved word + length word.
constexpr std::size_t kHeaderBytes = 12;

// Little-endian: the bytes 01 02 00 00 give 0x0201 = 513. The caller keeps at + 4 within the view;
// the header size checks in decodeChannelText ensure this.
std::uint32_t readLe32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// OFB is a stream mode: encryption and decryption are the same keystream XOR.
std::optional<std::string> aes256Ofb(std::string_view in, const ChannelSettings& settings) {
  if (settings.key.size() != kKeyBytes || settings.iv.size() < kIvBytes) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ofb(), nullptr,
                         reinterpret_cast<const unsigned char*>(settings.key.data()),
                         reinterpret_cast<const unsigned char*>(settings.iv.data())) != 1) {
    return std::nullopt;
  }
  // One extra block of room for whatever EncryptFinal may write; the resize below trims the buffer
  // to the bytes actually produced.
  std::string out(in.size() + kIvBytes, '\0');
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

ChannelSettings ChannelSettings::fromEnvironment() {
  ChannelSettings settings;
  // A set variable replaces the default text whole; its length is only checked when decoding.
  if (const char* key = std::getenv("VELOXA_CNL_KEY")) settings.key = key;
  if (const char* iv = std::getenv("VELOXA_CNL_IV")) settings.iv = iv;
  return settings;
}

std::optional<std::string> decodeChannelText(std::string_view text, const ChannelSettings& settings) {
  std::optional<std::string> cipher = base::base64Decode(text);
  if (!cipher || cipher->size() < kHeaderBytes) return std::nullopt;
  std::optional<std::string> plain = aes256Ofb(*cipher, settings);
  if (!plain || plain->size() < kHeaderBytes) return std::nullopt;
  const std::string_view all(*plain);
  // The CRC covers everything after its own word: the reserved word, the length word and the
  // payload.
  const std::string_view rest = all.substr(4);
  if (base::crc32(rest) != readLe32(all, 0)) return std::nullopt;
  // Compared in 64 bits so a huge length field cannot wrap around.
  if (static_cast<std::uint64_t>(rest.size()) != static_cast<std::uint64_t>(readLe32(rest, 4)) + 8) {
    return std::nullopt;
  }
  return std::string(rest.substr(8));
}

ChannelIdentity::ChannelIdentity(std::string program_directory, platform::Registry registry,
                                 ChannelSettings settings)
    : directory_(std::move(program_directory)), registry_(std::move(registry)), settings_(std::move(settings)) {}

std::string ChannelIdentity::channel() {
  if (determined_.load(std::memory_order_acquire)) return channel_;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Checked again under the lock, since another thread may have determined the channel while this
  // one waited.
  if (determined_.load(std::memory_order_acquire)) return channel_;
  channel_ = determine();
  // The release store pairs with the acquire loads, so a reader that sees true also sees channel_
  // fully written.
  determined_.store(true, std::memory_order_release);
  return channel_;
}

std::string ChannelIdentity::channelFromText(std::string_view text) const {
  if (text.empty()) return {};
  std::optional<std::string> payload = decodeChannelText(text, settings_);
  if (!payload) return {};
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(payload->data(), payload->data() + payload->size(), &root, &errors)) return {};
  if (!root.isObject()) return {};
  const Json::Value& value = root["channel"];
  // A missing or non-string "channel" gives "". An empty string does too, and determine() treats
  // that as not found.
  if (!value.isString()) return {};
  return value.asString();
}

std::string ChannelIdentity::determine() {
  const std::filesystem::path file = std::filesystem::path(directory_) / kChannelFileName;
  std::string found;
  // A missing or unreadable file leaves found empty, so the registry is tried.
  if (std::optional<std::string> text = base::readFile(file.string())) found = channelFromText(*text);

  if (found.empty()) {
    std::optional<std::string> text =
        registry_.getString(platform::Hive::kLocalMachine, std::string(kChannelRegistryKey),
                            std::string(kChannelRegistryValue));
    // The registry text is written to the file before it is decoded. A failed write is ignored,
    // and the text is still decoded.
    if (text && !text->empty()) {
      // Replaced whole, so a reader never sees a half-written channel file.
      (void)base::writeFileAtomic(file.string(), *text);
      found = channelFromText(*text);
    }
  }

  if (found.empty()) found = kDefaultChannel;
  return found;
}

ChannelIdentity& channelIdentity() {
  // A function-local static, initialised once even when first called from several threads.
  static ChannelIdentity identity(platform::programDirectory(), platform::Registry(),
                                  ChannelSettings::fromEnvironment());
  return identity;
}

}  // namespace app
