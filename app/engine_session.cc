/*
 * Builds and runs the engine body of one acceleration session, plus the helpers that turn the
 * page's node text into addresses and a diversion filter. EngineSessionFactory holds the
 * process-wide diversion layer and the replaceable system hooks (process probe, program runner,
 * node client maker, IPv6 block, socket table reader), and hands copies of them to each body it
 * creates. The body's run() sets everything up in a fixed order, waits in the session's loop, and
 * then always tears down in its own order. Packets flow between the capturer and the node client
 * only through the filter framework, which routes them by tunnel id.
 */
#include "app/engine_session.h"

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "app/engine_context.h"
#include "app/logging.h"
#include "engine/filters/address_filters.h"
#include "engine/filters/builtin_filter_factories.h"
#include "engine/filters/filter_dns.h"
#include "engine/filters/filter_framework.h"
#include "engine/filters/rule_parser.h"
#include "engine/filters/session_flows.h"
#include "engine/packet/packet_capturer.h"
#include "engine/packet/qel_tcp_client.h"
#include "engine/packet/win_divert_layer.h"
#include "platform/divert/device.h"
#include "platform/divert/ipv6_block.h"
#include "platform/netinfo.h"
#include "platform/process.h"
#include "sysinfo/machine_identity.h"

namespace app {

namespace {

// inet_pton returns 1 only for complete, valid IPv6 text; such text is kept from the resolver so
// that it leaves the address at 0.
bool isIpv6Text(const std::string& text) {
  in6_addr parsed{};
  return inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// The session's events live in the accelerate object, which outlives the
// body's run(); the node client only borrows them.
std::shared_ptr<platform::Event> borrowEvent(platform::Event& event) {
  // The aliasing constructor with an empty owner gives a pointer that never deletes the event,
  // however many copies the client keeps.
  return std::shared_ptr<platform::Event>(std::shared_ptr<platform::Event>(), &event);
}

// Result text of a start that could not reach the node.
constexpr const char* kNodeStartFailed = "连接节点出错";

// One body per session; its members are filled during setUpAndRun and emptied by tearDown.
class EngineSession final : public SessionBody {
 public:
  EngineSession(const SessionArguments& args, NodeAddress node, std::shared_ptr<WinDivertLayer> layer,
                EngineSessionFactory::NodeClientMaker makeNodeClient, EngineSessionFactory::Ipv6Block ipv6Block,
                EngineSessionFactory::FlowReader flowReader)
      : args_(args),
        node_(std::move(node)),
        layer_(std::move(layer)),
        makeNodeClient_(std::move(makeNodeClient)),
        ipv6Block_(std::move(ipv6Block)),
        flowReader_(std::move(flowReader)) {}

  // tearDown runs after every return, including the early failures, so a partial set-up is also
  // released; members never made are skipped by their null checks.
  std::string run(accelerate& session) override {
    std::string result = setUpAndRun(session);
    tearDown();
    return result;
  }

  // Does nothing before the node client exists or after tearDown has reset it.
  void reconnect() override {
    if (client_ != nullptr) client_->reconnect();
  }

 private:
  // A close while this runs skips the remaining steps: each step that takes
  // time or touches the system first checks for a stop request.
  std::string setUpAndRun(accelerate& session) {
    // An IPv6 text or a name without an IPv4 address leaves 0, and a
    // connection to 0.0.0.0 reaches this machine rather than a node.
    if (node_.address == 0) return kNodeStartFailed;
    if (session.stopRequested()) return "";
    // 0 when there is no route toward the node; the value feeds both the capturer and the
    // diversion filter.
    const std::uint32_t local = localAddressToward(node_.address);

    client_ = makeNodeClient_ ? makeNodeClient_() : std::make_shared<QelTcpClient>();
    client_->setStatistics(session.statistics());
    // htons puts the port in network byte order, e.g. 443 becomes the bytes 0x01 0xBB.
    client_->configure(args_.key, args_.username, args_.password, node_.address, htons(args_.nodePort));
    client_->setEvents(borrowEvent(session.loginLostEvent()), borrowEvent(session.connectionLostEvent()));
    client_->setMachineId(sysinfo::machineId());
    client_->setLogSink(logSinkFor("QelTcpClient"));

    capturer_ = std::make_shared<packet_capturer>(layer_);
    capturer_->setLocalAddress(local);
    capturer_->setFilterText(diversionFilterText(node_.address, local));
    capturer_->setPriority(0);
    capturer_->setFlags(0);

    // Without NAT DNS in the rule document, the framework receives an empty forwarder.
    if (RuleParser::natDnsEnabled(args_.rule)) forwarder_ = std::make_shared<filter::filter_dns_forward>();

    framework_ = std::make_shared<filter::filter_framework>();
    framework_->setDnsForwarder(forwarder_);

    // An id of 0 from addTunnel is treated as a failure.
    const std::int32_t localId = framework_->addTunnel("local", capturer_);
    const std::int32_t defaultId = framework_->addTunnel("default", client_);
    if (localId == 0 || defaultId == 0) return "add tunnel fail";

    // The tunnels live inside the framework, so their handlers must not own
    // it; the framework outlives every packet they deliver (both tunnels are
    // stopped before it is released).
    filter::filter_framework* const framework = framework_.get();
    // Routing by (from, to) tunnel ids: capturer inbound goes local to local, capturer outbound
    // goes local to default, and node client inbound goes default to local.
    capturer_->setInboundHandler(
        [framework, localId](const tunnel::PacketPtr& p) { framework->processPacket(localId, localId, p); });
    capturer_->setOutboundHandler(
        [framework, localId, defaultId](const tunnel::PacketPtr& p) { framework->processPacket(localId, defaultId, p); });
    client_->setInboundHandler(
        [framework, localId, defaultId](const tunnel::PacketPtr& p) { framework->processPacket(defaultId, localId, p); });

    auto sessionFlows = std::make_shared<filter::filter_session_flows>();
    framework_->addFilter(filter::kSectionSessionFlows, filter::kPrioritySessionFlows, sessionFlows);
    framework_->addFilter(filter::kSectionBlockIpv6, -100, std::make_shared<filter::filter_block_ipv6>());
    framework_->addFilter(filter::kSectionLocalNetwork, -99, std::make_shared<filter::filter_local_netword>());
    framework_->addFilter(filter::kSectionServiceDns, -98, filter::makeServiceDnsFilter());

    if (session.stopRequested()) return "";
    // The rule sections are added after the built-in filters, so the lookup below sees whatever
    // the parse left in the local-network section.
    RuleParser::instance().parse(args_.rule, framework_.get());

    auto localNetwork =
        std::dynamic_pointer_cast<filter::filter_local_netword>(framework_->getFilter(filter::kSectionLocalNetwork));
    // Null when that section holds no filter_local_netword after the parse.
    if (localNetwork == nullptr) return "init local_netword fail";
    localNetwork->addExemptAddress(node_.address);
    localNetwork->setLocalAddress(local);

    if (session.stopRequested()) return "";
    // The node client starts before the capture, so traffic is only diverted once the node is
    // reachable.
    if (!client_->start()) return kNodeStartFailed;
    if (session.stopRequested()) return "";
    std::vector<platform::SocketFlowRow> rows;
    // The snapshot taken before the capture and the one taken after it bracket its start. A failed
    // first read adds no snapshot, and a failed second read settles on an empty list.
    if (flowReader_(rows)) sessionFlows->addSnapshot(rows);
    sessionFlows->beginWatch();
    if (!capturer_->start()) return capturer_->lastError();
    rows.clear();
    if (!flowReader_(rows)) rows.clear();
    sessionFlows->settle(rows);
    // Set before the call so that tearDown also removes a block that was only partly installed.
    blockingIpv6_ = true;
    if (!ipv6Block_(true)) createLogger("accelerate")->log(kLogError, "IPv6 could not be blocked: it may pass the rules");

    // reportConnected is false when a stop came first; the loop is then skipped and the result is
    // empty.
    if (session.reportConnected()) session.waitLoop();
    return "";
  }

  void tearDown() {
    // The workers are told first so no deferred packet starts while the
    // tunnels go down; they are waited for only once nothing feeds them.
    std::shared_ptr<ZunThreadPool> workers = framework_ != nullptr ? framework_->workers() : nullptr;
    if (workers != nullptr) workers->stop(false);
    if (client_ != nullptr) client_->stop();
    client_.reset();
    if (capturer_ != nullptr) capturer_->stop();
    capturer_.reset();
    // The kernel block is lifted only after the capture has stopped, so IPv6 stays refused for as
    // long as traffic is diverted.
    if (blockingIpv6_) ipv6Block_(false);
    blockingIpv6_ = false;
    if (workers != nullptr) workers->stop(true);
    // The framework is released last, after both tunnels whose handlers hold its raw pointer have
    // stopped.
    framework_.reset();
    forwarder_.reset();
  }

  const SessionArguments& args_;
  const NodeAddress node_;
  const std::shared_ptr<WinDivertLayer> layer_;
  const EngineSessionFactory::NodeClientMaker makeNodeClient_;
  const EngineSessionFactory::Ipv6Block ipv6Block_;
  const EngineSessionFactory::FlowReader flowReader_;
  bool blockingIpv6_ = false;
  std::shared_ptr<QelTcpClient> client_;
  std::shared_ptr<packet_capturer> capturer_;
  std::shared_ptr<filter::filter_dns_forward> forwarder_;
  std::shared_ptr<filter::filter_framework> framework_;
};

}  // namespace

std::string dottedAddress(std::uint32_t address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

NodeAddress nodeAddressFromText(const std::string& text, const HostResolver& resolve) {
  NodeAddress node;
  if (!filter::parseIpv4(text, node.address) && !isIpv6Text(text) && resolve) {
    const std::vector<platform::HostAddress> found = resolve(text);
    if (!found.empty() && !found.front().ipv6 && !filter::parseIpv4(found.front().text, node.address)) {
      node.address = 0;
    }
  }
  node.text = dottedAddress(node.address);
  return node;
}

// The route lookup yields an interface index, and the adapter with that index supplies the
// address; if no adapter matches or its IPv4 text fails to parse, the result is 0.
std::uint32_t localAddressToward(std::uint32_t node) {
  const std::optional<int> index = platform::netinfo::interfaceToward(node);
  if (!index) return 0;
  for (const platform::netinfo::Adapter& adapter : platform::netinfo::adapters()) {
    if (adapter.index != *index) continue;
    std::uint32_t address = 0;
    return filter::parseIpv4(adapter.ipv4, address) ? address : 0;
  }
  return 0;
}

std::string diversionFilterText(std::uint32_t node, std::uint32_t local) {
  const std::string nodeText = dottedAddress(node);
  const std::string localText = dottedAddress(local);
  return "!loopback and ((outbound and ip.DstAddr!=" + nodeText + " and ip.SrcAddr==" + localText +
         ") or (inbound and ip.DstAddr==" + localText + " and ip.SrcAddr!=" + nodeText + "))";
}

// The IPv6 block captures the default device's service name by value when the factory is built.
EngineSessionFactory::EngineSessionFactory(std::shared_ptr<WinDivertLayer> layer, ProcessProbe probe,
                                           ProgramRunner runner, NodeClientMaker makeNodeClient)
    : layer_(layer != nullptr ? std::move(layer) : std::make_shared<WinDivertLayer>()),
      probe_(probe ? std::move(probe)
                   : ProcessProbe([](const std::string& name) { return !platform::findProcesses(name).empty(); })),
      runner_(runner ? std::move(runner) : ProgramRunner(platform::runProgram)),
      makeNodeClient_(std::move(makeNodeClient)),
      ipv6Block_([service = divert::DeviceOptions{}.service](bool on) {
        return on ? divert::installIpv6Block(service) : divert::removeIpv6Block(service);
      }),
      flowReader_(platform::socketFlows) {
  // call_once keeps a second factory from registering the section factories again.
  static std::once_flag registered;
  std::call_once(registered, [] {
    registerDnsFilterFactory(RuleParser::instance());
    filter::registerIpDataAndProcessFactories(RuleParser::instance());
  });
}

// Name resolution happens here on the calling thread, so a slow resolver delays the body's
// creation.
std::unique_ptr<SessionBody> EngineSessionFactory::createBody(const SessionArguments& args) {
  return std::make_unique<EngineSession>(args, nodeAddressFromText(args.nodeAddress), layer_, makeNodeClient_,
                                         ipv6Block_, flowReader_);
}

std::vector<std::string> EngineSessionFactory::flushCommand(const ProcessProbe& probe) {
  // systemd-resolved is checked first, so nscd is flushed only when it is absent.
  if (probe("systemd-resolved")) return {"resolvectl", "flush-caches"};
  if (probe("nscd")) return {"nscd", "-i", "hosts"};
  return {};
}

void EngineSessionFactory::flushResolverCache() {
  const std::vector<std::string> argv = flushCommand(probe_);
  // The runner's result is discarded; a flush that fails or times out changes nothing for the
  // caller.
  if (!argv.empty()) (void)runner_(argv, kFlushTimeout);
}

std::shared_ptr<EngineSessionFactory> engineSessionFactory() {
  // The static is built once, even with concurrent first calls, and each call returns a copy that
  // shares it.
  static const std::shared_ptr<EngineSessionFactory> factory = std::make_shared<EngineSessionFactory>();
  return factory;
}

}  // namespace app
