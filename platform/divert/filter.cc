/*
 * Compiles filter text into a flat decision program and runs it against packets. The Lexer hands
 * the Parser one token at a time, and the Parser builds a tree in a vector of Nodes that refer to
 * their children by index. The Flattener turns that tree into FilterTests whose branches name
 * earlier-emitted tests or a verdict. compile() drops tests the entry cannot reach, renumbers the
 * rest so every jump goes to a higher index, and precomputes the loopback and direction guarantees
 * with canAccept. evaluate() walks the tests from the entry, reading each field from the parsed
 * headers or the address record.
 */
#include "platform/divert/filter.h"

#include <arpa/inet.h>

#include <array>
#include <string>
#include <utility>

#include "base/text.h"

namespace divert {
namespace {

// One row of the name table that ties the spelling used in filter text to its field.
struct FieldName {
  std::string_view name;
  FilterField field;
};

// The single source for both lookupField (text to field) and filterFieldName (field to text), so a
// field added to the enum needs a row here to be usable in filters.
constexpr std::array kFieldNames = {
    FieldName{"outbound", FilterField::kOutbound},
    FieldName{"inbound", FilterField::kInbound},
    FieldName{"loopback", FilterField::kLoopback},
    FieldName{"impostor", FilterField::kImpostor},
    FieldName{"ifIdx", FilterField::kIfIdx},
    FieldName{"subIfIdx", FilterField::kSubIfIdx},
    FieldName{"ip", FilterField::kIp},
    FieldName{"ipv6", FilterField::kIpv6},
    FieldName{"icmp", FilterField::kIcmp},
    FieldName{"icmpv6", FilterField::kIcmpv6},
    FieldName{"tcp", FilterField::kTcp},
    FieldName{"udp", FilterField::kUdp},
    FieldName{"ip.HdrLength", FilterField::kIpHdrLength},
    FieldName{"ip.TOS", FilterField::kIpTos},
    FieldName{"ip.Length", FilterField::kIpLength},
    FieldName{"ip.Id", FilterField::kIpId},
    FieldName{"ip.DF", FilterField::kIpDf},
    FieldName{"ip.MF", FilterField::kIpMf},
    FieldName{"ip.FragOff", FilterField::kIpFragOff},
    FieldName{"ip.TTL", FilterField::kIpTtl},
    FieldName{"ip.Protocol", FilterField::kIpProtocol},
    FieldName{"ip.Checksum", FilterField::kIpChecksum},
    FieldName{"ip.SrcAddr", FilterField::kIpSrcAddr},
    FieldName{"ip.DstAddr", FilterField::kIpDstAddr},
    FieldName{"ipv6.TrafficClass", FilterField::kIpv6TrafficClass},
    FieldName{"ipv6.FlowLabel", FilterField::kIpv6FlowLabel},
    FieldName{"ipv6.Length", FilterField::kIpv6Length},
    FieldName{"ipv6.NextHdr", FilterField::kIpv6NextHdr},
    FieldName{"ipv6.HopLimit", FilterField::kIpv6HopLimit},
    FieldName{"ipv6.SrcAddr", FilterField::kIpv6SrcAddr},
    FieldName{"ipv6.DstAddr", FilterField::kIpv6DstAddr},
    FieldName{"icmp.Type", FilterField::kIcmpType},
    FieldName{"icmp.Code", FilterField::kIcmpCode},
    FieldName{"icmp.Checksum", FilterField::kIcmpChecksum},
    FieldName{"icmp.Body", FilterField::kIcmpBody},
    FieldName{"icmpv6.Type", FilterField::kIcmpv6Type},
    FieldName{"icmpv6.Code", FilterField::kIcmpv6Code},
    FieldName{"icmpv6.Checksum", FilterField::kIcmpv6Checksum},
    FieldName{"icmpv6.Body", FilterField::kIcmpv6Body},
    FieldName{"tcp.SrcPort", FilterField::kTcpSrcPort},
    FieldName{"tcp.DstPort", FilterField::kTcpDstPort},
    FieldName{"tcp.SeqNum", FilterField::kTcpSeqNum},
    FieldName{"tcp.AckNum", FilterField::kTcpAckNum},
    FieldName{"tcp.HdrLength", FilterField::kTcpHdrLength},
    FieldName{"tcp.Urg", FilterField::kTcpUrg},
    FieldName{"tcp.Ack", FilterField::kTcpAck},
    FieldName{"tcp.Psh", FilterField::kTcpPsh},
    FieldName{"tcp.Rst", FilterField::kTcpRst},
    FieldName{"tcp.Syn", FilterField::kTcpSyn},
    FieldName{"tcp.Fin", FilterField::kTcpFin},
    FieldName{"tcp.Window", FilterField::kTcpWindow},
    FieldName{"tcp.Checksum", FilterField::kTcpChecksum},
    FieldName{"tcp.UrgPtr", FilterField::kTcpUrgPtr},
    FieldName{"tcp.PayloadLength", FilterField::kTcpPayloadLength},
    FieldName{"udp.SrcPort", FilterField::kUdpSrcPort},
    FieldName{"udp.DstPort", FilterField::kUdpDstPort},
    FieldName{"udp.Length", FilterField::kUdpLength},
    FieldName{"udp.Checksum", FilterField::kUdpChecksum},
    FieldName{"udp.PayloadLength", FilterField::kUdpPayloadLength},
};

// Linear, case-insensitive scan, so "TCP.dstport" finds kTcpDstPort; an unknown word gives nullopt
// and the parser reports it as an unknown field.
std::optional<FilterField> lookupField(std::string_view word) {
  for (const auto& f : kFieldNames) {
    if (base::equalsIgnoreAsciiCase(f.name, word)) return f.field;
  }
  return std::nullopt;
}

// ---- Lexer ----------------------------------------------------------------

enum class Tok { kWord, kLParen, kRParen, kNot, kAnd, kOr, kCompare, kEnd, kError };

// text views the caller's filter string, so tokens are valid only while that string lives; pos is
// the byte offset reported in errors.
struct Token {
  Tok kind;
  std::string_view text;
  std::size_t pos;
  FilterOp op = FilterOp::kEq;  // for kCompare
};

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Wraps text in single quotes for error messages; a tab inside the text comes out as '?'.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    // Keep messages printable whatever the input held.
    out += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) ? '?' : c;
  }
  out += '\'';
  return out;
}

// Returns false so callers can write `return fail(...)`; the position is appended to the message
// as " at N" and also stored on its own, and a null error pointer makes this a no-op.
bool fail(FilterError* error, std::string message, std::size_t pos) {
  if (error != nullptr) {
    error->message = std::move(message) + " at " + std::to_string(pos);
    error->position = pos;
  }
  return false;
}

// Scans one token at a time, so a huge input costs no token list.
class Lexer {
 public:
  // The lexer does not own text; the caller's string must outlive it and every token it returns.
  Lexer(std::string_view text, FilterError* error) : text_(text), error_(error) {}

  // The next token; kError (with the error recorded) for a character that
  // starts no token.
  Token next() {
    while (i_ < text_.size() && isSpace(text_[i_])) ++i_;
    // Token positions are taken after skipping whitespace, so errors point at the token itself.
    const std::size_t start = i_;
    if (i_ >= text_.size()) return Token{Tok::kEnd, {}, start};
    const char c = text_[i_];
    auto two = [&](char following) { return i_ + 1 < text_.size() && text_[i_ + 1] == following; };
    // Advances the scan offset by len and builds the token starting at start; op matters only for
    // kCompare tokens.
    auto make = [&](Tok kind, std::size_t len, FilterOp op = FilterOp::kEq) {
      i_ += len;
      return Token{kind, text_.substr(start, len), start, op};
    };
    // Words are taken greedily; "and", "or" and "not" in any case become operators, so those
    // spellings can never be field names or values.
    if (isWordChar(c)) {
      std::size_t end = i_;
      while (end < text_.size() && isWordChar(text_[end])) ++end;
      const std::string_view word = text_.substr(start, end - start);
      Tok kind = Tok::kWord;
      if (base::equalsIgnoreAsciiCase(word, "and")) kind = Tok::kAnd;
      else if (base::equalsIgnoreAsciiCase(word, "or")) kind = Tok::kOr;
      else if (base::equalsIgnoreAsciiCase(word, "not")) kind = Tok::kNot;
      return make(kind, end - start);
    }
    switch (c) {
      case '(': return make(Tok::kLParen, 1);
      case ')': return make(Tok::kRParen, 1);
      // A lone '!' negates, while "!=" is a comparison; the two-character check needs the next
      // byte in range.
      case '!': return two('=') ? make(Tok::kCompare, 2, FilterOp::kNe) : make(Tok::kNot, 1);
      // '=' and '==' both mean equality.
      case '=': return make(Tok::kCompare, two('=') ? 2 : 1, FilterOp::kEq);
      case '<': return two('=') ? make(Tok::kCompare, 2, FilterOp::kLe) : make(Tok::kCompare, 1, FilterOp::kLt);
      case '>': return two('=') ? make(Tok::kCompare, 2, FilterOp::kGe) : make(Tok::kCompare, 1, FilterOp::kGt);
      // Only the doubled forms are operators; a single '&' or '|' falls through to the error
      // below.
      case '&': if (two('&')) return make(Tok::kAnd, 2); break;
      case '|': if (two('|')) return make(Tok::kOr, 2); break;
      default: break;
    }
    fail(error_, "unexpected character " + quoted(text_.substr(start, 1)), start);
    // Jumping to the end makes every later next() return kEnd, so nothing after the bad character
    // is lexed.
    i_ = text_.size();
    return Token{Tok::kError, text_.substr(start, 1), start};
  }

 private:
  // The scan offset i_ only grows; each next() resumes where the previous token ended.
  std::string_view text_;
  FilterError* error_;
  std::size_t i_ = 0;
};

// ---- Values ---------------------------------------------------------------

enum class ValueParse { kOk, kInvalid, kRange };

// Detects the value's form from its characters: any ':' means IPv6, else any '.' means dotted
// IPv4, else a decimal or 0x-hex number. kRange is reported only for numbers that reach 2^32.
ValueParse parseValue(std::string_view word, FilterValue& out) {
  if (word.empty()) return ValueParse::kInvalid;
  if (word.find(':') != std::string_view::npos) {
    // Overlong words are refused before copying, since inet_pton needs a NUL-terminated string.
    if (word.size() > 45) return ValueParse::kInvalid;
    const std::string s(word);
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, s.c_str(), bytes) != 1) return ValueParse::kInvalid;
    out = 0;
    // Folds the 16 bytes most significant first into one 128-bit number; "::1" gives 1, matching
    // how addressValue reads a header's address.
    for (unsigned char b : bytes) out = (out << 8) | b;
    return ValueParse::kOk;
  }
  if (word.find('.') != std::string_view::npos) {
    // Dotted IPv4: exactly four decimal parts, each 0..255.
    std::uint32_t addr = 0;
    int parts = 0;
    std::size_t i = 0;
    while (true) {
      std::size_t digits = 0;
      unsigned part = 0;
      while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
        part = part * 10 + static_cast<unsigned>(word[i] - '0');
        // Leading zeros are accepted within three digits ("010" is 10); a fourth digit or a part
        // over 255 makes the word invalid.
        if (++digits > 3 || part > 255) return ValueParse::kInvalid;
        ++i;
      }
      // Catches empty parts such as "1..2" and a leading dot.
      if (digits == 0) return ValueParse::kInvalid;
      addr = (addr << 8) | part;
      ++parts;
      if (i == word.size()) break;
      // Rejects a fifth part or a trailing dot: "1.2.3.4.5" and "1.2.3.4." both stop here once
      // parts is 4.
      if (word[i] != '.' || parts == 4) return ValueParse::kInvalid;
      ++i;
    }
    if (parts != 4) return ValueParse::kInvalid;
    out = addr;
    return ValueParse::kOk;
  }
  std::uint64_t v = 0;
  // Only a word longer than "0x" counts as hex; a bare "0x" falls to the decimal loop and fails on
  // the 'x'.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    for (std::size_t i = 2; i < word.size(); ++i) {
      const char c = word[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return ValueParse::kInvalid;
      v = v * 16 + d;
      // Checked after every digit, so v stays far below 2^64 and cannot wrap; "0x100000000" stops
      // at the ninth digit with kRange.
      if (v > 0xFFFFFFFFu) return ValueParse::kRange;
    }
  } else {
    // Decimal digits only; "4294967296" (2^32) returns kRange, while "12a" is invalid.
    for (char c : word) {
      if (c < '0' || c > '9') return ValueParse::kInvalid;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 0xFFFFFFFFu) return ValueParse::kRange;
    }
  }
  out = v;
  return ValueParse::kOk;
}

// ---- Parser ---------------------------------------------------------------

struct Node {
  // kTest nodes carry field, op, value and pos; kNot has one child; kAnd and kOr have two or more;
  // kTrue and kFalse have none.
  enum Kind { kTest, kTrue, kFalse, kNot, kAnd, kOr };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  FilterField field = FilterField::kOutbound;
  FilterOp op = FilterOp::kNe;
  FilterValue value = 0;
  std::size_t pos = 0;
  // Indices into Parser::nodes; children are added before their parent, so a child's index is
  // always lower.
  std::vector<int> children;
};

class Parser {
 public:
  // Primes the one-token lookahead that peek() and take() rely on.
  Parser(std::string_view text, FilterError* error) : lexer_(text, error), error_(error) {
    current_ = lexer_.next();
  }

  // Index of the root node, or -1.
  int parse() {
    // An empty filter fails here, because parseUnary sees kEnd and reports "unexpected end of
    // filter".
    const int root = parseOr(0);
    if (root < 0) return -1;
    // Trailing input is an error: "tcp )" parses "tcp" and then fails on ')'.
    if (peek().kind != Tok::kEnd) return unexpected(peek());
    return root;
  }

  std::vector<Node> nodes;

 private:
  const Token& peek() const { return current_; }
  Token take() {
    Token t = current_;
    // At kEnd or kError the lookahead is kept, so repeated takes keep returning the same final
    // token and the lexer is never asked again.
    if (t.kind != Tok::kEnd && t.kind != Tok::kError) current_ = lexer_.next();
    return t;
  }

  int failAt(std::string message, std::size_t pos) {
    fail(error_, std::move(message), pos);
    return -1;
  }

  int unexpected(const Token& t) {
    // A kError token reaches here with its message already in error, so the first fault is what
    // the caller sees.
    if (t.kind == Tok::kError) return -1;  // the lexer recorded the error
    if (t.kind == Tok::kEnd) return failAt("unexpected end of filter", t.pos);
    return failAt("unexpected token " + quoted(t.text), t.pos);
  }

  // Returns the new node's index, which later nodes store as a child.
  int add(Node n) {
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size() - 1);
  }

  // Depth counts only "(" and "not", which are the only places the descent recurses; chains of
  // or/and are loops, so long flat filters need no deeper stack.
  int parseOr(int depth) {
    int first = parseAnd(depth);
    // A single operand is returned as is, without wrapping it in a one-child kOr node.
    if (first < 0 || peek().kind != Tok::kOr) return first;
    Node n{Node::kOr};
    n.children.push_back(first);
    while (peek().kind == Tok::kOr) {
      take();
      const int next = parseAnd(depth);
      if (next < 0) return -1;
      n.children.push_back(next);
    }
    return add(std::move(n));
  }

  // Same shape as parseOr one precedence level down, so "a or b and c" groups as "a or (b and c)".
  int parseAnd(int depth) {
    int first = parseUnary(depth);
    if (first < 0 || peek().kind != Tok::kAnd) return first;
    Node n{Node::kAnd};
    n.children.push_back(first);
    while (peek().kind == Tok::kAnd) {
      take();
      const int next = parseUnary(depth);
      if (next < 0) return -1;
      n.children.push_back(next);
    }
    return add(std::move(n));
  }

  // Consumes the token first; whatever it is, the switch either uses it or reports it.
  int parseUnary(int depth) {
    const Token t = take();
    switch (t.kind) {
      case Tok::kNot: {
        // The limit is checked before recursing, so "not" repeated 65 times fails at the 65th.
        if (depth + 1 > Filter::kMaxNesting) return failAt("filter nested too deeply", t.pos);
        const int inner = parseUnary(depth + 1);
        if (inner < 0) return -1;
        Node n{Node::kNot};
        n.children.push_back(inner);
        return add(std::move(n));
      }
      case Tok::kLParen: {
        if (depth + 1 > Filter::kMaxNesting) return failAt("filter nested too deeply", t.pos);
        const int inner = parseOr(depth + 1);
        if (inner < 0) return -1;
        // A missing ')' is reported at whatever token stands there, or as an unexpected end.
        if (peek().kind != Tok::kRParen) return unexpected(peek());
        take();
        // Parentheses add no node; the inner tree's root is returned directly.
        return inner;
      }
      case Tok::kWord:
        return parseTest(t);
      default:
        return unexpected(t);
    }
  }

  // Parses one field test; "true" and "false" are constants that do not count toward the test
  // limit.
  int parseTest(const Token& name) {
    if (base::equalsIgnoreAsciiCase(name.text, "true")) return add(Node{Node::kTrue});
    if (base::equalsIgnoreAsciiCase(name.text, "false")) return add(Node{Node::kFalse});
    // Counted before the field is looked up, so the 257th test fails as too long even if its name
    // is unknown.
    if (++testCount_ > Filter::kMaxTests) return failAt("filter too long", name.pos);
    const auto field = lookupField(name.text);
    if (!field) return failAt("unknown field " + quoted(name.text), name.pos);
    Node n{Node::kTest};
    n.field = *field;
    n.pos = name.pos;
    // A bare field means field != 0; for example "tcp.Syn" is true when the SYN flag is set.
    if (peek().kind != Tok::kCompare) {
      n.op = FilterOp::kNe;
      n.value = 0;
      return add(std::move(n));
    }
    n.op = take().op;
    // The value must be a word: "tcp.DstPort == (" and "tcp.DstPort ==" fail here.
    const Token v = take();
    if (v.kind != Tok::kWord) return unexpected(v);
    // The field is not checked against the value's form, so an IPv4 address may be compared with a
    // port field.
    switch (parseValue(v.text, n.value)) {
      case ValueParse::kOk:
        break;
      case ValueParse::kRange:
        return failAt("value out of range " + quoted(v.text), v.pos);
      case ValueParse::kInvalid:
        return failAt("invalid value " + quoted(v.text), v.pos);
    }
    return add(std::move(n));
  }

  Lexer lexer_;
  FilterError* error_;
  Token current_{Tok::kEnd, {}, 0};
  std::size_t testCount_ = 0;
};

// ---- Flattening -----------------------------------------------------------

// Labels: a test index in `out` (emission order), or kAccept/kReject.
// Every test jumps only to labels emitted before it, so the emission order
// reversed is a program whose jumps all go forward.
class Flattener {
 public:
  Flattener(const std::vector<Node>& nodes, FilterError* error) : nodes_(nodes), error_(error) {}

  // Emits tests for the subtree so that it continues at succ when true and at failure when false,
  // and stores the label to enter it in label. Returns false only when the test limit is hit.
  bool flatten(int node, int succ, int failure, int& label) {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    switch (n.kind) {
      case Node::kTrue:
        label = succ;
        return true;
      case Node::kFalse:
        label = failure;
        return true;
      case Node::kNot:
        // Negation emits nothing; it swaps the two targets, so "not tcp" becomes one tcp test with
        // onTrue kReject and onFalse kAccept.
        return flatten(n.children[0], failure, succ, label);
      case Node::kAnd: {
        // Children are emitted right to left, each succeeding into the one after it. For "tcp and
        // tcp.DstPort == 80", the port test is emitted first as 0 (kAccept/kReject), then tcp as 1
        // (0/kReject), and label is 1.
        int next = succ;
        for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
          if (!flatten(*it, next, failure, next)) return false;
        }
        label = next;
        return true;
      }
      case Node::kOr: {
        // Mirror of kAnd: each child fails into the next one. In "a or b", b is emitted as 0
        // (kAccept/kReject), then a as 1 (kAccept/0).
        int next = failure;
        for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
          if (!flatten(*it, succ, next, next)) return false;
        }
        label = next;
        return true;
      }
      case Node::kTest:
        // For "tcp or true", the true child yields kAccept, so tcp would go to kAccept either way
        // and is left out; the whole filter becomes kAccept with no tests.
        if (succ == failure) {  // the outcome does not depend on this test
          label = succ;
          return true;
        }
        // Caps out at kMaxTests, so every index fits the int16 labels.
        if (out.size() >= Filter::kMaxTests) return fail(error_, "filter too long", n.pos);
        out.push_back(FilterTest{n.field, n.op, n.value, static_cast<std::int16_t>(succ),
                                 static_cast<std::int16_t>(failure)});
        // A test's label is its emission index; the tests it jumps to were emitted before it, so
        // they have lower indices.
        label = static_cast<int>(out.size() - 1);
        return true;
    }
    return false;
  }

  // Tests in emission order; compile reverses and prunes this list.
  std::vector<FilterTest> out;

 private:
  const std::vector<Node>& nodes_;
  FilterError* error_;
};

// ---- Evaluation -----------------------------------------------------------

FilterValue addressValue(const std::uint8_t (&bytes)[16]) {
  // Same byte order as parseValue's IPv6 branch, so a header address and a literal in filter text
  // compare as equal numbers.
  FilterValue v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// The field's value on this packet; false when the packet lacks the header
// the field lives in.
bool fieldValue(FilterField f, const ParsedPacket& p, const Address& a, FilterValue& v) {
  using F = FilterField;
  // Flags from the address record and header-presence fields exist for every packet, so they
  // always yield a value.
  switch (f) {
    case F::kOutbound: v = a.Direction == kDirectionOutbound; return true;
    case F::kInbound: v = a.Direction == kDirectionInbound; return true;
    case F::kLoopback: v = a.Loopback; return true;
    case F::kImpostor: v = a.Impostor; return true;
    case F::kIfIdx: v = a.IfIdx; return true;
    case F::kSubIfIdx: v = a.SubIfIdx; return true;
    case F::kIp: v = p.ipHeader != nullptr; return true;
    case F::kIpv6: v = p.ipv6Header != nullptr; return true;
    case F::kIcmp: v = p.icmpHeader != nullptr; return true;
    case F::kIcmpv6: v = p.icmpv6Header != nullptr; return true;
    case F::kTcp: v = p.tcpHeader != nullptr; return true;
    case F::kUdp: v = p.udpHeader != nullptr; return true;
    default: break;
  }
  // Each header block handles only its own fields and falls through otherwise, so an IPv6 field on
  // an IPv4 packet reaches the final false.
  if (const IpHeader* ip = p.ipHeader) {
    switch (f) {
      case F::kIpHdrLength: v = ip->hdrLength(); return true;
      case F::kIpTos: v = ip->tos; return true;
      case F::kIpLength: v = ip->totalLength(); return true;
      case F::kIpId: v = ip->ident(); return true;
      case F::kIpDf: v = ip->dontFragment(); return true;
      case F::kIpMf: v = ip->moreFragments(); return true;
      case F::kIpFragOff: v = ip->fragmentOffset(); return true;
      case F::kIpTtl: v = ip->ttl; return true;
      case F::kIpProtocol: v = ip->protocol; return true;
      case F::kIpChecksum: v = ntohs(ip->checksum); return true;
      case F::kIpSrcAddr: v = ip->src(); return true;
      case F::kIpDstAddr: v = ip->dst(); return true;
      default: break;
    }
  }
  if (const Ipv6Header* ip6 = p.ipv6Header) {
    switch (f) {
      case F::kIpv6TrafficClass: v = ip6->trafficClass(); return true;
      case F::kIpv6FlowLabel: v = ip6->flowLabel(); return true;
      case F::kIpv6Length: v = ip6->payloadLength(); return true;
      case F::kIpv6NextHdr: v = ip6->nextHdr; return true;
      case F::kIpv6HopLimit: v = ip6->hopLimit; return true;
      case F::kIpv6SrcAddr: v = addressValue(ip6->srcAddr); return true;
      case F::kIpv6DstAddr: v = addressValue(ip6->dstAddr); return true;
      default: break;
    }
  }
  if (const IcmpHeader* icmp = p.icmpHeader) {
    switch (f) {
      case F::kIcmpType: v = icmp->type; return true;
      case F::kIcmpCode: v = icmp->code; return true;
      case F::kIcmpChecksum: v = ntohs(icmp->checksum); return true;
      case F::kIcmpBody: v = ntohl(icmp->body); return true;
      default: break;
    }
  }
  if (const Icmpv6Header* icmp6 = p.icmpv6Header) {
    switch (f) {
      case F::kIcmpv6Type: v = icmp6->type; return true;
      case F::kIcmpv6Code: v = icmp6->code; return true;
      case F::kIcmpv6Checksum: v = ntohs(icmp6->checksum); return true;
      case F::kIcmpv6Body: v = ntohl(icmp6->body); return true;
      default: break;
    }
  }
  if (const TcpHeader* tcp = p.tcpHeader) {
    switch (f) {
      case F::kTcpSrcPort: v = tcp->src(); return true;
      case F::kTcpDstPort: v = tcp->dst(); return true;
      case F::kTcpSeqNum: v = ntohl(tcp->seqNum); return true;
      case F::kTcpAckNum: v = ntohl(tcp->ackNum); return true;
      case F::kTcpHdrLength: v = tcp->hdrLength(); return true;
      case F::kTcpUrg: v = (tcp->flags & TcpHeader::kUrg) != 0; return true;
      case F::kTcpAck: v = (tcp->flags & TcpHeader::kAck) != 0; return true;
      case F::kTcpPsh: v = (tcp->flags & TcpHeader::kPsh) != 0; return true;
      case F::kTcpRst: v = (tcp->flags & TcpHeader::kRst) != 0; return true;
      case F::kTcpSyn: v = (tcp->flags & TcpHeader::kSyn) != 0; return true;
      case F::kTcpFin: v = (tcp->flags & TcpHeader::kFin) != 0; return true;
      case F::kTcpWindow: v = ntohs(tcp->window); return true;
      case F::kTcpChecksum: v = ntohs(tcp->checksum); return true;
      case F::kTcpUrgPtr: v = ntohs(tcp->urgPtr); return true;
      case F::kTcpPayloadLength: v = p.payloadLength; return true;
      default: break;
    }
  }
  if (const UdpHeader* udp = p.udpHeader) {
    switch (f) {
      case F::kUdpSrcPort: v = udp->src(); return true;
      case F::kUdpDstPort: v = udp->dst(); return true;
      case F::kUdpLength: v = udp->totalLength(); return true;
      case F::kUdpChecksum: v = ntohs(udp->checksum); return true;
      case F::kUdpPayloadLength: v = p.payloadLength; return true;
      default: break;
    }
  }
  // The caller treats false as the test failing whatever the operator, so "tcp.DstPort != 80" is
  // false on a UDP packet.
  return false;
}

// Packets an analysis is about: the address-record flags it fixes (-1 free).
struct Assumption {
  // -1 leaves the flag free; direction takes the kDirection constants and loopback takes 0 or 1.
  int direction = -1;
  int loopback = -1;
};

// Whether the program can reach kAccept for some packet under the
// assumption. Tests on fixed flags take their one possible branch; every
// other test may go either way, which can only over-estimate.
bool canAccept(const std::vector<FilterTest>& tests, std::int16_t entry, Assumption as) {
  // Verdict labels answer directly; a test label reads the memo entry computed for that test.
  auto reach = [](std::int16_t label, const std::vector<char>& memo) {
    if (label == FilterTest::kAccept) return true;
    if (label == FilterTest::kReject) return false;
    return memo[static_cast<std::size_t>(label)] != 0;
  };
  std::vector<char> memo(tests.size(), 0);
  // Goes from the last test to the first; every jump goes to a higher index, so each target's memo
  // entry is already set.
  for (std::size_t i = tests.size(); i-- > 0;) {
    const FilterTest& t = tests[i];
    std::optional<FilterValue> fixed;
    // Only loopback, outbound and inbound can be fixed; the value matches what fieldValue would
    // give for such a packet.
    if (t.field == FilterField::kLoopback && as.loopback >= 0) fixed = as.loopback;
    if (t.field == FilterField::kOutbound && as.direction >= 0) fixed = as.direction == kDirectionOutbound;
    if (t.field == FilterField::kInbound && as.direction >= 0) fixed = as.direction == kDirectionInbound;
    bool can = false;
    if (fixed) {
      // A fixed field takes the one branch compare chooses. With direction fixed to inbound,
      // "outbound" yields 0, so the test 0 != 0 goes to onFalse.
      can = reach(compare(*fixed, t.op, t.value) ? t.onTrue : t.onFalse, memo);
    } else {
      // Any other test is assumed to go both ways, so the answer may be true when no real packet
      // matches, but never false when one does.
      can = reach(t.onTrue, memo) || reach(t.onFalse, memo);
    }
    memo[i] = can ? 1 : 0;
  }
  return reach(entry, memo);
}

}  // namespace

// Unsigned 128-bit comparison of a packet's field value (lhs) with the filter's value (rhs).
bool compare(FilterValue lhs, FilterOp op, FilterValue rhs) {
  switch (op) {
    case FilterOp::kEq: return lhs == rhs;
    case FilterOp::kNe: return lhs != rhs;
    case FilterOp::kLt: return lhs < rhs;
    case FilterOp::kGt: return lhs > rhs;
    case FilterOp::kLe: return lhs <= rhs;
    case FilterOp::kGe: return lhs >= rhs;
  }
  // Reached only for an op outside the enum.
  return false;
}

// Linear scan of the same table lookupField uses; a field with no table row gives an empty view.
std::string_view filterFieldName(FilterField field) {
  for (const auto& f : kFieldNames) {
    if (f.field == field) return f.name;
  }
  return {};
}

// Parses, flattens, then prunes and renumbers; any failure returns nullopt, with error holding the
// first fault when given.
std::optional<Filter> Filter::compile(std::string_view text, FilterError* error) {
  Parser parser(text, error);
  const int root = parser.parse();
  if (root < 0) return std::nullopt;

  Flattener flat(parser.nodes, error);
  int entry = FilterTest::kReject;
  // The entry label starts as kReject and is always set by flatten; it may be a verdict itself,
  // for example kAccept for "true".
  if (!flat.flatten(root, FilterTest::kAccept, FilterTest::kReject, entry)) return std::nullopt;

  // Keep only tests reachable from the entry and number them in reverse
  // emission order, so every jump goes to a higher index and the entry is 0.
  const std::vector<FilterTest>& emitted = flat.out;
  // Emitted tests can be unreachable. In "false and tcp", tcp is emitted as 0, but the entry is
  // kReject, so test 0 is dropped and tests_ ends up empty.
  std::vector<char> reachable(emitted.size(), 0);
  if (entry >= 0) reachable[static_cast<std::size_t>(entry)] = 1;
  // Going from the highest emission index down propagates reachability in one pass, because
  // targets always have lower emission indices.
  for (std::size_t i = emitted.size(); i-- > 0;) {
    if (!reachable[i]) continue;
    for (int target : {emitted[i].onTrue, emitted[i].onFalse}) {
      if (target >= 0) reachable[static_cast<std::size_t>(target)] = 1;
    }
  }
  // Maps emission index to program index. Reversing turns each backward jump into a forward one:
  // the earlier example becomes tcp at 0 jumping to the port test at 1.
  std::vector<std::int16_t> newIndex(emitted.size(), -1);
  Filter filter;
  for (std::size_t i = emitted.size(); i-- > 0;) {
    if (!reachable[i]) continue;
    newIndex[i] = static_cast<std::int16_t>(filter.tests_.size());
    filter.tests_.push_back(emitted[i]);
  }
  // Negative labels are verdicts and are kept unchanged.
  auto remap = [&](std::int16_t label) {
    return label >= 0 ? newIndex[static_cast<std::size_t>(label)] : label;
  };
  for (FilterTest& t : filter.tests_) {
    t.onTrue = remap(t.onTrue);
    t.onFalse = remap(t.onFalse);
  }
  filter.entry_ = remap(static_cast<std::int16_t>(entry));

  // Exact only when true: loopback is fixed to 1 and direction left free, and no path may reach
  // kAccept.
  filter.excludesLoopback_ = !canAccept(filter.tests_, filter.entry_, Assumption{-1, 1});
  // "Only outbound" means no inbound packet can be accepted; the direction roles are swapped in
  // the next line.
  filter.onlyOutbound_ = !canAccept(filter.tests_, filter.entry_, Assumption{kDirectionInbound, -1});
  filter.onlyInbound_ = !canAccept(filter.tests_, filter.entry_, Assumption{kDirectionOutbound, -1});
  return filter;
}

bool Filter::evaluate(const ParsedPacket& packet, const Address& address) const noexcept {
  // A constant filter has a negative entry, so the loop never runs and the verdict is returned at
  // once.
  std::int16_t i = entry_;
  // Each step goes to a higher index or a verdict, so the walk ends within tests_.size() steps.
  while (i >= 0) {
    const FilterTest& t = tests_[static_cast<std::size_t>(i)];
    FilterValue v;
    // A missing header makes the test false before compare is reached.
    const bool result = fieldValue(t.field, packet, address, v) && compare(v, t.op, t.value);
    i = result ? t.onTrue : t.onFalse;
  }
  return i == FilterTest::kAccept;
}

// The packet is parsed into a fresh ParsedPacket and then handed to the other overload.
bool Filter::evaluate(std::uint8_t* data, std::size_t length, const Address& address) const noexcept {
  ParsedPacket packet;
  // A malformed packet is judged on the headers that were valid.
  (void)parsePacket(data, length, packet);
  return evaluate(packet, address);
}

}  // namespace divert
