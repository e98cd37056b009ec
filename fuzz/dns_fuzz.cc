// Feeds arbitrary bytes to the DNS message codec: decode, then re-encode
// whatever was decoded. Any crash, sanitizer report, hang or runaway memory
// is a finding; a name the encoder refuses is not.
#include <cstddef>
#include <cstdint>

#include "engine/dns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZunDNS::DNS message;
  if (!message.decode(data, size)) return 0;
  try {
    auto pack = message.encode();
    ZunDNS::DNS again;
    (void)again.decode(pack->data(), pack->size());
  } catch (const ZunDNS::NameEncodingError&) {
    // Decoded names may be longer than an encoder accepts.
  }

  // The raw reads on their own, from every start offset of a short input.
  if (size <= 512) {
    ZunDNS::DNSPack pack;
    pack.append(data, static_cast<std::uint32_t>(size));
    for (std::uint32_t start = 0; start < size; ++start) {
      pack.seek(start, ZunMemStream::kSeekBegin);
      (void)pack.readName(true);
      pack.seek(start, ZunMemStream::kSeekBegin);
      (void)pack.readString();
    }
  }
  return 0;
}
