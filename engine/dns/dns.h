// DNS message: header, four sections, and the wire codec (RFC 1035 with
// name compression, AAAA, NAPTR).
//
// A message keeps its section counts apart from its section lists: decode
// stores the counts read from the wire even when fewer entries were present,
// every add/set/clear of a section sets that count to the list's new size,
// and encode writes the counts as they stand. Lists and the pack are held by
// shared pointer so callers may keep them after the message is cleared.
//
// Decoding never fails on truncated data beyond what decode() reports: it
// reads through DNSPack's bounds-checked reads. Encoding throws
// NameEncodingError for a name that cannot be encoded (the only exception
// of the codec; callers catch it at their edge). A message is plain data:
// one thread at a time. Its lists, pack and record data may be kept and
// released on any thread; their memory is reused per thread (see
// thread_cache.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns/dns_pack.h"
#include "engine/dns/rdata.h"

namespace ZunDNS {

// The 12-byte wire header in host order. Flags are bit fields.
struct DNSHeader {
  std::uint16_t id = 0;
  std::uint8_t qr : 1 = 0;
  std::uint8_t opcode : 4 = 0;
  std::uint8_t aa : 1 = 0;
  std::uint8_t tc : 1 = 0;
  std::uint8_t rd : 1 = 0;
  std::uint8_t ra : 1 = 0;
  std::uint8_t z : 3 = 0;
  std::uint8_t rcode : 4 = 0;
  std::uint16_t qdCount = 0;
  std::uint16_t anCount = 0;
  std::uint16_t nsCount = 0;
  std::uint16_t arCount = 0;
};

struct QuerySection {
  std::string name;  // dotted, without trailing dot
  std::uint16_t type = 0;
  std::uint16_t dnsClass = 0;
};

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t dnsClass = 0;
  std::uint32_t ttl = 0;
  // Length read from the wire; encode works the real length out.
  std::uint16_t rdLength = 0;
  // Absent when the wire length was 0.
  std::shared_ptr<RData> rdata;
};

using QueryList = std::vector<QuerySection>;
using RecordList = std::vector<ResourceRecord>;

// The header fields are public members (callers set single flags such as rd
// directly).
class DNS : public DNSHeader {
 public:
  DNS() = default;
  virtual ~DNS() = default;

  // Parses a message of `count` bytes, copied into a pack that shares one
  // memory block with the four lists (the block is reused by this thread
  // once its last holder lets go; see thread_cache.h). Returns false when
  // bytes is null or count is below 12 or beyond 32 bits (the message is
  // then empty) or when a question would start with no byte left (the
  // message keeps what was read).
  [[nodiscard]] virtual bool decode(const void* bytes, std::size_t count);
  [[nodiscard]] virtual bool decode(std::string_view bytes);
  // Builds the wire message into a new pack holding exactly its bytes, which
  // is also kept as `pack`. Throws NameEncodingError (see writeName).
  virtual std::shared_ptr<DNSPack> encode();
  // Header and counts to zero; pack and all four lists released.
  virtual void clear();
  [[nodiscard]] virtual DNSHeader header() const;
  // Overwrites every header field, counts included.
  virtual void setHeader(const DNSHeader& header);

  [[nodiscard]] virtual std::shared_ptr<QueryList> questions() const;
  [[nodiscard]] virtual std::size_t questionCount() const;
  virtual void addQuestion(std::string_view name, std::uint16_t type, std::uint16_t dnsClass);
  virtual void addQuestion(const QuerySection& question);
  virtual void clearQuestions();
  virtual void setQuestions(std::shared_ptr<QueryList> list);

  [[nodiscard]] virtual std::shared_ptr<RecordList> answers() const;
  [[nodiscard]] virtual std::size_t answerCount() const;
  virtual void addAnswer(const ResourceRecord& record);
  // A record whose address is `address` converted from dotted IPv4 text
  // (0.0.0.0 when it is not a valid address); rdLength 0.
  virtual void addAnswerA(std::string_view name, std::string_view address, std::uint16_t dnsClass,
                          std::uint32_t ttl);
  // As above with the address given in wire byte order.
  virtual void addAnswerA(std::string_view name, std::uint32_t address, std::uint16_t dnsClass, std::uint32_t ttl);
  virtual void addAnswerCNAME(std::string_view name, std::string_view canonicalName, std::uint16_t dnsClass,
                              std::uint32_t ttl);
  virtual void clearAnswers();
  virtual void setAnswers(std::shared_ptr<RecordList> list);

  [[nodiscard]] virtual std::shared_ptr<RecordList> authorities() const;
  [[nodiscard]] virtual std::size_t authorityCount() const;
  virtual void addAuthority(const ResourceRecord& record);
  virtual void clearAuthorities();
  virtual void setAuthorities(std::shared_ptr<RecordList> list);

  [[nodiscard]] virtual std::shared_ptr<RecordList> additionals() const;
  [[nodiscard]] virtual std::size_t additionalCount() const;
  virtual void addAdditional(const ResourceRecord& record);
  virtual void clearAdditionals();
  virtual void setAdditionals(std::shared_ptr<RecordList> list);

  // Decodes up to `count` records at pack's cursor into `list`, stopping
  // quietly when no byte remains. Needs a pack (decode provides it). Names
  // are read with DNSPack::readNameAt, so a pack type overriding readName
  // is not consulted here.
  virtual void readRecords(std::uint16_t count, RecordList& list);
  // Appends one record at pack's cursor, creating an empty pack when there
  // is none. Throws NameEncodingError.
  virtual void writeRecord(const ResourceRecord& record);

  // Bytes of the last decode or encode; absent before.
  std::shared_ptr<DNSPack> pack;

 private:
  std::shared_ptr<QueryList> questions_;
  std::shared_ptr<RecordList> answers_;
  std::shared_ptr<RecordList> authorities_;
  std::shared_ptr<RecordList> additionals_;
};

}  // namespace ZunDNS
