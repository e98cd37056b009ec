// Feeds arbitrary bytes to the SNTP answer check as a datagram of any
// length. The originate time expected is taken from the input's own bytes
// 24-31 when it has them, so well-formed answers reach the deeper checks
// and the offset arithmetic too. Any crash or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "probes/sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  std::uint64_t originate = 0;
  for (std::size_t i = 24; i < 32 && i < size; ++i) originate = (originate << 8) | data[i];
  probes::SntpAnswer answer;
  if (probes::readSntpAnswer(datagram, originate, answer) == probes::SntpVerdict::kAnswer) {
    // Any four stamps, also ones that are decades apart or in other eras.
    (void)probes::sntpSample(originate, answer.receive, answer.transmit, answer.transmit ^ originate);
  }
  (void)probes::readSntpAnswer(datagram, ~originate, answer);
  return 0;
}
