/*
 * Tests how ChannelIdentity picks the channel name from a file in the program directory, the
 * registry value, or "default", and when it writes that file. Helpers build the stored form
 * independently: a CRC-32 over the frame's reserved, length and payload fields, little-endian
 * framing, AES-256-OFB and base64. Each test gets a fresh temporary root with a program directory
 * and a registry directory, removed again in TearDown. The channel() helper builds a new
 * ChannelIdentity per call, so each call behaves like a fresh program start. The last test uses
 * one instance to check that the result is cached.
 */
#include "app/channel_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using app::ChannelIdentity;
using app::ChannelSettings;
using platform::Hive;

// Bit-by-bit CRC-32 (reflected 0xEDB88320), kept independent of the code
// under test so that fixtures check its checksum rather than mirror it.
std::uint32_t referenceCrc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (unsigned char b : bytes) {
    c ^= b;
    // 0U - (c & 1U) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for odd values, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320U & (0U - (c & 1U)));
  }
  return ~c;
}

void putLe32(std::string& out, std::uint32_t v) {
  // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string aes256Ofb(const std::string& in, const std::string& key, const std::string& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 16 spare bytes are room for a final block; OFB is a stream mode, so n + tail comes out
  // equal to in.size() and the resize below trims the spare bytes.
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that yields a value; a
  // failure is recorded and the output still returned.
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_ofb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  reinterpret_cast<const unsigned char*>(iv.data())));
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                 reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a NUL, hence the +1. For
  // 11 bytes that is 4 * 13/3 = 16, plus 1 = 17, and n = 16 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Framing {
  // With +1 on a 5-byte payload the field says 6; the cast to uint32 makes a negative total wrap.
  std::int64_t length_delta = 0;  // added to the true payload length in the length field
  // When set, the lowest bit of the stored checksum is flipped.
  bool corrupt_crc = false;
};

// The stored form: base64(AES-256-OFB([crc][reserved][len][payload])).
std::string storedText(const std::string& payload, const Framing& framing = {},
                       const ChannelSettings& settings = ChannelSettings()) {
  std::string rest;
  putLe32(rest, 0x5A5A5A5A);  // reserved: never read
  putLe32(rest, static_cast<std::uint32_t>(static_cast<std::int64_t>(payload.size()) + framing.length_delta));
  rest += payload;
  std::string plain;
  // The checksum covers reserved, length and payload, not itself, and leads the 12-byte header.
  putLe32(plain, referenceCrc32(rest) ^ (framing.corrupt_crc ? 1U : 0U));
  plain += rest;
  // Only the first 16 characters of iv are used, which the environment test relies on when it
  // appends "IGNORED".
  return base64(aes256Ofb(plain, settings.key, settings.iv.substr(0, 16)));
}

std::string channelJson(const std::string& name) { return "{\"channel\":\"" + name + "\",\"other\":1}"; }

class ChannelIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veloxa-channel-XXXXXX";
    // mkdtemp replaces the XXXXXX in place; the ASSERT ends the test before any path is used.
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    program_dir_ = root_ / "program";
    fs::create_directories(program_dir_);
    fs::create_directories(root_ / "registry");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A new Registry per call over the same directory; values stored by one instance are seen by
  // later ones, as the tests rely on.
  platform::Registry registry() const { return platform::Registry((root_ / "registry").string()); }
  fs::path channelFile() const { return program_dir_ / "cnl.dat"; }

  void setRegistryText(const std::string& text) {
    platform::Registry reg = registry();
    ASSERT_TRUE(reg.setString(Hive::kLocalMachine, std::string(app::kChannelRegistryKey),
                              std::string(app::kChannelRegistryValue), text));
  }
  void writeFile(const std::string& bytes) {
    std::ofstream out(channelFile(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string readFile() const {
    std::ifstream in(channelFile(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A new identity each time, so no cached result carries over between calls.
  std::string channel(const ChannelSettings& settings = ChannelSettings()) {
    ChannelIdentity identity(program_dir_.string(), registry(), settings);
    return identity.channel();
  }

  fs::path root_;
  fs::path program_dir_;
};

TEST_F(ChannelIdentityTest, ReferenceChecksumMatchesZlibCheckValue) {
  EXPECT_EQ(0xCBF43926U, referenceCrc32("123456789"));
}

TEST_F(ChannelIdentityTest, NothingStoredGivesDefaultAndCreatesNoFile) {
  EXPECT_EQ("default", channel());
  EXPECT_TRUE(fs::is_empty(program_dir_));

  // An empty registry value counts as nothing stored: still "default", and no file.
  setRegistryText("");
  EXPECT_EQ("default", channel());
  EXPECT_TRUE(fs::is_empty(program_dir_));
}

TEST_F(ChannelIdentityTest, RegistryValueIsCopiedToFileAndUsedFromThenOn) {
  const std::string text = storedText(channelJson("store-7"));
  setRegistryText(text);

  EXPECT_EQ("store-7", channel());
  // The file receives the registry text byte for byte, and it is the directory's only entry.
  EXPECT_EQ(text, readFile());
  EXPECT_EQ(1, std::distance(fs::directory_iterator(program_dir_), fs::directory_iterator()));

  // The next start no longer needs the registry.
  ASSERT_TRUE(registry().deleteValue(Hive::kLocalMachine, std::string(app::kChannelRegistryKey),
                                     std::string(app::kChannelRegistryValue)));
  EXPECT_EQ("store-7", channel());
}

TEST_F(ChannelIdentityTest, ValidFileWinsAndIsLeftAlone) {
  const std::string file_text = storedText(channelJson("from-file"));
  writeFile(file_text);
  setRegistryText(storedText(channelJson("from-registry")));

  EXPECT_EQ("from-file", channel());
  EXPECT_EQ(file_text, readFile());
}

TEST_F(ChannelIdentityTest, BadChecksumFileFallsBackToRegistryAndIsReplaced) {
  writeFile(storedText(channelJson("from-file"), Framing{0, true}));
  const std::string registry_text = storedText(channelJson("from-registry"));
  setRegistryText(registry_text);

  EXPECT_EQ("from-registry", channel());
  // The bad file is overwritten with the registry text, not merely ignored.
  EXPECT_EQ(registry_text, readFile());
}

TEST_F(ChannelIdentityTest, UnusableFileContentFallsThroughToRegistry) {
  const std::string good = storedText(channelJson("x"));
  ChannelSettings other_key;
  other_key.key = "00000000000000000000000000000000";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"character outside base64", "!" + good.substr(1)},
      {"base64 length not a multiple of four", good.substr(0, good.size() - 1)},
      {"padding in the middle", good.substr(0, 4) + "AB==" + good.substr(8)},
      {"eleven bytes of data", base64(std::string(11, 'A'))},
      {"length field one too large", storedText(channelJson("x"), Framing{1, false})},
      {"length field one too small", storedText(channelJson("x"), Framing{-1, false})},
      {"checksum mismatch", storedText(channelJson("x"), Framing{0, true})},
      {"encrypted with another key", storedText(channelJson("x"), {}, other_key)},
      {"payload not JSON", storedText("channel=x")},
      {"payload a JSON array", storedText("[\"x\"]")},
      {"object without channel", storedText("{\"name\":\"x\"}")},
      {"channel not a string", storedText("{\"channel\":7}")},
      {"channel empty", storedText("{\"channel\":\"\"}")},
  };
  // A fallback rewrites the file with the registry text, so each case writes its own content again
  // before reading.
  setRegistryText(storedText(channelJson("from-registry")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.text);
    EXPECT_EQ("from-registry", channel());
  }
}

TEST_F(ChannelIdentityTest, UnusableRegistryValueGivesDefaultButIsStillWritten) {
  const std::string text = storedText("{\"name\":\"x\"}");
  setRegistryText(text);
  // The registry value is copied even though its payload has no channel, so the file and registry
  // agree.
  EXPECT_EQ("default", channel());
  EXPECT_EQ(text, readFile());
}

TEST_F(ChannelIdentityTest, WrappedBase64AndEmptyPayloadEdges) {
  // Line breaks inside the base64 text are tolerated.
  std::string wrapped = storedText(channelJson("wrapped"));
  // Puts CRLF after the eighth base64 character; a trailing newline follows as well.
  wrapped.insert(8, "\r\n");
  writeFile(wrapped + "\n");
  EXPECT_EQ("wrapped", channel());

  // The shortest valid frame: twelve header bytes and no payload, which is
  // not JSON and so falls through.
  writeFile(storedText(""));
  EXPECT_EQ("default", channel());
}

TEST_F(ChannelIdentityTest, KeyAndIvComeFromTheEnvironment) {
  ChannelSettings custom;
  custom.key = "abcdefghijklmnopqrstuvwxyz012345";
  custom.iv = "0123456789abcdefIGNORED";
  writeFile(storedText(channelJson("custom"), {}, custom));

  // The default settings cannot decode a file encrypted with the custom key.
  EXPECT_EQ("default", channel(ChannelSettings()));

  ::setenv("VELOXA_CNL_KEY", custom.key.c_str(), 1);
  ::setenv("VELOXA_CNL_IV", custom.iv.c_str(), 1);
  EXPECT_EQ("custom", channel(ChannelSettings::fromEnvironment()));

  // A key of the wrong size cannot be prepared: nothing decodes.
  ::setenv("VELOXA_CNL_KEY", "short", 1);
  EXPECT_EQ("default", channel(ChannelSettings::fromEnvironment()));

  ::unsetenv("VELOXA_CNL_KEY");
  ::unsetenv("VELOXA_CNL_IV");
  // With both variables unset, fromEnvironment gives the same key and iv as the defaults.
  EXPECT_EQ(ChannelSettings().key, ChannelSettings::fromEnvironment().key);
  EXPECT_EQ(ChannelSettings().iv, ChannelSettings::fromEnvironment().iv);
}

TEST_F(ChannelIdentityTest, ConcurrentFirstCallsAgreeAndLaterCallsUseTheCache) {
  setRegistryText(storedText(channelJson("shared")));
  ChannelIdentity identity(program_dir_.string(), registry(), ChannelSettings());

  constexpr int kThreads = 8;
  // The barrier releases all eight threads at once, so their first calls race.
  std::barrier start(kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, so the vector needs no lock.
      results[i] = identity.channel();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ("shared", r);

  // Determined once: changed sources are not read again.
  writeFile(storedText(channelJson("changed")));
  setRegistryText(storedText(channelJson("changed")));
  // Both sources now say "changed", yet the same instance still answers "shared".
  EXPECT_EQ("shared", identity.channel());
}

}  // namespace
