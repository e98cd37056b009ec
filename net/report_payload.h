// The encoding of every report posted to the service, and the post itself.
//
// EncodeReportPayload turns a compact JSON text into the form body
// "data=" + percent-encoded base64 of the text encrypted with AES-128 in OFB
// mode. Key and IV are settings: the environment variables
// VELOXA_REPORT_KEY and VELOXA_REPORT_IV, 32 hexadecimal digits each, with
// fixed defaults (kDefaultReportKey, kDefaultReportIv). The IV never
// changes, so the encoding hides the text from casual eyes only; reports
// are meant to travel over https, where the certificate checks of
// HttpRequest apply.
//
// Threads: any thread; PostReport blocks for the request (time-out 10 s).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

inline constexpr std::string_view kDefaultReportKey = "5a3c9e17b2d84f06a1c7e93b40d2f85e";
inline constexpr std::string_view kDefaultReportIv = "c41e7a9035bd62f8e07d1a4c9b3f5826";
inline constexpr int kReportTimeoutMs = 10000;

using ReportSecret = std::array<std::uint8_t, 16>;

// 32 hexadecimal digits (either case) as 16 bytes; nullopt otherwise.
[[nodiscard]] std::optional<ReportSecret> parseReportSecret(std::string_view hex);

// "data=" + the encoded text under key and iv.
[[nodiscard]] std::string EncodeReportPayload(std::string_view json, const ReportSecret& key, const ReportSecret& iv);
// The same under the configured key and IV; "" when a setting is present but
// not 32 hexadecimal digits (nothing is then sent in the clear or under a
// key the service does not hold).
[[nodiscard]] std::string EncodeReportPayload(std::string_view json);

// Posts the encoded json to url (POST, form content type, 10 s time-out,
// other HttpRequest options at their defaults) and returns the response
// body, which callers do not need to look at. "" when the payload cannot
// be encoded (nothing is sent) or the request fails.
std::string PostReport(const std::string& url, std::string_view json);

}  // namespace net
