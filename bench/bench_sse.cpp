// Cutting a server event stream into events: one large event delivered one
// byte at a time (the worst cut a server can send), and many small events
// delivered in pieces the size a socket read gives. Each is run at two sizes;
// the time per byte (bytes_per_second) must stay the same when the size grows
// eightfold, which shows that the cutter's work is linear in the body.
#include <benchmark/benchmark.h>

#include <string>

#include <lockwren/sync/engine/sse_cutter.hpp>

namespace {

using namespace lockwren::sync;

std::string large_event(std::size_t data_bytes) {
  std::string body = "event: folder\ndata: ";
  body.append(data_bytes, 'x');
  body += "\n\n";
  return body;
}

std::string small_events(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    body += "event: folder\ndata: {\"folder_id\":\"40404040-4040-4040-4040-404040404040\",\"seq\":";
    body += std::to_string(i);
    body += "}\n\n";
  }
  return body;
}

std::size_t cut_all(const std::string& body, std::size_t piece) {
  SseBuffer buffer;
  std::size_t events = 0;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    buffer.append(std::string_view(body).substr(at, piece));
    while (auto event = next_sse_event(buffer)) {
      benchmark::DoNotOptimize(event->data.data());
      ++events;
    }
  }
  return events;
}

// range(0): the event's data in KiB.
void BM_OneLargeEventInOneByteChunks(benchmark::State& state) {
  const std::string body = large_event(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    if (cut_all(body, 1) != 1) state.SkipWithError("expected one event");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_OneLargeEventInOneByteChunks)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

// range(0): the number of events, cut from 16 KiB pieces.
void BM_ManySmallEvents(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string body = small_events(count);
  for (auto _ : state) {
    if (cut_all(body, 16 * 1024) != count) state.SkipWithError("events lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ManySmallEvents)->Arg(12'500)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same 100,000 events as one piece: every block is cut from one buffer.
void BM_ManySmallEventsInOnePiece(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string body = small_events(count);
  for (auto _ : state) {
    if (cut_all(body, body.size()) != count) state.SkipWithError("events lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ManySmallEventsInOnePiece)->Arg(12'500)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
