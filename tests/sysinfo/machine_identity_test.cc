/*
 * Tests the sysinfo machine identity functions against a fake SystemFacts whose callbacks return
 * canned adapters, permanent addresses, neighbours, a fixed UUID and network answers, along with a
 * few checks against the real machine. fakeMachine turns a list of FakeAdapter descriptions into
 * those callbacks and numbers the adapters by list position, so each test states only the adapters
 * and neighbours it needs. The hardware identifier rules, the SHA-256 machine ID, the adapter and
 * gateway MAC lists and the connectivity decision are all driven through those callbacks.
 * canConnectTo is checked against a real loopback listener, and kernel-release and os-release
 * parsing are checked against strings and a temporary file.
 */
#include "sysinfo/machine_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::netinfo::Adapter;
using platform::netinfo::Mac;
using platform::netinfo::Neighbour;
using sysinfo::SystemFacts;

// This is the fixed UUID the fake reports. Its last six bytes are what the identifier falls back
// to, as kUuidNode spells out.
constexpr std::array<std::uint8_t, 16> kUuid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                0xA8, 0xA9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

// Describes one adapter for fakeMachine. Its kind sets the loopback, wireless, usb and vpn flags
// (wired sets none of them), `permanent` is what the fake permanent-address lookup returns for its
// name, and `mac` is the current address stored on the Adapter.
struct FakeAdapter {
  enum Kind { kWired, kWireless, kUsb, kVpn, kLoopback };
  FakeAdapter(std::string name_in, Kind kind_in, std::optional<Mac> permanent_in, std::string ipv4_in = "0.0.0.0",
              std::vector<std::string> gateways_in = {}, std::optional<Mac> mac_in = std::nullopt)
      : name(std::move(name_in)),
        kind(kind_in),
        permanent(permanent_in),
        ipv4(std::move(ipv4_in)),
        gateways(std::move(gateways_in)),
        mac(mac_in) {}

  std::string name;
  Kind kind;
  std::optional<Mac> permanent;  // what the permanent-address query answers
  std::string ipv4;
  std::vector<std::string> gateways;
  std::optional<Mac> mac;
};

// A machine made of the given adapters, listed in the given (index) order.
SystemFacts fakeMachine(const std::vector<FakeAdapter>& fakes, const std::vector<Neighbour>& neighbours = {}) {
  // Every callback captures its data by value, so the returned facts outlive `fakes` and
  // `neighbours`. The network checks default to success, so only the tests that care need to
  // override them.
  SystemFacts facts;
  std::vector<Adapter> adapters;
  std::map<std::string, std::optional<Mac>> permanent;
  // Indexes start at 1 and follow list order, which the "first wired adapter in index order" case
  // relies on.
  int index = 1;
  for (const FakeAdapter& f : fakes) {
    Adapter a;
    a.index = index++;
    a.name = f.name;
    a.description = f.name + " device";
    a.mac = f.mac;
    a.ipv4 = f.ipv4;
    a.gateways = f.gateways;
    a.loopback = f.kind == FakeAdapter::kLoopback;
    a.wireless = f.kind == FakeAdapter::kWireless;
    a.usb = f.kind == FakeAdapter::kUsb;
    a.vpn = f.kind == FakeAdapter::kVpn;
    adapters.push_back(a);
    // The map is keyed by name, so two fakes with the same name share the later one's answer.
    permanent[f.name] = f.permanent;
  }
  facts.adapters = [adapters] { return adapters; };
  facts.permanentAddress = [permanent](const std::string& name) -> std::optional<Mac> {
    auto it = permanent.find(name);
    // An unknown name answers nullopt, just like an adapter without a permanent address.
    return it == permanent.end() ? std::nullopt : it->second;
  };
  facts.neighbours = [neighbours] { return neighbours; };
  facts.sequentialUuid = [] { return kUuid; };
  facts.networkAlive = [] { return true; };
  facts.canConnect = [](const std::string&) { return true; };
  return facts;
}

// kUuidNode is the last six bytes of kUuid taken as raw bytes, which is what hardwareIdentifier
// returns when no adapter qualifies. The adapter cases instead expect upper-case hex digits with
// no separators.
constexpr Mac kMacA = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
constexpr Mac kMacB = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
const std::string kUuidNode("\x01\x02\x03\x04\x05\x06", 6);

// List order is the adapter index order. The cases show that a wired adapter wins over a wireless
// one listed earlier and that an adapter whose permanent-address query answers nothing is skipped.
// Without a wired adapter, the first non-loopback adapter that answers is taken. With none left,
// the UUID node bytes are used.
TEST(HardwareIdentifierTest, RulesPickTheAdapterInOrder) {
  using K = FakeAdapter::Kind;
  struct Case {
    const char* name;
    std::vector<FakeAdapter> adapters;
    std::string expected;
  };
  const Case cases[] = {
      {"wired preferred over an earlier wireless",
       {{"wlan0", K::kWireless, kMacB}, {"eth0", K::kWired, kMacA}},
       "001122AABBCC"},
      {"first wired adapter in index order",
       {{"eth0", K::kWired, kMacA}, {"eth1", K::kWired, kMacB}},
       "001122AABBCC"},
      {"wired adapter without an answer is passed over",
       {{"eth0", K::kWired, std::nullopt}, {"eth1", K::kWired, kMacB}},
       "A1B2C3D4E5F6"},
      {"only a wireless adapter: any-adapter rule",
       {{"lo", K::kLoopback, std::nullopt}, {"wlan0", K::kWireless, kMacB}},
       "A1B2C3D4E5F6"},
      {"USB and VPN only: first of them",
       {{"tun0", K::kVpn, kMacA}, {"usb0", K::kUsb, kMacB}},
       "001122AABBCC"},
      {"loopback never counts, even when it answers",
       {{"lo", K::kLoopback, kMacA, "127.0.0.1"}},
       kUuidNode},
      {"no adapter answers: UUID node bytes",
       {{"eth0", K::kWired, std::nullopt, "10.0.0.2"}, {"wlan0", K::kWireless, std::nullopt}},
       kUuidNode},
      {"no adapters at all", {}, kUuidNode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, sysinfo::hardwareIdentifier(fakeMachine(c.adapters)));
  }
}

// The empty machine checks that the hash is taken over the raw six node bytes rather than over a
// hex spelling of them, so the two digests cover both identifier forms.
TEST(MachineIdTest, IsLowerCaseSha256OfTheIdentifier) {
  // sha256("001122AABBCC") and sha256(01 02 03 04 05 06).
  EXPECT_EQ("660c8cb054aa34ae74a263d9bd5d1683c4c12965eedabb5acaf21f3286d0ba7e",
            sysinfo::machineId(fakeMachine({{"eth0", FakeAdapter::kWired, kMacA}})));
  EXPECT_EQ("7192385c3c0605de55bb9476ce1d90748190ecb32a8eed7f5207b30cf6a1fe89", sysinfo::machineId(fakeMachine({})));
}

// This runs against the real system, so it checks only the shape (64 lower-case hex digits) and
// that two calls agree, since the value itself differs from machine to machine.
TEST(MachineIdTest, RealMachineGivesAStableId) {
  const std::string id = sysinfo::machineId();
  ASSERT_EQ(64U, id.size());
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef"));
  EXPECT_EQ(id, sysinfo::machineId());
}

// Loopback is dropped even when it has a MAC set. An adapter with no MAC gets an empty mac string,
// and addresses come out as upper-case hex pairs joined by dashes.
TEST(AdapterListTest, RecordsMirrorAdaptersWithoutLoopback) {
  const SystemFacts facts = fakeMachine({
      {"lo", FakeAdapter::kLoopback, std::nullopt, "127.0.0.1", {}, Mac{}},
      {"eth0", FakeAdapter::kWired, std::nullopt, "192.168.1.5", {"192.168.1.1", "192.168.1.254"}, kMacA},
      {"tun0", FakeAdapter::kVpn, std::nullopt, "0.0.0.0", {}, std::nullopt},
  });
  const std::vector<sysinfo::AdapterRecord> list = sysinfo::adapterList(facts);
  ASSERT_EQ(2U, list.size());
  EXPECT_EQ("eth0 device", list[0].desc);
  EXPECT_EQ("00-11-22-AA-BB-CC", list[0].mac);
  EXPECT_EQ("192.168.1.5", list[0].ip);
  EXPECT_EQ((std::vector<std::string>{"192.168.1.1", "192.168.1.254"}), list[0].gateways);
  EXPECT_EQ("tun0 device", list[1].desc);
  EXPECT_EQ("", list[1].mac);
  EXPECT_EQ("0.0.0.0", list[1].ip);
}

TEST(GatewayMacTest, EveryGatewayOfEveryAdapterInOrderWithDuplicates) {
  const std::vector<Neighbour> neighbours = {
      {"10.0.0.1", kMacA, 2},
      {"10.0.1.1", kMacB, 3},
      {"10.0.0.9", Mac{1, 1, 1, 1, 1, 1}, 2},
  };
  const SystemFacts facts = fakeMachine(
      {
          {"eth0", FakeAdapter::kWired, std::nullopt, "10.0.0.5", {"10.0.1.1", "10.0.0.1"}},
          {"eth1", FakeAdapter::kWired, std::nullopt, "10.0.0.6", {"10.0.0.1", "10.0.2.1"}},  // 10.0.2.1: no entry
      },
      neighbours);
  EXPECT_EQ((std::vector<std::string>{"A1-B2-C3-D4-E5-F6", "00-11-22-AA-BB-CC", "00-11-22-AA-BB-CC"}),
            sysinfo::gatewayMacAddresses(facts));
}

// canConnect is consulted only when the network is alive and a URL is given. With an empty URL, a
// live network alone counts as connected, and a dead network gives false without any connect
// attempt.
TEST(InternetConnectionTest, NetworkStateThenOptionalConnectCheck) {
  struct Case {
    bool alive;
    std::string url;
    bool connects;
    bool expected;
    int connect_calls;
  };
  const Case cases[] = {
      {false, "", true, false, 0},
      {false, "http://example.test/", true, false, 0},
      {true, "", false, true, 0},
      {true, "http://example.test/", true, true, 1},
      {true, "http://example.test/", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "alive=" << c.alive << " url=" << c.url << " connects=" << c.connects);
    SystemFacts facts = fakeMachine({});
    int calls = 0;
    std::string asked;
    // These lambdas capture the case and the counters by reference; they live until the end of
    // this iteration, which is past the internetConnection call.
    facts.networkAlive = [&] { return c.alive; };
    facts.canConnect = [&](const std::string& url) {
      ++calls;
      asked = url;
      return c.connects;
    };
    EXPECT_EQ(c.expected, sysinfo::internetConnection(facts, c.url));
    EXPECT_EQ(c.connect_calls, calls);
    if (calls > 0) {
      // The URL handed to canConnect must be the caller's string, unchanged.
      EXPECT_EQ(c.url, asked);
    }
  }
}

// A listening TCP socket on an ephemeral loopback port.
class Listener {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. Failures are EXPECTs, so a broken socket is reported as a failure instead of ending the
  // test here.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(fd_, 4));
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len));
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  // Resetting fd_ to -1 makes a second close(), including the one in the destructor, do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whatever the scheme, the check comes down to a TCP connect to the host and port in the URL, with
// a 2000 timeout.
TEST(CanConnectToTest, ConnectsOverTcpOnlyWhateverTheScheme) {
  Listener listener;
  const std::string port = std::to_string(listener.port());
  EXPECT_TRUE(sysinfo::canConnectTo("http://127.0.0.1:" + port + "/path?q=1", 2000));
  // A plain TCP listener: no TLS handshake is attempted for https.
  EXPECT_TRUE(sysinfo::canConnectTo("https://127.0.0.1:" + port + "/", 2000));

  // Closing the listener makes the same port refuse, so the false result comes from the connect
  // and not from URL parsing.
  listener.close();
  EXPECT_FALSE(sysinfo::canConnectTo("http://127.0.0.1:" + port + "/", 2000));
  EXPECT_FALSE(sysinfo::canConnectTo("not a url", 2000));
  EXPECT_FALSE(sysinfo::canConnectTo("", 2000));
}

// The first numbers, split at dots, are major, minor and build; anything after a dash, a missing
// build (taken as 0) and a fourth number are all tolerated. A single number, plain text, an
// oversized number or an empty string fails with EINVAL and all zeros. The build keeps only its
// low 16 bits: 70000 becomes 70000 - 65536 = 4464.
TEST(SystemVersionTest, ParsesKernelReleases) {
  struct Case {
    const char* release;
    bool success;
    std::uint32_t major, minor, build;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", true, 6, 1, 0},
      {"6.18.7", true, 6, 18, 7},
      {"6.18-rc3", true, 6, 18, 0},
      {"5.15.167.4-microsoft-standard-WSL2", true, 5, 15, 167},
      {"4.4.70000", true, 4, 4, 70000 & 0xFFFF},  // upper 16 bits cleared
      {"6", false, 0, 0, 0},
      {"linux", false, 0, 0, 0},
      {"99999999999.1.1", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    const sysinfo::SystemVersion v = sysinfo::parseKernelRelease(c.release);
    EXPECT_EQ(c.success, v.success);
    EXPECT_EQ(c.major, v.major);
    EXPECT_EQ(c.minor, v.minor);
    EXPECT_EQ(c.build, v.build);
    EXPECT_EQ(c.success ? 0 : EINVAL, v.error);
  }
  // The real kernel is only checked for success and a major version of at least 3.
  const sysinfo::SystemVersion real = sysinfo::systemVersion();
  EXPECT_TRUE(real.success);
  EXPECT_GE(real.major, 3U);
}

// osPrettyName reads PRETTY_NAME from the given file, strips single or double quotes and, inside
// double quotes, undoes the backslash escapes. A commented-out key, a missing key and a missing
// file all give an empty string.
TEST(SystemNameTest, PrettyNameAndBuild) {
  // mkstemp reserves a unique name; the descriptor is closed at once because each case rewrites
  // the file by path.
  char tmpl[] = "/tmp/veloxa-osrel-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string path = tmpl;
  struct Case {
    const char* content;
    const char* expected;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$x\"\n", "Say \"hi\" \\ $x"},
      {"NAME=Only\n# PRETTY_NAME=\"comment\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(c.expected, sysinfo::osPrettyName(path));
  }
  std::filesystem::remove(path);
  // After removal, the same path must read as an empty name rather than an error.
  EXPECT_EQ("", sysinfo::osPrettyName(path));

  // The braces fill success, major, minor, build and error in that order, so build 7 yields "
  // Build 7". A failed version returns the name alone.
  EXPECT_EQ("Debian 12 Build 7", sysinfo::systemName("Debian 12", {true, 6, 1, 7, 0}));
  EXPECT_EQ("Debian 12", sysinfo::systemName("Debian 12", {false, 0, 0, 0, EFAULT}));
}

}  // namespace
