// The installation channel: the name of the distribution channel the program
// was installed from, read once per process and cached.
//
// Sources, in order:
//   1. "cnl.dat" in the program directory;
//   2. the registry value "CnlDat" of the product's uninstall entry (HKLM),
//      which, when present, is first written to "cnl.dat" so the next start
//      no longer needs the registry;
//   3. "default".
// Both stored forms hold the same text: standard base64 of an AES-256-OFB
// ciphertext whose plaintext is
//   [CRC-32 of the rest, LE32][reserved, 4 bytes][payload length n, LE32][n bytes JSON]
// and the JSON object's "channel" string is the channel. Every failure
// (missing, empty, bad base64, short, wrong checksum, wrong length, bad JSON,
// no "channel" string) falls through to the next source; nothing is logged.
//
// Key and initialisation vector are settings (ChannelSettings). Their
// defaults are the values the installer encrypts with; they can be replaced
// through the environment:
//   VELOXA_CNL_KEY  the AES-256 key, exactly 32 bytes of text;
//   VELOXA_CNL_IV   the initialisation vector text; its first 16 bytes are used.
// A key that is not 32 bytes or an IV shorter than 16 bytes makes every
// decode fail, so the channel falls back to "default".
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace app {

struct ChannelSettings {
  std::string key = "Kp7V#w2Lm9Q&x4Rt6$Zy8Nb3Hc5Jd1Fg";
  std::string iv = "Wd4Ye8Ua2Oi6Pl0Mk3Jn5Bv9Cx7Zq1Rs";

  // Defaults, with VELOXA_CNL_KEY / VELOXA_CNL_IV applied when set.
  [[nodiscard]] static ChannelSettings fromEnvironment();
};

inline constexpr std::string_view kChannelFileName = "cnl.dat";
inline constexpr std::string_view kChannelRegistryKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3DD97133-7CCB-4E4C-BA3B-3288AEA2D9D3}_is1";
inline constexpr std::string_view kChannelRegistryValue = "CnlDat";
inline constexpr std::string_view kDefaultChannel = "default";

// Decodes one stored channel text (base64 → AES-256-OFB → checksum and
// length checks) and returns the payload bytes; none on any failure.
[[nodiscard]] std::optional<std::string> decodeChannelText(std::string_view text, const ChannelSettings& settings);

class ChannelIdentity {
 public:
  // The program directory, the registry store and the settings are fixed for
  // the holder's lifetime. Nothing is read before the first channel() call.
  ChannelIdentity(std::string program_directory, platform::Registry registry, ChannelSettings settings);

  ChannelIdentity(const ChannelIdentity&) = delete;
  ChannelIdentity& operator=(const ChannelIdentity&) = delete;

  // The channel (UTF-8), determined on the first call and cached for the
  // holder's lifetime. Any thread may call it; concurrent first calls
  // determine it once, later calls take no lock.
  [[nodiscard]] std::string channel();

 private:
  [[nodiscard]] std::string channelFromText(std::string_view text) const;
  [[nodiscard]] std::string determine();

  const std::string directory_;
  const platform::Registry registry_;
  const ChannelSettings settings_;
  std::recursive_mutex mutex_;
  std::string channel_;
  std::atomic<bool> determined_{false};
};

// The process-wide holder: the program directory of the running executable,
// the default registry store and ChannelSettings::fromEnvironment(). Created
// on first use and kept until the process ends.
ChannelIdentity& channelIdentity();

}  // namespace app
