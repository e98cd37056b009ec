/*
 * Derives a stable machine id and reads the kernel version, the OS name, the network adapters, the
 * gateways' hardware addresses and connectivity. The network facts come only through a
 * SystemFacts, so each public function with a SystemFacts argument can run against a fake machine,
 * and each overload without one builds a default SystemFacts and forwards to it.
 * hardwareIdentifier applies its rules to one adapter snapshot, and machineId hashes its result.
 * gatewayMacAddresses joins the neighbour table with adapterList's gateways. internetConnection
 * checks the route before calling canConnect, which reaches canConnectTo through libcurl.
 */
#include "sysinfo/machine_identity.h"

#include "platform/curl_library.h"

#include <openssl/evp.h>
#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <unordered_map>

namespace sysinfo {
namespace {

using platform::netinfo::Adapter;
using platform::netinfo::Mac;

// Twelve digits with no separators: bytes 00 1A 2B 3C 4D 5E give "001A2B3C4D5E". The buffer holds
// the twelve digits plus snprintf's terminating NUL.
std::string hexAddress(const Mac& mac) {
  char text[13];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

bool hasIpv4(const Adapter& adapter) { return !adapter.ipv4.empty() && adapter.ipv4 != "0.0.0.0"; }

// The first adapter accepted by `eligible` that reports a permanent address.
template <typename Eligible>
std::string firstPermanentAddress(const SystemFacts& facts, const std::vector<Adapter>& adapters,
                                  Eligible eligible) {
  for (const Adapter& adapter : adapters) {
    // Loopback is rejected before the eligibility test, so no rule ever picks a loopback address.
    if (adapter.loopback || !eligible(adapter)) continue;
    if (std::optional<Mac> mac = facts.permanentAddress(adapter.name)) return hexAddress(*mac);
  }
  return {};
}

std::array<std::uint8_t, 16> generateSequentialUuid() {
  uuid_t uuid;
  // libuuid fills the 16 bytes; they are copied into a std::array so SystemFacts::sequentialUuid
  // can return them by value.
  uuid_generate_time(uuid);
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = uuid[i];
  return out;
}

// Parses decimal digits at text[pos...]; false when there are none or the
// number does not fit 32 bits.
bool parseNumber(const std::string& text, std::size_t& pos, std::uint32_t& out) {
  const std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    // Checked after each digit, so the 64-bit accumulator never overflows. On failure pos is left
    // among the digits already read.
    if (value > 0xFFFFFFFFULL) return false;
    ++pos;
  }
  if (pos == start) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Undoes os-release's shell-style quoting of one value.
std::string unquote(const std::string& raw) {
  std::string value = raw;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
  // Single quotes are stripped with no escape processing: 'a\b' gives a\b.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      const char ch = value[i];
      // The i + 2 bound keeps the closing quote out of reach, so a backslash just before it stays
      // literal. "a\"b" gives a"b, and a backslash before any other character is kept as written.
      if (ch == '\\' && i + 2 < value.size()) {
        const char next = value[i + 1];
        if (next == '"' || next == '\\' || next == '$' || next == '`') {
          out.push_back(next);
          ++i;
          continue;
        }
      }
      out.push_back(ch);
    }
    return out;
  }
  return value;
}

// May be null when curl is unavailable. canConnectTo checks this before making anything, and the
// deleters below look the library up again.
const platform::CurlLibrary* curl() { return platform::curlLibrary(); }

struct CurlFree {
  void operator()(CURL* handle) const { curl()->easy_cleanup(handle); }
};
struct CurlUrlFree {
  void operator()(CURLU* url) const { curl()->url_cleanup(url); }
};
struct CurlStringFree {
  void operator()(char* text) const { curl()->free(text); }
};

}  // namespace

SystemFacts::SystemFacts()
    : adapters(&platform::netinfo::adapters),
      permanentAddress(&platform::netinfo::permanentAddress),
      neighbours(&platform::netinfo::neighbours),
      sequentialUuid(&generateSequentialUuid),
      networkAlive(&platform::netinfo::networkAlive),
      canConnect([](const std::string& url) { return canConnectTo(url); }) {}

std::string hardwareIdentifier(const SystemFacts& facts) {
  // Read once, so every rule scans the same snapshot.
  const std::vector<Adapter> adapters = facts.adapters();
  std::string id = firstPermanentAddress(facts, adapters, [](const Adapter& a) {
    return !a.wireless && !a.usb && !a.vpn;
  });
  if (id.empty()) id = firstPermanentAddress(facts, adapters, [](const Adapter&) { return true; });
  if (id.empty()) id = firstPermanentAddress(facts, adapters, hasIpv4);
  if (id.empty()) {
    const std::array<std::uint8_t, 16> uuid = facts.sequentialUuid();
    // Bytes 10 to 15 are the UUID's node part. They are kept as raw bytes, not hex, so this id may
    // hold any byte values.
    id.assign(reinterpret_cast<const char*>(uuid.data()) + 10, 6);
  }
  return id;
}

std::string machineId(const SystemFacts& facts) {
  const std::string id = hardwareIdentifier(facts);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Any digest failure or an unexpected length gives "" rather than a partial id.
  if (EVP_Digest(id.data(), id.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32) return {};
  std::string out;
  out.reserve(64);
  for (unsigned int word = 0; word < 8; ++word) {
    // Each four bytes are joined big-endian and printed with %08x, which yields the digest bytes'
    // hex in their own order: 01 02 03 04 gives "01020304".
    const std::uint32_t value = (std::uint32_t{digest[4 * word]} << 24) | (std::uint32_t{digest[4 * word + 1]} << 16) |
                                (std::uint32_t{digest[4 * word + 2]} << 8) | std::uint32_t{digest[4 * word + 3]};
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    out += text;
  }
  return out;
}

std::string machineId() { return machineId(SystemFacts()); }

SystemVersion parseKernelRelease(const std::string& release) {
  SystemVersion version;
  std::size_t pos = 0;
  std::uint32_t patch = 0;
  // ++pos runs only once the dot has been found, because of short-circuiting. For "6.1.0-18-amd64"
  // this gives major 6, minor 1, with pos on the second dot.
  if (!parseNumber(release, pos, version.major) || pos >= release.size() || release[pos] != '.' ||
      !parseNumber(release, ++pos, version.minor)) {
    return SystemVersion{false, 0, 0, 0, EINVAL};
  }
  // A patch is looked for only when a dot has something after it: "6.1." and "6.1-rc" keep patch
  // 0, while "5.15.133" gives 133.
  if (pos + 1 < release.size() && release[pos] == '.') {
    ++pos;
    // A non-digit or an over-32-bit patch reads as 0.
    if (!parseNumber(release, pos, patch)) patch = 0;
  }
  // A patch of 70000 becomes build 4464.
  version.build = patch & 0xFFFFU;
  version.success = true;
  return version;
}

SystemVersion systemVersion() {
  struct utsname names {};
  if (::uname(&names) != 0) return SystemVersion{false, 0, 0, 0, errno};
  return parseKernelRelease(names.release);
}

std::string osPrettyName(const std::string& os_release_path) {
  std::ifstream in(os_release_path);
  if (!in) return {};
  std::string line;
  std::string name;
  while (std::getline(in, line)) {
    static constexpr std::string_view kKey = "PRETTY_NAME=";
    // A later PRETTY_NAME line replaces an earlier one. The key must start the line, so indented
    // lines never match.
    if (line.compare(0, kKey.size(), kKey) == 0) name = unquote(line.substr(kKey.size()));
  }
  return name;
}

std::string systemName(const std::string& pretty_name, const SystemVersion& version) {
  if (!version.success) return pretty_name;
  return pretty_name + " Build " + std::to_string(version.build);
}

std::string systemName() { return systemName(osPrettyName(), systemVersion()); }

std::vector<AdapterRecord> adapterList(const SystemFacts& facts) {
  std::vector<AdapterRecord> records;
  for (const Adapter& adapter : facts.adapters()) {
    if (adapter.loopback) continue;
    AdapterRecord record;
    record.desc = adapter.description;
    if (adapter.mac) record.mac = platform::netinfo::formatMac(*adapter.mac);
    record.ip = adapter.ipv4;
    record.gateways = adapter.gateways;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<AdapterRecord> adapterList() { return adapterList(SystemFacts()); }

std::vector<std::string> gatewayMacAddresses(const SystemFacts& facts) {
  std::unordered_map<std::string, std::string> table;
  for (const platform::netinfo::Neighbour& row : facts.neighbours()) {
    // A later row for the same IPv4 address overwrites the earlier address.
    table[row.ipv4] = platform::netinfo::formatMac(row.mac);
  }
  std::vector<std::string> macs;
  // Goes through adapterList, so loopback gateways never count; the adapters are read after the
  // neighbour table.
  for (const AdapterRecord& adapter : adapterList(facts)) {
    for (const std::string& gateway : adapter.gateways) {
      if (auto it = table.find(gateway); it != table.end()) macs.push_back(it->second);
    }
  }
  return macs;
}

std::vector<std::string> gatewayMacAddresses() { return gatewayMacAddresses(SystemFacts()); }

bool internetConnection(const SystemFacts& facts, const std::string& url) {
  // The route check comes first, so no connection is attempted while the network is down.
  if (!facts.networkAlive()) return false;
  if (!url.empty() && !facts.canConnect(url)) return false;
  return true;
}

bool internetConnection(const std::string& url) { return internetConnection(SystemFacts(), url); }

bool canConnectTo(const std::string& url, long timeout_ms) {
  const platform::CurlLibrary* const c = curl();
  if (c == nullptr) return false;
  std::unique_ptr<CURLU, CurlUrlFree> parsed(c->url());
  // CURLU_NON_SUPPORT_SCHEME lets a URL with any scheme parse.
  if (!parsed || c->url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* raw_port = nullptr;
  if (c->url_get(parsed.get(), CURLUPART_PORT, &raw_port, CURLU_DEFAULT_PORT) != CURLUE_OK || !raw_port) {
    return false;
  }
  // Owned here so it is freed on every return. It is written back below: once the scheme becomes
  // http, an unwritten port would mean 80, not 443.
  const std::unique_ptr<char, CurlStringFree> port(raw_port);
  // Only the TCP connection is wanted, whatever the scheme: re-address the
  // same host and port as plain HTTP, which with CONNECT_ONLY sends nothing.
  if (c->url_set(parsed.get(), CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
      c->url_set(parsed.get(), CURLUPART_PORT, port.get(), 0) != CURLUE_OK) {
    return false;
  }
  std::unique_ptr<CURL, CurlFree> handle(c->easy_init());
  if (!handle) return false;
  c->easy_setopt(handle.get(), CURLOPT_CURLU, parsed.get());
  // Only http is allowed, the one scheme the rewritten URL has.
  c->easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "http");
  c->easy_setopt(handle.get(), CURLOPT_CONNECT_ONLY, 1L);
  // "*" bypasses every proxy, so the connection test reaches the host itself.
  c->easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which multi-threaded callers need.
  c->easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  c->easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  c->easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  // CURLE_OK means the TCP connect succeeded; the handle's cleanup closes the connection.
  return c->easy_perform(handle.get()) == CURLE_OK;
}

}  // namespace sysinfo
