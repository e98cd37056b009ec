// The real client with its real page, driven only through the page: the
// real veloxa and the view.gip the build packs, started with --automation
// in the client namespace on a private display. Every step is what a person
// does in the window (fill the form, click Connect or Disconnect; once a
// real mouse click through the X server), and every check reads what the
// page shows, besides the path the traffic took.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sched.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/report_payload.h"
#include "tests/app/x_windows.h"
#include "tests/e2e/acceleration_fixture.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/http_fixtures.h"

namespace e2e {
namespace {

// Reads what the page shows into one object.
constexpr const char* kShownScript =
    "var t=function(id){return document.getElementById(id).textContent;};"
    "var b=function(id){return Number(document.getElementById(id).getAttribute('data-bytes')||0);};"
    "return {state:t('state'),data_state:document.getElementById('state').getAttribute('data-state'),"
    "status:t('last-status'),message:t('last-message'),source:t('call-source'),"
    "rate_up:b('rate-up'),rate_down:b('rate-down'),total_up:b('total-up'),total_down:b('total-down'),"
    "errors:Array.from(document.querySelectorAll('#errors li')).map(function(li){"
    "var x=li.querySelector('.text');return (x||li).textContent;})};";

Json::Value rulesFor(const std::string& remote, const std::string& local) {
  // Private destinations stay direct unless a rule decides before the
  // built-in local-network filter (priority -99).
  return json(R"({"type":"rule","RuleMode":"page","nat_dns":false,"rules":[{"type":"ip_data","priority":-200,
                  "default_target":"continue","remote_ip_list":[")" +
              remote + R"("],"local_ip_list":[")" + local + R"("]}]})");
}

struct Form {
  std::string address = "10.77.1.1";
  std::string port = "7000";
  std::string user = "demo";
  std::string password = "demo-pass";
  std::string key = "e2e-key";
  Json::Value rules = rulesFor(kListedServer, kUnlistedServer);
};

class PageTest : public AccelerationTest {
 protected:
  [[nodiscard]] bool startsDriver() const override { return false; }
  // Runs once the topology is up, before veloxa starts; adds NAME=value
  // settings to veloxa's environment.
  virtual void prepareProgram(std::vector<std::string>& /*environment*/) {}

  void SetUp() override {
    AccelerationTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* file : {"veloxa", "node.so", "view.gip"}) {
      ASSERT_TRUE(fs::exists(kBinDir + "/" + file)) << file << " is not built in " << kBinDir;
    }
    const std::string unavailable = test_support::desktopUnavailableReason();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    std::string error;
    desktop_ = test_support::DesktopSession::start(&error);
    ASSERT_NE(desktop_, nullptr) << error;
    fs::create_directories(dir_ + "/registry");
    fs::create_directories(dir_ + "/tmp");
    std::vector<std::string> argv = {"ip", "netns", "exec", client_, "env"};
    for (const auto& [name, value] : desktop_->environment()) argv.push_back(name + "=" + value);
    prepareProgram(argv);
    if (HasFatalFailure()) return;
    argv.insert(argv.end(), {"VELOXA_REGISTRY_ROOT=" + dir_ + "/registry", "TMPDIR=" + dir_ + "/tmp",
                             kBinDir + "/veloxa", "--automation"});
    ASSERT_TRUE(veloxa_.startProgram(argv, dir_ + "/veloxa.err"));
    const auto title = run("return document.title;");
    ASSERT_TRUE(title.has_value()) << logs();
    ASSERT_EQ(title->asString(), "Veloxa");
  }

  void TearDown() override {
    if (veloxa_.running()) {
      const std::vector<pid_t> engine = children(veloxa_.pid());
      EXPECT_TRUE(veloxa_.endInput(20s)) << "veloxa did not end with its input\n" << logs();
      for (const pid_t p : engine) {
        // The desktop session makes this process a subreaper: the engine's
        // processes end as its children, and are reaped here.
        EXPECT_TRUE(waitUntil([p] { return ::kill(p, 0) != 0 || ::waitpid(p, nullptr, WNOHANG) == p; }, 10s))
            << "process " << p << " (" << readFile("/proc/" + std::to_string(p) + "/comm") << ") outlived veloxa";
      }
    }
    if (HasFailure()) std::cerr << logs();
    veloxa_.kill();
    if (desktop_) desktop_->stop();
    AccelerationTest::TearDown();
  }

  // Runs one script body in the page; its result, or nothing (with a
  // failure) when it threw, was refused or got no answer in `limit`.
  std::optional<Json::Value> run(const std::string& script, std::chrono::milliseconds limit = 15s) {
    const std::string id = std::to_string(++lines_);
    const std::size_t from = veloxa_.mark();
    veloxa_.send(script);
    auto line = veloxa_.waitLine(
        [&](const std::string& l) {
          auto v = parseJson(l);
          return v && v->isObject() && v->isMember("id") && (*v)["id"].asString() == id;
        },
        from, limit);
    if (!line) {
      ADD_FAILURE() << "no answer to line " << id << ": " << script;
      return std::nullopt;
    }
    const Json::Value answer = json(*line);
    if (!answer.isMember("result")) {
      ADD_FAILURE() << "line " << id << " failed: " << *line << "\n" << script;
      return std::nullopt;
    }
    return answer["result"];
  }

  Json::Value shown() { return run(kShownScript).value_or(Json::Value()); }

  // What the page shows once pred holds; the last thing it showed when it
  // never does within `limit` (pred then fails again for the caller).
  Json::Value waitShown(const std::function<bool(const Json::Value&)>& pred, std::chrono::milliseconds limit) {
    Json::Value now;
    waitUntil(
        [&] {
          now = shown();
          return pred(now);
        },
        limit);
    return now;
  }

  static bool hasError(const Json::Value& shown, const std::string& text) {
    for (const auto& e : shown["errors"]) {
      if (e.asString() == text) return true;
    }
    return false;
  }

  void fill(const Form& form) {
    Json::Value values(Json::objectValue);
    values["node-address"] = form.address;
    values["node-port"] = form.port;
    values["user"] = form.user;
    values["password"] = form.password;
    values["key"] = form.key;
    values["rules"] = compact(form.rules);
    ASSERT_TRUE(run("var form=" + compact(values) +
                    ";for(var id in form){var e=document.getElementById(id);e.value=form[id];"
                    "e.dispatchEvent(new Event('input',{bubbles:true}));}return true;")
                    .has_value());
  }

  void click(const std::string& id) {
    ASSERT_TRUE(run("document.getElementById('" + id + "').click();return true;").has_value());
  }

  Json::Value connect(const Form& form = Form()) {
    fill(form);
    click("connect");
    return waitShown([](const Json::Value& s) { return s["status"] == "connected" || s["status"] == "stopped"; },
                     20s);
  }

  // Direct children of a process (WebKit's processes of veloxa).
  static std::vector<pid_t> children(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const std::string stat = readFile("/proc/" + name + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
  }

  std::string logs() {
    return "---- veloxa output\n" + tail(veloxa_.transcript()) + "---- veloxa stderr\n" +
           tail(readFile(dir_ + "/veloxa.err")) + "---- node.log\n" + tail(readFile(dir_ + "/node.log")) + "----\n";
  }

  std::unique_ptr<test_support::DesktopSession> desktop_;
  Driver veloxa_;
  int lines_ = 0;
};

// The whole path a user takes: the form, a real click on Connect, traffic
// on both paths while the page shows its rates, the package still served
// while the capture runs, a second Connect refused, and Disconnect.
TEST_F(PageTest, ConnectFromThePageTunnelsTheListedServerAndShowsTheTraffic) {
  fill(Form());
  // A real mouse click on Connect, at its place on the screen.
  const auto rect = run(
      "var r=document.getElementById('connect').getBoundingClientRect();"
      "return {x:Math.round(r.left+r.width/2),y:Math.round(r.top+r.height/2),title:document.title};");
  ASSERT_TRUE(rect.has_value());
  {
    const std::string display = ::getenv("DISPLAY") ? ::getenv("DISPLAY") : "";
    const std::string xauth = ::getenv("XAUTHORITY") ? ::getenv("XAUTHORITY") : "";
    ::setenv("DISPLAY", desktop_->display().c_str(), 1);
    ::setenv("XAUTHORITY", desktop_->xauthority().c_str(), 1);
    test_support::XWindows x;
    ASSERT_TRUE(x.ok());
    const auto window = x.waitForTitle(0, (*rect)["title"].asString(), 10s);
    ASSERT_TRUE(window.has_value());
    x.click(window->x + (*rect)["x"].asInt(), window->y + (*rect)["y"].asInt());
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("XAUTHORITY", xauth.c_str(), 1);
  }
  Json::Value now = waitShown(
      [](const Json::Value& s) { return s["status"] == "connected" || s["status"] == "stopped"; }, 20s);
  ASSERT_EQ(now["status"], "connected") << compact(now);
  EXPECT_EQ(now["data_state"], "2") << compact(now);

  for (const char* proto : {"udp", "tcp"}) {
    const std::vector<std::string> size =
        std::string(proto) == "tcp" ? std::vector<std::string>{"--bytes", "65536"} : std::vector<std::string>{};
    EXPECT_EQ(peerOf(send(proto, kListedServer, size)), kViaNode) << proto;
    EXPECT_EQ(peerOf(send(proto, kUnlistedServer)), kDirect) << proto;
  }
  now = waitShown(
      [](const Json::Value& s) {
        return s["rate_up"].asDouble() > 0 && s["rate_down"].asDouble() > 0 && s["total_up"].asDouble() > 0;
      },
      5s);
  EXPECT_GT(now["rate_up"].asDouble(), 0) << compact(now);
  EXPECT_GT(now["rate_down"].asDouble(), 0) << compact(now);

  // The engine's loopback proxy serves the package while every packet of
  // the namespace passes the capture.
  const auto page = run(
      "var x=new XMLHttpRequest();x.open('GET','css/app.css',false);x.send();"
      "return {status:x.status,length:x.responseText.length};");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ((*page)["status"].asInt(), 200);
  EXPECT_GT((*page)["length"].asInt(), 0);

  // A second Connect while the session runs is refused and the session
  // goes on.
  ASSERT_TRUE(run("var c=document.getElementById('connect');c.disabled=false;c.click();return true;"));
  now = waitShown([](const Json::Value& s) { return hasError(s, "当前正在加速"); }, 10s);
  EXPECT_TRUE(hasError(now, "当前正在加速")) << compact(now);
  EXPECT_EQ(peerOf(send("udp", kListedServer)), kViaNode);
  EXPECT_EQ(shown()["data_state"], "2");

  click("disconnect");
  now = waitShown([](const Json::Value& s) { return s["status"] == "stopped"; }, 15s);
  EXPECT_EQ(now["status"], "stopped") << compact(now);
  EXPECT_EQ(now["source"], "accelerate.close") << compact(now);
  now = waitShown([](const Json::Value& s) { return s["data_state"] == "0"; }, 5s);
  EXPECT_EQ(now["data_state"], "0") << compact(now);
  EXPECT_EQ(peerOf(send("udp", kListedServer)), kDirect);
}

// The program's own texts for a refused start reach the page unchanged.
TEST_F(PageTest, RefusedStartsShowTheProgramsTexts) {
  struct Case {
    const char* what;
    Form form;
    const char* text;
  };
  Form wrong_password;
  wrong_password.password = "not-the-password";
  Form port_zero;
  port_zero.port = "0";
  for (const Case& c : {Case{"wrong password", wrong_password, "连接节点出错"},
                        Case{"port 0", port_zero, "错误的端口号"}}) {
    SCOPED_TRACE(c.what);
    fill(c.form);
    click("connect");
    const Json::Value now = waitShown([&](const Json::Value& s) { return hasError(s, c.text); }, 20s);
    EXPECT_TRUE(hasError(now, c.text)) << compact(now);
    const Json::Value idle = waitShown([](const Json::Value& s) { return s["data_state"] == "0"; }, 10s);
    EXPECT_EQ(idle["data_state"], "0") << compact(idle);
    ASSERT_TRUE(run("document.getElementById('errors').textContent='';return true;"));
  }
}

// A node that goes away ends the session; the page hears it from the
// program ("system").
TEST_F(PageTest, ANodeThatDiesShowsStoppedFromTheSystem) {
  Json::Value now = connect();
  ASSERT_EQ(now["status"], "connected") << compact(now);
  ASSERT_EQ(::kill(nodePid_, SIGKILL), 0);
  now = waitShown([](const Json::Value& s) { return s["status"] == "stopped"; }, 30s);
  EXPECT_EQ(now["status"], "stopped") << compact(now);
  EXPECT_EQ(now["source"], "system") << compact(now);
  now = waitShown([](const Json::Value& s) { return s["data_state"] == "0"; }, 10s);
  EXPECT_EQ(now["data_state"], "0") << compact(now);
}

// Ping logs from the real page during a real session: the report reaches
// the service (an https receiver on the client namespace's loopback, the
// service host setting pointing there) with the node as "ip", the route to
// it, and the session's traffic figures: while the traffic rests, its
// totals as the program gives them to the page, and no traffic per second.
class PingLogPageTest : public PageTest {
 protected:
  void prepareProgram(std::vector<std::string>& environment) override {
    ASSERT_TRUE(certificates_.ok()) << certificates_.error();
    // The receiver's process starts from a thread in the client namespace,
    // so it listens on that namespace's loopback.
    std::thread inside([&] {
      const int ns = ::open(("/var/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (::setns(ns, CLONE_NEWNET) == 0) receiver_ = std::make_unique<test_support::HttpsReceiver>(certificates_.server());
      ::close(ns);
    });
    inside.join();
    ASSERT_TRUE(receiver_ && receiver_->ok()) << (receiver_ ? receiver_->error() : "no client namespace");
    environment.push_back("VELOXA_SERVICE_HOST=127.0.0.1:" + std::to_string(receiver_->port()));
    environment.push_back("VELOXA_CA_FILE=" + certificates_.caFile());
    // The time source's own look-ups of public server names would be
    // session traffic while the test's traffic rests: no names to look up.
    environment.push_back("VELOXA_NTP_SERVERS=127.0.0.1");
  }

  test_support::TestCertificates certificates_;
  std::unique_ptr<test_support::HttpsReceiver> receiver_;
};

TEST_F(PingLogPageTest, ReportsCarryTheSessionsTrafficFigures) {
  Json::Value now = connect();
  ASSERT_EQ(now["status"], "connected") << compact(now);
  EXPECT_EQ(peerOf(send("tcp", kListedServer, {"--bytes", "65536"})), kViaNode);
  EXPECT_EQ(peerOf(send("udp", kListedServer)), kViaNode);
  // Traffic at rest: the program's per-second figures fall back to zero.
  const std::string sizes = "var s=eQrvsGetSendReadSize();return s.sendsize+','+s.readsize;";
  const auto totals = run(sizes);
  ASSERT_TRUE(totals.has_value());
  waitUntil([] { return false; }, 2500ms);
  ASSERT_EQ(run(sizes), totals) << "traffic went on";
  ASSERT_NE(totals->asString(), "0,0");

  const auto started = run(
      "return eLogPingStart(JSON.stringify({data:{'countryCode.list':['ALL'],'interval.in.seconds':0,sendCount:1,"
      "'log.seconds':1},NowCountryCode:'CN',ip:'10.77.1.1',UserName:'user-e2e',session_id:'session-e2e'}));");
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE((*started)["success"].asBool()) << compact(*started);
  ASSERT_TRUE(waitUntil([&] { return receiver_->requests().size() >= 2; }, 30s)) << logs();
  EXPECT_EQ(run("return eLogPingStop(" + (*started)["id"].asString() + ");"), Json::Value(true));
  EXPECT_EQ(run(sizes), totals) << "the ping log's own traffic counted as the session's";

  std::set<std::string> uids;
  for (const test_support::RecordedRequest& request : receiver_->requests()) {
    // The request URL is normalised with a closing "/".
    EXPECT_EQ(request.path, "/api/v1/c/ping_log_collect/");
    const Json::Value outer = json(test_support::decodeReportForm(request.body, std::string(net::kDefaultReportKey),
                                                                  std::string(net::kDefaultReportIv)));
    const Json::Value envelope = json(outer["data"].asString());
    uids.insert(envelope["uid"].asString());
    const Json::Value& data = envelope["data"];
    SCOPED_TRACE(compact(data));
    EXPECT_EQ(data["ip"], "10.77.1.1");
    EXPECT_EQ(data["username"], "user-e2e");
    EXPECT_EQ(data["session_id"], "session-e2e");
    EXPECT_GT(data["RecvTotalCount"].asInt(), 0);
    EXPECT_EQ(data["qrvSendSize"].asString() + "," + data["qrvReadSize"].asString(), totals->asString());
    EXPECT_EQ(data["qrvSendSecSize"].asUInt64(), 0u);
    EXPECT_EQ(data["qrvReadSecSize"].asUInt64(), 0u);
    // The peaks of this session: at least one second's share of its
    // traffic, at most all of it.
    EXPECT_GT(data["qrvHighestSendSecSize"].asUInt64(), 0u);
    EXPECT_LE(data["qrvHighestSendSecSize"].asUInt64(), data["qrvSendSize"].asUInt64());
    EXPECT_GT(data["qrvHighestReadSecSize"].asUInt64(), 0u);
    EXPECT_LE(data["qrvHighestReadSecSize"].asUInt64(), data["qrvReadSize"].asUInt64());
    ASSERT_EQ(data["Tracert"].size(), 1u);
    EXPECT_EQ(data["Tracert"][0]["ip"], "10.77.1.1");
  }
  EXPECT_EQ(uids.size(), receiver_->requests().size());
}

}  // namespace
}  // namespace e2e
