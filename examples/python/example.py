import tempfile, varsek
con = varsek.connect(tempfile.mkdtemp())
cur = con.cursor()
cur.execute("CREATE TABLE people (Id AUTOINC, Name VARCHAR(40), Born DATE)")
cur.executemany("INSERT INTO people (Name, Born) VALUES (?, ?)",
                [("Ada", varsek.Date(1815, 12, 10)), ("Alan", varsek.Date(1912, 6, 23))])
con.commit()
for row in cur.execute("SELECT Id, Name, Born FROM people ORDER BY Name"):
    print(row)
con.close()
