/*
 * Builds and parses the node protocol's login messages and cuts length-prefixed frames out of
 * arriving bytes. Builders append string fields to a MemPack body and wrap it with frameBody;
 * parsers wrap the received body with bodyOf and read the fields back in the same order, so the
 * two field orders must stay in step. QelMessageReader gathers one whole frame in a string, while
 * QelFrameCutter carries a partial length prefix and a partial packet across feed calls.
 */
#include "engine/packet/node_protocol.h"

#include <arpa/inet.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <random>

namespace {

// ok needs all of the text consumed and non-empty text, but the value is returned whenever
// from_chars succeeded: "80x" gives 80 with ok false, while "" or an overflowing number gives 0.
std::uint32_t parseDecimal(const std::string& text, bool& ok) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  ok = error == std::errc() && end == text.data() + text.size() && !text.empty();
  return error == std::errc() ? value : 0;
}

// Wraps a built message body as one frame.
bool frameBody(ZunMemStream::MemPack& body, ZunMemStream::MemPack& frame) {
  // Refused before the frame is touched, so a failed build leaves frame as it was.
  if (body.size() > kQelMaxFrame) return false;
  std::uint8_t length[kQelFrameLengthSize];
  writeFrameLength(length, body.size());
  frame.clear();
  frame.append(length, kQelFrameLengthSize);
  frame.append(body.data(), body.size());
  return true;
}

ZunMemStream::MemPack bodyOf(const std::uint8_t* body, std::size_t n) {
  ZunMemStream::MemPack fields;
  // Clamping to kQelMaxFrame keeps the cast to 32 bits exact; the cursor goes back to the start so
  // the first readString sees the first field.
  fields.append(body, static_cast<std::uint32_t>(std::min<std::size_t>(n, kQelMaxFrame)));
  fields.seekStart();
  return fields;
}

}  // namespace

bool prefixFrame(ZunMemStream::MemPack& packet) {
  const std::uint32_t length = packet.size();
  if (length > kQelMaxFrame) return false;
  std::uint8_t prefix[kQelFrameLengthSize];
  writeFrameLength(prefix, length);
  packet.seekStart();
  packet.insert(prefix, kQelFrameLengthSize);
  return true;
}

void appendFrame(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  char prefix[kQelFrameLengthSize];
  writeFrameLength(reinterpret_cast<std::uint8_t*>(prefix), n);
  out.append(prefix, kQelFrameLengthSize);
  out.append(reinterpret_cast<const char*>(bytes), n);
}

bool buildLoginRequest(const QelLoginRequest& request, std::uint32_t padding, ZunMemStream::MemPack& frame) {
  ZunMemStream::MemPack body;
  body.appendString(request.username);
  body.appendString(request.password);
  body.appendString(request.kind);
  body.appendString(request.machineId);
  body.appendRandom(padding);
  return frameBody(body, frame);
}

std::uint32_t loginPadding() {
  static thread_local std::minstd_rand random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  // The thread_local generator needs no lock; 8 + (r % 64) gives 8 to 71.
  return kQelLoginPaddingMin + static_cast<std::uint32_t>(random() % kQelLoginPaddingSpread);
}

QelLoginRequest parseLoginRequest(const std::uint8_t* body, std::size_t n) {
  ZunMemStream::MemPack fields = bodyOf(body, n);
  QelLoginRequest request;
  request.username = fields.readString();
  request.password = fields.readString();
  request.kind = fields.readString();
  request.machineId = fields.readString();
  return request;
}

std::uint16_t QelLoginReply::dataPortNumber() const {
  bool ok = false;
  const std::uint32_t port = parseDecimal(dataPort, ok);
  // "65536" parses but fails the bound and gives 0; "0" passes both checks and gives 0 anyway.
  return ok && port <= 0xFFFF ? static_cast<std::uint16_t>(port) : 0;
}

std::uint32_t QelLoginReply::tunnelAddressValue() const {
  in_addr address{};
  return ::inet_pton(AF_INET, tunnelAddress.c_str(), &address) == 1 ? address.s_addr : 0;
}

std::uint32_t QelLoginReply::numberValue() const {
  bool ok = false;
  // ok is ignored, so leading digits count: "12ab" gives 12.
  return parseDecimal(number, ok);
}

bool buildLoginReply(const QelLoginReply& reply, ZunMemStream::MemPack& frame) {
  ZunMemStream::MemPack body;
  body.appendString(reply.status);
  body.appendString(reply.token);
  body.appendString(reply.dataPort);
  body.appendString(reply.tunnelAddress);
  // The four kept fields sit between the tunnel address and number, matching parseLoginReply.
  for (const std::string& field : reply.kept) body.appendString(field);
  body.appendString(reply.number);
  return frameBody(body, frame);
}

QelLoginReply parseLoginReply(const std::uint8_t* body, std::size_t n) {
  ZunMemStream::MemPack fields = bodyOf(body, n);
  QelLoginReply reply;
  reply.status = fields.readString();
  reply.token = fields.readString();
  reply.dataPort = fields.readString();
  reply.tunnelAddress = fields.readString();
  for (std::string& field : reply.kept) field = fields.readString();
  reply.number = fields.readString();
  return reply;
}

bool QelMessageReader::feed(const std::uint8_t* data, std::size_t n) {
  // Once complete, further feeds add nothing; bytes after the frame in the same piece stay in
  // bytes_.
  if (!complete()) bytes_.append(reinterpret_cast<const char*>(data), n);
  return complete();
}

bool QelMessageReader::complete() const {
  // Two prefix bytes 03 00 need five bytes in all; 00 00 is complete at two.
  return bytes_.size() >= kQelFrameLengthSize &&
         bytes_.size() >= kQelFrameLengthSize + readFrameLength(reinterpret_cast<const std::uint8_t*>(bytes_.data()));
}

bool QelFrameCutter::feed(const std::uint8_t* data, std::size_t n, const Acquire& acquire, const Deliver& deliver) {
  std::size_t at = 0;
  while (at < n) {
    // The prefix is taken one byte at a time, so it may be split across feeds.
    if (lengthHave_ < kQelFrameLengthSize) {
      lengthBytes_[lengthHave_++] = data[at++];
      if (lengthHave_ < kQelFrameLengthSize) continue;
      frameLength_ = static_cast<std::uint32_t>(readFrameLength(lengthBytes_));
      filled_ = 0;
      if (frameLength_ == 0) {
        lengthHave_ = 0;
        continue;
      }
      // A packet is held only while a frame is partly filled; after delivery it is moved out, so
      // each frame acquires a fresh one.
      if (!packet_) packet_ = acquire();
      if (!packet_) return false;
      packet_->resize(frameLength_, false);
    }
    // Takes what remains of the frame or of the input: with length 5 and three bytes left, three
    // are copied and the next feed continues at filled_ 3.
    std::size_t take = std::min<std::size_t>(n - at, frameLength_ - filled_);
    std::memcpy(packet_->data() + filled_, data + at, take);
    filled_ += static_cast<std::uint32_t>(take);
    at += take;
    if (filled_ == frameLength_) {
      lengthHave_ = 0;
      tunnel::PacketPtr done = std::move(packet_);
      done->seekStart();
      deliver(done);
    }
  }
  return true;
}

void QelFrameCutter::reset() {
  lengthHave_ = 0;
  frameLength_ = 0;
  filled_ = 0;
  // Releasing the partial packet lets the next frame acquire its own.
  packet_.reset();
}
