#!/usr/bin/env python3
"""Fills the expected values of the SQL corpus (tests/sql/corpus/*.test) from SQLite.

Every query record gets the rows SQLite returns for the same fixture tables and SQL, written
the way the corpus runner writes VARSEK's (I integer, R three decimals, T text, NULL, rows
sorted for rowsort, column names first for colnames). Records after a "skipif sqlite" line are
the dialect's own cases, written by hand, and are left as they stand.

    python3 scripts/sql_corpus_from_sqlite.py [FILE.test ...]   (default: every corpus file)
    python3 scripts/sql_corpus_from_sqlite.py --check            (exit 1 when a file would change)
"""
import csv
import glob
import os
import re
import sqlite3
import sys

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sql", "corpus")

INTEGER_TYPES = {"INTEGER", "INT", "SMALLINT", "WORD", "LARGEINT", "AUTOINC"}
REAL_TYPES = {"FLOAT", "MONEY", "DECIMAL", "NUMERIC"}


def base_type(type_text):
    return re.sub(r"\(.*", "", type_text).strip().upper()


def parse_table(line):
    open_at, close_at = line.index("("), line.rindex(")")
    name = line[5:open_at].strip()
    columns, depth, current = [], 0, ""
    for c in line[open_at + 1:close_at] + ",":
        if c == "(":
            depth += 1
        if c == ")":
            depth -= 1
        if c == "," and depth == 0:
            column_name, column_type = current.strip().split(None, 1)
            columns.append((column_name, column_type.strip()))
            current = ""
            continue
        current += c
    return name, columns


def sqlite_value(text, type_text):
    if text == "":
        return None
    kind = base_type(type_text)
    if kind in INTEGER_TYPES:
        return int(text)
    if kind in REAL_TYPES:
        return float(text)
    if kind == "BOOLEAN":
        return 1 if text.upper() == "TRUE" else 0
    return text


def fixed3(value):
    text = "%.3f" % value
    return "0.000" if text == "-0.000" else text


def corpus_value(value, letter):
    if value is None:
        return "NULL"
    if letter == "T":
        if isinstance(value, float):
            return repr(value)
        text = str(value)
        return text if text != "" else "(empty)"
    if isinstance(value, str):
        return value
    if letter == "R":
        return fixed3(float(value))
    if isinstance(value, float) and not value.is_integer():
        return fixed3(value)
    return str(int(value))


def blank(lines, at):
    return at >= len(lines) or lines[at].strip() == ""


def regenerate(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    db = sqlite3.connect(":memory:")
    out, i = [], 0
    while i < len(lines):
        line = lines[i]
        if blank(lines, i) or line.startswith("#"):
            out.append(line)
            i += 1
            continue
        hand = skip = False
        while line.startswith("skipif "):
            hand = hand or line.split()[1] == "sqlite"
            out.append(line)
            i += 1
            line = lines[i]
        words = line.split()
        if words[0] == "table":
            name, columns = parse_table(line)
            db.execute("CREATE TABLE %s (%s)" % (name, ", ".join("%s %s" % c for c in columns)))
            out.append(line)
            i += 1
            while not blank(lines, i):
                row = next(csv.reader([lines[i]]))
                values = [sqlite_value(v, t) for v, (_, t) in zip(row, columns)]
                values += [None] * (len(columns) - len(values))
                db.execute("INSERT INTO %s VALUES (%s)" % (name, ",".join("?" * len(columns))),
                           values)
                out.append(lines[i])
                i += 1
            continue
        if words[0] == "statement":
            sql = []
            out.append(line)
            i += 1
            while not blank(lines, i):
                sql.append(lines[i])
                out.append(lines[i])
                i += 1
            if not hand:
                try:
                    db.execute("\n".join(sql))
                except sqlite3.Error:
                    if words[1] == "ok":
                        raise
            continue
        # query TYPES [nosort|rowsort] [colnames]
        types, options = words[1], words[2:]
        out.append(line)
        i += 1
        sql = []
        while lines[i] != "----":
            sql.append(lines[i])
            out.append(lines[i])
            i += 1
        out.append("----")
        i += 1
        expected = []
        while not blank(lines, i):
            expected.append(lines[i])
            i += 1
        if hand:
            out.extend(expected)
            continue
        cursor = db.execute("\n".join(sql))
        rows = [[corpus_value(v, types[k]) for k, v in enumerate(row)] for row in cursor]
        if any(len(row) != len(types) for row in rows) or len(cursor.description) != len(types):
            raise SystemExit("%s: %s: %d columns, types %s" % (path, " ".join(sql),
                                                            len(cursor.description), types))
        if "rowsort" in options:
            rows.sort()
        if "colnames" in options:
            out.extend(d[0] for d in cursor.description)
        for row in rows:
            out.extend(row)
    return "\n".join(out)


def main(args):
    check = "--check" in args
    files = [a for a in args if a != "--check"] or sorted(glob.glob(os.path.join(CORPUS, "*.test")))
    changed = []
    for path in files:
        text = regenerate(path)
        with open(path, encoding="utf-8") as f:
            old = f.read()
        if text != old:
            changed.append(path)
            if not check:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
    for path in changed:
        print(("would change " if check else "updated ") + os.path.relpath(path))
    return 1 if check and changed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
