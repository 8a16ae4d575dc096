// SQL statement syntax: scripts are parsed into command objects, which are dumped as text and
// compared with the expected parse trees; syntax errors are checked by their native codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/sql/sqlddl.h"
#include "db/sql/sqldml.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/sqlselect.h"

using namespace zdb;

namespace {

// Stands in as the processor's owner: it reports the database name "DB" and an in-memory flag,
// which the test with the flag set shows is copied onto every table reference that does not say
// MEMORY itself.
struct TestOwner : IZDBSQLOwner {
    bool inMemory = false;
    bool GetInMemory() const override { return inMemory; }
    std::string GetDatabaseName() const override { return "DB"; }
};

// --- dumps ------------------------------------------------------------------------------------

std::string dump(const TZDBSQLUnion& u);

// Puts sep only between items, so {"a","b"} with "," gives "a,b", one item gives that item alone
// and an empty vector gives "".
std::string join(const std::vector<std::string>& parts, const char* sep = ",") {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i)
        s += (i ? sep : "") + parts[i];
    return s;
}

// Renders an expression tree in prefix form. A field is printed as an optionally qualified name,
// and a constant as NULL, a quoted string or its raw text. A subquery is printed as its
// statement's dump in parentheses, and any other node as operator(children), so "x + 1" becomes
// "+(x,1)".
std::string dump(const TZDBExprNode* n) {
    if (auto* f = dynamic_cast<const TZDBExprNodeField*>(n))
        return (f->TableName.empty() ? "" : f->TableName + ".") + f->FieldName;
    if (auto* c = dynamic_cast<const TZDBExprNodeConst*>(n)) {
        if (c->Value.IsNull()) return "NULL";
        return c->Value.IsString() ? "'" + c->Value.GetAsString() + "'" : c->Value.GetAsString();
    }
    // AsSubquery is not const, hence the cast; the node's Statement is taken to be a
    // TZDBSQLSubquery, and only its Query tree is dumped.
    if (auto* q = const_cast<TZDBExprNode*>(n)->AsSubquery())
        return "(" + dump(*static_cast<TZDBSQLSubquery&>(*q->Statement).Query) + ")";
    std::vector<std::string> kids;
    for (const auto& c : n->Children)
        kids.push_back(dump(c.get()));
    // Operators without a printable name fall back to their number; the IN tests therefore expect
    // "op10(...)", and childless aggregates print as "COUNT(*)()".
    std::string op = OperatorName(n->Operator);
    if (op == "unknown") op = "op" + std::to_string(n->Operator);
    return op + "(" + join(kids) + ")";
}

// Yields "-" both for an absent expression and for one with no root, so an empty slot is still
// visible in a dump.
std::string dump(const TZDBExpression* e) {
    return e && e->Root ? dump(e->Root.get()) : "-";
}

// Renders one FROM entry. A join is printed in parentheses with its kind, optional NATURAL and its
// ON or USING part; a derived table is printed as its parenthesised union; a plain table shows
// MEMORY, file qualifier, name and password. An alias is appended for all three kinds.
std::string dump(const TZDBTableReference& r) {
    std::string s;
    if (r.Kind == trkJoin) {
        // Indexed directly by JoinType, so this list has to stay in the same order as the
        // join-type values the parser stores.
        static const char* types[] = {"CROSS", "INNER", "LEFT", "RIGHT", "FULL"};
        s = "(" + dump(*r.Left) + " " + (r.Natural ? "NATURAL " : "") + types[r.JoinType] + " " +
            dump(*r.Right);
        // ON and USING are printed independently, so a dump would show both if a reference ever
        // carried both.
        if (r.OnCondition) s += " ON " + dump(r.OnCondition.get());
        if (r.Using) s += " USING(" + join(*r.Using) + ")";
        s += ")";
    } else if (r.Kind == trkDerived) {
        s = "(" + dump(*r.Subquery) + ")";
    } else {
        // The MEMORY prefix mirrors r.InMemory, which the parser sets either from the keyword or
        // from the owner's flag.
        s = (r.InMemory ? "MEMORY " : "") + (r.DatabaseFileName.empty() ? "" : r.DatabaseFileName + ".") +
            r.TableName;
        if (!r.Password.empty()) s += " PW " + r.Password;
    }
    if (!r.Alias.empty()) s += " AS " + r.Alias;
    return s;
}

// Only DESC is printed, so "x.b ASC" and "x.b" dump the same. Returns "" for no items, so callers
// can append it unconditionally.
std::string dumpOrder(const std::vector<TZDBSortItem>& items) {
    std::vector<std::string> parts;
    for (const TZDBSortItem& i : items)
        parts.push_back((i.Qualifier.empty() ? "" : i.Qualifier + ".") + i.Name +
                        (i.Descending ? " DESC" : ""));
    return items.empty() ? "" : " ORDER BY " + join(parts);
}

// Shared by selects and unions, since both are passed as cursor commands; an empty IntoTableName
// means no INTO and yields "".
std::string dumpInto(const TZDBSQLCursorCommand& c) {
    if (c.IntoTableName.empty()) return "";
    return std::string(" INTO ") + (c.InMemory ? "MEMORY " : "") + (c.IntoImmediate ? "IMMEDIATE " : "") +
           (c.IntoDatabaseFileName.empty() ? "" : c.IntoDatabaseFileName + ".") + c.IntoTableName;
}

// Prints the clauses in a fixed order: DISTINCT, TOP, select list, INTO, FROM, WHERE, GROUP BY,
// HAVING, ORDER BY. Parsed aliases therefore show up already replaced inside WHERE and HAVING.
std::string dump(const TZDBSQLSelect& s) {
    std::string out = "SELECT";
    if (s.Distinct) out += " DISTINCT";
    // A negative TopCount means no TOP. The second number prints as stored, so "TOP 0" with no
    // second value dumps as "TOP 0,-1".
    if (s.TopCount >= 0) out += " TOP " + std::to_string(s.TopCount) + "," + std::to_string(s.TopSecond);
    std::vector<std::string> items;
    for (const TZDBSelectItem& i : s.SelectList) {
        // Expression items are wrapped in braces to tell them apart from plain column items. This
        // is how a repeated column, which the parser turns into an expression, shows as "{a} dup".
        std::string item = i.IsExpression ? "{" + dump(i.Expression.get()) + "}"
                                          : (i.TableName.empty() ? "" : i.TableName + ".") + i.FieldName;
        if (i.DuplicateField) item += " dup";
        if (!i.Alias.empty()) item += " AS " + i.Alias;
        items.push_back(item);
    }
    // SelectAll replaces the whole list with "*"; "t.*" and "*" inside a longer list come through
    // as ordinary items instead.
    out += " " + (s.SelectAll ? std::string("*") : join(items, ", "));
    out += dumpInto(s);
    std::vector<std::string> from;
    for (const auto& r : s.FromList)
        from.push_back(dump(*r));
    // FROM is printed even when FromList is empty, giving " FROM ".
    out += " FROM " + join(from, ", ");
    if (s.Where) out += " WHERE " + dump(s.Where.get());
    std::vector<std::string> group;
    for (const TZDBFieldItem& g : s.GroupBy.Items)
        group.push_back((g.TableName.empty() ? "" : g.TableName + ".") + g.FieldName);
    if (!group.empty()) out += " GROUP BY " + join(group);
    if (s.Having) out += " HAVING " + dump(s.Having.get());
    return out + dumpOrder(s.OrderBy);
}

// Leaves are bracketed selects. Inner nodes are parenthesised so the binding is visible: for
// example, "a UNION b INTERSECT c" dumps as "(a UNION (b INTERSECT c))".
std::string dump(const TZDBQueryExprNode& n) {
    if (n.SetOperation == soLeaf) return "[" + dump(*n.Select) + "]";
    // Indexed by SetOperation; slot 0 belongs to soLeaf, which is handled above, so this order
    // must match the set-operation values.
    static const char* ops[] = {"", "UNION", "EXCEPT", "INTERSECT"};
    std::string op = ops[n.SetOperation];
    if (n.All) op += " ALL";
    if (n.Corresponding) op += " CORRESPONDING";
    // The CORRESPONDING BY column list is printed only when the pointer is set, separately from
    // the plain Corresponding flag.
    if (n.CorrespondingFields) op += "(" + join(*n.CorrespondingFields) + ")";
    return "(" + dump(*n.Left) + " " + op + " " + dump(*n.Right) + ")";
}

// Every query statement, even a single SELECT, is parsed as a union. The INTO and any ORDER BY
// that apply to the whole query are held here, after the tree.
std::string dump(const TZDBSQLUnion& u) {
    return dump(*u.Root) + dumpInto(u) + dumpOrder(u.OrderBy);
}

// Prints each column attribute only when its Given flag is set, so a dump lists exactly what the
// statement named; MODIFY relies on this to show just the changed parts. Types, flags and numbers
// print as their stored integers.
std::string dumpColumn(const TSQLFieldDef& d) {
    std::string s = d.Name;
    if (d.IfNotExists) s = "IFNE " + s;
    if (d.DataTypeGiven) s += ":" + std::to_string(d.DataType);
    if (d.SizeGiven) s += "(" + std::to_string(d.Size) + ")";
    if (d.RequiredGiven) s += " req=" + std::to_string(d.Required);
    if (d.IncrementGiven) s += " inc=" + std::to_string(d.Increment);
    if (d.InitialValueGiven) s += " init=" + std::to_string(d.InitialValue);
    if (d.AutoincMinGiven) s += " amin=" + std::to_string(d.AutoincMin);
    if (d.AutoincMaxGiven) s += " amax=" + std::to_string(d.AutoincMax);
    if (d.CycledGiven) s += " cycled=" + std::to_string(d.Cycled);
    if (d.BlobBlockSizeGiven) s += " block=" + std::to_string(d.BlobBlockSize);
    if (d.BlobCompressionModeGiven) s += " mode=" + std::to_string(d.BlobCompressionMode);
    if (d.BlobCompressionAlgorithmGiven) s += " algo=" + std::to_string(d.BlobCompressionAlgorithm);
    // Default, minimum and maximum values print as "type:text", or as NULL when cleared (as
    // NOMINVALUE does), so both the value and its parsed type can be checked.
    auto value = [](const TZDBVariant& v) {
        return v.IsNull() ? std::string("NULL") : std::to_string(v.DataType()) + ":" + v.GetAsString();
    };
    if (d.DefaultValueGiven) s += " default=" + value(d.DefaultValue);
    if (d.MinValueGiven) s += " min=" + value(d.MinValue);
    if (d.MaxValueGiven) s += " max=" + value(d.MaxValue);
    return s;
}

// Each column shows DESC and NOCASE only when set, so ASC and CASE leave no trace.
std::string dumpIndexColumns(const std::vector<TZDBSQLIndexColumn>& columns) {
    std::vector<std::string> parts;
    for (const auto& c : columns)
        parts.push_back(c.Name + (c.Descending ? " DESC" : "") + (c.CaseInsensitive ? " NOCASE" : ""));
    return "(" + join(parts) + ")";
}

// Shared by the CREATE, DROP, TRUNCATE, ALTER and RENAME dumps. The number after "#" is
// IfExistsFlag, whose meaning depends on the command. The tests expect 1 for IF [NOT] EXISTS. For
// ALTER they expect 0 for ADD, 1 for DROP, 2 for MODIFY, 3 for a column rename and 4 for a table
// rename, and RENAME TABLE also gives 4.
std::string dumpTable(const TZDBDDLTableManipulation& t) {
    std::string s = (t.InMemory ? "MEMORY " : "") +
                    (t.DatabaseFileName.empty() ? "" : t.DatabaseFileName + ".") + t.TableName +
                    (t.Password.empty() ? "" : " PW " + t.Password) + " #" + std::to_string(t.IfExistsFlag);
    std::vector<std::string> parts;
    for (int32_t i = 0; i < t.FieldDefs.Count(); ++i)
        parts.push_back(dumpColumn(t.FieldDefs.Items(i)));
    // Indexes follow the columns in one parenthesised list, separated by "; ". Inline column
    // constraints such as "PRIMARY KEY" after a column appear here as separate unnamed index
    // entries.
    for (const TZDBSQLIndexDef& x : t.IndexDefs)
        parts.push_back(std::string(x.Primary ? "PK " : "") + (x.Unique ? "UQ " : "") + "IX " + x.Name +
                        dumpIndexColumns(x.Fields));
    if (!parts.empty()) s += " (" + join(parts, "; ") + ")";
    return s;
}

// Picks the dump by the command's dynamic type, trying the classes in this order. Should one of
// them derive from another, the derived class must be tested first or it would be printed as its
// base. Anything not listed becomes "?".
std::string dump(const TZDBSQLCommand& c) {
    if (auto* u = dynamic_cast<const TZDBSQLUnion*>(&c)) return dump(*u);
    if (auto* i = dynamic_cast<const TZDBSQLInsert*>(&c)) {
        std::string s = std::string("INSERT ") + (i->InMemory ? "MEMORY " : "") +
                        (i->DatabaseFileName.empty() ? "" : i->DatabaseFileName + ".") + i->TableName +
                        (i->Password.empty() ? "" : " PW " + i->Password);
        if (!i->FieldNames.empty()) s += " (" + join(i->FieldNames) + ")";
        std::vector<std::string> rows;
        for (const auto& row : i->Rows) {
            std::vector<std::string> values;
            for (const auto& v : row)
                values.push_back(dump(v.get()));
            rows.push_back("(" + join(values) + ")");
        }
        if (!rows.empty()) s += " VALUES " + join(rows);
        if (i->Select) s += " " + dump(*i->Select);
        return s;
    }
    if (auto* u = dynamic_cast<const TZDBSQLUpdate*>(&c)) {
        std::string s = "UPDATE SET ";
        // The row-value form assigns a whole subquery to a list of columns. Otherwise
        // FieldNames[k] is paired with Values[k], so both lists must be the same length.
        if (u->RowValueForm) {
            s += "(" + join(u->FieldNames) + ")=" + dump(u->RowValue.get());
        } else {
            std::vector<std::string> sets;
            for (size_t k = 0; k < u->FieldNames.size(); ++k)
                sets.push_back(u->FieldNames[k] + "=" + dump(u->Values[k].get()));
            s += join(sets);
        }
        // UPDATE and DELETE carry a generated select that finds the target rows, so table, alias,
        // WHERE and ORDER BY are checked through that select's dump after the "|".
        return s + (u->Password.empty() ? "" : " PW " + u->Password) + " | " + dump(*u->Select);
    }
    if (auto* d = dynamic_cast<const TZDBSQLDelete*>(&c)) return "DELETE | " + dump(*d->Select);
    if (auto* r = dynamic_cast<const TZDBDDLRenameTable*>(&c))
        return "RENAME " + dumpTable(*r) + " TO " + r->NewTableName;
    if (auto* a = dynamic_cast<const TZDBDDLAlterTable*>(&c)) {
        std::string s = "ALTER " + dumpTable(*a);
        if (!a->DropFieldNames.empty()) s += " DROP " + join(a->DropFieldNames);
        // Old and new names are paired by position, so RenameNewNames must have at least as many
        // entries as RenameOldNames.
        for (size_t k = 0; k < a->RenameOldNames.size(); ++k)
            s += " RENAME " + a->RenameOldNames[k] + " TO " + a->RenameNewNames[k];
        if (!a->NewTableName.empty()) s += " TO " + a->NewTableName;
        return s;
    }
    if (auto* t = dynamic_cast<const TZDBDDLCreateTable*>(&c)) return "CREATE " + dumpTable(*t);
    if (auto* t = dynamic_cast<const TZDBDDLDropTable*>(&c)) return "DROP " + dumpTable(*t);
    if (auto* t = dynamic_cast<const TZDBDDLTruncateTable*>(&c)) return "TRUNCATE " + dumpTable(*t);
    if (auto* x = dynamic_cast<const TZDBDDLCreateIndex*>(&c))
        return std::string("CREATE ") + (x->Unique ? "UNIQUE " : "") + "INDEX " + x->IndexName + " ON " +
               (x->InMemory ? "MEMORY " : "") +
               (x->DatabaseFileName.empty() ? "" : x->DatabaseFileName + ".") + x->TableName +
               dumpIndexColumns(x->Columns) + (x->Password.empty() ? "" : " PW " + x->Password);
    // The file, table and index parts are always separated by "|", even when empty, so "DROP INDEX
    // t.ix" dumps as "|t|ix" and a misplaced part is visible.
    if (auto* x = dynamic_cast<const TZDBDDLDropIndex*>(&c))
        return "DROP INDEX " + x->DatabaseFileName + "|" + x->TableName + "|" + x->IndexName +
               (x->Password.empty() ? "" : " PW " + x->Password);
    if (dynamic_cast<const TZDBSQLStartTransaction*>(&c)) return "START";
    if (auto* x = dynamic_cast<const TZDBSQLCommit*>(&c))
        return "COMMIT" + std::string(x->Flush ? " FLUSH" : "");
    if (dynamic_cast<const TZDBSQLRollback*>(&c)) return "ROLLBACK";
    return "?";
}

// --- running scripts --------------------------------------------------------------------------

struct Script {
    // The processor keeps a pointer to the owner. Because owner is declared first, it is built
    // before the processor and destroyed after it.
    TestOwner owner;
    TZDBSQLProcessor processor{&owner};

    // The dumps of the script's commands joined by "; ".
    std::string parse(const std::string& sql) {
        // Text must be set before PrepareCommands. Parse errors surface as exceptions from these
        // calls, which error() below catches, so no partial list is returned.
        processor.SetSQLText(sql);
        processor.PrepareCommands();
        std::vector<std::string> parts;
        for (const auto& c : processor.Commands)
            parts.push_back(dump(*c));
        return join(parts, "; ");
    }
    // The native code and message of the error the script raises (0 and "" without one).
    std::pair<int, std::string> error(const std::string& sql) {
        // Runs the same parse and turns an EZDBException into its native code and message; a
        // script that parses returns {0, ""}.
        try {
            parse(sql);
        } catch (const EZDBException& e) {
            return {e.NativeErrorCode, e.what()};
        }
        return {0, ""};
    }
    // Parameters must be added before parse, since the parser substitutes their values while
    // parsing; the TOP :n test depends on that order.
    void param(const char* name, int32_t value) {
        TZDBSQLParam& p = processor.Params->Add();
        p.Name = name;
        p.SetAsInteger(value);
    }
};

// One script and its expected dump, with commands joined by "; ".
struct ParseCase {
    const char* sql;
    const char* expected;
};

// Each case gets a new Script, so no parameters, commands or owner flag carry over between cases;
// inMemory sets the owner's flag for every case in the call.
void expectDumps(std::initializer_list<ParseCase> cases, bool inMemory = false) {
    for (const ParseCase& c : cases) {
        Script s;
        s.owner.inMemory = inMemory;
        EXPECT_EQ(s.parse(c.sql), c.expected) << c.sql;
    }
}

struct ErrorCase {
    const char* sql;
    int code;
    const char* fragment; // a part of the message, or ""
};

// Checks the native code and that the message contains the fragment. An empty fragment is found at
// position 0 of any message, so "" checks the code alone.
void expectErrors(std::initializer_list<ErrorCase> cases) {
    for (const ErrorCase& c : cases) {
        Script s;
        auto [code, message] = s.error(c.sql);
        EXPECT_EQ(code, c.code) << c.sql << " -> " << message;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << c.sql << " -> " << message;
    }
}

// --- queries ----------------------------------------------------------------------------------

TEST(SelectSyntax, SetOperatorsGroupAndOrderBind) {
    // Set operators are left-associative with INTERSECT binding tighter; MINUS is read as EXCEPT,
    // and parentheses decide where a trailing ORDER BY attaches.
    expectDumps({
        {"SELECT a FROM t UNION SELECT b FROM u INTERSECT SELECT c FROM v",
         "([SELECT a FROM t] UNION ([SELECT b FROM u] INTERSECT [SELECT c FROM v]))"},
        {"select a from t except select a from u minus all select a from v",
         "(([SELECT a FROM t] EXCEPT [SELECT a FROM u]) EXCEPT ALL [SELECT a FROM v])"},
        {"(SELECT a FROM t UNION SELECT b FROM u) INTERSECT SELECT c FROM v",
         "(([SELECT a FROM t] UNION [SELECT b FROM u]) INTERSECT [SELECT c FROM v])"},
        {"SELECT * FROM t UNION ALL CORRESPONDING BY (a, b) SELECT * FROM u",
         "([SELECT * FROM t] UNION ALL CORRESPONDING(a,b) [SELECT * FROM u])"},
        {"SELECT * FROM t UNION CORRESPONDING SELECT * FROM u",
         "([SELECT * FROM t] UNION CORRESPONDING [SELECT * FROM u])"},
        // A trailing ORDER BY belongs to the last select unless that select is parenthesised.
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY 1",
         "([SELECT a FROM t] UNION [SELECT a FROM u ORDER BY 1])"},
        {"(SELECT a FROM t UNION SELECT a FROM u) ORDER BY 1 DESC, x.b ASC",
         "([SELECT a FROM t] UNION [SELECT a FROM u]) ORDER BY 1 DESC,x.b"},
        {"SELECT a FROM t UNION (SELECT a FROM u) ORDER BY a",
         "([SELECT a FROM t] UNION [SELECT a FROM u]) ORDER BY a"},
    });
}

TEST(SelectSyntax, SelectClauses) {
    // TOP accepts a parameter, which is resolved to its value at parse time (3 here) rather than
    // kept as a name.
    Script top;
    top.param("n", 3);
    EXPECT_EQ(top.parse("SELECT DISTINCT TOP :n, 2 a FROM t"), "[SELECT DISTINCT TOP 3,2 a FROM t]");
    // The duplicate case shows case-insensitive matching: "A" collides with "a" and gets "A_1".
    // The next "a" skips "a_1", already taken, and becomes "a_2"; "t.a" is not treated as a
    // repeat.
    expectDumps({
        {"SELECT TOP 5, 10 * FROM t", "[SELECT TOP 5,10 * FROM t]"},
        {"SELECT ALL TOP 0 * FROM t", "[SELECT TOP 0,-1 * FROM t]"},
        // A repeated column becomes an expression item named after the first free number.
        {"SELECT a, A, a_1, a, t.a FROM t", "[SELECT a, {A} dup AS A_1, a_1, {a} dup AS a_2, t.a FROM t]"},
        {"SELECT a, a AS b FROM t", "[SELECT a, {a} dup AS b FROM t]"},
        {"SELECT t.*, *, x + 1 total, b AS 'B c', c [d] FROM t",
         "[SELECT t.*, *, {+(x,1)} AS total, b AS B c, c AS d FROM t]"},
        {"SELECT * INTO MEMORY IMMEDIATE r FROM t", "[SELECT * FROM t] INTO MEMORY IMMEDIATE r"},
        {"SELECT a INTO 'f.zdb'.r FROM t", "[SELECT a FROM t] INTO f.zdb.r"},
        // Select-list aliases stand for their items in WHERE and HAVING (not after SELECT *).
        {"SELECT a + 1 AS x, b y FROM t WHERE x > 2 AND y = t.y GROUP BY a, t.b HAVING COUNT(*) > 1 ORDER BY "
         "y",
         "[SELECT {+(a,1)} AS x, b AS y FROM t WHERE AND(>(+(a,1),2),=(b,t.y)) GROUP BY a,t.b "
         "HAVING >(COUNT(*)(),1) ORDER BY y]"},
        {"SELECT COUNT(*) n FROM t GROUP BY k HAVING n > 1",
         "[SELECT {COUNT(*)()} AS n FROM t GROUP BY k HAVING >(COUNT(*)(),1)]"},
        {"SELECT * FROM t WHERE x > 2", "[SELECT * FROM t WHERE >(x,2)]"},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE c = 1)",
         "[SELECT a FROM t WHERE op10(a,([SELECT b FROM u WHERE =(c,1)]))]"},
    });
}

TEST(SelectSyntax, TableReferencesAndJoins) {
    // Joins chain to the left, a comma starts a new FROM entry, a bare JOIN is INNER, and a
    // parenthesised single table loses its parentheses.
    expectDumps({
        {"SELECT * FROM a LEFT JOIN b ON a.id = b.id RIGHT OUTER JOIN c USING (k)",
         "[SELECT * FROM ((a LEFT b ON =(a.id,b.id)) RIGHT c USING(k))]"},
        {"SELECT * FROM a CROSS JOIN b NATURAL FULL OUTER JOIN c, d JOIN e USING (x, y)",
         "[SELECT * FROM ((a CROSS b) NATURAL FULL c), (d INNER e USING(x,y))]"},
        {"SELECT * FROM a NATURAL JOIN b INNER JOIN c ON c.k = b.k",
         "[SELECT * FROM ((a NATURAL INNER b) INNER c ON =(c.k,b.k))]"},
        {"SELECT * FROM (a JOIN b ON a.x = b.y) j, (SELECT x FROM u UNION SELECT y FROM v) AS d",
         "[SELECT * FROM (a INNER b ON =(a.x,b.y)) AS j, (([SELECT x FROM u] UNION [SELECT y FROM v])) AS "
         "d]"},
        {"SELECT * FROM (t) x", "[SELECT * FROM t AS x]"},
        {"SELECT * FROM MEMORY 'db.zdb'.t AS [my t] PASSWORD 'pw', u",
         "[SELECT * FROM MEMORY db.zdb.t PW pw AS my t, u]"},
        // A JOIN's ON condition sees the select-list aliases too.
        {"SELECT a.v w FROM a JOIN b ON w = b.v", "[SELECT a.v AS w FROM (a INNER b ON =(a.v,b.v))]"},
    });
    // Tables take the owner's in-memory flag unless the statement says MEMORY.
    expectDumps({{"SELECT * FROM t, (u)", "[SELECT * FROM MEMORY t, MEMORY u]"}}, true);
}

TEST(SelectSyntax, Errors) {
    expectErrors({
        {"SELECT * FROM t x\n  y", 20260, "End of SQL command expected, but 'y' found at line 2, column 3"},
        {"SELECT 1", 30184, "Token 'FROM' expected, but '' found"},
        {"SELECT , FROM t", 30160, "Expression expected, but ','"},
        {"SELECT TOP x * FROM t", 30158, "Integer expected, but 'x'"},
        {"SELECT TOP 99999999999 * FROM t", 30158, ""},
        {"SELECT TOP 5, y * FROM t", 30159, ""},
        {"SELECT a AS 1 FROM t", 30162, ""},
        {"SELECT * INTO , FROM t", 30165, ""},
        {"SELECT * INTO a., FROM t", 30166, ""},
        {"SELECT * FROM ,", 30180, ""},
        {"SELECT * FROM t, ,", 30181, ""},
        {"SELECT * FROM", 30161, "Unexpected end of SQL command found at line 1, column 10"},
        {"SELECT * FROM (,)", 30179, ""},
        {"SELECT * FROM t AS 'x'", 30177, ""},
        {"SELECT * FROM t 'x'", 20260, "'x'"},
        {"SELECT * FROM t PASSWORD pw", 30178, ""},
        {"SELECT * FROM a LEFT b", 30175, "Token 'JOIN' expected, but 'b' found"},
        {"SELECT * FROM a LEFT WHERE", 30175, "'WHERE'"},
        {"SELECT * FROM a LEFT", 30171, ""},
        {"SELECT * FROM a CROSS", 30168, ""},
        {"SELECT * FROM a JOIN ,", 30176, ""},
        {"SELECT * FROM a JOIN b USING k", 30167, "Token '(' expected, but 'k'"},
        {"SELECT * FROM a JOIN b USING (a + 1)", 10408, "Field name expected, but expression 'a...'"},
        {"SELECT * FROM a JOIN b USING (k, a + 1)", 10407, ""},
        {"SELECT * FROM a JOIN b USING (k, 1)", 10406, ""},
        {"SELECT * FROM t WHERE", 30118, ""},
        {"SELECT * FROM t GROUP a", 30185, "Token 'BY' expected, but 'a'"},
        {"SELECT * FROM t GROUP BY a + 1", 10412, ""},
        {"SELECT * FROM t GROUP BY a, b + 1", 10411, ""},
        {"SELECT * FROM t GROUP BY a, 1", 10410, ""},
        {"SELECT * FROM t ORDER a", 30188, ""},
        {"SELECT * FROM t ORDER BY 1.5", 30187, ""},
        {"SELECT * FROM t ORDER BY t.,", 30186, ""},
        {"SELECT * FROM t ORDER BY a, 1.5", 30189, ""},
        {"SELECT a FROM t UNION x", 30194, "Token 'SELECT' expected, but 'x'"},
        {"SELECT a FROM t UNION CORRESPONDING BY a SELECT a FROM u", 30193, ""},
        {"SELECT a INTO x FROM t UNION SELECT a FROM u", 20272, "UNION subselect cannot contain INTO caluse"},
        {"SELECT a FROM t UNION SELECT a INTO x FROM u", 20272, ""},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM u x y)", 20260, "'y'"},
        {"SELECT a FROM t WHERE a = (SELECT b FROM u x y)", 30492, ""},
        // an aggregate of an aggregate
        {"SELECT MAX(COUNT(*)) FROM t GROUP BY a", 30064,
         "Unexpected token 'COUNT' found at line 1, column 12"},
        {"SELECT a FROM t GROUP BY a HAVING SUM(1 + MIN(b)) > 1", 30064, ""},
    });
    // A negative row count or first row is refused, not taken as "no TOP".
    for (const char* sql : {"SELECT TOP :p * FROM t", "SELECT TOP 1, :p * FROM t"}) {
        // Each statement gets its own Script so that its parameter p is -1. Index 11 is ':' only
        // in the first statement, where the count is the parameter and 30158 is expected; in the
        // second the first row is the parameter and 30159 is expected.
        Script s;
        s.param("p", -1);
        EXPECT_EQ(s.error(sql).first, sql[11] == ':' ? 30158 : 30159) << sql;
    }
}

// Builds text nested 5000 deep in four ways: parenthesised queries, parenthesised tables, IN
// subqueries and nested WHERE conditions. Each must fail with 30064 rather than overflow the stack
// while parsing.
TEST(SelectSyntax, DeepNestingIsRefusedNotOverflowed) {
    auto nest = [](const std::string& open, const std::string& inner, const std::string& close, int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += open;
        s += inner;
        for (int i = 0; i < depth; ++i)
            s += close;
        return s;
    };
    const int depth = 5000;
    for (const std::string& sql : {
             nest("(", "SELECT a FROM t", ")", depth),
             "SELECT * FROM " + nest("(", "t", ")", depth),
             nest("SELECT a FROM t WHERE a IN (", "SELECT a FROM t", ")", depth),
             "SELECT a FROM t WHERE " + nest("a IN (SELECT a FROM t WHERE (", "a = 1", "))", depth),
         }) {
        Script s;
        EXPECT_EQ(s.error(sql).first, 30064) << sql.substr(0, 60);
    }
    // Nesting within the bound parses.
    Script s;
    // Twenty levels of parentheses around one select parse and collapse to the plain select.
    EXPECT_EQ(s.parse(nest("(", "SELECT a FROM t", ")", 20)), "[SELECT a FROM t]");
}

// --- dispatch ---------------------------------------------------------------------------------

TEST(StatementDispatch, ScriptsBecomeOneCommandPerStatement) {
    // Statements are split on ";" and matched case-insensitively; the optional words TABLE and
    // WORK leave no trace in the dump.
    expectDumps({
        {"INSERT INTO t VALUES (1); insert into t values (2);\nSELECT * FROM t;",
         "INSERT t VALUES (1); INSERT t VALUES (2); [SELECT * FROM t]"},
        {"RENAME a TO b; RENAME TABLE a TO b", "RENAME a #4 TO b; RENAME a #4 TO b"},
        {"START TRANSACTION; COMMIT; COMMIT WORK FLUSH; ROLLBACK WORK",
         "START; COMMIT; COMMIT FLUSH; ROLLBACK"},
    });
    // An empty script and one holding only separators and a comment both give the blank-command
    // error; an error in any statement rejects the whole script.
    expectErrors({
        {"", 30145, "Blank SQL command"},
        {" ; ;-- nothing\n", 30145, ""},
        {"CREATE", 30148, "Unexpected end of SQL command found at line 1, column 1"},
        {"CREATE VIEW v", 30147, "Object type keyword expected, but 'VIEW'"},
        {"DROP", 30150, ""},
        {"DROP VIEW x", 30149, "'VIEW'"},
        {"ALTER", 30152, ""},
        {"ALTER INDEX x", 30151, "'INDEX'"},
        {"RENAME", 30353, ""},
        {"GRANT x", 30153, "SQL token expected, but 'GRANT'"},
        {"x = 1", 30154, "'x'"},
        // A parse error anywhere in the script: the statements before it stay unexecuted.
        {"INSERT INTO t VALUES (1); SELECT * FROM", 30161, ""},
        {"START", 30459, ""},
        {"START WORK", 30460, "Token 'TRANSACTION' expected, but 'WORK'"},
        {"START TRANSACTION NOW", 20260, ""},
    });
}

// --- data changes -----------------------------------------------------------------------------

TEST(DataChangeSyntax, InsertUpdateDelete) {
    // A string parameter can name the target table as well as supply a value; the same parameter
    // gives T2 as the name and 'T2' as the constant.
    Script p;
    TZDBSQLParam& name = p.processor.Params->Add();
    name.Name = "tab";
    name.SetAsString("T2");
    EXPECT_EQ(p.parse("INSERT INTO :tab VALUES (:tab)"), "INSERT T2 VALUES ('T2')");
    // A parenthesised or bare SELECT source is stored as the insert's select, not as a row;
    // bracketed column names lose their brackets.
    expectDumps({
        {"INSERT INTO t VALUES (1, 'x'), (2, NULL)", "INSERT t VALUES (1,'x'),(2,NULL)"},
        {"INSERT INTO MEMORY 'f.zdb'.t PASSWORD 'p' (a, [select]) VALUES (a + 1, (SELECT MAX(b) FROM u))",
         "INSERT MEMORY f.zdb.t PW p (a,select) VALUES (+(a,1),([SELECT {MAX(b)} FROM u]))"},
        {"INSERT INTO t (a) SELECT x FROM u", "INSERT t (a) SELECT x FROM u"},
        {"INSERT INTO t (a) (SELECT x FROM u)", "INSERT t (a) SELECT x FROM u"},
        {"INSERT INTO t (SELECT x FROM u)", "INSERT t SELECT x FROM u"},
        {"UPDATE t SET t.a = 1, b = b + 1 WHERE a > 0 ORDER BY a",
         "UPDATE SET a=1,b=+(b,1) | SELECT * FROM t WHERE >(a,0) ORDER BY a"},
        {"UPDATE MEMORY t x PASSWORD 'p' SET a = NULL",
         "UPDATE SET a=NULL PW p | SELECT * FROM MEMORY t AS x"},
        {"UPDATE t SET (a, b) = (SELECT x, y FROM u) WHERE k = 1",
         "UPDATE SET (a,b)=([SELECT x, y FROM u]) | SELECT * FROM t WHERE =(k,1)"},
        {"DELETE FROM t WHERE a = 1", "DELETE | SELECT * FROM t WHERE =(a,1)"},
        {"DELETE FROM t x WHERE x.a = 1", "DELETE | SELECT * FROM t AS x WHERE =(x.a,1)"},
    });
    // The VALUES count check reports the expected and found counts, together with the position of
    // the first short row.
    expectErrors({
        {"INSERT", 30205, ""},
        {"INSERT t", 30206, "Token 'INTO' expected, but 't'"},
        {"INSERT INTO ,", 30207, ""},
        {"INSERT INTO MEMORY ,", 30208, ""},
        {"INSERT INTO t", 30209, ""},
        {"INSERT INTO f.,", 30493, ""},
        {"INSERT INTO t PASSWORD x", 30210, ""},
        {"INSERT INTO t PASSWORD 'x'", 30211, ""},
        {"INSERT INTO t (1)", 2156, ""},
        {"INSERT INTO t (a b)", 30212, ""},
        {"INSERT INTO t (a)", 30213, ""},
        {"INSERT INTO t (SELECT a FROM u x y)", 20256, ""},
        {"INSERT INTO t VALUES 1", 30214, ""},
        {"INSERT INTO t VALUES (1), 2", 30214, ""},
        {"INSERT INTO t VALUES (,)", 30357, "Error parsing parameter ','"},
        {"INSERT INTO t (a, b) VALUES (1)", 20259, "2 <> 1. Found at line 1, column 29"},
        // Every row is checked, not just the first.
        {"INSERT INTO t (a, b) VALUES (1, 2), (3)", 20259, "2 <> 1"},
        // Nothing that would be dropped silently: a second row without comma, a value without one.
        {"INSERT INTO t VALUES (1) (2)", 20260, ""},
        {"INSERT INTO t VALUES (1 2)", 30212, "but '2'"},
        {"INSERT INTO t (a) x", 20260, ""},
        {"UPDATE ,", 30217, ""},
        {"UPDATE MEMORY ,", 30218, ""},
        {"UPDATE t AS 'x'", 30177, ""},
        {"UPDATE t PASSWORD p", 30219, ""},
        {"UPDATE t x y", 30220, "Token 'SET' expected, but 'y'"},
        {"UPDATE t SET a 1", 30221, ""},
        {"UPDATE t SET a = 1 ORDER BY a", 30222, "Token ',' expected, but 'ORDER'"},
        {"UPDATE t SET a = 1,", 30223, ""},
        {"UPDATE t SET a =", 30136, "at line 1, column 16"},
        {"UPDATE t SET (a b) = (SELECT x FROM u)", 30494, ""},
        {"UPDATE t SET (a) (SELECT x FROM u)", 30495, ""},
        {"UPDATE t SET (a) = 1", 30194, ""},
        {"UPDATE t SET (a) = (SELECT x FROM u) x", 20260, ""},
        {"UPDATE t SET a = 1 WHERE a = 1 x", 20260, "'x'"},
        {"DELETE", 30224, ""},
        {"DELETE t WHERE a = 1", 30184, "Token 'FROM' expected, but 't'"},
        // A misspelt WHERE must not turn into an alias that makes the statement delete everything.
        {"DELETE FROM t WHER a = 1", 20260, "'a' found at line 1, column 20"},
    });
}

// --- DDL --------------------------------------------------------------------------------------

TEST(DDLSyntax, Tables) {
    // Column and index definitions come in any order in one list, so inline constraints and
    // separate index clauses end up in IndexDefs in the order they are written.
    expectDumps({
        {"CREATE TABLE t (id AUTOINC(INTEGER, INCREMENT 2, INITIALVALUE 10), name VARCHAR(20) NOT NULL "
         "DEFAULT 'x', PRIMARY KEY (id))",
         "CREATE t #0 (id:12 inc=2 init=10; name:2(20) req=1 default=3:x; PK IX (id))"},
        {"CREATE TABLE IF NOT EXISTS MEMORY f.t PASSWORD 'p' (a INTEGER DEFAULT -1 MINVALUE -5 MAXVALUE 7 "
         "PRIMARY KEY, b GUID UNIQUE NULL, c BLOB BLOBBLOCKSIZE 512 BLOBCOMPRESSIONMODE 3 "
         "BLOBCOMPRESSIONALGORITHM zlib, d FLOAT DEFAULT 1.5 NOMINVALUE, UNIQUE INDEX ux (a DESC NOCASE, b "
         "ASC), "
         "INDEX (c), PRIMARY KEY pk (a))",
         "CREATE MEMORY f.t PW p #1 (a:7 default=8:-1 min=8:-5 max=8:7; b:36 req=0; c:31 block=512 mode=3 "
         "algo=1; "
         "d:21 default=13:1.5 min=NULL; PK IX (a); UQ IX (b); UQ IX ux(a DESC NOCASE,b); IX (c); PK IX "
         "pk(a))"},
        {"CREATE TABLE t (a AUTOINC(LARGEINT, NOMAXVALUE, NOMINVALUE, CYCLED, STARTVALUE -3), "
         "b AUTOINCWORD(MAXVALUE 9, NOCYCLED), c AUTOINC(AUTOINCBYTE), d BYTES(4) DEFAULT x)",
         "CREATE t #0 (a:16 init=-3 amin=0 amax=9223372036854775807 cycled=1; b:18 amax=9 cycled=0; c:17; "
         "d:29(4) default=3:x)"},
        {"DROP TABLE IF EXISTS t; DROP TABLE MEMORY t; TRUNCATE TABLE t; TRUNCATE f.t",
         "DROP t #1; DROP MEMORY t #0; TRUNCATE t #0; TRUNCATE f.t #0"},
        // DROP names every column, with or without the optional word or parentheses.
        {"ALTER TABLE t DROP a, b; ALTER TABLE t DROP COLUMN a; ALTER TABLE t DROP (a, b)",
         "ALTER t #1 DROP a,b; ALTER t #1 DROP a; ALTER t #1 DROP a,b"},
        // MODIFY records only what the statement names.
        {"ALTER TABLE t ADD (IF NOT EXISTS x WORD, UNIQUE INDEX (x)); ALTER TABLE t MODIFY (a VARCHAR(30))",
         "ALTER t #0 (IFNE x:10; UQ IX (x)); ALTER t #2 (a:2(30))"},
        {"ALTER TABLE t RENAME COLUMN a TO b; ALTER TABLE t RENAME a TO b; ALTER TABLE t RENAME TO u",
         "ALTER t #3 RENAME a TO b; ALTER t #3 RENAME a TO b; ALTER t #4 TO u"},
    });
    // Repeated column attributes are refused, as with DEFAULT twice, and AUTOINC accepts only the
    // integer types it lists.
    expectErrors({
        {"CREATE TABLE", 30249, ""},
        {"CREATE TABLE IF EXISTS t (a INTEGER)", 30486, "Token 'NOT' expected, but 'EXISTS'"},
        {"CREATE TABLE IF NOT t (a INTEGER)", 30487, ""},
        {"CREATE TABLE t a", 30226, ""},
        {"CREATE TABLE t (1 INTEGER)", 30227, ""},
        {"CREATE TABLE t (a 5)", 30228, ""},
        {"CREATE TABLE t (a INT)", 30232, "Unknown field type 'INT'"},
        {"CREATE TABLE t (a VARCHAR)", 30233, ""},
        {"CREATE TABLE t (a VARCHAR(x))", 30235, ""},
        {"CREATE TABLE t (a VARCHAR(5 x))", 30236, ""},
        {"CREATE TABLE t (a INTEGER NOT 5)", 2011, "'NULL' expected (for NOT NULL), but '5'"},
        {"CREATE TABLE t (a INTEGER NULL 5)", 30229, ""},
        {"CREATE TABLE t (a INTEGER DEFAULT 1 DEFAULT 2)", 30299,
         "default value for column 'a' declared twice"},
        {"CREATE TABLE t (a INTEGER MINVALUE x)", 30292, ""},
        {"CREATE TABLE t (a AUTOINC(FLOAT))", 30295, "Unsupported Autoinc DataType (FLOAT)"},
        {"CREATE TABLE t (a AUTOINCWORD(SMALLINT))", 30294, ""},
        {"CREATE TABLE t (a AUTOINC(INCREMENT x))", 30292, ""},
        {"CREATE TABLE t (a AUTOINC(CYCLED x))", 30294, ""},
        {"CREATE TABLE t (UNIQUE a (x))", 30267, ""},
        {"CREATE TABLE t (UNIQUE KEY (x))", 30268, ""},
        {"CREATE TABLE t (INDEX 5 (x))", 30269, ""},
        {"CREATE TABLE t (IF a b INTEGER)", 30488, ""},
        {"CREATE TABLE t (a INTEGER) x", 30246, "Unexpected token 'x'"},
        {"CREATE TABLE t PASSWORD x (a INTEGER)", 30238, ""},
        {"DROP TABLE", 30251, ""},
        {"DROP TABLE IF t", 30485, ""},
        {"DROP TABLE t x", 30246, ""},
        {"TRUNCATE", 30490, ""},
        {"TRUNCATE t x", 30246, ""},
        {"ALTER TABLE", 30261, ""},
        {"ALTER TABLE t", 30253, ""},
        {"ALTER TABLE t foo", 30253, "ADD, DROP or MODIFY keyword expected, but 'foo'"},
        {"ALTER TABLE t SELECT", 30252, ""},
        {"ALTER TABLE t RENAME a b", 30352, ""},
        {"ALTER TABLE t DROP a x", 20260, ""},
        {"ALTER TABLE t DROP a, 1", 10406, ""},
        {"RENAME TABLE", 30354, ""},
        {"RENAME TABLE a b", 30355, ""},
        {"RENAME a TO b c", 20260, ""},
    });
}

TEST(DDLSyntax, Indexes) {
    // Options inside an index column list are read as written: in "a DESC ASC CASE" the later
    // words win, and PASSWORD may appear as the last entry of the column list.
    expectDumps({
        {"CREATE UNIQUE INDEX ix ON t (a DESC NOCASE, b)", "CREATE UNIQUE INDEX ix ON t(a DESC NOCASE,b)"},
        {"CREATE INDEX ix ON MEMORY f.t (a DESC ASC CASE, PASSWORD 'p')",
         "CREATE INDEX ix ON MEMORY f.t(a) PW p"},
        {"DROP INDEX f.t.ix; DROP INDEX t.ix PASSWORD 'p'", "DROP INDEX f|t|ix; DROP INDEX |t|ix PW p"},
    });
    // DROP INDEX requires at least a table and index name, and more than three dotted parts leaves
    // tokens over.
    expectErrors({
        {"CREATE UNIQUE x", 30267, ""},
        {"CREATE UNIQUE TABLE", 30268, "'INDEX' keyword expected, but 'TABLE'"},
        {"CREATE INDEX 5", 30269, ""},
        {"CREATE INDEX ix t (a)", 30270, ""},
        {"CREATE INDEX ix SET t (a)", 30271, ""},
        {"CREATE INDEX ix ON t a", 30273, ""},
        {"CREATE INDEX ix ON t (5)", 30274, ""},
        {"CREATE INDEX ix ON t (a, PASSWORD x)", 30275, ""},
        {"CREATE INDEX ix ON t (PASSWORD 'x' y)", 30276, ""},
        {"CREATE INDEX ix ON t (a) b", 20260, ""},
        {"DROP INDEX", 30278, ""},
        {"DROP INDEX ix", 30498, "Table name expected, but 'ix'"},
        {"DROP INDEX t.", 30281, ""},
        {"DROP INDEX t.ix PASSWORD x", 30282, ""},
        {"DROP INDEX a.b.c.d", 20260, ""},
    });
}

} // namespace
