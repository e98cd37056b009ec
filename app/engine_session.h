// The acceleration engine behind a session: reaches the node, diverts the
// machine's traffic and classifies every packet.
//
// EngineSessionFactory makes one EngineSession body per "accelerate". The
// body resolves the node address when it is made (on the session thread,
// before the session counts as running), then run() sets up, in order: the
// local address that faces the node, the node client, the capturer with a
// diversion filter that leaves the node connection alone, the DNS forwarder
// (when the rule document asks for it), the filter framework with its
// "local" and "default" tunnels, the built-in filters and the rule sections;
// starts the node client and the capturer; reports "connected" and waits.
// Two additions to that order: the connections that exist when the capture
// starts keep their direct path (filter_session_flows, filled from the
// socket table read just before and just after the capture starts), and
// IPv6 that would leave the machine is refused in the kernel from the
// capture start until the tear-down (the diversion carries only IPv4).
// On the way out everything is stopped and released in a fixed order. A
// node address that resolves to 0 fails the start with "连接节点出错" before
// anything is built; a close during the start skips the remaining steps.
//
// Ownership: the factory owns the process's diversion layer and shares it
// with every session's capturer (one session runs at a time). A body owns
// its node client, capturer, framework and forwarder for the length of
// run(); the framework keeps shared references to both tunnels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/accelerate_session.h"
#include "platform/host_resolver.h"
#include "platform/socket_owners.h"
#include "platform/spawn.h"

class QelTcpClient;
class WinDivertLayer;

namespace app {

// The node's address as the session uses it.
struct NodeAddress {
  std::uint32_t address = 0;  // IPv4, network byte order; 0 when unusable
  std::string text;           // the same in dotted form ("0.0.0.0" for 0)
};

using HostResolver = std::function<std::vector<platform::HostAddress>(const std::string& host)>;

// The node address of the page's text: dotted IPv4 text is taken as it is;
// IPv6 text gives 0; any other text is resolved as a host name and the first
// result is used when it is IPv4 (0 when it is IPv6 or there is none).
[[nodiscard]] NodeAddress nodeAddressFromText(const std::string& text,
                                              const HostResolver& resolve = platform::resolveTcpHost);

// Dotted text of an IPv4 address in network byte order.
[[nodiscard]] std::string dottedAddress(std::uint32_t address);

// The first IPv4 address of the interface the kernel routes toward the node
// (network byte order); 0 without a route or without an address there.
[[nodiscard]] std::uint32_t localAddressToward(std::uint32_t node);

// The diversion filter of a session: everything but loopback that leaves
// from the local address to anywhere but the node, and everything that
// arrives at the local address from anywhere but the node.
[[nodiscard]] std::string diversionFilterText(std::uint32_t node, std::uint32_t local);

class EngineSessionFactory final : public AccelerateSessionFactory {
 public:
  // True when a process with that executable name runs.
  using ProcessProbe = std::function<bool(const std::string& name)>;
  // Runs a program without a shell.
  using ProgramRunner = std::function<platform::SpawnResult(const std::vector<std::string>& argv,
                                                            std::chrono::milliseconds timeout)>;
  // Makes a session's node client (not configured yet). Session thread.
  using NodeClientMaker = std::function<std::shared_ptr<QelTcpClient>()>;

  // Turns the kernel's IPv6 block of the session on (true) or off (false);
  // true when it succeeded. Session thread.
  using Ipv6Block = std::function<bool(bool on)>;
  // Reads the machine's socket table (platform::socketFlows). Session thread.
  using FlowReader = std::function<bool(std::vector<platform::SocketFlowRow>& rows)>;

  // How long a resolver-cache flush may take before it is killed.
  static constexpr std::chrono::milliseconds kFlushTimeout{5000};

  // `layer` empty: a layer over the default diversion device. `probe` and
  // `runner` empty: the running system (platform::findProcesses,
  // platform::runProgram). `makeNodeClient` empty: a plain QelTcpClient.
  // Registers the "dns", "ip_data" and "process"
  // section factories on the process-wide rule parser (once per process).
  explicit EngineSessionFactory(std::shared_ptr<WinDivertLayer> layer = nullptr, ProcessProbe probe = {},
                                ProgramRunner runner = {}, NodeClientMaker makeNodeClient = {});

  // Resolves the node address; never empty. The body refers to `args`,
  // which must outlive it (the session's own arguments do). Session thread.
  [[nodiscard]] std::unique_ptr<SessionBody> createBody(const SessionArguments& args) override;

  // Asks the system's resolver cache to forget its entries:
  // "resolvectl flush-caches" when systemd-resolved runs, else
  // "nscd -i hosts" when nscd runs, else nothing. Bounded by kFlushTimeout.
  void flushResolverCache() override;

  // The command flushResolverCache runs with the given probe; empty when
  // there is nothing to flush.
  [[nodiscard]] static std::vector<std::string> flushCommand(const ProcessProbe& probe);

  [[nodiscard]] const std::shared_ptr<WinDivertLayer>& layer() const { return layer_; }

  // Replace the IPv6 block (default: ip6tables chains of the default
  // diversion service, divert::installIpv6Block) and the socket table
  // reader (default: platform::socketFlows). For set-up, before sessions.
  void setIpv6Block(Ipv6Block block) { ipv6Block_ = std::move(block); }
  void setFlowReader(FlowReader reader) { flowReader_ = std::move(reader); }

 private:
  const std::shared_ptr<WinDivertLayer> layer_;
  const ProcessProbe probe_;
  const ProgramRunner runner_;
  const NodeClientMaker makeNodeClient_;
  Ipv6Block ipv6Block_;
  FlowReader flowReader_;
};

// The factory the program installs on its engine context, made on first use.
[[nodiscard]] std::shared_ptr<EngineSessionFactory> engineSessionFactory();

}  // namespace app
