// Record data of DNS resource records, one class per record type.
//
// decode() reads from the pack's cursor; the caller (DNS::readRecords)
// moves the cursor to the end of the record data afterwards, whatever
// decode consumed. encode() appends at the cursor; names are written with
// compression except the NAPTR replacement. Multi-byte numbers are held in
// host order, A and AAAA addresses in wire order. Objects are plain data:
// use from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dns/dns_pack.h"

namespace ZunDNS {

// Record type codes.
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeMD = 3;
inline constexpr std::uint16_t kTypeMF = 4;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypeMB = 7;
inline constexpr std::uint16_t kTypeMG = 8;
inline constexpr std::uint16_t kTypeMR = 9;
inline constexpr std::uint16_t kTypeNULL = 10;
inline constexpr std::uint16_t kTypeWKS = 11;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeHINFO = 13;
inline constexpr std::uint16_t kTypeMINFO = 14;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeNAPTR = 35;

class RData {
 public:
  virtual ~RData() = default;
  // Type code of this record data (RDataNULL answers 10 whatever type it
  // was read for).
  [[nodiscard]] virtual std::uint16_t type() const = 0;
  // Reads the record data of `length` bytes at the cursor.
  virtual void decode(DNSPack& pack, std::uint16_t length) = 0;
  // Appends the record data at the cursor. May throw NameEncodingError.
  virtual void encode(DNSPack& pack) = 0;
};

// Record data for `type`: 1 and 11 give RDataA, every type without a class
// of its own gives RDataNULL.
[[nodiscard]] std::shared_ptr<RData> makeRData(std::uint16_t type);

class RDataA : public RData {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeA; }
  // Reads the first four bytes (missing ones as 0), whatever the length.
  void decode(DNSPack& pack, std::uint16_t length) override;
  void encode(DNSPack& pack) override;

  std::uint32_t address = 0;  // wire (network) byte order
};

// Common base of the record types that hold one domain name.
class RDataWithName : public RData {
 public:
  void decode(DNSPack& pack, std::uint16_t length) override;
  void encode(DNSPack& pack) override;

  virtual void setName(const std::string& name) { name_ = name; }
  [[nodiscard]] virtual std::string name() const { return name_; }

 private:
  std::string name_;
};

class RDataNS : public RDataWithName {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeNS; }
};
class RDataMD : public RDataWithName {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeMD; }
};
class RDataMF : public RDataWithName {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeMF; }
};
class RDataCNAME : public RDataWithName {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeCNAME; }
};
class RDataMB : public RDataWithName {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeMB; }
};
class RDataMG : public RDataWithName {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeMG; }
};
class RDataMR : public RDataWithName {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeMR; }
};
class RDataPTR : public RDataWithName {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypePTR; }
};

class RDataSOA : public RData {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeSOA; }
  void decode(DNSPack& pack, std::uint16_t length) override;
  void encode(DNSPack& pack) override;

  std::string mname;
  std::string rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
};

// Raw record data, also used for every type without a class of its own.
class RDataNULL : public RData {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeNULL; }
  // Exactly `length` bytes; "" when fewer remain.
  void decode(DNSPack& pack, std::uint16_t length) override;
  void encode(DNSPack& pack) override;

  std::string data;
};

class RDataHINFO : public RData {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeHINFO; }
  void decode(DNSPack& pack, std::uint16_t length) override;
  void encode(DNSPack& pack) override;

  std::string cpu;
  std::string os;
};

class RDataMINFO : public RData {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeMINFO; }
  void decode(DNSPack& pack, std::uint16_t length) override;
  void encode(DNSPack& pack) override;

  std::string rmailbx;
  std::string emailbx;
};

class RDataMX : public RData {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeMX; }
  void decode(DNSPack& pack, std::uint16_t length) override;
  void encode(DNSPack& pack) override;

  std::uint16_t preference = 0;
  std::string exchange;
};

class RDataTXT : public RData {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeTXT; }
  // Replaces the list by the character-strings read while fewer than
  // `length` bytes have been consumed, stopping when no byte remains.
  void decode(DNSPack& pack, std::uint16_t length) override;
  void encode(DNSPack& pack) override;

  virtual void addText(const std::string& text) { texts_.push_back(text); }
  [[nodiscard]] virtual std::vector<std::string> texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
};

class RDataAAAA : public RData {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeAAAA; }
  void decode(DNSPack& pack, std::uint16_t length) override;
  void encode(DNSPack& pack) override;

  std::array<std::uint8_t, 16> address{};  // wire order
};

class RDataNAPTR : public RData {
 public:
  [[nodiscard]] std::uint16_t type() const override { return kTypeNAPTR; }
  // The replacement is read without following pointers.
  void decode(DNSPack& pack, std::uint16_t length) override;
  // The replacement is written without compression.
  void encode(DNSPack& pack) override;

  std::uint16_t order = 0;
  std::uint16_t preference = 0;
  std::string flags;
  std::string services;
  std::string regexp;
  std::string replacement;
};

}  // namespace ZunDNS
