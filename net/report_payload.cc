/*
 * Seals a JSON report with AES-128 in OFB mode through OpenSSL's EVP interface and posts it as a
 * form field through HttpRequest. The key and the IV each come from an environment setting when it
 * is set and non-empty, and from built-in defaults otherwise; parseReportSecret reads both from
 * hex. PostReport sends nothing when encoding yields an empty body.
 */
#include "net/report_payload.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/codec.h"
#include "net/http_request.h"

namespace net {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<ReportSecret> setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A value that is set but malformed does not fall back to the default. It yields nullopt, and
  // then no report is encoded.
  return parseReportSecret(value != nullptr && *value != '\0' ? std::string_view(value) : fallback);
}

// Frees the cipher context when the unique_ptr leaves scope, on every return path.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::optional<ReportSecret> parseReportSecret(std::string_view hex) {
  // Needs exactly 32 hex digits, two per byte, in either letter case. Any other length or a
  // non-hex digit gives nullopt.
  if (hex.size() != 32) return std::nullopt;
  ReportSecret out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hexDigit(hex[2 * i]);
    const int low = hexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

std::string EncodeReportPayload(std::string_view json, const ReportSecret& key, const ReportSecret& iv) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  // OFB is a stream mode: the cipher text is as long as the text.
  std::string sealed(json.size(), '\0');
  int written = 0;
  int last = 0;
  // Any EVP step that fails, including creating the context, gives an empty string.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_ofb(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(sealed.data()), &written,
                        reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(sealed.data()) + written, &last) != 1) {
    return {};
  }
  // OFB adds no padding, so last is 0 and the size stays that of the text.
  sealed.resize(static_cast<std::size_t>(written + last));

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "data=";
  // The Base64 text is percent-encoded for the form body. Letters, digits, '/' and '.' pass
  // unchanged, so '+' becomes %2B and '=' becomes %3D.
  for (const char ch : base::base64Encode(sealed)) {
    const bool plain = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       ch == '/' || ch == '.';
    if (plain) {
      out.push_back(ch);
    } else {
      const auto byte = static_cast<unsigned char>(ch);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string EncodeReportPayload(std::string_view json) {
  const std::optional<ReportSecret> key = setting("VELOXA_REPORT_KEY", kDefaultReportKey);
  const std::optional<ReportSecret> iv = setting("VELOXA_REPORT_IV", kDefaultReportIv);
  if (!key || !iv) return {};
  return EncodeReportPayload(json, *key, *iv);
}

// The explicit Content-Type line keeps HttpRequest from adding its default one; the other default
// lines are still added.
std::string PostReport(const std::string& url, std::string_view json) {
  HttpRequestOptions options;
  options.method = "POST";
  options.body = EncodeReportPayload(json);
  if (options.body.empty()) return {};
  options.headers = "Content-Type: application/x-www-form-urlencoded\r\n";
  options.timeoutMs = kReportTimeoutMs;
  return HttpRequest(url, options);
}

}  // namespace net
