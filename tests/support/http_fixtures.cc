/*
 * Starts and stops real loopback HTTP peers for tests. ChildProcess runs programs in their own
 * process group. The fixtures built on it (nginx and a python3 TLS receiver) write their
 * configuration or script into a temporary directory, start the program, then poll until a port
 * answers or a port file appears. TestCertificates shells out to openssl for a CA and three leaf
 * certificates. FaultProxy relays bytes between each client and an upstream port on its own
 * threads, cutting or stalling the response. The receiver appends each request to a log file that
 * requests() parses back.
 */
#include "tests/support/http_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/argv_buffer.h"
#include "tests/support/netns.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Polls every 10 ms. True once the child is reaped here, or when ECHILD shows it is not (or no
// longer) a child of this process.
bool waitExited(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    ::usleep(10000);
  }
  return false;
}

// Accumulates 6 bits per alphabet character and emits a byte whenever 8 or more are pending; '=',
// newlines and any other byte are skipped. For example "TWE=" emits 'M' after W and 'a' after E,
// giving "Ma". value is never masked, because only its low bits are read.
std::string base64Decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t index = kAlphabet.find(c);
    if (index == std::string::npos) continue;
    value = (value << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// Records every request as four lines: method, path, base64 of the raw
// header block, base64 of the body; a line "." ends a record.
constexpr const char* kReceiverScript = R"PY(
import base64, socket, ssl, sys, threading
cert, key, port_file, log_file = sys.argv[1:5]
lock = threading.Lock()
def serve(conn):
    try:
        conn.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 1 << 20:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        request_line, _, headers = head.partition(b"\r\n")
        parts = request_line.split(b" ")
        length = 0
        for line in headers.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        with lock, open(log_file, "ab") as log:
            log.write(parts[0] + b"\n" + (parts[1] if len(parts) > 1 else b"") + b"\n" +
                      base64.b64encode(headers) + b"\n" + base64.b64encode(rest[:length]) + b"\n.\n")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    except Exception:
        pass
    finally:
        conn.close()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
import os
os.rename(port_file + ".tmp", port_file)
while True:
    raw, _ = listener.accept()
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except Exception:
        raw.close()
        continue
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

}  // namespace

// Any earlier child is stopped first, so one object holds at most one process. The log is opened
// before forking, so an open failure returns false with no child. O_APPEND lets repeated starts
// share one log.
bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& logPath) {
  stop();
  ArgvBuffer args(argv);
  const int out = logPath.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                  : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return false;
  // Both child and parent call setpgid, so the group exists whichever side runs first. stop()
  // relies on that to signal the whole group through kill(-pid).
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // The child reads stdin from /dev/null rather than the test's terminal.
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(args.pointers[0], args.pointers.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return false;
  ::setpgid(pid, pid);
  pid_ = pid;
  return true;
}

// Only a WNOHANG result of 0 means still running. A reap or an error forgets the pid, so a later
// stop() does nothing.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

// SIGTERM goes to the whole group, and the leader gets 3 s to exit. Then comes SIGKILL and a
// blocking reap that retries on EINTR.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (!waitExited(pid_, std::chrono::milliseconds(3000))) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Workers of the group that outlived their parent.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

// Binding port 0 lets the kernel choose. The socket is closed before returning, so another process
// may take the port before the caller binds it. Returns 0 on any failure.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Uses a fresh socket for each attempt, 20 ms apart, since a failed connect leaves a socket
// unusable for retry.
bool waitForPort(int port, int limitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    ::usleep(20000);
  }
  return false;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// --- certificates ---

TestCertificates::TestCertificates() {
  // The CA is a self-signed P-256 certificate marked as a CA that may sign certificates and CRLs.
  // The three leaves are then made in order, and && stops at the first failure, leaving its
  // message in error_.
  const std::string dir = dir_.str();
  if (dir.empty()) {
    error_ = "no temporary directory";
    return;
  }
  caFile_ = dir + "/ca.pem";
  caKey_ = dir + "/ca.key";
  const CommandResult ca = runCommand(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       caKey_, "-out", caFile_, "-days", "3", "-subj", "/CN=Veloxa Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (!ca.ok()) {
    error_ = "openssl (CA): " + ca.output;
    return;
  }
  ok_ = make("server", "IP:127.0.0.1,DNS:localhost", false, server_) &&
        make("wrong-host", "DNS:wrong.example", false, wrongHost_) &&
        make("untrusted", "IP:127.0.0.1,DNS:localhost", true, untrusted_);
}

// A self-signed certificate comes from one req -x509 call with the SAN inline. A CA-signed one
// needs a key and request, then x509 -req signing, which takes its extensions (SAN, not a CA,
// serverAuth) from the .ext file written just before. Each certificate is finally converted to DER
// and read into out.der, and an empty read counts as failure.
bool TestCertificates::make(const std::string& name, const std::string& san, bool selfSigned, CertificatePair& out) {
  const std::string base = dir_.str() + "/" + name;
  out.cert = base + ".pem";
  out.key = base + ".key";
  CommandResult result;
  if (selfSigned) {
    result = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", out.key, "-out", out.cert, "-days", "3", "-subj", "/CN=" + name,
                         "-addext", "subjectAltName=" + san});
  } else {
    writeText(base + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    result = runCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", out.key, "-out", base + ".csr", "-subj", "/CN=" + name});
    if (result.ok()) {
      result = runCommand({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", caFile_, "-CAkey", caKey_,
                           "-CAcreateserial", "-out", out.cert, "-days", "3", "-extfile", base + ".ext"});
    }
  }
  if (result.ok()) result = runCommand({"openssl", "x509", "-in", out.cert, "-outform", "DER", "-out", base + ".der"});
  if (!result.ok()) {
    error_ = "openssl (" + name + "): " + result.output;
    return false;
  }
  out.der = readWholeFile(base + ".der");
  return !out.der.empty();
}

// --- nginx ---

NginxServer::NginxServer(NginxOptions options) {
  // The temp path directives keep nginx's scratch files inside prefix/tmp. Each attempt takes
  // fresh ports and rewrites the configuration. There are up to three attempts because a port from
  // freeLoopbackPort can be taken before nginx binds it. With daemon off, the master stays the
  // direct child that ChildProcess reaps.
  const std::string prefix = prefix_.str();
  ::mkdir((prefix + "/tmp").c_str(), 0700);
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    httpPort_ = freeLoopbackPort();
    httpsPort_ = options.tls.cert.empty() ? 0 : freeLoopbackPort();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
         << "pid " << prefix << "/nginx.pid;\nerror_log " << prefix << "/error.log;\n"
         << "events { worker_connections 128; }\n"
         << "http {\n  access_log off;\n  default_type application/octet-stream;\n  sendfile on;\n"
         << "  client_body_temp_path " << prefix << "/tmp/body;\n  proxy_temp_path " << prefix << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << prefix << "/tmp/fcgi;\n  uwsgi_temp_path " << prefix << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << prefix << "/tmp/scgi;\n"
         << "  server {\n    listen " << options.listenAddress << ":" << httpPort_ << ";\n    root " << options.root << ";\n"
         << options.extraLocations << "\n  }\n";
    // The https server block exists only when a certificate was given. tls11Only also drops the
    // OpenSSL security level to 0 so TLS 1.1 can still negotiate.
    if (httpsPort_ != 0) {
      conf << "  server {\n    listen " << options.listenAddress << ":" << httpsPort_ << " ssl;\n    root " << options.root << ";\n"
           << "    ssl_certificate " << options.tls.cert << ";\n    ssl_certificate_key " << options.tls.key << ";\n";
      if (options.tls11Only) {
        conf << "    ssl_protocols TLSv1.1;\n    ssl_ciphers DEFAULT@SECLEVEL=0;\n";
      } else {
        conf << "    ssl_protocols TLSv1.2 TLSv1.3;\n";
      }
      conf << options.extraLocations << "\n  }\n";
    }
    conf << "}\n";
    writeText(prefix + "/nginx.conf", conf.str());
    // A failure to start the process at all ends the constructor with no retry.
    if (!process_.start({"nginx", "-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"},
                        prefix + "/stderr.log")) {
      error_ = "nginx did not start";
      return;
    }
    // Success needs every configured port answering on loopback and the master still alive.
    // Otherwise the group is stopped and both logs become the error before the next attempt.
    ok_ = waitForPort(httpPort_) && (httpsPort_ == 0 || waitForPort(httpsPort_)) && process_.running();
    if (!ok_) {
      process_.stop();
      error_ = "nginx: " + readWholeFile(prefix + "/error.log") + readWholeFile(prefix + "/stderr.log");
    }
  }
}

NginxServer::~NginxServer() { process_.stop(); }

std::string NginxServer::httpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}
std::string NginxServer::httpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

// --- https receiver ---

HttpsReceiver::HttpsReceiver(const CertificatePair& tls) {
  // Runs the embedded script and polls its port file for up to 10 s, stopping early if python
  // exits. The script writes the port under a .tmp name and renames it, so any non-empty read
  // holds the whole number.
  const std::string dir = dir_.str();
  writeText(dir + "/receiver.py", kReceiverScript);
  if (!process_.start({"python3", dir + "/receiver.py", tls.cert, tls.key, dir + "/port", dir + "/requests"},
                      dir + "/stderr.log")) {
    error_ = "python3 did not start";
    return;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && port_ == 0 && process_.running()) {
    const std::string text = readWholeFile(dir + "/port");
    if (!text.empty()) port_ = std::stoi(text);
    if (port_ == 0) ::usleep(20000);
  }
  ok_ = port_ != 0;
  if (!ok_) error_ = "receiver: " + readWholeFile(dir + "/stderr.log");
}

std::string HttpsReceiver::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Each record is five lines, and base64 keeps newlines out of the header and body lines. Parsing
// stops at the first incomplete record or one not ended by ".", so a record still being written is
// left out.
std::vector<RecordedRequest> HttpsReceiver::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream in(readWholeFile(dir_.str() + "/requests"));
  std::string method, path, headers, body, end;
  while (std::getline(in, method) && std::getline(in, path) && std::getline(in, headers) && std::getline(in, body) &&
         std::getline(in, end) && end == ".") {
    out.push_back({method, path, base64Decode(headers), base64Decode(body)});
  }
  return out;
}

// --- fault proxy ---

FaultProxy::FaultProxy(int upstreamPort, Mode mode, std::uint64_t bytes)
    : upstreamPort_(upstreamPort), mode_(mode), bytes_(bytes) {
  // Listens on an ephemeral loopback port. On any failure listener_ stays -1, so ok() is false and
  // no thread starts.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stopping_ ends the accept loop and every serve loop within one 50 ms poll. The acceptor is
// joined first, so no thread can be added to threads_ after the swap.
FaultProxy::~FaultProxy() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string FaultProxy::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The 50 ms poll timeout lets stopping_ be rechecked. Each accepted connection is counted and gets
// its own serve thread.
void FaultProxy::acceptLoop() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

// Opens one upstream connection per client; if that fails, the client is just closed. Bytes then
// flow both ways until either side closes, a send falls short, or the proxy stops.
void FaultProxy::serve(int client) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(upstreamPort_));
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (upstream >= 0) ::close(upstream);
    ::close(client);
    return;
  }
  std::uint64_t passed = 0;
  std::string seen;  // the response so far, until its header block ended
  // Once silent is set, only the client is polled, so further upstream data stays unread and the
  // client sees a stall.
  bool silent = false;
  char buffer[16384];
  while (!stopping_) {
    pollfd entries[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(entries, silent ? 1 : 2, 50) <= 0) continue;
    if (entries[0].revents != 0) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (::send(upstream, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (!silent && entries[1].revents != 0) {
      ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::size_t give = static_cast<std::size_t>(n);
      bool cut = false;
      // The chunk that reaches the limit is trimmed and the connection then closed. For example,
      // with bytes_=100, passed=90 and a 30-byte chunk, give is 10. With bytes_=0 the first chunk
      // sends nothing.
      if (mode_ == Mode::kCutAfterBytes && passed + give >= bytes_) {
        give = static_cast<std::size_t>(bytes_ - passed);
        cut = true;
      } else if (mode_ == Mode::kStallAfterHeaders) {
        const std::size_t before = seen.size();
        seen.append(buffer, give);
        const std::size_t end = seen.find("\r\n\r\n");
        if (end != std::string::npos) {
          give = end + 4 - before;
          silent = true;
        }
      }
      if (give > 0 && ::send(client, buffer, give, MSG_NOSIGNAL) != static_cast<ssize_t>(give)) break;
      passed += give;
      if (cut) break;
    }
  }
  ::close(upstream);
  ::close(client);
}

// "%XY" becomes the byte with hex value XY. A '%' with fewer than two characters after it is
// copied as is.
static std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Decrypts a form body "data=..." as the service would.
std::string decodeReportForm(const std::string& form, const std::string& keyHex, const std::string& ivHex) {
  // Flags any byte outside letters, digits, '/', '.' and '%', so base64's '+' and '=' must arrive
  // escaped. The percent-decoded text goes to a file with a trailing newline, and -A makes openssl
  // read it as one base64 line. The result is whatever openssl wrote to the plain file.
  test_support::TempDir dir;
  EXPECT_EQ(form.rfind("data=", 0), 0u);
  const std::string encoded = form.substr(5);
  for (char c : encoded) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' ||
                       c == '.' || c == '%';
    EXPECT_TRUE(plain) << "unencoded byte " << c;
  }
  {
    std::FILE* f = std::fopen((dir.str() + "/b64").c_str(), "wb");
    const std::string base64 = percentDecode(encoded) + "\n";
    std::fwrite(base64.data(), 1, base64.size(), f);
    std::fclose(f);
  }
  const test_support::CommandResult result =
      test_support::runCommand({"openssl", "enc", "-d", "-aes-128-ofb", "-K", keyHex, "-iv", ivHex, "-a", "-A", "-in",
                                dir.str() + "/b64", "-out", dir.str() + "/plain"});
  EXPECT_TRUE(result.ok()) << result.output;
  return test_support::readWholeFile(dir.str() + "/plain");
}

}  // namespace test_support
