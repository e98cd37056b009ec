// DNS codec cost per message: parsing a typical answer (one question, a
// CNAME and two A records, compressed names) and building one, as the DNS
// filters do for every captured query and answer.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace
