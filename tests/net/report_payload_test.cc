// The report payload: what the service decodes with the openssl command
// line must be the exact JSON text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "net/report_payload.h"
#include "tests/support/http_fixtures.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace {

std::string percentDecode(const std::string& text) {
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
std::string decodeWithOpenssl(const std::string& form, const std::string& keyHex, const std::string& ivHex) {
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

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

const std::string kJson = R"({"machine":"abc","reason":"太慢了","remark":"a+b=c&d/e.f"})";

TEST(ReportPayload, DecodesToTheExactJsonUnderDefaultAndConfiguredKeys) {
  EXPECT_EQ(decodeWithOpenssl(net::EncodeReportPayload(kJson), std::string(net::kDefaultReportKey),
                              std::string(net::kDefaultReportIv)),
            kJson);

  const char* key = "00112233445566778899AABBCCDDEEFF";
  const char* iv = "0f0e0d0c0b0a09080706050403020100";
  ScopedEnv keyEnv("VELOXA_REPORT_KEY", key);
  ScopedEnv ivEnv("VELOXA_REPORT_IV", iv);
  const std::string form = net::EncodeReportPayload(kJson);
  EXPECT_EQ(decodeWithOpenssl(form, key, iv), kJson);
  EXPECT_NE(form, net::EncodeReportPayload(kJson, *net::parseReportSecret(net::kDefaultReportKey),
                                           *net::parseReportSecret(net::kDefaultReportIv)));
}

TEST(ReportPayload, MalformedKeySettingEncodesNothing) {
  for (const char* bad : {"0011", "zz112233445566778899AABBCCDDEEFF", "00112233445566778899AABBCCDDEEFF00"}) {
    SCOPED_TRACE(bad);
    ScopedEnv keyEnv("VELOXA_REPORT_KEY", bad);
    EXPECT_EQ(net::EncodeReportPayload(kJson), "");
    EXPECT_EQ(net::PostReport("https://127.0.0.1:1/", kJson), "");
  }
}

}  // namespace
