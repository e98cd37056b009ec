#include "engine/dns/dns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/dns/thread_cache.h"

namespace ZunDNS {
namespace {

constexpr std::size_t kHeaderSize = 12;
// Room reserved for a message being built: a classic UDP message; larger
// ones grow the buffer.
constexpr std::size_t kEncodeArea = 512;
// Smallest wire question (root name, type, class) and record (root name,
// type, class, ttl, length).
constexpr std::size_t kMinQuestionSize = 5;
constexpr std::size_t kMinRecordSize = 11;

std::uint16_t bigEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The buffer's read() on a local cursor: copies min(n, what remains) bytes
// at `at` into out and advances `at` by that count. Fixed-size fields are
// read this way, as one block each (header, question tail, record tail):
// missing bytes keep the zeros the caller put there, and one inline copy
// costs less than a call per field.
void readBlock(const std::uint8_t* bytes, std::uint32_t total, std::uint32_t& at, std::uint8_t* out,
               std::uint32_t n) {
  const std::uint32_t count = std::min(n, total - at);
  std::memcpy(out, bytes + at, count);
  at += count;
}

// A message's pack and the four lists of a decode in one object, reused
// from message to message on a thread: a reused one already has room for
// the bytes and entries of a typical message, so decoding and building
// need no allocation for them.
struct MessageBlock {
  MessageBlock() {
    std::string area;
    area.reserve(kEncodeArea);
    pack.swapContents(area);
  }

  DNSPack pack;
  QueryList questions;
  RecordList answers;
  RecordList authorities;
  RecordList additionals;
};

// Larger buffers than these are freed rather than kept for reuse: one odd
// message must not pin its memory for the life of the thread.
constexpr std::size_t kMaxKeptBytes = 4096;
constexpr std::size_t kMaxKeptEntries = 32;
// Blocks and lists kept per thread: a thread works on one or two messages
// at a time.
constexpr std::size_t kKeptPerThread = 4;

template <typename List>
bool resetList(List& list) {
  list.clear();
  return list.capacity() <= kMaxKeptEntries;
}

bool resetBlock(MessageBlock& block) {
  bool keep = resetList(block.questions);
  keep = resetList(block.answers) && keep;
  keep = resetList(block.authorities) && keep;
  keep = resetList(block.additionals) && keep;
  block.pack.visitedStarts.clear();
  keep = keep && block.pack.visitedStarts.capacity() <= kMaxKeptEntries;
  // The buffer's capacity is only visible on a string of our own: take the
  // bytes out, look, and put them back emptied.
  std::string bytes;
  block.pack.swapContents(bytes);
  keep = keep && bytes.capacity() <= kMaxKeptBytes;
  bytes.clear();
  block.pack.swapContents(bytes);
  return keep;
}

using MessageBlocks = cache::Recycler<MessageBlock, kKeptPerThread, &resetBlock>;
template <typename List>
using Lists = cache::Recycler<List, kKeptPerThread, &resetList<List>>;

void putBigEndian16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value);
}

template <typename List>
std::size_t countOf(const std::shared_ptr<List>& list) {
  return list ? list->size() : 0;
}

template <typename List, typename Entry>
std::uint16_t appendTo(std::shared_ptr<List>& list, const Entry& entry) {
  if (!list) list = Lists<List>::make();
  list->push_back(entry);
  return static_cast<std::uint16_t>(list->size());
}

}  // namespace

bool DNS::decode(const void* bytes, std::size_t count) {
  clear();
  if (bytes == nullptr || count < kHeaderSize || count > UINT32_MAX) return false;

  // The pack and the four lists share one block; each pointer still owns
  // the whole block, so a caller may keep any of them after the message
  // moved on.
  auto block = MessageBlocks::make();
  DNSPack* const bytesPack = &block->pack;
  questions_ = std::shared_ptr<QueryList>(block, &block->questions);
  answers_ = std::shared_ptr<RecordList>(block, &block->answers);
  authorities_ = std::shared_ptr<RecordList>(block, &block->authorities);
  additionals_ = std::shared_ptr<RecordList>(block, &block->additionals);
  pack = std::shared_ptr<DNSPack>(std::move(block), bytesPack);
  (void)pack->append(bytes, static_cast<std::uint32_t>(count));

  // The bytes are walked with a local cursor, handed to the pack's cursor
  // where readRecords takes over.
  const std::uint8_t* const wire = pack->data();
  const std::uint32_t total = pack->size();
  std::uint32_t at = 0;
  std::uint8_t head[kHeaderSize] = {};
  readBlock(wire, total, at, head, sizeof head);
  id = bigEndian16(head);
  const std::uint16_t flags = bigEndian16(head + 2);
  qr = (flags >> 15) & 0x1;
  opcode = (flags >> 11) & 0xF;
  aa = (flags >> 10) & 0x1;
  tc = (flags >> 9) & 0x1;
  rd = (flags >> 8) & 0x1;
  ra = (flags >> 7) & 0x1;
  z = (flags >> 4) & 0x7;
  rcode = flags & 0xF;
  qdCount = bigEndian16(head + 4);
  anCount = bigEndian16(head + 6);
  nsCount = bigEndian16(head + 8);
  arCount = bigEndian16(head + 10);

  // Room for the entries the bytes can hold at most, so the lists do not
  // grow step by step; a count that lies reserves no more than the input
  // allows.
  questions_->reserve(std::min<std::size_t>(qdCount, (total - at) / kMinQuestionSize));
  answers_->reserve(std::min<std::size_t>(anCount, (total - at) / kMinRecordSize));
  for (std::uint16_t i = 0; i < qdCount; ++i) {
    if (at == total) {
      (void)pack->seek(at, ZunMemStream::kSeekBegin);
      return false;
    }
    QuerySection& question = questions_->emplace_back();
    question.name = pack->readNameAt(at, true);
    std::uint8_t tail[4] = {};
    readBlock(wire, total, at, tail, sizeof tail);
    question.type = bigEndian16(tail);
    question.dnsClass = bigEndian16(tail + 2);
  }
  (void)pack->seek(at, ZunMemStream::kSeekBegin);
  readRecords(anCount, *answers_);
  readRecords(nsCount, *authorities_);
  readRecords(arCount, *additionals_);
  return true;
}

bool DNS::decode(std::string_view bytes) { return decode(bytes.data(), bytes.size()); }

std::shared_ptr<DNSPack> DNS::encode() {
  // An empty buffer with room for a typical message: writes append, and
  // nothing needs zeroing since the buffer ends where the last write did.
  auto block = MessageBlocks::make();
  DNSPack* const bytesPack = &block->pack;
  pack = std::shared_ptr<DNSPack>(std::move(block), bytesPack);

  // Fixed-size fields go out as one block each (header, question tail,
  // record tail): one write costs less than one per field.
  const auto flags = static_cast<std::uint16_t>((qr << 15) | (opcode << 11) | (aa << 10) | (tc << 9) | (rd << 8) |
                                                (ra << 7) | (z << 4) | rcode);
  std::uint8_t head[kHeaderSize];
  putBigEndian16(head, id);
  putBigEndian16(head + 2, flags);
  putBigEndian16(head + 4, qdCount);
  putBigEndian16(head + 6, anCount);
  putBigEndian16(head + 8, nsCount);
  putBigEndian16(head + 10, arCount);
  (void)pack->write(head, sizeof head);

  if (questions_) {
    for (const auto& question : *questions_) {
      pack->writeName(question.name, true);
      std::uint8_t tail[4];
      putBigEndian16(tail, question.type);
      putBigEndian16(tail + 2, question.dnsClass);
      (void)pack->write(tail, sizeof tail);
    }
  }
  for (const auto* list : {answers_.get(), authorities_.get(), additionals_.get()}) {
    if (!list) continue;
    for (const auto& record : *list) writeRecord(record);
  }
  pack->resize(pack->position(), false);
  return pack;
}

void DNS::clear() {
  setHeader(DNSHeader{});
  pack.reset();
  questions_.reset();
  answers_.reset();
  authorities_.reset();
  additionals_.reset();
}

DNSHeader DNS::header() const { return static_cast<const DNSHeader&>(*this); }

void DNS::setHeader(const DNSHeader& header) { static_cast<DNSHeader&>(*this) = header; }

std::shared_ptr<QueryList> DNS::questions() const { return questions_; }

std::size_t DNS::questionCount() const { return countOf(questions_); }

void DNS::addQuestion(std::string_view name, std::uint16_t type, std::uint16_t dnsClass) {
  addQuestion(QuerySection{std::string(name), type, dnsClass});
}

void DNS::addQuestion(const QuerySection& question) { qdCount = appendTo(questions_, question); }

void DNS::clearQuestions() {
  questions_.reset();
  qdCount = 0;
}

void DNS::setQuestions(std::shared_ptr<QueryList> list) {
  questions_ = std::move(list);
  qdCount = static_cast<std::uint16_t>(countOf(questions_));
}

std::shared_ptr<RecordList> DNS::answers() const { return answers_; }

std::size_t DNS::answerCount() const { return countOf(answers_); }

void DNS::addAnswer(const ResourceRecord& record) { anCount = appendTo(answers_, record); }

void DNS::addAnswerA(std::string_view name, std::string_view address, std::uint16_t dnsClass, std::uint32_t ttl) {
  // inet_pton needs a terminated string; anything longer than a dotted
  // quad is not an address anyway.
  char text[INET_ADDRSTRLEN] = {};
  std::uint32_t wire = 0;
  if (address.size() < sizeof text) {
    address.copy(text, address.size());
    if (inet_pton(AF_INET, text, &wire) != 1) wire = 0;
  }
  addAnswerA(name, wire, dnsClass, ttl);
}

void DNS::addAnswerA(std::string_view name, std::uint32_t address, std::uint16_t dnsClass, std::uint32_t ttl) {
  auto data = std::allocate_shared<RDataA>(cache::PoolAllocator<RDataA>{});
  data->address = address;
  ResourceRecord record;
  record.name = std::string(name);
  record.type = data->type();
  record.dnsClass = dnsClass;
  record.ttl = ttl;
  record.rdata = std::move(data);
  addAnswer(record);
}

void DNS::addAnswerCNAME(std::string_view name, std::string_view canonicalName, std::uint16_t dnsClass,
                         std::uint32_t ttl) {
  auto data = std::allocate_shared<RDataCNAME>(cache::PoolAllocator<RDataCNAME>{});
  data->setName(std::string(canonicalName));
  ResourceRecord record;
  record.name = std::string(name);
  record.type = data->type();
  record.dnsClass = dnsClass;
  record.ttl = ttl;
  record.rdata = std::move(data);
  addAnswer(record);
}

void DNS::clearAnswers() {
  answers_.reset();
  anCount = 0;
}

void DNS::setAnswers(std::shared_ptr<RecordList> list) {
  answers_ = std::move(list);
  anCount = static_cast<std::uint16_t>(countOf(answers_));
}

std::shared_ptr<RecordList> DNS::authorities() const { return authorities_; }

std::size_t DNS::authorityCount() const { return countOf(authorities_); }

void DNS::addAuthority(const ResourceRecord& record) { nsCount = appendTo(authorities_, record); }

void DNS::clearAuthorities() {
  authorities_.reset();
  nsCount = 0;
}

void DNS::setAuthorities(std::shared_ptr<RecordList> list) {
  authorities_ = std::move(list);
  nsCount = static_cast<std::uint16_t>(countOf(authorities_));
}

std::shared_ptr<RecordList> DNS::additionals() const { return additionals_; }

std::size_t DNS::additionalCount() const { return countOf(additionals_); }

void DNS::addAdditional(const ResourceRecord& record) { arCount = appendTo(additionals_, record); }

void DNS::clearAdditionals() {
  additionals_.reset();
  arCount = 0;
}

void DNS::setAdditionals(std::shared_ptr<RecordList> list) {
  additionals_ = std::move(list);
  arCount = static_cast<std::uint16_t>(countOf(additionals_));
}

void DNS::readRecords(std::uint16_t count, RecordList& list) {
  if (!pack) return;
  // A local cursor between the record data, handed to the pack's cursor
  // only for the record data decoders and at the end. Decoding reads only,
  // so the bytes stay where they are.
  const std::uint8_t* const wire = pack->data();
  const std::uint32_t total = pack->size();
  std::uint32_t at = pack->position();
  for (std::uint16_t i = 0; i < count && at != total; ++i) {
    ResourceRecord& record = list.emplace_back();
    record.name = pack->readNameAt(at, true);
    std::uint8_t tail[10] = {};
    readBlock(wire, total, at, tail, sizeof tail);
    record.type = bigEndian16(tail);
    record.dnsClass = bigEndian16(tail + 2);
    record.ttl = (static_cast<std::uint32_t>(bigEndian16(tail + 4)) << 16) | bigEndian16(tail + 6);
    record.rdLength = bigEndian16(tail + 8);
    if (record.rdLength != 0) {
      (void)pack->seek(at, ZunMemStream::kSeekBegin);
      record.rdata = makeRData(record.type);
      record.rdata->decode(*pack, record.rdLength);
      // The record's length, not what its data consumed, decides where the
      // next record starts (the end when it lies beyond).
      at = static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(at) + record.rdLength, total));
    }
  }
  (void)pack->seek(at, ZunMemStream::kSeekBegin);
}

void DNS::writeRecord(const ResourceRecord& record) {
  if (!pack) pack = std::make_shared<DNSPack>();
  pack->writeName(record.name, true);
  // Type, class, ttl and a zero length, filled in below once the record
  // data is written.
  std::uint8_t tail[10];
  putBigEndian16(tail, record.type);
  putBigEndian16(tail + 2, record.dnsClass);
  putBigEndian16(tail + 4, static_cast<std::uint16_t>(record.ttl >> 16));
  putBigEndian16(tail + 6, static_cast<std::uint16_t>(record.ttl));
  putBigEndian16(tail + 8, 0);
  (void)pack->write(tail, sizeof tail);
  const std::uint32_t lengthAt = pack->position() - 2;
  if (!record.rdata) return;
  record.rdata->encode(*pack);
  const std::uint32_t end = pack->position();
  (void)pack->seek(lengthAt, ZunMemStream::kSeekBegin);
  pack->writeUint16(static_cast<std::uint16_t>(end - lengthAt - 2));
  (void)pack->seek(end, ZunMemStream::kSeekBegin);
}

}  // namespace ZunDNS
