// The session component activates a remote session against a real server over loopback: it
// connects and logs in with its remote settings, its databases name the server's databases, and
// a wrong login leaves it inactive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "components/query_component.h"
#include "components/query_params.h"
#include "components/table_component.h"
#include "engine/core/data_session.h"
#include "engine/core/remote_link.h"
#include "engine/sql/parameter_block.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"
#include "server/server_test_support.h"
#include "server/tls_test_support.h"

namespace varsek::testing {
namespace {

// Fixture for the remote tests: it adds one helper that points a session component at a running
// server, while all other setup comes from ComponentTest.
class RemoteComponentTest : public ComponentTest {
 protected:
  // A session named "Far" set up to log in to the fixture's server as Admin.
  static void PointAt(TVARSEKSession& session, const ServerFixture& fixture,
                      const std::string& password = "TwHelmo") {
    // Databases and queries later bind to this session by naming "Far" in their own SetSessionName
    // calls.
    session.SetSessionName("Far");
    // With the remote type, SetActive connects and logs in to the server instead of opening a
    // local engine session.
    session.SetSessionType(TSessionType::stRemote);
    session.SetRemoteAddress("127.0.0.1");
    // The port comes from the fixture, so the session reaches whichever port this server instance
    // listens on.
    session.SetRemotePort(fixture.Port());
    session.SetRemoteUser("Admin");
    // The password is a parameter so that a case can pass a wrong one and check that the login is
    // refused.
    session.SetRemotePassword(password);
  }
};

TEST_F(RemoteComponentTest, RemoteSessionUsesTheServersDatabase) {
  // The configuration callback registers a server database named "Shop" whose directory is "shop"
  // under the fixture's directory.
  ServerFixture fixture(false, [&](TConfigData& data) {
    data.Databases.push_back({"Shop", "", (fixture.Dir().Path() / "shop").string(), {}});
  });
  // The directory must exist before the local engine below can open it and create a table there.
  fs::create_directories(fixture.Dir().Path() / "shop");
  {
    // A separate local engine writes the table straight into the server's directory, so the server
    // can list it later without any remote create.
    TDataEngine local_engine;
    TDataSession* local = local_engine.CreateSession();
    local->OpenDataDirectory("Shop", fixture.Dir().File("shop"), false)
        .CreateTable("orders", false,
                     MakeDefinition({MakeField(1, "ID", kTypeInteger)}, {"Primary", {1}}));
    // The engine session is freed inside the block, before the local engine that made it goes out
    // of scope.
    local_engine.FreeSession(local);
  }

  // Each case gives the login settings and the expected engine error code; code 0 means activation
  // must succeed.
  struct Case {
    const char* what;
    std::string password;
    bool encrypted;
    uint8_t compression;
    uint16_t code;
  } cases[] = {
      {"plain", "TwHelmo", false, 0, 0},
      {"encrypted and compressed", "TwHelmo", true, 6, 0},
      {"wrong password", "wrong", false, 0, VARSEK_REMOTEINVLOGIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh component for each case, so no settings or active state carry over from the case
    // before.
    TVARSEKSession session(nullptr);
    PointAt(session, fixture, c.password);
    session.SetRemoteEncryption(c.encrypted);
    // Compression 0 leaves the link uncompressed; the encrypted case uses level 6.
    session.SetRemoteCompression(c.compression);
    if (c.code != 0) {
      // EngineCodeOf runs the lambda and returns the code of the engine error it throws; here that
      // is VARSEK_REMOTEINVLOGIN for the wrong password.
      EXPECT_EQ(EngineCodeOf([&] { session.SetActive(true); }), c.code);
      EXPECT_FALSE(session.Active());
      continue;
    }
    session.SetActive(true);
    ASSERT_TRUE(session.Active());
    // A non-null remote link shows that the engine session behind the component is bound to the
    // server connection.
    ASSERT_NE(session.EngineSession()->RemoteLink(), nullptr);
    TVARSEKDatabase database(nullptr);
    database.SetSessionName("Far");
    // DatabaseName is the client-side alias, and RemoteDatabase is the name of the database as the
    // server's configuration knows it.
    database.SetDatabaseName("ShopAlias");
    database.SetRemoteDatabase("Shop");
    database.SetConnected(true);
    std::vector<std::string> names;
    database.GetTableNames(names);
    // Only the "orders" table made by the local engine is listed, which shows that the server's
    // "shop" directory is the one in use.
    EXPECT_EQ(names, std::vector<std::string>{"orders"});
    database.SetConnected(false);
    session.SetActive(false);
  }
  // Every session logged out or ended with its connection (the server sees it a moment later).
  for (int i = 0; i < 200 && fixture.Server().ConnectedSessionCount() != 0; ++i) ::usleep(10000);
  // The wait before this polls for up to 200 times 10 ms, about two seconds, for the server to
  // drop the closed sessions.
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 0u);
}

// ProcedureParams go to the server procedure and come back as its results; its progress is
// the session's OnRemoteProcedureProgress, whose Abort stops it.
TEST_F(RemoteComponentTest, RemoteProcedureCallWithProcedureParamsAndProgress) {
  // Only procedures registered in the server configuration can be called; "Greet" is registered
  // and "Missing" is not.
  ServerFixture fixture(false, [](TConfigData& data) {
    data.Procedures.push_back({"Greet", {{"*", 1}}});
  });
  // The fixture's engine runs as the server engine, and the procedure handler below runs on that
  // engine.
  fixture.Engine().SetEngineType(TEngineType::etServer);
  // Parameters arrive in wire form; they are decoded into a parameter block and then into
  // component params to read "Name".
  fixture.Engine().OnServerProcedure = [](TDataSession& session, std::string_view,
                                          TProcedureParams& params) {
    TParameterBlock in;
    ASSERT_TRUE(FromProcedureParams(params, in));
    TVARSEKParams values;
    values.FromBlock(in);
    // The handler counts progress reports until ProcedureProgress returns false. Without an abort
    // it reports 0, 20, 40, 60 and 80 and ends with done 5. With an abort at 40, the reports at 0
    // and 20 raise done to 2, and the false returned for 40 stops the loop.
    int32_t done = 0;
    while (done < 5 && session.ProcedureProgress("working", uint16_t(done * 20))) ++done;
    TVARSEKParams out;
    out.CreateParam(TFieldType::ftString, "Text")
        .SetValue(TVariant("Hello " + values.ParamByName("Name").Value().AsString()));
    out.CreateParam(TFieldType::ftInteger, "Done").SetValue(TVariant(done));
    // A 5000-byte memo checks that large result values come back whole.
    out.CreateParam(TFieldType::ftMemo, "Memo").SetValue(TVariant(std::string(5000, 'm')));
    // The incoming params are replaced by the results, so the client's ProcedureParams hold only
    // the outputs afterwards.
    params = ToProcedureParams(out.ToBlock());
  };

  TVARSEKSession session(nullptr);
  PointAt(session, fixture);
  EXPECT_THROW(session.CallRemoteProcedure("Greet"), EDatabaseError);  // inactive
  std::vector<uint16_t> percents;
  // A percent of 999 never occurs, so the first call runs its progress to the end.
  uint16_t abort_at = 999;
  session.OnRemoteProcedureProgress = [&](TVARSEKSession& sender, std::string_view status,
                                          uint16_t percent, bool& abort) {
    EXPECT_EQ(&sender, &session);
    EXPECT_EQ(status, "working");
    EXPECT_FALSE(abort);
    percents.push_back(percent);
    // Setting abort when the percent reaches abort_at makes the server's next ProcedureProgress
    // return false.
    abort = percent == abort_at;
  };
  session.SetActive(true);

  session.ProcedureParams().CreateParam(TFieldType::ftString, "Name").SetValue(TVariant("Ann"));
  // The lowercase name still finds the registered "Greet".
  session.CallRemoteProcedure("greet");
  TVARSEKParams& results = session.ProcedureParams();
  // Three results and no "Name": the outputs have replaced the input parameter.
  ASSERT_EQ(results.Count(), 3);
  EXPECT_EQ(results.ParamByName("Text").Value().AsString(), "Hello Ann");
  EXPECT_EQ(results.ParamByName("Done").Value().AsInteger(), 5);
  EXPECT_EQ(results.ParamByName("Memo").Value().AsString().size(), 5000u);
  EXPECT_EQ(percents, (std::vector<uint16_t>{0, 20, 40, 60, 80}));

  percents.clear();
  abort_at = 40;
  // The params still hold the first call's results, so they are cleared before the new input is
  // added.
  results.Clear();
  results.CreateParam(TFieldType::ftString, "Name").SetValue(TVariant("Bo"));
  session.CallRemoteProcedure("Greet");
  EXPECT_EQ(percents, (std::vector<uint16_t>{0, 20, 40}));
  // Two reports were accepted before the abort, as traced in the handler.
  EXPECT_EQ(results.ParamByName("Done").Value().AsInteger(), 2);

  // The unregistered name fails on the server with the engine code checked here.
  EXPECT_EQ(EngineCodeOf([&] { session.CallRemoteProcedure("Missing"); }), 11300);
  session.SetActive(false);

  // A local session has no server to call.
  TVARSEKSession local(nullptr);
  // A session with no type set is local, so it has no remote link to call through.
  local.SetSessionName("Near");
  local.SetActive(true);
  EXPECT_THROW(local.CallRemoteProcedure("Greet"), EDatabaseError);
  local.SetActive(false);
}

// The block read size reaches the remote cursor: its first step asks the server for that many
// records at once, so a walk over the table takes fewer requests.
TEST_F(RemoteComponentTest, BlockReadSizeDecidesTheRemoteReadAhead) {
  ServerFixture fixture(false, [&](TConfigData& data) {
    data.Databases.push_back({"Shop", "", (fixture.Dir().Path() / "shop").string(), {}});
  });
  fs::create_directories(fixture.Dir().Path() / "shop");
  TVARSEKSession session(nullptr);
  PointAt(session, fixture);
  // Remote tracing feeds every request and reply to OnRemoteTrace; the handler counts only sent
  // GETNEXTRECORD requests.
  session.SetRemoteTrace(true);
  int steps = 0;
  session.OnRemoteTrace = [&](TVARSEKSession&, const TTraceRecord& record) {
    if (record.EventKind == TTraceEventKind::tkSend && record.RequestCode == REQUEST_GETNEXTRECORD)
      ++steps;
  };
  session.SetActive(true);
  TVARSEKDatabase database(nullptr);
  database.SetSessionName("Far");
  database.SetDatabaseName("ShopAlias");
  database.SetRemoteDatabase("Shop");
  database.SetConnected(true);
  // The table is created and filled through SQL run on the server, not through a local engine.
  TVARSEKQuery create;
  create.SetSessionName("Far");
  create.SetDatabaseName("ShopAlias");
  create.SetSQL("CREATE TABLE items (ID INTEGER, PRIMARY KEY (ID))");
  create.ExecSQL();
  for (int id = 1; id <= 100; ++id) {
    create.SetSQL("INSERT INTO items VALUES (" + std::to_string(id) + ")");
    create.ExecSQL();
  }
  // The requests of a walk over the 100 records with a block read size.
  auto walk = [&](int block_read_size) {
    TVARSEKTable table;
    table.SetSessionName("Far");
    table.SetDatabaseName("ShopAlias");
    table.SetTableName("items");
    table.Open();
    // The block read size is set after Open, so it must reach the cursor that is already open.
    table.SetBlockReadSizeProp(block_read_size);
    // The counter is reset here, so requests from opening the table are not counted as steps.
    steps = 0;
    int32_t expected = 1;
    for (table.First(); !table.Eof(); table.Next())
      EXPECT_EQ(table.FieldByName("ID")->AsInteger(), expected++);
    EXPECT_EQ(expected, 101);
    // The cursor's block size is never below 1: 0 gives 1 and 150 gives 150.
    EXPECT_EQ(table.CursorBlockSize(), std::max(block_read_size, 1));
    return steps;
  };
  const int one_by_one = walk(0);
  // 150 is more than the 100 rows, so the first reply can carry every record and the end of the
  // table.
  const int in_blocks = walk(150);
  EXPECT_GE(one_by_one, 4);  // 1, 16, 32, 64 records
  EXPECT_EQ(in_blocks, 1);   // all 100 and the end in the first reply
  database.SetConnected(false);
  session.SetActive(false);
}

// The session component's TLS settings reach its connection: with the server's certificate
// trusted it works at a TLS-only server, without TLS it is refused; the settings are fixed while
// the session is active.
TEST_F(RemoteComponentTest, RemoteSessionThroughTls) {
  TempDirectory certificates;
  const std::string certificate = certificates.File("server.crt");
  WriteSelfSigned(certificate, certificates.File("server.key"), "DNS:localhost,IP:127.0.0.1");
  // The third callback sets the server's certificate and key; TLS-only makes the server refuse any
  // connection without TLS.
  ServerFixture fixture(
      false,
      [&](TConfigData& data) {
        data.Databases.push_back({"Shop", "", (fixture.Dir().Path() / "shop").string(), {}});
      },
      [&](TServerSettings& settings) {
        settings.ServerTLSCertificateFile = certificate;
        settings.ServerTLSKeyFile = certificates.File("server.key");
        settings.ServerTLSOnly = true;
      });
  fs::create_directories(fixture.Dir().Path() / "shop");
  {
    TDataEngine local_engine;
    TDataSession* local = local_engine.CreateSession();
    local->OpenDataDirectory("Shop", fixture.Dir().File("shop"), false)
        .CreateTable("orders", false,
                     MakeDefinition({MakeField(1, "ID", kTypeInteger)}, {"Primary", {1}}));
    local_engine.FreeSession(local);
  }
  // Each case gives the TLS flag, the CA file to trust (empty for none), whether to verify, and
  // the expected engine code.
  struct Case {
    const char* what;
    bool tls;
    std::string trusted;
    bool verify;
    uint16_t code;
  } cases[] = {
      {"TLS", true, certificate, true, 0},
      {"TLS without verification", true, "", false, 0},
      {"TLS, certificate not trusted", true, "", true, VARSEK_REMOTECONNECT},
      {"plain", false, "", true, VARSEK_REMOTEENCRYPTREQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVARSEKSession session(nullptr);
    PointAt(session, fixture);
    session.SetRemoteTLS(c.tls);
    // An empty CA file trusts nothing extra: with verification on, the self-signed certificate is
    // then refused.
    session.SetRemoteTLSCAFile(c.trusted);
    session.SetRemoteTLSVerify(c.verify);
    if (c.code != 0) {
      EXPECT_EQ(EngineCodeOf([&] { session.SetActive(true); }), c.code);
      EXPECT_FALSE(session.Active());
      continue;
    }
    session.SetActive(true);
    ASSERT_TRUE(session.Active());
    // DatabaseErrorOf returns the message of the thrown database error; each of these setters
    // changes a value, and each must throw while the session is active.
    EXPECT_NE(DatabaseErrorOf([&] { session.SetRemoteTLS(false); }), "");
    EXPECT_NE(DatabaseErrorOf([&] { session.SetRemoteTLSCAFile("other.pem"); }), "");
    EXPECT_NE(DatabaseErrorOf([&] { session.SetRemoteTLSVerify(!c.verify); }), "");
    TVARSEKDatabase database(nullptr);
    database.SetSessionName("Far");
    database.SetDatabaseName("ShopAlias");
    database.SetRemoteDatabase("Shop");
    database.SetConnected(true);
    std::vector<std::string> names;
    database.GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"orders"});
    database.SetConnected(false);
    session.SetActive(false);
  }
}

// The query component on a remote session: scripts, prepared parameters, canned and live
// results, edits through a live result and parse errors with their place run on the server.
TEST_F(RemoteComponentTest, QueriesRunThroughTheServer) {
  ServerFixture fixture(false, [&](TConfigData& data) {
    data.Databases.push_back({"Shop", "", (fixture.Dir().Path() / "shop").string(), {}});
  });
  fs::create_directories(fixture.Dir().Path() / "shop");
  TVARSEKSession session(nullptr);
  PointAt(session, fixture);
  session.SetActive(true);
  TVARSEKDatabase database(nullptr);
  database.SetSessionName("Far");
  database.SetDatabaseName("ShopAlias");
  database.SetRemoteDatabase("Shop");
  database.SetConnected(true);
  // Binds a query to the remote session and to the database alias connected above.
  const auto use = [](TVARSEKQuery& query) {
    query.SetSessionName("Far");
    query.SetDatabaseName("ShopAlias");
  };

  TVARSEKQuery script;
  use(script);
  // The statements of the script are separated by semicolons and run one after another on the
  // server.
  script.SetSQL(
      "CREATE TABLE orders (ID INTEGER, Item VARCHAR(20), Qty INTEGER, Note MEMO, "
      "PRIMARY KEY (ID));\n"
      "INSERT INTO orders VALUES (1, 'nut', 10, NULL);\n"
      "INSERT INTO orders VALUES (2, 'bolt', 5, 'long note');");
  script.ExecSQL();
  // The count is 2, one row for each INSERT.
  EXPECT_EQ(script.RowsAffected(), 2u);

  TVARSEKQuery insert;
  use(insert);
  insert.SetSQL("INSERT INTO orders (ID, Item, Qty) VALUES (:id, :item, :qty)");
  // The statement is prepared once and run three times, each time with new parameter values.
  insert.Prepare();
  for (int32_t id = 3; id <= 5; ++id) {
    insert.ParamByName("id").SetValue(TVariant(id));
    insert.ParamByName("item").SetValue(TVariant("part" + std::to_string(id)));
    insert.ParamByName("qty").SetValue(TVariant(id * 2));
    insert.ExecSQL();
    EXPECT_EQ(insert.RowsAffected(), 1u);
  }

  TVARSEKQuery canned;
  use(canned);
  // Rows with Qty at least 6 are nut 10, part3 6, part4 8 and part5 10, while bolt with 5 drops
  // out. Sorted by total descending, they give nut=10, part5=10, part4=8, part3=6.
  canned.SetSQL(
      "SELECT Item, SUM(Qty) AS total FROM orders WHERE Qty >= :low GROUP BY Item "
      "ORDER BY total DESC");
  canned.ParamByName("low").SetValue(TVariant(int32_t(6)));
  canned.Open();
  // A grouped aggregate result comes back as a canned, read-only copy.
  EXPECT_FALSE(canned.ResultIsLive());
  std::vector<std::string> rows;
  for (canned.First(); !canned.Eof(); canned.Next())
    rows.push_back(canned.FieldByName("Item")->AsString() + "=" +
                   canned.FieldByName("total")->AsString());
  EXPECT_EQ(rows, (std::vector<std::string>{"nut=10", "part5=10", "part4=8", "part3=6"}));
  canned.Close();
  // MaxRowCount reaches the server's statement, also when it changes after preparing.
  canned.SetMaxRowCount(2);
  canned.Open();
  EXPECT_EQ(canned.RecordCount(), 2);
  canned.Close();
  // The statement is prepared under limit 2 and then opened under limit 3; three rows show that
  // the later value reached the server.
  canned.Prepare();
  canned.SetMaxRowCount(3);
  canned.Open();
  EXPECT_EQ(canned.RecordCount(), 3);
  canned.Close();
  canned.SetMaxRowCount(-1);
  // An average's hidden count column stays hidden on the client.
  canned.SetSQL("SELECT Item, AVG(Qty) AS mean FROM orders WHERE ID <= 2 GROUP BY Item");
  canned.Open();
  EXPECT_EQ(canned.FieldCount(), 2);
  EXPECT_EQ(canned.FieldByName("mean")->AsInteger(), 5);  // bolt, the first group
  canned.Close();

  TVARSEKQuery live;
  use(live);
  // Asks for an editable result; the single-table SELECT below comes back live.
  live.SetRequestLive(true);
  live.SetSQL("SELECT * FROM orders WHERE ID = 2");
  live.Open();
  ASSERT_TRUE(live.ResultIsLive());
  EXPECT_EQ(live.RecordCount(), 1);
  EXPECT_EQ(live.FieldByName("Note")->AsString(), "long note");
  live.Edit();
  live.FieldByName("Qty")->SetValue(TVariant(int32_t(50)));
  // The post is written through the server; a separate canned query reads the new Qty back.
  live.Post();
  live.Close();
  canned.SetSQL("SELECT Qty FROM orders WHERE ID = 2");
  canned.Open();
  EXPECT_EQ(canned.FieldByName("Qty")->AsInteger(), 50);
  canned.Close();

  TVARSEKQuery bad;
  use(bad);
  bad.SetSQL("DELETE FROM orders WHERE ID = 1;\n  SELEC x");
  std::string message;
  try {
    // If no error is thrown, the message stays empty and the position check below fails.
    bad.ExecSQL();
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_SQLPARSE);
    message = error.what();
  }
  EXPECT_NE(message.find("line 2, column 3"), std::string::npos) << message;
  canned.SetSQL("SELECT COUNT(*) AS n FROM orders");
  canned.Open();
  EXPECT_EQ(canned.FieldByName("n")->AsInteger(), 4);  // the first statement ran
  canned.Close();
  database.SetConnected(false);
  session.SetActive(false);
}

}  // namespace
}  // namespace varsek::testing
