// veloxa-node: an acceleration node for tests, demos and benchmarks.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/node/node_server.h"

namespace {

// Set only by onSignal and read by the wait loop in main; the volatile sig_atomic_t type lets the
// handler's write be seen there.
volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

const char kUsage[] =
    "usage: veloxa-node --config FILE\n"
    "\n"
    "Serves the node side of the tunnel protocol: logins on the login port,\n"
    "one data connection per client on the data port. Packets from clients\n"
    "are written to the TUN device and routed by this namespace; packets read\n"
    "from it go to the client owning their destination address. Without a\n"
    "TUN device every frame is echoed back to its sender.\n"
    "\n"
    "FILE is JSON:\n"
    "  {\"listen\": \"127.0.0.1\", \"login_port\": 7000, \"data_port\": 7001,\n"
    "   \"key\": \"connection key\", \"users\": {\"alice\": \"password\"},\n"
    "   \"pool\": \"10.8.0.0/24\", \"tun\": \"vx0\",\n"
    "   \"handshake_timeout_ms\": 10000, \"max_pending_data\": 64}\n"
    "A data connection that has not sent its session header is closed after\n"
    "handshake_timeout_ms unless its address holds a login; at most\n"
    "max_pending_data such connections wait at once (the oldest gives way).\n"
    "Port 0 picks a free port. On start the node prints\n"
    "  listening login=PORT data=PORT\n"
    "on standard output. It stops on SIGINT or SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A --config given as the last argument, with no value after it, falls through to the
    // unknown-argument error and exits with 2.
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      configPath = argv[++i];
      continue;
    }
    std::fprintf(stderr, "veloxa-node: unknown argument %s\n%s", argv[i], kUsage);
    return 2;
  }
  // A missing config path exits with 2, like a bad argument; failures to load the config or start
  // the server exit with 1.
  if (configPath.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  NodeConfig config;
  std::string error;
  if (!loadNodeConfig(configPath, config, error)) {
    std::fprintf(stderr, "veloxa-node: %s\n", error.c_str());
    return 1;
  }
  // Ignoring SIGPIPE makes writes to a closed socket return an error instead of ending the
  // process. It is set before start, so no server thread runs without it.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  NodeServer server(config);
  if (!server.start(error)) {
    std::fprintf(stderr, "veloxa-node: %s\n", error.c_str());
    return 1;
  }
  // These are the ports actually bound, which differ from the configured ones when port 0 was
  // given. The flush makes the line visible at once through a pipe.
  std::printf("listening login=%u data=%u\n", server.loginPort(), server.dataPort());
  std::fflush(stdout);
  std::fprintf(stderr, "veloxa-node: %s mode, %zu users\n", config.tun.empty() ? "echo" : "TUN", config.users.size());
  while (gStop == 0) pause();
  server.stop();
  std::fprintf(stderr, "veloxa-node: stopped\n");
  return 0;
}
