// DNS codec cost per message: parsing a typical answer (one question, a
// CNAME and two A records, compressed names) and building one, as the DNS
// filters do for every captured query and answer.
//
// The *RealAnswers and *Query pairs compare the codec with c-ares on the
// same bytes: answers captured from dnsmasq (A behind a CNAME chain, AAAA,
// TXT, MX, SRV) and queries for the same names. The c-ares that Debian 12
// ships (1.18) has no general message parser or writer, so the reference
// is its per-type reply parsers (ares_parse_*_reply) for decoding and
// ares_create_query for building; divide the codec's time by the c-ares
// time of the same pair, taken in the same run.
#include <ares.h>
#include <benchmark/benchmark.h>

#include <string>

#include "bench/dns_real_answers.h"
#include "engine/dns/dns.h"

namespace {

std::string typicalResponse() {
  ZunDNS::DNS message;
  message.id = 0x1234;
  message.qr = 1;
  message.rd = 1;
  message.ra = 1;
  message.addQuestion("www.example.com", ZunDNS::kTypeA, 1);
  message.addAnswerCNAME("www.example.com", "web.cdn.example.net", 1, 300);
  message.addAnswerA("web.cdn.example.net", "93.184.216.34", 1, 60);
  message.addAnswerA("web.cdn.example.net", "93.184.216.35", 1, 60);
  return message.encode()->toString();
}

void BM_ParseResponse(benchmark::State& state) {
  const std::string wire = typicalResponse();
  for (auto _ : state) {
    ZunDNS::DNS message;
    const bool ok = message.decode(wire);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(message.answers());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParseResponse);

void BM_BuildResponse(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    ZunDNS::DNS message;
    message.id = 0x1234;
    message.qr = 1;
    message.rd = 1;
    message.ra = 1;
    message.addQuestion("www.example.com", ZunDNS::kTypeA, 1);
    message.addAnswerCNAME("www.example.com", "web.cdn.example.net", 1, 300);
    message.addAnswerA("web.cdn.example.net", "93.184.216.34", 1, 60);
    message.addAnswerA("web.cdn.example.net", "93.184.216.35", 1, 60);
    auto pack = message.encode();
    size = pack->size();
    benchmark::DoNotOptimize(pack->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BuildResponse);

// Decode an answer and encode it again unchanged.
void BM_ParseAndReencode(benchmark::State& state) {
  const std::string wire = typicalResponse();
  for (auto _ : state) {
    ZunDNS::DNS message;
    if (!message.decode(wire)) state.SkipWithError("decode failed");
    auto pack = message.encode();
    benchmark::DoNotOptimize(pack->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParseAndReencode);

// One pass over the captured answers: each fully decoded.
void BM_DecodeRealAnswers(benchmark::State& state) {
  const auto& answers = bench_data::realAnswers();
  for (auto _ : state) {
    for (const auto& answer : answers) {
      ZunDNS::DNS message;
      if (!message.decode(answer.bytes.data(), answer.bytes.size())) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(message.answers());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * answers.size()));
}
BENCHMARK(BM_DecodeRealAnswers);

// The same answers decoded and written back, as a filter does when it
// rewrites an answer.
void BM_DecodeEncodeRealAnswers(benchmark::State& state) {
  const auto& answers = bench_data::realAnswers();
  for (auto _ : state) {
    for (const auto& answer : answers) {
      ZunDNS::DNS message;
      if (!message.decode(answer.bytes.data(), answer.bytes.size())) state.SkipWithError("decode failed");
      auto pack = message.encode();
      benchmark::DoNotOptimize(pack->data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * answers.size()));
}
BENCHMARK(BM_DecodeEncodeRealAnswers);

// c-ares parses each answer with the parser of its question type.
int caresParse(const bench_data::RealAnswer& answer) {
  const unsigned char* bytes = answer.bytes.data();
  const int length = static_cast<int>(answer.bytes.size());
  switch (answer.type) {
    case ZunDNS::kTypeA: {
      hostent* host = nullptr;
      ares_addrttl ttls[8];
      int count = 8;
      const int status = ares_parse_a_reply(bytes, length, &host, ttls, &count);
      if (host != nullptr) ares_free_hostent(host);
      return status;
    }
    case ZunDNS::kTypeAAAA: {
      hostent* host = nullptr;
      ares_addr6ttl ttls[8];
      int count = 8;
      const int status = ares_parse_aaaa_reply(bytes, length, &host, ttls, &count);
      if (host != nullptr) ares_free_hostent(host);
      return status;
    }
    case ZunDNS::kTypeTXT: {
      ares_txt_reply* reply = nullptr;
      const int status = ares_parse_txt_reply(bytes, length, &reply);
      ares_free_data(reply);
      return status;
    }
    case ZunDNS::kTypeMX: {
      ares_mx_reply* reply = nullptr;
      const int status = ares_parse_mx_reply(bytes, length, &reply);
      ares_free_data(reply);
      return status;
    }
    case 33: {
      ares_srv_reply* reply = nullptr;
      const int status = ares_parse_srv_reply(bytes, length, &reply);
      ares_free_data(reply);
      return status;
    }
    default:
      return ARES_ENOTIMP;
  }
}

void BM_CaresParseRealAnswers(benchmark::State& state) {
  const auto& answers = bench_data::realAnswers();
  for (auto _ : state) {
    for (const auto& answer : answers) {
      if (caresParse(answer) != ARES_SUCCESS) state.SkipWithError("c-ares parse failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * answers.size()));
}
BENCHMARK(BM_CaresParseRealAnswers);

// A recursive query for each captured answer's question.
void BM_EncodeQuery(benchmark::State& state) {
  const auto& answers = bench_data::realAnswers();
  for (auto _ : state) {
    for (const auto& answer : answers) {
      ZunDNS::DNS message;
      message.id = 0x1000;
      message.rd = 1;
      message.addQuestion(answer.name, answer.type, 1);
      auto pack = message.encode();
      benchmark::DoNotOptimize(pack->data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * answers.size()));
}
BENCHMARK(BM_EncodeQuery);

void BM_CaresCreateQuery(benchmark::State& state) {
  const auto& answers = bench_data::realAnswers();
  for (auto _ : state) {
    for (const auto& answer : answers) {
      unsigned char* buffer = nullptr;
      int length = 0;
      if (ares_create_query(answer.name, 1, answer.type, 0x1000, 1, &buffer, &length, 0) != ARES_SUCCESS) {
        state.SkipWithError("c-ares create failed");
      }
      benchmark::DoNotOptimize(buffer);
      ares_free_string(buffer);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * answers.size()));
}
BENCHMARK(BM_CaresCreateQuery);

}  // namespace
