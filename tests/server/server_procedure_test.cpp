// Server procedures over real TCP: a remote session calls a procedure that the engine's server
// procedure hook runs, with parameters in and out (BLOBs too), progress callbacks that the
// client may answer with an abort, and the refusals: a procedure that is not configured, a user
// without the procedure right, damaged parameters.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_session.h"
#include "engine/remote/remote_session.h"
#include "engine/sql/parameter_block.h"
#include "engine/storage/field_types.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "server/handlers_procedure.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

// The code the server answers with both for a procedure that is not configured and for a user
// whose entry lacks bit 0, as the refusal cases below expect.
constexpr uint16_t kUnknownProcedure = 11300;

// Integer parameters and, when given, one BLOB parameter "Data".
TParameterBlock MakeBlock(const std::vector<std::pair<std::string, int32_t>>& integers,
                          const std::string* blob = nullptr) {
  // Each parameter takes one leading byte set to 1 followed by its value bytes, and FieldOffset
  // points at that leading byte. For A, B and C as integers the offsets come out as 0, 5 and 10,
  // and with a BLOB the Data parameter lands at offset 15, for 24 bytes in all.
  TParameterBlock block;
  auto add = [&](const std::string& name, uint8_t type, uint16_t size) {
    TFieldDescriptor descriptor;
    descriptor.FieldNumber = int16_t(block.Descriptors.size() + 1);
    descriptor.FieldName = name;
    descriptor.FieldType = type;
    descriptor.PhysicalSize = size;
    descriptor.FieldOffset = uint16_t(block.Values.size());
    block.Descriptors.push_back(descriptor);
    block.Values.push_back(1);
    block.Values.resize(block.Values.size() + size);
    // The pointer is taken after the resize, yet the next call's resize may move Values, so
    // callers must write the value before adding another parameter.
    return block.Values.data() + block.Values.size() - size;
  };
  for (const auto& [name, value] : integers) le::PutI32(add(name, kTypeInteger, 4), value);
  if (blob) {
    // A BLOB's value is 8 bytes: its length, then a second word written as 0. The contents
    // themselves go to Blobs, not Values.
    uint8_t* value = add("Data", kTypeBlob, 8);
    le::PutU32(value, uint32_t(blob->size()));
    le::PutU32(value + 4, 0);
    block.Blobs.push_back(*blob);
  }
  return block;
}

// The first integer parameter with that exact name wins. A missing one records a test failure and
// yields 0, so the caller's comparison still runs.
int32_t IntegerOf(const TParameterBlock& block, const std::string& name) {
  for (size_t i = 0; i < block.Descriptors.size(); ++i)
    if (block.Descriptors[i].FieldName == name && block.Descriptors[i].FieldType == kTypeInteger) {
      EXPECT_TRUE(block.HasValue(i)) << name;
      return le::GetI32(block.ValueOf(i));
    }
  ADD_FAILURE() << "no integer parameter " << name;
  return 0;
}

// Returns 0 when the call completes. Only engine errors are caught, so any other exception ends
// the test.
uint16_t ErrorCodeOf(const std::function<void()>& call, std::string* procedure = nullptr) {
  try {
    call();
  } catch (const EVARSEKEngineError& error) {
    if (procedure) *procedure = error.ProcedureName();
    return error.ErrorCode();
  }
  return 0;
}

// A server engine with the procedures "Sum" (only Bob besides administrators), "Slow" (every
// user) and "Fail"; users Bob and Carl besides the administrator.
class ServerProcedureTest : public ::testing::Test {
 protected:
  ServerProcedureTest()
      : fixture_(false, [](TConfigData& data) {
          data.Users.push_back({"Bob", "", "bob-pw", "", false, 100, 0});
          data.Users.push_back({"Carl", "", "carl-pw", "", false, 100, 0});
          // Bit 0 of a user entry is the right to call. The "*" entries let every user call Fail
          // and Slow, and for Sum only Bob's entry sets it.
          data.Procedures.push_back({"Fail", {{"*", 1}}});
          data.Procedures.push_back({"Slow", {{"*", 1}}});
          data.Procedures.push_back({"Sum", {{"Bob", 1}, {"C*", 0}}});
        }) {
    fixture_.Engine().SetEngineType(TEngineType::etServer);
    // The test calls "sum" in lower case and still gets the Sum branch, so the name handed to the
    // hook is the configured spelling, not the caller's.
    fixture_.Engine().OnServerProcedure = [this](TDataSession& session, std::string_view name,
                                                 TProcedureParams& params) {
      TParameterBlock in;
      ASSERT_TRUE(FromProcedureParams(params, in));
      if (name == "Sum") {
        int32_t total = 0;
        for (size_t i = 0; i < in.Descriptors.size(); ++i)
          if (in.Descriptors[i].FieldType == kTypeInteger) total += le::GetI32(in.ValueOf(i));
        std::string echo;
        for (size_t i = 0; i < in.Descriptors.size(); ++i)
          if (in.Descriptors[i].FieldType == kTypeBlob) echo = std::string(in.BlobOf(i));
        // The last BLOB is reversed, so a round trip shows that the data crossed both ways
        // unchanged apart from the order.
        echo.assign(echo.rbegin(), echo.rend());
        params = ToProcedureParams(MakeBlock({{"Total", total}}, &echo));
      } else if (name == "Slow") {
        int32_t steps = 0;
        for (int32_t step = 1; step <= 10; ++step) {
          // Reports 10, 20 … 100 percent. A false answer stops the loop, and steps keeps only the
          // steps the client let finish: an abort at 30 leaves 2.
          if (!session.ProcedureProgress("Step " + std::to_string(step), uint16_t(step * 10)))
            break;
          steps = step;
        }
        // Once stopped, a report answers false without asking the client again.
        const bool again = session.ProcedureProgress("after", 100);
        params = ToProcedureParams(MakeBlock({{"Steps", steps}, {"Again", again ? 1 : 0}}));
      } else {
        // Any exception from the hook reaches the client as VARSEK_REMOTEUNKNOWN, as the Fail case
        // expects.
        throw std::runtime_error("out of paper");
      }
    };
  }
  ~ServerProcedureTest() override {
    // Remote sessions come from client_engine_ and are freed through it, before the fixture and
    // engine members are destroyed.
    for (TDataSession* session : clients_) client_engine_.FreeSession(session);
  }

  TDataSession& NewClient(const std::string& user, const std::string& password) {
    TRemoteDataSession* session = CreateRemoteSession(client_engine_);
    clients_.push_back(session);
    TRemoteSettings& settings = session->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = fixture_.Port();
    settings.User = user;
    settings.Password = password;
    settings.Timeout = 20;
    ConnectRemoteSession(*session);
    return *session;
  }

  // Calls the procedure; the results as a block.
  static TParameterBlock Call(TDataSession& session, const std::string& name,
                              const TParameterBlock& arguments) {
    TProcedureParams params = ToProcedureParams(arguments);
    session.CallRemoteProcedure(name, params);
    TParameterBlock results;
    // The procedure's output replaces params in place, so the arguments' block is decoded again as
    // the results.
    EXPECT_TRUE(FromProcedureParams(params, results));
    return results;
  }

  ServerFixture fixture_;
  TDataEngine client_engine_;
  std::vector<TDataSession*> clients_;
};

TEST_F(ServerProcedureTest, ParametersGoInAndResultsComeBack) {
  TDataSession& bob = NewClient("Bob", "bob-pw");
  std::string blob(100000, 'x');
  blob.front() = 'A';
  blob.back() = 'Z';
  TParameterBlock results = Call(bob, "sum", MakeBlock({{"A", 40}, {"B", 2}, {"C", -7}}, &blob));
  ASSERT_EQ(results.Descriptors.size(), 2u);
  // 40 + 2 − 7 = 35.
  EXPECT_EQ(IntegerOf(results, "Total"), 35);
  EXPECT_EQ(results.Descriptors[1].FieldName, "Data");
  ASSERT_TRUE(results.HasValue(1));
  std::string_view echo = results.BlobOf(1);
  ASSERT_EQ(echo.size(), blob.size());
  EXPECT_EQ(echo.front(), 'Z');
  EXPECT_EQ(echo.back(), 'A');
  // No arguments at all.
  EXPECT_EQ(IntegerOf(Call(bob, "Sum", {}), "Total"), 0);
}

TEST_F(ServerProcedureTest, ProgressReachesTheClientAndItsAbortStopsTheProcedure) {
  TDataSession& client = NewClient("Carl", "carl-pw");
  std::vector<std::pair<std::string, uint16_t>> reports;
  uint16_t abort_at = 0;  // 0: never
  client.Callbacks.OnRemoteProcedureProgress = [&](std::string_view status, uint16_t percent,
                                                   bool& continue_running) {
    // The session hands in continue_running as true on every report it asks about.
    EXPECT_TRUE(continue_running);
    reports.emplace_back(std::string(status), percent);
    if (percent == abort_at) continue_running = false;
  };

  TParameterBlock results = Call(client, "Slow", {});
  // Ten steps plus the "after" report, which the client is still asked about because nothing
  // stopped the procedure.
  ASSERT_EQ(reports.size(), 11u);
  EXPECT_EQ(reports[0], std::make_pair(std::string("Step 1"), uint16_t(10)));
  EXPECT_EQ(reports[9], std::make_pair(std::string("Step 10"), uint16_t(100)));
  EXPECT_EQ(IntegerOf(results, "Steps"), 10);
  EXPECT_EQ(IntegerOf(results, "Again"), 1);

  reports.clear();
  abort_at = 30;
  results = Call(client, "Slow", {});
  // The report for 30 percent is the third; the client's false answer at it makes "after" answer
  // false without a callback.
  ASSERT_EQ(reports.size(), 3u);  // nothing is asked after the abort
  EXPECT_EQ(reports.back().first, "Step 3");
  EXPECT_EQ(IntegerOf(results, "Steps"), 2);
  EXPECT_EQ(IntegerOf(results, "Again"), 0);

  // The session goes on normally afterwards.
  abort_at = 0;
  reports.clear();
  EXPECT_EQ(IntegerOf(Call(client, "Slow", {}), "Steps"), 10);
}

TEST_F(ServerProcedureTest, RefusedWithoutTheRightOrForAnUnknownProcedure) {
  TDataSession& admin = NewClient("Admin", "TwHelmo");
  TDataSession& bob = NewClient("Bob", "bob-pw");
  TDataSession& carl = NewClient("Carl", "carl-pw");
  struct Case {
    TDataSession* session;
    const char* procedure;
    uint16_t code;
  } cases[] = {
      {&admin, "Sum", 0},                   // administrators may call every procedure
      {&bob, "Sum", 0},                     // Bob's entry has bit 0
      {&carl, "Sum", kUnknownProcedure},    // Carl's entry has not
      {&admin, "Nope", kUnknownProcedure},  // not configured, even for an administrator
      {&bob, "", kUnknownProcedure},
      {&bob, "Fail", VARSEK_REMOTEUNKNOWN},  // the procedure's own failure
  };
  // All cases run over connections opened once, so a refusal must leave its session usable, as
  // checked after the loop.
  for (const Case& c : cases) {
    std::string procedure;
    EXPECT_EQ(ErrorCodeOf(
                  [&] {
                    Call(*c.session, c.procedure, MakeBlock({{"A", 1}}));
                  },
                  &procedure),
              c.code)
        << c.procedure;
    // For a refused procedure, the error names the procedure exactly as the caller wrote it.
    if (c.code == kUnknownProcedure) {
      EXPECT_EQ(procedure, c.procedure);
    }
  }
  // Each session still works.
  EXPECT_EQ(IntegerOf(Call(bob, "Sum", MakeBlock({{"A", 5}})), "Total"), 5);
  EXPECT_EQ(IntegerOf(Call(carl, "Slow", {}), "Steps"), 10);
}

TEST_F(ServerProcedureTest, ProcedureUserEntriesMatchAsPatternsInNameOrder) {
  fixture_.Server().Configuration().Change([](TConfigData& data) {
    // Bob matches only "B*", whose entry lacks bit 0. Cecil matches only "C*", and Dora matches
    // nothing, which refuses.
    data.Procedures.push_back({"Report", {{"carl", 0}, {"C*", 1}, {"B*", 0}}});
  });
  const TConfiguration& config = fixture_.Server().Configuration();
  // "C*" comes before "carl" in name order, so it decides for Carl.
  std::string configured;
  EXPECT_TRUE(ProcedureCallAllowed(config, "Carl", "report", &configured));
  EXPECT_EQ(configured, "Report");
  EXPECT_TRUE(ProcedureCallAllowed(config, "Cecil", "Report"));
  EXPECT_FALSE(ProcedureCallAllowed(config, "Bob", "Report"));
  EXPECT_FALSE(ProcedureCallAllowed(config, "Dora", "Report"));  // no entry matches
  // Administrators pass on any configured procedure, whatever the user entries say, and the
  // administrator's name matches without regard to case.
  EXPECT_TRUE(ProcedureCallAllowed(config, "admin", "Report"));
  EXPECT_FALSE(ProcedureCallAllowed(config, "Admin", "Reports"));
}

TEST_F(ServerProcedureTest, DamagedParametersAreRefusedAndTheServerGoesOn) {
  WireClient client(fixture_.Port());
  ASSERT_TRUE(client.Open());
  auto call = [&](const std::vector<uint8_t>& block) {
    return CodeOf(client.Exchange(REQUEST_PROCEDURE, [&](TWireWriter& w) {
      w.WriteString("Sum");
      w.WriteField(block);
    }));
  };
  std::vector<uint8_t> good = EncodeParameterBlock(MakeBlock({{"A", 1}}));
  // The damaged blocks: one cut after 100 bytes, one missing its last 2 bytes, one with an extra
  // byte, a 2-byte block and an empty one.
  std::vector<uint8_t> short_descriptors(good.begin(), good.begin() + 100);
  std::vector<uint8_t> short_values(good.begin(), good.end() - 2);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> count_only = {5, 0};
  for (const auto& block :
       {short_descriptors, short_values, trailing, count_only, std::vector<uint8_t>{}})
    EXPECT_EQ(call(block), VARSEK_REMOTEINVREQUEST);
  // The same connection still gets an answer after five refusals, so a damaged block ends only
  // that request.
  EXPECT_EQ(call(good), 0);
}

}  // namespace
}  // namespace varsek::testing
