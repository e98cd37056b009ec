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

using test_support::decodeReportForm;

// Sets a variable for a scope and unsets it on destruction; an earlier value is not restored.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Non-ASCII text and the characters + = & / . must all come back byte for byte after decoding.
const std::string kJson = R"({"machine":"abc","reason":"太慢了","remark":"a+b=c&d/e.f"})";

TEST(ReportPayload, DecodesToTheExactJsonUnderDefaultAndConfiguredKeys) {
  EXPECT_EQ(decodeReportForm(net::EncodeReportPayload(kJson), std::string(net::kDefaultReportKey),
                              std::string(net::kDefaultReportIv)),
            kJson);

  const char* key = "00112233445566778899AABBCCDDEEFF";
  const char* iv = "0f0e0d0c0b0a09080706050403020100";
  // With both variables set, EncodeReportPayload without key arguments uses them, so its form
  // decodes only under that key and IV and differs from the default-key form.
  ScopedEnv keyEnv("VELOXA_REPORT_KEY", key);
  ScopedEnv ivEnv("VELOXA_REPORT_IV", iv);
  const std::string form = net::EncodeReportPayload(kJson);
  EXPECT_EQ(decodeReportForm(form, key, iv), kJson);
  EXPECT_NE(form, net::EncodeReportPayload(kJson, *net::parseReportSecret(net::kDefaultReportKey),
                                           *net::parseReportSecret(net::kDefaultReportIv)));
}

TEST(ReportPayload, MalformedKeySettingEncodesNothing) {
  // The bad keys are too short (4 hex digits), one with a non-hex character, and one with 34
  // digits instead of 32. Each makes both encoding and PostReport return empty.
  for (const char* bad : {"0011", "zz112233445566778899AABBCCDDEEFF", "00112233445566778899AABBCCDDEEFF00"}) {
    SCOPED_TRACE(bad);
    ScopedEnv keyEnv("VELOXA_REPORT_KEY", bad);
    EXPECT_EQ(net::EncodeReportPayload(kJson), "");
    EXPECT_EQ(net::PostReport("https://127.0.0.1:1/", kJson), "");
  }
}

}  // namespace
