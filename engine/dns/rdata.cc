/*
 * Maps record type codes to record data classes, and reads and writes each class's fields at a
 * DNSPack cursor. makeRData picks the class from the type code. It allocates the object and its
 * shared-pointer control block together from the calling thread's block pool. A caller then either
 * runs decode with the pack at the record data, or fills the fields and runs encode. Each decode
 * reads its fields in the order its encode writes them.
 */
#include "engine/dns/rdata.h"

#include <cstring>

#include "engine/dns/thread_cache.h"

namespace ZunDNS {
namespace {

// Record data objects come and go with every decoded record: their memory is
// kept per thread for the next ones.
template <typename T>
std::shared_ptr<RData> make() {
  // allocate_shared makes one allocation for object and control block; PoolAllocator serves it
  // from a per-thread size class when it fits in 256 bytes.
  return std::allocate_shared<T>(cache::PoolAllocator<T>{});
}

}  // namespace

// Type 10 has no case of its own and, like every unknown type, lands in the default branch.
std::shared_ptr<RData> makeRData(std::uint16_t type) {
  switch (type) {
    case kTypeA:
    case kTypeWKS:
      return make<RDataA>();
    case kTypeNS:
      return make<RDataNS>();
    case kTypeMD:
      return make<RDataMD>();
    case kTypeMF:
      return make<RDataMF>();
    case kTypeCNAME:
      return make<RDataCNAME>();
    case kTypeSOA:
      return make<RDataSOA>();
    case kTypeMB:
      return make<RDataMB>();
    case kTypeMG:
      return make<RDataMG>();
    case kTypeMR:
      return make<RDataMR>();
    case kTypePTR:
      return make<RDataPTR>();
    case kTypeHINFO:
      return make<RDataHINFO>();
    case kTypeMINFO:
      return make<RDataMINFO>();
    case kTypeMX:
      return make<RDataMX>();
    case kTypeTXT:
      return make<RDataTXT>();
    case kTypeAAAA:
      return make<RDataAAAA>();
    case kTypeNAPTR:
      return make<RDataNAPTR>();
    default:
      return make<RDataNULL>();
  }
}

void RDataA::decode(DNSPack& pack, std::uint16_t) {
  // Zeroed first: when fewer than four bytes remain, the unread ones stay 0.
  std::uint8_t bytes[4] = {};
  (void)pack.read(bytes, sizeof bytes);
  // Copied without byte swapping, so address keeps wire order and encode writes it back unchanged.
  std::memcpy(&address, bytes, sizeof address);
}

void RDataA::encode(DNSPack& pack) { (void)pack.write(&address, sizeof address); }

void RDataWithName::decode(DNSPack& pack, std::uint16_t) { name_ = pack.readName(true); }

void RDataWithName::encode(DNSPack& pack) { pack.writeName(name_, true); }

void RDataSOA::decode(DNSPack& pack, std::uint16_t) {
  mname = pack.readName(true);
  rname = pack.readName(true);
  serial = pack.readUint32();
  refresh = pack.readUint32();
  retry = pack.readUint32();
  expire = pack.readUint32();
  // All five numbers are big-endian on the wire and held in host order after readUint32.
  minimum = pack.readUint32();
}

void RDataSOA::encode(DNSPack& pack) {
  pack.writeName(mname, true);
  pack.writeName(rname, true);
  pack.writeUint32(serial);
  pack.writeUint32(refresh);
  pack.writeUint32(retry);
  pack.writeUint32(expire);
  pack.writeUint32(minimum);
}

void RDataNULL::decode(DNSPack& pack, std::uint16_t length) { data = pack.readBytes(length); }

void RDataNULL::encode(DNSPack& pack) { (void)pack.write(data.data(), static_cast<std::uint32_t>(data.size())); }

void RDataHINFO::decode(DNSPack& pack, std::uint16_t) {
  cpu = pack.readCharString();
  os = pack.readCharString();
}

void RDataHINFO::encode(DNSPack& pack) {
  pack.writeCharString(cpu);
  pack.writeCharString(os);
}

void RDataMINFO::decode(DNSPack& pack, std::uint16_t) {
  rmailbx = pack.readName(true);
  emailbx = pack.readName(true);
}

void RDataMINFO::encode(DNSPack& pack) {
  pack.writeName(rmailbx, true);
  pack.writeName(emailbx, true);
}

void RDataMX::decode(DNSPack& pack, std::uint16_t) {
  preference = pack.readUint16();
  exchange = pack.readName(true);
}

void RDataMX::encode(DNSPack& pack) {
  pack.writeUint16(preference);
  pack.writeName(exchange, true);
}

void RDataTXT::decode(DNSPack& pack, std::uint16_t length) {
  texts_.clear();
  // The loop tests the bytes consumed before each string, so the last string may end past
  // `length`. The remaining() test ends the loop at the buffer's end, where readCharString would
  // consume nothing. Example: length 6 over "\x02hi\x02yo" reads "hi" (3 bytes consumed) and "yo"
  // (6), then stops.
  const std::uint32_t start = pack.position();
  while (pack.position() - start < length && pack.remaining() != 0) texts_.push_back(pack.readCharString());
}

void RDataTXT::encode(DNSPack& pack) {
  for (const auto& text : texts_) pack.writeCharString(text);
}

void RDataAAAA::decode(DNSPack& pack, std::uint16_t) {
  // Cleared so a short read leaves zeros, also when this object was decoded before.
  address.fill(0);
  (void)pack.read(address.data(), static_cast<std::uint32_t>(address.size()));
}

void RDataAAAA::encode(DNSPack& pack) {
  (void)pack.write(address.data(), static_cast<std::uint32_t>(address.size()));
}

void RDataNAPTR::decode(DNSPack& pack, std::uint16_t) {
  order = pack.readUint16();
  preference = pack.readUint16();
  flags = pack.readCharString();
  services = pack.readCharString();
  regexp = pack.readCharString();
  // Pointers are not followed here, matching encode, which writes this name uncompressed.
  replacement = pack.readName(false);
}

void RDataNAPTR::encode(DNSPack& pack) {
  pack.writeUint16(order);
  pack.writeUint16(preference);
  pack.writeCharString(flags);
  pack.writeCharString(services);
  pack.writeCharString(regexp);
  pack.writeName(replacement, false);
}

}  // namespace ZunDNS
