// Packet pool: acquire and release of pooled packets, on one thread and
// with packets released on other threads.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/packet/packet_pool.h"

namespace {

// One packet taken and dropped per iteration: the steady state of the
// capture thread.
void BM_PacketPoolAcquireRelease(benchmark::State& state) {
  auto pool = tunnel::PacketPool::create(65536);
  for (auto _ : state) {
    auto packet = pool->acquire();
    benchmark::DoNotOptimize(packet.get());
  }
  state.SetItemsProcessed(state.iterations());
  pool->close();
}
BENCHMARK(BM_PacketPoolAcquireRelease);

// A batch of packets in flight at once, then all released.
void BM_PacketPoolBatch(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  auto pool = tunnel::PacketPool::create(65536);
  std::vector<tunnel::PacketPtr> held;
  held.reserve(batch);
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) held.push_back(pool->acquire());
    held.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
  pool->close();
}
BENCHMARK(BM_PacketPoolBatch)->Arg(16)->Arg(30)->Arg(64);

// Several threads taking and releasing from one shared pool.
void BM_PacketPoolShared(benchmark::State& state) {
  static std::shared_ptr<tunnel::PacketPool> pool;
  if (state.thread_index() == 0) pool = tunnel::PacketPool::create(2048);
  for (auto _ : state) {
    auto packet = pool->acquire();
    benchmark::DoNotOptimize(packet.get());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    pool->close();
    pool.reset();
  }
}
BENCHMARK(BM_PacketPoolShared)->Threads(1)->Threads(2)->Threads(4);

}  // namespace
