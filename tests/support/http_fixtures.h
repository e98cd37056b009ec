// Real HTTP peers for the HTTP client and download tests, all on loopback
// and all started and stopped by the test itself:
//
// - TestCertificates: a test CA and certificates made with the openssl
//   command line in a temporary directory.
// - NginxServer: nginx with its own configuration and prefix, on free
//   loopback ports, serving a directory over http and https (static files
//   answer Range requests and carry an ETag by default); optionally TLS 1.1
//   only; extra location blocks (redirects, cookies) in both servers.
// - HttpsReceiver: a python3 https server that records every request
//   (method, path, raw header block, body) and answers "ok".
// - FaultProxy: a TCP proxy in front of a server that cuts each connection
//   after N bytes of response, or passes the response headers and then
//   nothing (the client sees a stall).
//
// Every fixture cleans up in its destructor (processes it started are
// stopped and reaped by pid; temporary directories removed), also when a
// test fails. Objects are not thread-safe; use each from the test's thread
// (FaultProxy serves connections on threads of its own).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test_support {

// A background child process in its own process group; stopped (SIGTERM,
// then SIGKILL) and reaped by stop() or the destructor.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] searched in PATH; output appended to logPath (or discarded).
  bool start(const std::vector<std::string>& argv, const std::string& logPath = {});
  [[nodiscard]] bool running();
  void stop();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int freeLoopbackPort();
// Waits (bounded by limitMs) until 127.0.0.1:port accepts a connection.
bool waitForPort(int port, int limitMs = 10000);
// The whole file, "" when it cannot be read.
std::string readWholeFile(const std::string& path);

struct CertificatePair {
  std::string cert;  // PEM file
  std::string key;   // PEM file
  std::string der;   // the certificate's DER bytes
};

class TestCertificates {
 public:
  // Makes everything at once; check ok().
  TestCertificates();
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& error() const { return error_; }

  [[nodiscard]] const std::string& caFile() const { return caFile_; }  // PEM of the test CA
  // Signed by the CA for 127.0.0.1 and "localhost".
  [[nodiscard]] const CertificatePair& server() const { return server_; }
  // Signed by the CA, for "wrong.example" only.
  [[nodiscard]] const CertificatePair& wrongHost() const { return wrongHost_; }
  // Self-signed, for 127.0.0.1 and "localhost": no CA vouches for it.
  [[nodiscard]] const CertificatePair& untrusted() const { return untrusted_; }

 private:
  bool make(const std::string& name, const std::string& san, bool selfSigned, CertificatePair& out);

  TempDir dir_{"veloxa-certs"};
  bool ok_ = false;
  std::string error_;
  std::string caFile_;
  std::string caKey_;
  CertificatePair server_, wrongHost_, untrusted_;
};

struct NginxOptions {
  std::string root;             // served directory (must exist)
  CertificatePair tls;          // https server's certificate; none: no https server
  bool tls11Only = false;       // https offers TLS 1.1 and nothing else
  std::string extraLocations;   // nginx config text placed in both server blocks
  // Where the servers listen; "0.0.0.0" serves every address of a test
  // namespace (the ports are still checked on 127.0.0.1).
  std::string listenAddress = "127.0.0.1";
};

class NginxServer {
 public:
  explicit NginxServer(NginxOptions options);
  ~NginxServer();
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int httpPort() const { return httpPort_; }
  [[nodiscard]] int httpsPort() const { return httpsPort_; }
  // "http://127.0.0.1:<port>" + path (path starts with "/").
  [[nodiscard]] std::string httpUrl(const std::string& path) const;
  [[nodiscard]] std::string httpsUrl(const std::string& path) const;

 private:
  TempDir prefix_{"veloxa-nginx"};
  ChildProcess process_;
  bool ok_ = false;
  std::string error_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string headers;  // the header lines as received, CR LF separated, without the request line
  std::string body;
};

class HttpsReceiver {
 public:
  explicit HttpsReceiver(const CertificatePair& tls);
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const;
  // Every request received so far, in order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

 private:
  TempDir dir_{"veloxa-receiver"};
  ChildProcess process_;
  bool ok_ = false;
  std::string error_;
  int port_ = 0;
};

class FaultProxy {
 public:
  enum class Mode {
    kCutAfterBytes,     // close each connection after `bytes` bytes of response
    kStallAfterHeaders  // pass the response headers, then hold the connection silent
  };
  FaultProxy(int upstreamPort, Mode mode, std::uint64_t bytes = 0);
  ~FaultProxy();
  [[nodiscard]] bool ok() const { return listener_ >= 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int client);

  int upstreamPort_;
  Mode mode_;
  std::uint64_t bytes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Decrypts a report form body "data=..." as the service would, with the
// openssl command line (AES-128-OFB under the hexadecimal key and IV); ""
// when openssl fails. Adds a gtest failure for a byte the percent-encoding
// should have escaped.
std::string decodeReportForm(const std::string& form, const std::string& keyHex, const std::string& ivHex);

}  // namespace test_support
