// CREATE TABLE, CREATE INDEX and ALTER TABLE run through TQueryStatement, checked through the
// structure the table reports afterwards.
#include "ddl_test_support.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"

namespace varsek::testing {
namespace {

class SqlCreateTableTest : public SqlDdlFixture {};

// One CREATE TABLE uses column options, a named primary key constraint, a text index and table
// options, and each is checked through the structure it produces.
TEST_F(SqlCreateTableTest, ColumnsIndexesAndTableOptions) {
  Run("CREATE TABLE t ("
      " ID AUTOINC,"
      " Name VARCHAR(20) DESCRIPTION 'the name' NOT NULL DEFAULT 'none' CHARCASE UPPER,"
      " Amount DECIMAL(10, 2) MIN 0 MAX 1000,"
      " N INTEGER DEFAULT -5,"
      " Stamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
      " Code CHAR(8) UNIQUE,"
      " Notes MEMO COMPRESS 6,"
      " CONSTRAINT pk NOCASE PRIMARY KEY (Name DESC, ID) COMPRESS FULL"
      " TEXT INDEX (Name, Notes) STOP WORDS 'a the' SPACE CHARS ' ;' INCLUDE CHARS 'xyz'"
      " DESCRIPTION 'demo table' INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024"
      " USER MAJOR VERSION 3 USER MINOR VERSION 4 LAST AUTOINC 100)");
  const TTableStructure s = Structure("t");
  EXPECT_EQ(FieldNames(s), (Texts{"ID", "Name", "Amount", "N", "Stamp", "Code", "Notes"}));

  const TFieldDescriptor* id = Field(s, "ID");
  EXPECT_EQ(id->FieldType, kTypeInteger);
  EXPECT_EQ(id->FieldSubType, kSubtypeAutoInc);
  const TFieldDescriptor* name = Field(s, "Name");
  EXPECT_EQ(name->FieldType, kTypeString);
  EXPECT_EQ(name->FieldSize, 20);
  EXPECT_EQ(name->FieldDescription, "the name");
  EXPECT_TRUE(name->Required);
  EXPECT_EQ(name->DefaultValue, "none");
  EXPECT_EQ(name->CharCase, kCharCaseUpper);
  const TFieldDescriptor* amount = Field(s, "Amount");
  EXPECT_EQ(amount->FieldType, kTypeBcd);
  EXPECT_EQ(amount->FieldScale, 2);
  EXPECT_EQ(amount->MinValue, "0");
  EXPECT_EQ(amount->MaxValue, "1000");
  // The default texts round trip as written: the sign kept, the keyword as the keyword.
  EXPECT_EQ(Field(s, "N")->DefaultValue, "-5");
  EXPECT_EQ(Field(s, "Stamp")->DefaultValue, "CURRENT_TIMESTAMP");
  EXPECT_FALSE(Field(s, "N")->Required);
  EXPECT_EQ(Field(s, "Code")->FieldSubType, kSubtypeFixedChar);
  EXPECT_EQ(Field(s, "Notes")->FieldSubType, kSubtypeMemo);
  EXPECT_EQ(Field(s, "Notes")->Compression, 6);

  ASSERT_TRUE(s.PrimaryIndex.has_value());
  const TIndexDescriptor& primary = *s.PrimaryIndex;
  EXPECT_TRUE(primary.Unique);
  EXPECT_TRUE(primary.NoCase);
  EXPECT_EQ(primary.KeyCompression, kCompressionFull);
  ASSERT_EQ(primary.IndexFieldCount, 2);
  EXPECT_EQ(primary.IndexFields[0], name->FieldNumber);
  // DESC sets the flag of the first key field only; ID, listed second, stays ascending.
  EXPECT_EQ(primary.DescFields[0], 1);
  EXPECT_EQ(primary.IndexFields[1], id->FieldNumber);
  EXPECT_EQ(primary.DescFields[1], 0);
  ASSERT_EQ(s.SecondaryIndexes.size(), 1u);
  // The column-level UNIQUE on Code shows up as a unique secondary index named after the column.
  EXPECT_EQ(s.SecondaryIndexes[0].IndexName, "Code");
  EXPECT_TRUE(s.SecondaryIndexes[0].Unique);

  EXPECT_EQ(s.TextIndexFields,
            (std::vector<int16_t>{name->FieldNumber, Field(s, "Notes")->FieldNumber}));
  ASSERT_TRUE(s.TextIndexParams.has_value());
  EXPECT_EQ(s.TextIndexParams->StopWords, (Texts{"a", "the"}));
  // SpaceChars and IncludeChars are bit sets with byte c / 8 and bit c % 8: ';' (59) is byte 7,
  // bit 3. 'q' is not in 'xyz', so its bit stays clear.
  EXPECT_TRUE(s.TextIndexParams->SpaceChars[';' / 8] & (1 << (';' % 8)));
  EXPECT_TRUE(s.TextIndexParams->IncludeChars['y' / 8] & (1 << ('y' % 8)));
  EXPECT_FALSE(s.TextIndexParams->IncludeChars['q' / 8] & (1 << ('q' % 8)));
  EXPECT_EQ(s.Description, "demo table");
  EXPECT_EQ(s.IndexPageSize, 8192u);
  EXPECT_EQ(s.BlobBlockSize, 1024u);
  EXPECT_EQ(s.UserMajorVersion, 3);
  EXPECT_EQ(s.UserMinorVersion, 4);
  EXPECT_FALSE(s.Encrypted);

  // LAST AUTOINC: the next generated value follows it; the defaults fill the other columns.
  Run("INSERT INTO t (Name) VALUES ('first')");
  const auto rows = Rows("t");
  ASSERT_EQ(rows.size(), 1u);
  // LAST AUTOINC 100 makes 101 the first generated ID, and CHARCASE UPPER stores 'first' as
  // "FIRST".
  EXPECT_EQ(rows[0][0], "101");
  EXPECT_EQ(rows[0][1], "FIRST");
  EXPECT_EQ(rows[0][3], "-5");
  // Stamp gets a value from its CURRENT_TIMESTAMP default even though the INSERT names only Name.
  EXPECT_NE(rows[0][4], "NULL");
}

TEST_F(SqlCreateTableTest, Locale) {
  // The engine must accept the locale first, so an engine without it fails here rather than at
  // CREATE; LOCALE CODE 1031 must then come back as kGermanLocaleId.
  ASSERT_TRUE(engine_.IsValidLocale(kGermanLocaleId));
  Run("CREATE TABLE g (A VARCHAR(5) LOCALE CODE 1031)");
  EXPECT_EQ(Structure("g").LocaleId, kGermanLocaleId);
}

TEST_F(SqlCreateTableTest, DefaultsWithoutOptions) {
  Run("CREATE TABLE plain (A INTEGER, B VARCHAR(5))");
  const TTableStructure s = Structure("plain");
  EXPECT_FALSE(s.PrimaryIndex.has_value());
  EXPECT_TRUE(s.SecondaryIndexes.empty());
  EXPECT_TRUE(s.TextIndexFields.empty());
  EXPECT_EQ(s.IndexPageSize, kDefaultIndexPageSize);
  EXPECT_EQ(s.BlobBlockSize, kDefaultBlobBlockSize);
  EXPECT_EQ(s.Description, "");
}

TEST_F(SqlCreateTableTest, IfNotExistsLeavesAnExistingTableAlone) {
  Run("CREATE TABLE t (A INTEGER)");
  Run("INSERT INTO t VALUES (1)");
  // IF NOT EXISTS against an existing table counts 0, keeps its columns and row, and ignores the
  // new definition; without it the same name fails with VARSEK_TABLEEXISTS.
  EXPECT_EQ(Run("CREATE TABLE IF NOT EXISTS t (B VARCHAR(3), C INTEGER)"), 0u);
  EXPECT_EQ(FieldNames(Structure("t")), (Texts{"A"}));
  EXPECT_EQ(Rows("t").size(), 1u);
  const Failure failure = FailureOf("CREATE TABLE t (B INTEGER)");
  EXPECT_EQ(failure.Code, VARSEK_TABLEEXISTS) << failure.Message;
}

TEST_F(SqlCreateTableTest, Messages) {
  struct Case {
    const char* Sql;
    uint16_t Code;
    const char* Detail;
  };
  const Case cases[] = {
      {"CREATE TABLE t (A INTEGER, a VARCHAR(2))", VARSEK_SQLPARSE,
       "Duplicate a column not allowed"},
      {"CREATE TABLE t (A INTEGER, PRIMARY KEY (B))", VARSEK_SQLPARSE,
       "Expected column name but instead found B"},
      {"CREATE TABLE t (A INTEGER PRIMARY KEY, B INTEGER, PRIMARY KEY (B))", VARSEK_SQLPARSE,
       "Only one primary key allowed per table"},
      {"CREATE TABLE t (A INTEGER TEXT INDEX (Z))", VARSEK_SQLPARSE,
       "Expected column name but instead found Z"},
  };
  // Each refused statement must leave no table t behind.
  for (const Case& c : cases) {
    const Failure failure = FailureOf(c.Sql);
    EXPECT_EQ(failure.Code, c.Code) << c.Sql << ": " << failure.Message;
    EXPECT_TRUE(Contains(failure.Detail, c.Detail)) << c.Sql;
    EXPECT_FALSE(Exists("t")) << c.Sql;
  }
}

TEST_F(SqlCreateTableTest, EncryptedTableNeedsItsPassword) {
  Run("CREATE TABLE secret (A INTEGER, ENCRYPTED WITH 'opensesame')");
  // After the session forgets its passwords, inserting into the encrypted table fails on rights;
  // adding the password back lets the same insert go through.
  session_->RemoveAllPasswords();
  const Failure failure = FailureOf("INSERT INTO secret VALUES (1)");
  EXPECT_EQ(failure.Code, VARSEK_NOTSUFFTABLERIGHTS) << failure.Message;
  session_->AddPassword("opensesame");
  Run("INSERT INTO secret VALUES (1)");
  EXPECT_TRUE(Structure("secret").Encrypted);
  EXPECT_EQ(Rows("secret").size(), 1u);
}

TEST_F(SqlCreateTableTest, DatabaseQualifiedNames) {
  // The in-memory database: nothing on disk, the table there for its own directory.
  Run("CREATE TABLE Memory\\m (A INTEGER)");
  Run("INSERT INTO Memory\\m VALUES (5)");
  EXPECT_FALSE(FileExists("m.dat"));
  EXPECT_FALSE(Exists("m"));
  TDataDirectory& memory = session_->OpenDataDirectory("Memory", "", false);
  EXPECT_TRUE(memory.TableExists("m"));
  session_->CloseDataDirectory(&memory);
  // EMPTY TABLE counts the one row inserted before it.
  EXPECT_EQ(Run("EMPTY TABLE Memory\\m"), 1u);
  Run("DROP TABLE Memory\\m");
  // The statement's own database by its name; a directory by its path is no database name.
  Run("CREATE TABLE db\\own (A INTEGER)");
  EXPECT_TRUE(FileExists("own.dat"));
  std::filesystem::create_directory(PathOf("sub"));
  // A directory path quoted before the backslash is refused as a parse error, and no table file is
  // written there.
  EXPECT_EQ(FailureOf("CREATE TABLE \"" + PathOf("sub") + "\\there\" (A INTEGER)").Code,
            VARSEK_SQLPARSE);
  EXPECT_FALSE(FileExists("sub/there.dat"));
}

class SqlCreateIndexTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    // The two rows differ in B only by case, which the unique-index tests rely on.
    RunAll({"CREATE TABLE t (A INTEGER, B VARCHAR(10))", "INSERT INTO t VALUES (1, 'x')",
            "INSERT INTO t VALUES (2, 'X')"});
  }
};

TEST_F(SqlCreateIndexTest, IndexOptions) {
  // Secondary indexes are listed in creation order; DESC marks only B, the first key field of
  // ByBA.
  Run("CREATE INDEX ByBA ON t (B DESC, A) COMPRESS DUPBYTE");
  Run("CREATE UNIQUE INDEX ByA ON t (A)");
  const TTableStructure s = Structure("t");
  ASSERT_EQ(s.SecondaryIndexes.size(), 2u);
  const TIndexDescriptor& by_ba = s.SecondaryIndexes[0];
  EXPECT_EQ(by_ba.IndexName, "ByBA");
  EXPECT_FALSE(by_ba.Unique);
  EXPECT_FALSE(by_ba.NoCase);
  EXPECT_EQ(by_ba.KeyCompression, kCompressionDupByte);
  ASSERT_EQ(by_ba.IndexFieldCount, 2);
  EXPECT_EQ(by_ba.DescFields[0], 1);
  EXPECT_EQ(by_ba.DescFields[1], 0);
  EXPECT_TRUE(s.SecondaryIndexes[1].Unique);
}

TEST_F(SqlCreateIndexTest, UniqueIndexOverDuplicatesFailsAndLeavesNone) {
  // The NOCASE unique index sees 'x' and 'X' as equal and fails with VARSEK_KEYVIOL; the failed
  // build leaves no index behind.
  const Failure failure = FailureOf("CREATE UNIQUE NOCASE INDEX ByB ON t (B)");
  EXPECT_EQ(failure.Code, VARSEK_KEYVIOL) << failure.Message;
  EXPECT_TRUE(Structure("t").SecondaryIndexes.empty());
  Run("CREATE UNIQUE INDEX ByB ON t (B)");  // case-sensitive: 'x' and 'X' differ
  EXPECT_EQ(Structure("t").SecondaryIndexes.size(), 1u);
}

TEST_F(SqlCreateIndexTest, IfNotExistsAndMessages) {
  Run("CREATE INDEX ByA ON t (A)");
  // IF NOT EXISTS leaves ByA on column A instead of redefining it on B; without the clause,
  // reusing the name fails with some nonzero code.
  Run("CREATE INDEX IF NOT EXISTS ByA ON t (B)");
  const TTableStructure s = Structure("t");
  ASSERT_EQ(s.SecondaryIndexes.size(), 1u);
  EXPECT_EQ(s.SecondaryIndexes[0].IndexFields[0], Field(s, "A")->FieldNumber);
  EXPECT_NE(FailureOf("CREATE INDEX ByA ON t (B)").Code, 0);
  const Failure failure = FailureOf("CREATE INDEX ByZ ON t (Z)");
  EXPECT_EQ(failure.Code, VARSEK_SQLPARSE);
  EXPECT_TRUE(Contains(failure.Detail, "Expected column name but instead found Z"));
}

class SqlAlterTableTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    // The fixture has a primary key on ID, a secondary index ByV, a description, an index page
    // size, a user major version and two rows.
    RunAll(
        {"CREATE TABLE t (ID INTEGER, Name VARCHAR(10) DESCRIPTION 'n' DEFAULT 'd', "
         "V INTEGER, PRIMARY KEY (ID) DESCRIPTION 'table text' INDEX PAGE SIZE 2048 "
         "USER MAJOR VERSION 7)",
         "CREATE INDEX ByV ON t (V)", "INSERT INTO t VALUES (1, 'one', 10)",
         "INSERT INTO t VALUES (2, 'two', 20)"});
  }
};

TEST_F(SqlAlterTableTest, ColumnChangesKeepTheData) {
  // Several actions in one ALTER, comma separated: Extra goes to position 2 (1-based), V is
  // dropped, and Name becomes Title with size 20.
  Run("ALTER TABLE t ADD COLUMN Extra VARCHAR(5) DEFAULT 'e' AT 2, DROP COLUMN V, "
      "REDEFINE Name Title VARCHAR(20)");
  const TTableStructure s = Structure("t");
  EXPECT_EQ(FieldNames(s), (Texts{"ID", "Extra", "Title"}));
  EXPECT_EQ(Field(s, "Title")->FieldSize, 20);
  // The index on the dropped column went with it; the table options stayed.
  EXPECT_TRUE(s.SecondaryIndexes.empty());
  EXPECT_EQ(s.Description, "table text");
  EXPECT_EQ(s.IndexPageSize, 2048u);
  EXPECT_EQ(s.UserMajorVersion, 7);
  // The new column starts with its default in the rows that were there.
  EXPECT_EQ(Rows("t"), (TextRows{{"1", "e", "one"}, {"2", "e", "two"}}));
}

// A column added or moved in front of indexed columns renumbers them: the indexes follow their
// columns (their key lengths are those of the columns they name, not of the ones now at those
// positions).
TEST_F(SqlAlterTableTest, IndexesFollowColumnsThatMove) {
  struct Case {
    const char* Alter;
    Texts Names;
  };
  const Case cases[] = {
      {"ALTER TABLE t ADD COLUMN First VARCHAR(30) DEFAULT 'f' AT 1", {"First", "ID", "Name", "V"}},
      {"ALTER TABLE t REDEFINE V AT 1", {"V", "ID", "Name"}},
      {"ALTER TABLE t REDEFINE Name AT 3", {"ID", "V", "Name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Alter);
    // Each case rebuilds t so it never sees an earlier case's changes. V is 20 for ID 1 and 10 for
    // ID 2, so ByV order differs from ID order.
    RunAll({"DROP TABLE t",
            "CREATE TABLE t (ID INTEGER, Name VARCHAR(10), V INTEGER, PRIMARY KEY (ID))",
            "CREATE INDEX ByV ON t (V)", "CREATE INDEX ByName ON t (Name)",
            "INSERT INTO t (ID, Name, V) VALUES (1, 'one', 20)",
            "INSERT INTO t (ID, Name, V) VALUES (2, 'two', 10)", c.Alter});
    const TTableStructure s = Structure("t");
    EXPECT_EQ(FieldNames(s), c.Names);
    ASSERT_TRUE(s.PrimaryIndex);
    // Index field numbers are 1-based, so subtracting 1 gives the position in Fields.
    EXPECT_EQ(s.Fields[size_t(s.PrimaryIndex->IndexFields[0] - 1)].FieldName, "ID");
    ASSERT_EQ(s.SecondaryIndexes.size(), 2u);
    for (const TIndexDescriptor& index : s.SecondaryIndexes)
      EXPECT_EQ(s.Fields[size_t(index.IndexFields[0] - 1)].FieldName,
                index.IndexName == "ByV" ? "V" : "Name");
    // Read through each index: the rows come in its order.
    for (const auto& [index, first_id] : {std::pair{"", 1}, {"ByV", 2}, {"ByName", 1}}) {
      TDataCursor cursor(*directory_);
      cursor.SetTableName("t");
      cursor.OpenCursor();
      cursor.SetIndexName(index);
      cursor.SetToBegin();
      std::vector<uint8_t> record(cursor.RecordSize());
      ASSERT_EQ(cursor.GetNextRecord(record.data()), 0) << index;
      // ID 1 was inserted first: RecordID 1.
      EXPECT_EQ(RecordIDOf(record.data()), first_id) << index;
    }
    EXPECT_EQ(Rows("t").size(), 2u);
  }
}

TEST_F(SqlAlterTableTest, RedefineDescriptionChangesOnlyThat) {
  const TTableStructure before = Structure("t");
  Run("ALTER TABLE t REDEFINE Name DESCRIPTION 'x'");
  const TTableStructure after = Structure("t");
  ASSERT_EQ(after.Fields.size(), before.Fields.size());
  // Every field is compared with its earlier copy, so a change anywhere beyond Name's description
  // fails.
  for (size_t i = 0; i < after.Fields.size(); ++i) {
    TFieldDescriptor expected = before.Fields[i];
    if (expected.FieldName == "Name") expected.FieldDescription = "x";
    const TFieldDescriptor& got = after.Fields[i];
    EXPECT_EQ(got.FieldName, expected.FieldName);
    EXPECT_EQ(got.FieldDescription, expected.FieldDescription);
    EXPECT_EQ(got.FieldType, expected.FieldType);
    EXPECT_EQ(got.FieldSize, expected.FieldSize);
    EXPECT_EQ(got.DefaultValue, expected.DefaultValue);
    EXPECT_EQ(got.Required, expected.Required);
  }
  EXPECT_EQ(after.SecondaryIndexes.size(), 1u);
  EXPECT_EQ(Rows("t").size(), 2u);
}

TEST_F(SqlAlterTableTest, IfExistsAndIfNotExistsOnlyDecide) {
  // Name already exists, so the ADD is skipped and Name stays a string; DROP and REDEFINE on
  // missing columns do nothing.
  Run("ALTER TABLE t ADD IF NOT EXISTS Name INTEGER, DROP IF EXISTS Nope, "
      "REDEFINE IF EXISTS Nope2 DESCRIPTION 'z'");
  const TTableStructure s = Structure("t");
  EXPECT_EQ(FieldNames(s), (Texts{"ID", "Name", "V"}));
  EXPECT_EQ(Field(s, "Name")->FieldType, kTypeString);
  // ALTER TABLE IF EXISTS on a missing table counts 0 and creates nothing.
  EXPECT_EQ(Run("ALTER TABLE IF EXISTS missing ADD C INTEGER"), 0u);
  EXPECT_FALSE(Exists("missing"));
}

TEST_F(SqlAlterTableTest, PrimaryKeyActions) {
  // ADD PRIMARY KEY fails while a primary index exists, whether given as a constraint or on a new
  // column, and the failed ALTER leaves no column W.
  const Failure failure = FailureOf("ALTER TABLE t ADD PRIMARY KEY (V)");
  EXPECT_EQ(failure.Code, VARSEK_SQLPARSE);
  EXPECT_TRUE(
      Contains(failure.Detail, "Cannot REDEFINE an existing primary index using the ADD keyword"));

  EXPECT_TRUE(Contains(FailureOf("ALTER TABLE t ADD W INTEGER PRIMARY KEY").Detail,
                       "Cannot REDEFINE an existing primary index using the ADD keyword"));
  EXPECT_EQ(Field(Structure("t"), "W"), nullptr);

  Run("ALTER TABLE t REDEFINE PRIMARY KEY (V DESC)");
  TTableStructure s = Structure("t");
  ASSERT_TRUE(s.PrimaryIndex.has_value());
  EXPECT_EQ(s.PrimaryIndex->IndexFields[0], Field(s, "V")->FieldNumber);
  EXPECT_EQ(Rows("t")[0][0], "2");  // V descending: the row with V 20 first

  // Once DROP PRIMARY KEY has run, ADD PRIMARY KEY is accepted.
  Run("ALTER TABLE t DROP PRIMARY KEY");
  EXPECT_FALSE(Structure("t").PrimaryIndex.has_value());
  Run("ALTER TABLE t ADD PRIMARY KEY (Name)");  // the default primary index may be replaced
  s = Structure("t");
  ASSERT_TRUE(s.PrimaryIndex.has_value());
  EXPECT_EQ(s.PrimaryIndex->IndexFields[0], Field(s, "Name")->FieldNumber);
}

TEST_F(SqlAlterTableTest, Messages) {
  struct Case {
    const char* Sql;
    const char* Detail;
  };
  const Case cases[] = {
      {"ALTER TABLE t ADD name INTEGER", "Duplicate name column not allowed"},
      {"ALTER TABLE t REDEFINE V Name INTEGER", "Duplicate Name column not allowed"},
      {"ALTER TABLE t DROP Nope", "Expected column name but instead found Nope"},
      {"ALTER TABLE t REDEFINE Nope DESCRIPTION 'x'",
       "Expected column name but instead found Nope"},
  };
  // Each failure must leave the field list as it was before the cases ran; the duplicate check
  // ignores case, so "name" clashes with Name.
  const TTableStructure before = Structure("t");
  for (const Case& c : cases) {
    const Failure failure = FailureOf(c.Sql);
    EXPECT_EQ(failure.Code, VARSEK_SQLPARSE) << c.Sql << ": " << failure.Message;
    EXPECT_TRUE(Contains(failure.Detail, c.Detail)) << c.Sql;
  }
  EXPECT_EQ(FieldNames(Structure("t")), FieldNames(before));
}

TEST_F(SqlAlterTableTest, DataLossIsAskedThroughTheStatement) {
  struct Case {
    bool GoOn;
    Texts Names;  // the rows' Name column afterwards
  };
  // Stopped: the table stays as it was; going on: the lost values take the new default.
  const Case cases[] = {{false, {"one", "two"}}, {true, {"0", "0"}}};
  for (const Case& c : cases) {
    std::vector<std::pair<uint8_t, std::string>> asked;
    TQueryStatement statement(*directory_);
    // The callback gets the cause and the column name, and its return value decides whether the
    // ALTER goes on; the bool& argument is left untouched.
    statement.OnDataLost = [&](uint8_t cause, const std::string& text, bool&) {
      asked.emplace_back(cause, text);
      return c.GoOn;
    };
    // 'one' and 'two' cannot become integers, so the conversion reports data loss for Name.
    statement.PrepareStatement("ALTER TABLE t REDEFINE Name INTEGER DEFAULT 0");
    ExecuteOtherStatement(statement, false);
    ASSERT_FALSE(asked.empty()) << c.GoOn;
    EXPECT_EQ(asked[0].first, TMaintenanceEvents::dlFieldConversion);
    EXPECT_EQ(asked[0].second, "Name");
    Texts names;
    for (const Texts& row : Rows("t")) names.push_back(row[1]);
    EXPECT_EQ(names, c.Names) << c.GoOn;
  }
}

TEST_F(SqlAlterTableTest, BackupFilesUnlessNoBackup) {
  // NOBACKUP runs first, so no earlier backup can hide its effect; the plain ALTER that follows
  // writes t.dbk.
  Run("ALTER TABLE t ADD C INTEGER NOBACKUP");
  EXPECT_FALSE(FileExists("t.dbk"));
  Run("ALTER TABLE t ADD D INTEGER");
  EXPECT_TRUE(FileExists("t.dbk"));
}

TEST_F(SqlAlterTableTest, TableOptionsChangeWhenGiven) {
  // Options left out keep their values: the major version 7 and page size 2048 come from SetUp,
  // while the description, minor version and text index change.
  Run("ALTER TABLE t ADD E INTEGER, TEXT INDEX (Name), DESCRIPTION 'new text' "
      "USER MINOR VERSION 2 LAST AUTOINC 50");
  const TTableStructure s = Structure("t");
  EXPECT_EQ(s.Description, "new text");
  EXPECT_EQ(s.UserMajorVersion, 7);
  EXPECT_EQ(s.UserMinorVersion, 2);
  EXPECT_EQ(s.TextIndexFields, (std::vector<int16_t>{Field(s, "Name")->FieldNumber}));
  EXPECT_EQ(s.IndexPageSize, 2048u);
}

}  // namespace
}  // namespace varsek::testing
