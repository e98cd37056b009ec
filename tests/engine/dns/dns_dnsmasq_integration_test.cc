// The codec against a real DNS server: queries built by the codec are sent
// to a dnsmasq started on 127.0.0.1 with a small zone under ".test", and the
// server's answers are decoded and re-encoded by the codec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/dns/dns.h"

namespace {

using namespace ZunDNS;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kTypeSRV = 33;
constexpr std::uint8_t kRcodeNxDomain = 3;

// The zone every test asks about.
const std::vector<std::string> kZone = {
    "--local=/test/",  // names under .test that are not listed: NXDOMAIN
    "--address=/fixed.test/192.0.2.7",
    "--host-record=host.test,192.0.2.10,2001:db8::10",
    "--cname=www.test,host.test",
    "--cname=alias.test,www.test",
    "--txt-record=txt.test,v=spf1 -all,second string",
    "--mx-host=mail.test,mx1.test,10",
    "--srv-host=_sip._udp.test,sip.test,5060,1,2",
};

// Binds a socket of `type` to 127.0.0.1:port (0: any); returns the port or 0.
std::uint16_t bindLoopback(int type, std::uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  std::uint16_t bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound = ntohs(address.sin_port);
  }
  close(fd);
  return bound;
}

// A port free for both UDP and TCP (dnsmasq listens on both) at the moment.
std::uint16_t freePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t port = bindLoopback(SOCK_DGRAM, 0);
    if (port != 0 && bindLoopback(SOCK_STREAM, port) == port) return port;
  }
  return 0;
}

// Renders a record as "name TYPE value" so whole answer sections compare as
// lists of text.
std::string render(const ResourceRecord& record) {
  std::ostringstream out;
  out << record.name << ' ';
  const RData* data = record.rdata.get();
  if (data == nullptr) {
    out << record.type << " <empty>";
  } else if (const auto* a = dynamic_cast<const RDataA*>(data)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a->address, text, sizeof text);
    out << "A " << text;
  } else if (const auto* aaaa = dynamic_cast<const RDataAAAA*>(data)) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, aaaa->address.data(), text, sizeof text);
    out << "AAAA " << text;
  } else if (const auto* cname = dynamic_cast<const RDataCNAME*>(data)) {
    out << "CNAME " << cname->name();
  } else if (const auto* mx = dynamic_cast<const RDataMX*>(data)) {
    out << "MX " << mx->preference << ' ' << mx->exchange;
  } else if (const auto* txt = dynamic_cast<const RDataTXT*>(data)) {
    out << "TXT";
    for (const auto& text : txt->texts()) out << " [" << text << ']';
  } else if (const auto* soa = dynamic_cast<const RDataSOA*>(data)) {
    out << "SOA " << soa->mname << ' ' << soa->rname << ' ' << soa->serial << ' ' << soa->minimum;
  } else if (const auto* raw = dynamic_cast<const RDataNULL*>(data)) {
    // SRV has no class of its own: priority, weight, port, then the target
    // name, which RFC 2782 forbids compressing, so the raw bytes hold it.
    out << record.type << " raw";
    if (record.type == kTypeSRV && raw->data.size() > 6) {
      DNSPack pack;
      (void)pack.append(raw->data.data(), static_cast<std::uint32_t>(raw->data.size()));
      (void)pack.seekStart();
      const std::uint16_t priority = pack.readUint16();
      const std::uint16_t weight = pack.readUint16();
      const std::uint16_t port = pack.readUint16();
      out.str("");
      out << record.name << " SRV " << priority << ' ' << weight << ' ' << port << ' ' << pack.readName(true);
    }
  } else {
    out << data->type() << " other";
  }
  return out.str();
}

std::vector<std::string> renderAll(const std::shared_ptr<RecordList>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& record : *list) out.push_back(render(record));
  }
  return out;
}

class DnsmasqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v dnsmasq >/dev/null 2>&1") != 0) GTEST_SKIP() << "dnsmasq is not installed";
    // Another process may take the port between our probe and dnsmasq's
    // bind: try a few ports.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) startServer();
    ASSERT_GT(pid_, 0) << "dnsmasq did not start answering";
  }

  void TearDown() override { stopServer(); }

  // Starts dnsmasq on a fresh port and waits (bounded) until it answers;
  // leaves pid_ at 0 when it exited or never answered.
  void startServer() {
    port_ = freePort();
    if (port_ == 0) return;
    std::vector<std::string> args = {"dnsmasq",
                                     "--no-daemon",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--conf-file=/dev/null",
                                     "--pid-file=",
                                     "--cache-size=0"};
    args.insert(args.end(), kZone.begin(), kZone.end());
    // A record only this instance has: another test's server that took the
    // same port must not pass for ours.
    static int instances = 0;
    const std::string identity = std::to_string(getpid()) + "-" + std::to_string(++instances);
    args.push_back("--txt-record=identity.test," + identity);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (child < 0) return;
    pid_ = child;

    DNS probe;
    probe.id = 1;
    probe.rd = 1;
    probe.addQuestion("identity.test", kTypeTXT, kClassIn);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // exited: port taken or bad option
        pid_ = 0;
        return;
      }
      const auto answer = exchange(probe, std::chrono::milliseconds(100));
      DNS reply;
      if (answer && reply.decode(*answer) && reply.answerCount() == 1 &&
          render(reply.answers()->front()) == "identity.test TXT [" + identity + "]") {
        return;
      }
      if (answer) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a stranger's server
    }
    stopServer();
  }

  void stopServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // Encodes the query with the codec, sends it to the server and returns
  // the raw answer with the query's id, or nothing within `limit`.
  std::optional<std::string> exchange(DNS& query, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const std::string wire = query.encode()->toString();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port_);
    std::optional<std::string> answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        send(fd, wire.data(), wire.size(), 0) == static_cast<ssize_t>(wire.size())) {
      const auto deadline = Clock::now() + limit;
      char buffer[4096];
      while (!answer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) break;  // ECONNREFUSED before the server listens
        if (n >= 2 && ((static_cast<std::uint8_t>(buffer[0]) << 8) | static_cast<std::uint8_t>(buffer[1])) == query.id) {
          answer.emplace(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    close(fd);
    return answer;
  }

  // Asks one question and decodes the answer into `reply`.
  ::testing::AssertionResult ask(const std::string& name, std::uint16_t type, DNS& reply, std::string* raw = nullptr) {
    DNS query;
    query.id = nextId_++;
    query.rd = 1;
    query.addQuestion(name, type, kClassIn);
    const auto answer = exchange(query);
    if (!answer) return ::testing::AssertionFailure() << "no answer for " << name << " type " << type;
    if (raw != nullptr) *raw = *answer;
    if (!reply.decode(*answer)) return ::testing::AssertionFailure() << "answer for " << name << " did not decode";
    return ::testing::AssertionSuccess();
  }

  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::uint16_t nextId_ = 0x4A00;
};

TEST_F(DnsmasqTest, AnswersToCodecQueriesDecodeToTheZone) {
  struct Case {
    std::string name;
    std::uint16_t type;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"fixed.test", kTypeA, {"fixed.test A 192.0.2.7"}},
      {"deep.sub.fixed.test", kTypeA, {"deep.sub.fixed.test A 192.0.2.7"}},
      {"host.test", kTypeAAAA, {"host.test AAAA 2001:db8::10"}},
      {"alias.test",
       kTypeA,
       {"alias.test CNAME www.test", "www.test CNAME host.test", "host.test A 192.0.2.10"}},
      {"txt.test", kTypeTXT, {"txt.test TXT [v=spf1 -all] [second string]"}},
      {"mail.test", kTypeMX, {"mail.test MX 10 mx1.test"}},
      {"_sip._udp.test", kTypeSRV, {"_sip._udp.test SRV 1 2 5060 sip.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DNS reply;
    ASSERT_TRUE(ask(c.name, c.type, reply));
    EXPECT_EQ(reply.qr, 1);
    EXPECT_EQ(reply.rd, 1) << "the server echoes the rd flag the codec set";
    EXPECT_EQ(reply.rcode, 0);
    ASSERT_EQ(reply.questionCount(), 1u);
    EXPECT_EQ(reply.questions()->front().name, c.name);
    EXPECT_EQ(reply.questions()->front().type, c.type);
    EXPECT_EQ(reply.questions()->front().dnsClass, kClassIn);
    EXPECT_EQ(reply.anCount, reply.answerCount());
    EXPECT_EQ(renderAll(reply.answers()), c.answers);
    for (const auto& record : *reply.answers()) EXPECT_EQ(record.dnsClass, kClassIn);
  }
}

TEST_F(DnsmasqTest, UnknownNameIsNxDomain) {
  DNS reply;
  ASSERT_TRUE(ask("missing.test", kTypeA, reply));
  EXPECT_EQ(reply.qr, 1);
  EXPECT_EQ(reply.rcode, kRcodeNxDomain);
  EXPECT_EQ(reply.answerCount(), 0u);
  ASSERT_EQ(reply.questionCount(), 1u);
  EXPECT_EQ(reply.questions()->front().name, "missing.test");
}

// Whatever compression the server used, decoding, re-encoding with the
// codec's own compression and decoding again yields the same message.
TEST_F(DnsmasqTest, RealAnswersSurviveDecodeEncodeDecode) {
  const std::pair<const char*, std::uint16_t> questions[] = {
      {"alias.test", kTypeA},  {"host.test", kTypeAAAA},    {"txt.test", kTypeTXT},
      {"mail.test", kTypeMX},  {"_sip._udp.test", kTypeSRV}, {"missing.test", kTypeA},
  };
  for (const auto& [name, type] : questions) {
    SCOPED_TRACE(name);
    DNS first;
    std::string raw;
    ASSERT_TRUE(ask(name, type, first, &raw));
    const std::string reencoded = first.encode()->toString();
    EXPECT_LE(reencoded.size(), raw.size() + 16) << "compression lost on re-encoding";

    DNS second;
    ASSERT_TRUE(second.decode(reencoded));
    const DNSHeader a = first.header();
    const DNSHeader b = second.header();
    EXPECT_EQ(std::make_tuple(a.id, a.qr, a.opcode, a.aa, a.tc, a.rd, a.ra, a.z, a.rcode),
              std::make_tuple(b.id, b.qr, b.opcode, b.aa, b.tc, b.rd, b.ra, b.z, b.rcode));
    EXPECT_EQ(std::make_tuple(a.qdCount, a.anCount, a.nsCount, a.arCount),
              std::make_tuple(b.qdCount, b.anCount, b.nsCount, b.arCount));
    ASSERT_EQ(second.questionCount(), first.questionCount());
    EXPECT_EQ(second.questions()->front().name, first.questions()->front().name);
    EXPECT_EQ(renderAll(second.answers()), renderAll(first.answers()));
    EXPECT_EQ(renderAll(second.authorities()), renderAll(first.authorities()));
    EXPECT_EQ(renderAll(second.additionals()), renderAll(first.additionals()));
    // A second encode of the same records gives the same bytes.
    EXPECT_EQ(second.encode()->toString(), reencoded);
  }
}

// The server must accept what the codec writes in every form: a query for
// a name given with a trailing dot and in another case is the same query.
TEST_F(DnsmasqTest, TrailingDotAndCaseReachTheSameRecord) {
  DNS reply;
  ASSERT_TRUE(ask("HOST.Test.", kTypeA, reply));
  EXPECT_EQ(reply.rcode, 0);
  ASSERT_EQ(reply.questionCount(), 1u);
  EXPECT_EQ(reply.questions()->front().name, "HOST.Test");
  ASSERT_EQ(reply.answerCount(), 1u);
  const auto* a = dynamic_cast<const RDataA*>(reply.answers()->front().rdata.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->address, inet_addr("192.0.2.10"));
}

}  // namespace
