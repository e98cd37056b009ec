#include "app/channel_identity.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>

#include <json/json.h>
#include <unistd.h>

#include "platform/process.h"

namespace app {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;
// CRC word + reserved word + length word.
constexpr std::size_t kHeaderBytes = 12;

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1U) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

constexpr auto kCrcTable = makeCrcTable();

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFFU] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

std::uint32_t readLe32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

int base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Standard alphabet with "=" padding. Line breaks and blanks between groups
// are tolerated (installers may wrap the text); any other character, a
// length that is not a multiple of four or padding before the end fails.
std::optional<std::string> base64Decode(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char ch : text) {
    if (ch == '\r' || ch == '\n' || ch == ' ' || ch == '\t') continue;
    chars.push_back(ch);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    const bool last = i + 4 == chars.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = chars[i + k];
      if (ch == '=') {
        // Padding only in the last group, only in its last two places, and
        // nothing but padding after it.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = base64Value(ch);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((group >> 16) & 0xFFU));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFFU));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFFU));
  }
  return out;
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

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

// Replaces the file through a temporary beside it, so a reader never sees a
// half-written channel file.
void replaceFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace

ChannelSettings ChannelSettings::fromEnvironment() {
  ChannelSettings settings;
  if (const char* key = std::getenv("VELOXA_CNL_KEY")) settings.key = key;
  if (const char* iv = std::getenv("VELOXA_CNL_IV")) settings.iv = iv;
  return settings;
}

std::optional<std::string> decodeChannelText(std::string_view text, const ChannelSettings& settings) {
  std::optional<std::string> cipher = base64Decode(text);
  if (!cipher || cipher->size() < kHeaderBytes) return std::nullopt;
  std::optional<std::string> plain = aes256Ofb(*cipher, settings);
  if (!plain || plain->size() < kHeaderBytes) return std::nullopt;
  const std::string_view all(*plain);
  const std::string_view rest = all.substr(4);
  if (crc32(rest) != readLe32(all, 0)) return std::nullopt;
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
  if (determined_.load(std::memory_order_acquire)) return channel_;
  channel_ = determine();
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
  if (!value.isString()) return {};
  return value.asString();
}

std::string ChannelIdentity::determine() {
  const std::filesystem::path file = std::filesystem::path(directory_) / kChannelFileName;
  std::string found;
  if (std::optional<std::string> text = readWholeFile(file)) found = channelFromText(*text);

  if (found.empty()) {
    std::optional<std::string> text =
        registry_.getString(platform::Hive::kLocalMachine, std::string(kChannelRegistryKey),
                            std::string(kChannelRegistryValue));
    if (text && !text->empty()) {
      replaceFile(file, *text);
      found = channelFromText(*text);
    }
  }

  if (found.empty()) found = kDefaultChannel;
  return found;
}

ChannelIdentity& channelIdentity() {
  static ChannelIdentity identity(platform::programDirectory(), platform::Registry(),
                                  ChannelSettings::fromEnvironment());
  return identity;
}

}  // namespace app
