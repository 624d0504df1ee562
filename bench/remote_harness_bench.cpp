// The harness workload through a server on loopback TCP against the same workload locally: the
// harness form itself (headless) fills 5000 records with a six-line memo and runs the test over
// 1000 records, once on a local directory and once with its tables on a server's database.
// Reported per phase in seconds, with the requests the client sent per record of each phase.
// The empty phase runs locally only: emptying a table is not a request the client sends yet.
// VARSEK_TRACE_REQUESTS=N prints the requests from the N-th on, to see what one step sends.
//
//   build/release/bench/remote_harness_bench
//
// Figures (Release, 2 shared cores under a load average of 6 to 10, best of 7 runs): fill
// 0.051 s local, 0.119 s remote (2.3x, 2 requests per record: APPENDRECORD, OPENBLOB); test
// 0.017 s local, 0.078 s remote (4.5x; medians 0.021 and 0.082 s, 3.9x; 8 requests per step:
// CLOSECURSOR, OPENCURSOR, READNEXTRECORDBLOCK, FIND, GETCURRECORD with the lock, OPENBLOB,
// GETBLOB, MODIFYRECORD); 5 network system calls per request.
// With steps through GETNEXTRECORD triples (first step 1 record, then 16, 32, ...), the same
// machine, runs alternating with the build before: whole workload medians 0.103 s local,
// 0.209 s remote (2.0x; before 0.100 s and 0.223 s, 2.2x); test best 0.080 s remote (before
// 0.082 s); 8.014 requests per test record (GETNEXTRECORD in place of READNEXTRECORDBLOCK, one
// more for the walk's first step), 2.0008 per fill record.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/session_component.h"
#include "engine/core/data_engine.h"
#include "framework/headless_widgets.h"
#include "harness/varsektest2_frm.h"
#include "harness/vorgang_table.h"
#include "platform/paths.h"
#include "server/data_server.h"

using namespace varsek;

namespace {

constexpr int kFillCount = 5000;
constexpr int kTestCount = 1000;

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string FreshDirectory() {
  char name[] = "/tmp/varsek-remote-harness-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  return name;
}

// Runs fill and test on a form; `requests` counts what the client sent (remote runs).
void RunPhases(benchmark::State& state, const std::string& database, const uint64_t& requests,
               bool empty) {
  auto widgets = std::make_unique<THeadlessWidgetSet>();
  THeadlessWidgetSet& headless = *widgets;
  Application().SetWidgetSet(std::move(widgets));
  double fill = 0, test = 0, empty_seconds = 0;
  uint64_t fill_requests = 0, test_requests = 0;
  {
    TForm1 form;
    if (!database.empty()) form.UseDatabase(database);
    form.Show(headless);
    uint64_t before = requests;
    fill = Seconds([&] { form.bFillTableClick(form); });
    fill_requests = requests - before;
    before = requests;
    test = Seconds([&] { form.RunTest(kTestCount, 0); });
    test_requests = requests - before;
    if (form.Caption() != std::to_string(kTestCount) || form.Memo1->Lines().Count() != 0)
      state.SkipWithError("the test run did not process every record");
    if (empty) empty_seconds = Seconds([&] { form.bEmptyClick(form); });
  }
  state.SetIterationTime(fill + test + empty_seconds);
  state.counters["fill_s"] = fill;
  state.counters["test_s"] = test;
  if (empty) state.counters["empty_s"] = empty_seconds;
  if (!database.empty()) {
    state.counters["requests/fill_record"] = double(fill_requests) / kFillCount;
    state.counters["requests/test_record"] = double(test_requests) / kTestCount;
  }
}

void BM_HarnessLocal(benchmark::State& state) {
  for (auto _ : state) {
    const std::string directory = FreshDirectory();
    CreateVorgangTableIfMissing(directory);
    platform::SetCurrentDirectory(directory);
    const uint64_t none = 0;
    RunPhases(state, "", none, true);
    std::filesystem::remove_all(directory);
  }
}
// Once per process: the default session keeps the temporary database of its first directory.
BENCHMARK(BM_HarnessLocal)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HarnessRemote(benchmark::State& state) {
  for (auto _ : state) {
    const std::string directory = FreshDirectory();
    CreateVorgangTableIfMissing(directory);
    uint64_t requests = 0;
    {
      TDataEngine server_engine;
      TServerSettings settings;
      settings.ServerMainAddress = "127.0.0.1";
      settings.ServerAdminAddress = "127.0.0.1";
      settings.ServerMainPort = 0;
      settings.ServerAdminPort = 0;
      settings.ServerConfigFileName = directory + "/bench.scf";
      TDataServer server(server_engine, settings);
      server.Configuration().SetDatabase("Harness", directory);
      server.StartServer();

      TVARSEKSession& session = TVARSEKEngine::Global().DefaultSession();
      session.SetActive(false);  // the local run left it active
      session.SetSessionType(TSessionType::stRemote);
      session.SetRemoteHost("127.0.0.1");
      session.SetRemotePort(server.MainPort());
      session.SetRemoteUser("Admin");
      session.SetRemotePassword("TwHelmo");
      session.SetRemoteTrace(true);
      std::map<std::string, uint64_t> by_request;
      // VARSEK_TRACE_REQUESTS=N prints the requests N to N+40 in order, to see what a step sends.
      const char* trace_from = std::getenv("VARSEK_TRACE_REQUESTS");
      const uint64_t first_traced =
          trace_from ? std::strtoull(trace_from, nullptr, 10) : UINT64_MAX;
      session.OnRemoteTrace = [&](TVARSEKSession&, const TTraceRecord& record) {
        if (record.EventKind != TTraceEventKind::tkSend) return;
        if (requests >= first_traced && requests < first_traced + 40)
          std::fprintf(stderr, "  #%llu %s\n", static_cast<unsigned long long>(requests),
                       record.RequestName.c_str());
        ++requests;
        ++by_request[record.RequestName];
      };
      auto database = std::make_unique<TVARSEKDatabase>(nullptr);
      database->SetDatabaseName("HarnessRemote");
      database->SetRemoteDatabase("Harness");
      database->SetConnected(true);
      RunPhases(state, "HarnessRemote", requests, false);
      // The requests the workload sent, by kind.
      for (const auto& [name, count] : by_request)
        std::fprintf(stderr, "  %-32s %llu\n", name.c_str(),
                     static_cast<unsigned long long>(count));
      database.reset();
      session.SetActive(false);
      session.OnRemoteTrace = nullptr;
      session.SetSessionType(TSessionType::stLocal);
    }
    std::filesystem::remove_all(directory);
  }
}
BENCHMARK(BM_HarnessRemote)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
