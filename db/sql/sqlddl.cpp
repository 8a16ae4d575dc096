/*
 * Parses the table and index DDL statements (CREATE, DROP, TRUNCATE, ALTER and RENAME TABLE,
 * CREATE and DROP INDEX) from the command's token stream into field, index and name members. It
 * then executes them against a TZDBTable reached through a TZDBSQLTarget. Each Parse walks tokens
 * with NextToken, NextTokenExpect and nextOrEnd, and on bad input raises an EZDBException carrying
 * a numbered code and the offending token's text, line and column. Execute reads only what Parse
 * stored; ALTER TABLE reuses IfExistsFlag to record which action was parsed. ALTER TABLE ADD, DROP
 * and MODIFY are applied by creating a new table under the original name and copying all records
 * into it.
 */
#include "db/sql/sqlddl.h"

#include <limits>

#include "db/base/compress.h"
#include "db/base/datatypes.h"
#include "db/base/uniquename.h"
#include "db/sql/localcursor.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

constexpr const char* kUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
constexpr const char* kUnexpectedToken = "Unexpected token '%s' found at line %d, column %d";
constexpr const char* kFieldNameExpected = "Field name expected, but '%s' found at line %d, column %d";
constexpr const char* kTableNameExpected = "Table name expected, but '%s' found at line %d, column %d";
constexpr const char* kIntegerExpected = "Integer expected, but '%s' found at line %d, column %d";
constexpr const char* kCloseOrComma = "')' or ',' symbol expected, but '%s' found at line %d, column %d";
constexpr const char* kOpenExpected = "'(' symbol expected, but '%s' found at line %d, column %d";
constexpr const char* kIndexExpected = "'INDEX' keyword expected, but '%s' found at line %d, column %d";
constexpr const char* kIndexNameExpected = "index name expected, but '%s' found at line %d, column %d";
constexpr const char* kActionExpected =
    "ADD, DROP or MODIFY keyword expected, but '%s' found at line %d, column %d";
// Tokens that may stand for a name: any string kind plus reserved words, so a column or index may
// carry a keyword as its name.
constexpr TTokenTypes kNameKinds = kStringKinds | TokenTypes({tktReservedWord});

// Formats the message with the token's text, line and column, so format must hold one %s and then
// two %d, in that order.
[[noreturn]] void raiseFound(const TToken& t, int code, const char* format) {
    throw EZDBException::CreateFmt(code, format, {t.Text, t.Line, t.Column});
}

bool isSign(const TToken& t) {
    return t.TokenType == tktString && (t.Text == "-" || t.Text == "+");
}

// "(" name {ASC | DESC | CASE | NOCASE | other} {"," ...} ")" from the current token "(";
// leaves the lexer after ")". With password, an element PASSWORD 'text' sets it.
void parseIndexColumns(TZDBSQLCommand& c, std::vector<TZDBSQLIndexColumn>& columns, int endCode,
                       std::string* password) {
    // t is a reference to c.Token, so it follows every NextToken call below rather than holding a
    // copy.
    const TToken& t = c.Token;
    if (t.TokenType != tktLeftParenthesis) raiseFound(t, 30273, kOpenExpected);
    auto next = [&] {
        if (!c.NextToken()) throw EZDBException::CreateFmt(endCode, kUnexpectedEnd, {t.Line, t.Column});
    };
    for (;;) {
        next();
        // The PASSWORD element is recognised only when a password pointer is passed, as CREATE
        // INDEX does; elsewhere PASSWORD is read as a column name.
        if (password && TZDBLexer::IsReservedWord(t, rwPASSWORD)) {
            c.NextTokenExpect(
                TokenTypes({tktQuotedString}), 30275,
                "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line "
                "%d, column %d");
            *password = t.Text;
            // Leaves t on ')' or ',', so the check after the branch either ends the list or starts
            // the next element.
            c.NextTokenExpect(TokenTypes({tktRightParenthesis, tktComma}), 30276, kCloseOrComma);
        } else {
            if (!InTokenTypes(kNameKinds, t.TokenType)) raiseFound(t, 30274, kFieldNameExpected);
            TZDBSQLIndexColumn column;
            column.Name = t.Text;
            // Modifiers run until ',' or ')', and the last ASC/DESC and the last CASE/NOCASE win.
            // For example '(a DESC NOCASE, b)' gives column a Descending=1 and CaseInsensitive=1,
            // and column b both 0.
            for (next(); t.TokenType != tktComma && t.TokenType != tktRightParenthesis; next()) {
                if (TZDBLexer::IsReservedWord(t, rwASC) || TZDBLexer::IsReservedWord(t, rwDESC))
                    column.Descending = TZDBLexer::IsReservedWord(t, rwDESC) ? 1 : 0;
                else if (TZDBLexer::IsReservedWord(t, rwCASE) || TZDBLexer::IsReservedWord(t, rwNOCASE))
                    column.CaseInsensitive = TZDBLexer::IsReservedWord(t, rwNOCASE) ? 1 : 0;
            }
            columns.push_back(std::move(column));
        }
        // A ',' falls through to the next loop turn, whose next() moves onto the following
        // element.
        if (t.TokenType == tktRightParenthesis) {
            c.NextToken();
            return;
        }
    }
}

// The integer at the current token, with an optional sign token before it; raises code.
int64_t readInteger(TZDBSQLCommand& c, int code, int64_t min, int64_t max) {
    // Leaves the current token on the integer itself, so callers must step past it. For example
    // '-' '7' raises code when min is 0, but returns -7 when min is kInt64Min.
    bool negative = false;
    if (isSign(c.Token)) {
        negative = c.Token.Text == "-";
        c.NextTokenExpect(TokenTypes({tktInt}), code, kIntegerExpected);
    }
    int64_t v = 0;
    if (c.Token.TokenType != tktInt || !plat::TryStrToInt64(c.Token.Text, v))
        raiseFound(c.Token, code, kIntegerExpected);
    if (negative) v = -v;
    if (v < min || v > max) raiseFound(c.Token, code, kIntegerExpected);
    return v;
}

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

} // namespace

// --- shared table statements ------------------------------------------------------------------

void TZDBDDLTableManipulation::checkNoTokenLeft() {
    // Any token still present after the statement is an error.
    if (RefreshToken()) failFound(30246, kUnexpectedToken);
}

// Precondition: the current token is '('. Elements are read separated by commas, and after ')' the
// lexer sits on the token that follows it.
void TZDBDDLTableManipulation::parseElementList(int openCode) {
    if (Token.TokenType != tktLeftParenthesis) failExpected(openCode, "(");
    NextToken();
    while (!atEnd()) {
        if (!isKind(kNameKinds)) failFound(30227, kFieldNameExpected);
        parseElement();
        if (Token.TokenType == tktRightParenthesis) {
            NextToken();
            return;
        }
        if (atEnd()) return;
        if (Token.TokenType != tktComma) failFound(30229, kCloseOrComma);
        NextToken();
    }
}

// Dispatches one element: PRIMARY [KEY] [name] (columns), UNIQUE INDEX ..., INDEX [name]
// (columns), and anything else as a column definition.
void TZDBDDLTableManipulation::parseElement() {
    TZDBSQLIndexDef def;
    if (isWord(rwPRIMARY)) {
        NextToken();
        if (isWord(rwKEY)) NextToken();
        def.Primary = 1;
        // A name token between PRIMARY KEY and '(' becomes the constraint's own name; without one,
        // constraintIndexName derives the name at execution.
        if (Token.TokenType != tktLeftParenthesis && isKind(kNameKinds)) {
            def.Name = Token.Text;
            NextToken();
        }
        parseIndexColumns(*this, def.Fields, 30333, nullptr);
        IndexDefs.push_back(std::move(def));
        return;
    }
    if (isWord(rwUNIQUE)) {
        def.Unique = 1;
        // UNIQUE must be followed by the INDEX keyword, and the Unique flag travels in def into
        // parseIndexElement.
        if (!NextToken() || !isKind(TokenTypes({tktReservedWord}))) failFound(30267, kIndexExpected);
        if (!isWord(rwINDEX)) failFound(30268, kIndexExpected);
    }
    if (isWord(rwINDEX)) {
        parseIndexElement(std::move(def));
        return;
    }
    parseColumn();
}

// Entered on INDEX; an optional index name may come before the column list.
void TZDBDDLTableManipulation::parseIndexElement(TZDBSQLIndexDef def) {
    NextToken();
    if (Token.TokenType != tktLeftParenthesis) {
        if (!isKind(kNameKinds)) failFound(30269, kIndexNameExpected);
        def.Name = Token.Text;
        NextToken();
    }
    parseIndexColumns(*this, def.Fields, 30333, nullptr);
    IndexDefs.push_back(std::move(def));
}

void TZDBDDLTableManipulation::parseColumn() {
    // The entry is added to FieldDefs first and then filled in place through the reference.
    TSQLFieldDef& def = FieldDefs.Add();
    // IF NOT EXISTS before the name lets ALTER TABLE ADD skip this column when the table already
    // has it.
    if (isWord(rwIF)) {
        NextTokenExpect(0, 30488, nullptr);
        if (!isWord(rwNOT)) failExpected(30488, "NOT");
        NextTokenExpect(0, 30489, nullptr);
        if (!isWord(rwEXISTS)) failExpected(30489, "EXISTS");
        NextTokenExpect(kNameKinds, 30227, kFieldNameExpected);
        def.IfNotExists = 1;
    }
    def.Name = Token.Text;
    NextTokenExpect(TokenTypes({tktString, tktBracketedString, tktReservedWord}), 30228,
                    "Field type expected, but '%s' found at line %d, column %d");
    def.DataType = NameToDataType(Token.Text);
    if (def.DataType == dtNone) failFound(30232, "Unknown field type '%s' at line %d, column %d");
    def.DataTypeGiven = 1;
    // String types other than dtGuid, and all bytes types, need a size in parentheses. For example
    // '(40)' stores Size 40 and sets SizeGiven.
    if ((IsStringDataType(def.DataType) && def.DataType != dtGuid) || IsBytesDataType(def.DataType)) {
        NextTokenExpect(TokenTypes({tktLeftParenthesis}), 30233, kOpenExpected);
        NextTokenExpect(TokenTypes({tktInt}), 30235,
                        "Decimal constant expected, but '%s' found at line %d, column %d");
        if (!plat::TryStrToInt(Token.Text, def.Size))
            failFound(30235, "Decimal constant expected, but '%s' found at line %d, column %d");
        def.SizeGiven = 1;
        NextTokenExpect(TokenTypes({tktRightParenthesis}), 30236, kCloseOrComma);
    }
    NextToken();
    // An autoinc type may take an option list in parentheses right after the type.
    if (IsAutoincDataType(def.DataType) && Token.TokenType == tktLeftParenthesis) parseAutoincOptions(def);

    // Column options run until the ',' or ')' that ends this element. Each branch leaves the
    // current token on the option's last token, and the NextToken after the chain steps past it.
    while (!atEnd() && Token.TokenType != tktComma && Token.TokenType != tktRightParenthesis) {
        bool checkNext = true;
        if (isWord(rwNOT)) {
            nextOrEnd(30237);
            if (!isWord(rwNULL))
                failFound(2011, "'NULL' expected (for NOT NULL), but '%s' found at line %d, column %d");
            def.RequiredGiven = def.Required = 1;
        } else if (isWord(rwNULL)) {
            def.RequiredGiven = 1;
            def.Required = 0;
        } else if (isWord(rwDEFAULT)) {
            if (def.DefaultValueGiven)
                throw EZDBException::CreateFmt(30299, "default value for column '%s' declared twice",
                                               {def.Name});
            nextOrEnd(30297);
            parseDefault(def);
            checkNext = false;
        } else if (isWord(rwMINVALUE) || isWord(rwMAXVALUE)) {
            // MINVALUE and MAXVALUE store a 64-bit integer in the matching bound variant;
            // NOMINVALUE and NOMAXVALUE mark the bound as given but cleared.
            TZDBVariant& v = isWord(rwMINVALUE) ? def.MinValue : def.MaxValue;
            (isWord(rwMINVALUE) ? def.MinValueGiven : def.MaxValueGiven) = 1;
            nextOrEnd(30300);
            v.SetAsLargeInt(readInteger(*this, 30292, kInt64Min, kInt64Max));
            checkNext = false;
        } else if (isWord(rwNOMINVALUE) || isWord(rwNOMAXVALUE)) {
            (isWord(rwNOMINVALUE) ? def.MinValueGiven : def.MaxValueGiven) = 1;
            (isWord(rwNOMINVALUE) ? def.MinValue : def.MaxValue).Clear(0);
            checkNext = false;
        } else if (isWord(rwPRIMARY) || isWord(rwUNIQUE)) {
            // A column-level PRIMARY KEY or UNIQUE becomes a one-column unnamed index, which
            // constraintIndexName later names, for example 'C_PK$id'.
            TZDBSQLIndexDef index;
            (isWord(rwPRIMARY) ? index.Primary : index.Unique) = 1;
            index.Fields.push_back({def.Name, 0, 0});
            // Stepping onto KEY here lets the shared NextToken below skip it.
            if (isWord(rwPRIMARY) && TZDBLexer::IsReservedWord(peekToken(1), rwKEY)) NextToken();
            IndexDefs.push_back(std::move(index));
            checkNext = false;
        } else if (isWord(rwBLOBBLOCKSIZE)) {
            NextToken();
            def.BlobBlockSize = int32_t(readInteger(*this, 30292, 0, std::numeric_limits<int32_t>::max()));
            def.BlobBlockSizeGiven = 1;
        } else if (isWord(rwBLOBCOMPRESSIONMODE)) {
            NextToken();
            def.BlobCompressionMode = uint8_t(readInteger(*this, 30292, 0, 255));
            def.BlobCompressionModeGiven = 1;
        } else if (isWord(rwBLOBCOMPRESSIONALGORITHM)) {
            NextTokenExpect(0, 30161, nullptr);
            def.BlobCompressionAlgorithm = StrToCompressionAlgorithm(Token.Text);
            def.BlobCompressionAlgorithmGiven = 1;
        }
        // Any other word is passed over.
        NextToken();
        // After NOT NULL, NULL, the BLOB options and passed-over words, the following token must
        // be a name, ',' or ')'. The other branches skip this check.
        if (checkNext && !atEnd() && !isKind(kNameKinds | TokenTypes({tktRightParenthesis, tktComma})))
            failFound(30229, kCloseOrComma);
    }
}

// Called with the current token on the value after DEFAULT, and leaves it on the value's last
// token. NULL clears the default, integers and floats are stored as numbers, and any other token's
// text is stored as a string.
void TZDBDDLTableManipulation::parseDefault(TSQLFieldDef& def) {
    def.DefaultValueGiven = 1;
    if (isWord(rwNULL)) {
        def.DefaultValue.Clear(0);
        return;
    }
    // A signed number is one value, not a sign followed by an unknown option.
    const TToken after = peekToken(1);
    // Example: DEFAULT - 5 peeks the int after '-', steps onto it and stores -5 as a large int. A
    // '-' not followed by a number is stored as the string '-'.
    const bool signedNumber = isSign(Token) && (after.TokenType == tktInt || after.TokenType == tktFloat);
    const bool negative = signedNumber && Token.Text == "-";
    if (signedNumber) NextToken();
    if (Token.TokenType == tktInt) {
        int64_t v = 0;
        if (!plat::TryStrToInt64(Token.Text, v)) failFound(30292, kIntegerExpected);
        def.DefaultValue.SetAsLargeInt(negative ? -v : v);
    } else if (Token.TokenType == tktFloat) {
        double v = 0;
        if (!plat::TryStrToFloat(Token.Text, v)) failFound(30292, kIntegerExpected);
        def.DefaultValue.SetAsDouble(negative ? -v : v);
    } else {
        def.DefaultValue.SetAsString(Token.Text);
    }
}

// Entered with the current token on '('. Reads comma-separated options until ')' and leaves the
// lexer after it. Each turn first moves onto the option word, and number() moves onto that
// option's integer.
void TZDBDDLTableManipulation::parseAutoincOptions(TSQLFieldDef& def) {
    // Only a column declared with type dtAutoInc may narrow its integer type inside the list.
    const bool plainAutoinc = def.DataType == dtAutoInc;
    for (;;) {
        nextOrEnd(30290);
        auto number = [&](uint8_t& given, int64_t& value) {
            nextOrEnd(30290);
            value = readInteger(*this, 30292, kInt64Min, kInt64Max);
            given = 1;
        };
        if (isWord(rwINCREMENT)) {
            number(def.IncrementGiven, def.Increment);
        } else if (isWord(rwINITIALVALUE) || isWord(rwSTARTVALUE)) {
            number(def.InitialValueGiven, def.InitialValue);
        } else if (isWord(rwMINVALUE)) {
            number(def.AutoincMinGiven, def.AutoincMin);
        } else if (isWord(rwMAXVALUE)) {
            number(def.AutoincMaxGiven, def.AutoincMax);
        } else if (isWord(rwNOMINVALUE)) {
            def.AutoincMinGiven = 1;
            def.AutoincMin = 0;
        } else if (isWord(rwNOMAXVALUE)) {
            def.AutoincMaxGiven = 1;
            // NOMINVALUE and NOMAXVALUE set the bound to 0 and to the int64 maximum respectively.
            def.AutoincMax = kInt64Max;
        } else if (isWord(rwCYCLED) || isWord(rwNOCYCLED)) {
            def.CycledGiven = 1;
            def.Cycled = isWord(rwCYCLED) ? 1 : 0;
        } else if (plainAutoinc) {
            static constexpr struct {
                const char* Name;
                TZDBDataType Type;
            } kIntegerTypes[] = {{"SHORTINT", dtAutoIncShortInt}, {"SMALLINT", dtAutoIncSmallInt},
                                 {"INTEGER", dtAutoInc},          {"LARGEINT", dtAutoIncLargeInt},
                                 {"BYTE", dtAutoIncByte},         {"WORD", dtAutoIncWord},
                                 {"CARDINAL", dtAutoIncCardinal}};
            // A type name known to NameToDataType is kept only if it is an autoinc type. The local
            // table then overrides it by name, case-insensitively; for example 'smallint' becomes
            // dtAutoIncSmallInt.
            TZDBDataType type = NameToDataType(Token.Text);
            if (!IsAutoincDataType(type)) type = dtNone;
            for (const auto& k : kIntegerTypes)
                if (plat::SameText(Token.Text, k.Name)) type = k.Type;
            if (type == dtNone)
                failFound(30295, "Unsupported Autoinc DataType (%s) found at line %d, column %d");
            def.DataType = type;
        } else {
            failFound(30294, kUnexpectedToken);
        }
        // After each option the token must be ',' (read another option) or ')' (done).
        nextOrEnd(30290);
        if (Token.TokenType == tktRightParenthesis) {
            NextToken();
            return;
        }
        if (Token.TokenType != tktComma) failFound(30294, kUnexpectedToken);
    }
}

// --- table statements -------------------------------------------------------------------------

void TZDBDDLCreateTable::Parse() {
    if (!NextToken()) throw EZDBException(30249, "Blank SQL command");
    // IF NOT EXISTS sets IfExistsFlag, so Execute returns quietly when the table already exists.
    if (isWord(rwIF)) {
        NextTokenExpect(0, 30486, nullptr);
        if (!isWord(rwNOT)) failExpected(30486, "NOT");
        NextTokenExpect(0, 30487, nullptr);
        if (!isWord(rwEXISTS)) failExpected(30487, "EXISTS");
        IfExistsFlag = 1;
        NextToken();
    }
    parseTableNameClause(DatabaseFileName, TableName, Password);
    parseElementList(30226);
}

void TZDBDDLDropTable::Parse() {
    if (!NextToken()) throw EZDBException(30251, "Blank SQL command");
    // IF EXISTS is recorded, although Execute deletes only an existing table in either case.
    if (isWord(rwIF)) {
        NextTokenExpect(0, 30485, nullptr);
        if (!isWord(rwEXISTS)) failExpected(30485, "EXISTS");
        IfExistsFlag = 1;
        NextToken();
    }
    parseTableNameClause(DatabaseFileName, TableName, Password);
}

void TZDBDDLTruncateTable::Parse() {
    if (!NextToken()) throw EZDBException(30490, "Blank SQL command");
    // The TABLE keyword is optional: TRUNCATE TABLE t and TRUNCATE t parse alike.
    if (isWord(rwTABLE) && !NextToken()) throw EZDBException(30490, "Blank SQL command");
    parseTableNameClause(DatabaseFileName, TableName, Password);
}

// IfExistsFlag records the parsed action for Execute: 0 ADD, 2 MODIFY, 1 DROP, 3 RENAME COLUMN and
// 4 RENAME TO.
void TZDBDDLAlterTable::Parse() {
    if (!NextToken()) throw EZDBException(30261, "Blank SQL command");
    parseTableNameClause(DatabaseFileName, TableName, Password);
    if (!isKind(TokenTypes({tktReservedWord}))) failFound(30253, kActionExpected);
    if (isWord(rwADD) || isWord(rwMODIFY)) {
        IfExistsFlag = isWord(rwADD) ? 0 : 2;
        NextToken();
        parseElementList(30226);
    } else if (isWord(rwDROP)) {
        IfExistsFlag = 1;
        NextToken();
        // DROP (a, b) and DROP COLUMN a name their columns after the word; DROP a, b at once.
        if (Token.TokenType == tktLeftParenthesis || isWord(rwCOLUMN)) NextToken();
        DropFieldNames = parseNameList();
    } else if (isWord(rwRENAME)) {
        NextToken();
        const bool column = isWord(rwCOLUMN);
        if (column) NextToken();
        // RENAME TO names a new table, while RENAME COLUMN a TO b and RENAME a TO b both rename a
        // column.
        if (!column && isWord(rwTO)) {
            parseNewTableName();
            return;
        }
        IfExistsFlag = 3;
        if (!isKind(kNameKinds)) failFound(30227, kFieldNameExpected);
        RenameOldNames.push_back(Token.Text);
        NextToken();
        if (!isWord(rwTO)) failExpected(30352, "TO");
        NextTokenExpect(kNameKinds, 30227, kFieldNameExpected);
        RenameNewNames.push_back(Token.Text);
        NextToken();
    } else {
        failFound(30252, kActionExpected);
    }
}

// Entered on TO; stores the next table-name token as NewTableName.
void TZDBDDLAlterTable::parseNewTableName() {
    IfExistsFlag = 4;
    NextTokenExpect(kTableNameKinds, 30230, kTableNameExpected);
    NewTableName = nameOfToken();
    NextToken();
}

void TZDBDDLRenameTable::Parse() {
    if (!RefreshToken()) throw EZDBException(30354, "Blank SQL command");
    parseTableNameClause(DatabaseFileName, TableName, Password);
    // RENAME TABLE old TO new reuses the RENAME TO tail, which also sets IfExistsFlag to 4.
    if (!isWord(rwTO)) failExpected(30355, "TO");
    parseNewTableName();
}

// --- index statements -------------------------------------------------------------------------

void TZDBDDLCreateIndex::Parse() {
    if (!RefreshToken()) throw EZDBException(30266, "Blank SQL command");
    if (isWord(rwUNIQUE)) {
        Unique = 1;
        if (!NextToken() || !isKind(TokenTypes({tktReservedWord}))) failFound(30267, kIndexExpected);
        if (!isWord(rwINDEX)) failFound(30268, kIndexExpected);
    }
    // The index name follows CREATE [UNIQUE] INDEX, and ON with the table clause comes next.
    NextTokenExpect(kNameKinds, 30269, kIndexNameExpected);
    IndexName = Token.Text;
    constexpr const char* onExpected = "'ON' keyword expected, but '%s' found at line %d, column %d";
    NextTokenExpect(TokenTypes({tktReservedWord}), 30270, onExpected);
    if (!isWord(rwON)) failFound(30271, onExpected);
    NextToken();
    parseTableNameClause(DatabaseFileName, TableName, Password);
    // Passing Password's address lets a PASSWORD element in the column list replace a password
    // read by the table clause.
    parseIndexColumns(*this, Columns, 30277, &Password);
}

void TZDBDDLDropIndex::Parse() {
    nextOrEnd(30278);
    if (isWord(rwMEMORY)) {
        InMemory = 1;
        NextTokenExpect(kTableNameKinds, 30231, kTableNameExpected);
    }
    if (!isKind(kTableNameKinds)) failFound(30230, kTableNameExpected);
    // file.table.index, table.index or (refused) a lone index name.
    std::vector<TToken> names{Token};
    NextToken();
    // Up to three dotted names are read. For example db.orders.ix1 gives DatabaseFileName db,
    // TableName orders and IndexName ix1, while orders.ix1 leaves DatabaseFileName unchanged.
    while (Token.TokenType == tktDot && names.size() < 3) {
        nextOrEnd(30281);
        if (!isKind(kTableNameKinds)) failFound(30230, kTableNameExpected);
        names.push_back(Token);
        NextToken();
    }
    // The last name is always the index, and the one before it is the table.
    IndexName = nameOf(names.back());
    if (names.size() == 1) raiseFound(names[0], 30498, kTableNameExpected);
    TableName = nameOf(names[names.size() - 2]);
    if (names.size() == 3) DatabaseFileName = nameOf(names[0]);
    if (isWord(rwPASSWORD)) {
        NextTokenExpect(
            TokenTypes({tktQuotedString, tktParameter}), 30282,
            "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, "
            "column %d");
        Password = nameOfToken();
        NextToken();
    }
}

// ---- execution ------------------------------------------------------------------------------

namespace {

// Joins column names with ';'. When flag is given, only columns whose flag member is nonzero are
// kept. For example columns a (DESC) and b give 'a;b' with nullptr and 'a' with Descending.
std::string joinNames(const std::vector<TZDBSQLIndexColumn>& columns, uint8_t TZDBSQLIndexColumn::*flag) {
    std::string out;
    for (const TZDBSQLIndexColumn& c : columns) {
        if (flag && !(c.*flag)) continue;
        if (!out.empty()) out += ';';
        out += c.Name;
    }
    return out;
}

// The unnamed index's name: C_PK, C_Unique or i, then "$" and each column.
std::string constraintIndexName(const TZDBSQLIndexDef& def) {
    // An unnamed PRIMARY KEY (id, code) becomes 'C_PK$id$code', and an unnamed plain index on x
    // becomes 'i$x'.
    if (!def.Name.empty()) return def.Name;
    std::string name = def.Primary ? "C_PK" : def.Unique ? "C_Unique" : "i";
    for (const TZDBSQLIndexColumn& c : def.Fields)
        name += "$" + c.Name;
    return name;
}

// Copies only the attributes the statement gave, so ALTER TABLE MODIFY keeps every attribute of an
// existing column that is not restated. The name is always copied.
void copyFieldDef(const TSQLFieldDef& from, TZDBAdvFieldDef& to) {
    to.Name = from.Name;
    if (from.DataTypeGiven) to.DataType = from.DataType;
    if (from.SizeGiven) to.Size = from.Size;
    if (from.RequiredGiven) to.Required = from.Required;
    if (from.IncrementGiven) to.AutoincIncrement = from.Increment;
    if (from.InitialValueGiven) to.AutoincInitialValue = from.InitialValue;
    if (from.AutoincMinGiven) to.AutoincMinValue = from.AutoincMin;
    if (from.AutoincMaxGiven) to.AutoincMaxValue = from.AutoincMax;
    if (from.CycledGiven) to.AutoincCycled = from.Cycled;
    if (from.BlobBlockSizeGiven) to.BlobBlockSize = from.BlobBlockSize;
    if (from.BlobCompressionAlgorithmGiven) to.BlobCompressionAlgorithm = from.BlobCompressionAlgorithm;
    if (from.BlobCompressionModeGiven) to.BlobCompressionMode = from.BlobCompressionMode;
    if (from.DefaultValueGiven) to.DefaultValue.Assign(from.DefaultValue, true);
    if (from.MinValueGiven) to.MinValue.Assign(from.MinValue, true);
    if (from.MaxValueGiven) to.MaxValue.Assign(from.MaxValue, true);
}

// A table component over the same stored table place as table (session, database, memory).
void placeLike(TZDBTable& table, const TZDBTable& like, const std::string& name) {
    table.SetSessionName(like.SessionName());
    table.SetDatabaseName(like.DatabaseName());
    table.SetInMemory(like.InMemory());
    table.SetTemporary(like.Temporary());
    table.SetTableName(name);
}

// Rebuilds table with the definitions given, copying every record (fields matched by name).
// The original goes only when every record and value was copied; otherwise it keeps its name
// and rows and the failure is raised.
void rebuildTable(TZDBTable& table, const TZDBAdvFieldDefs& fieldDefs, const plat::TIndexDefs& indexDefs) {
    // Order matters: the original is renamed first so the fresh table can be created under its
    // name.
    const std::string original = table.TableName();
    table.RenameTable(MakeUniqueName("OLD_" + original + "_"));
    std::string log;
    bool whole = false;
    TZDBTable fresh;
    placeLike(fresh, table, original);
    fresh.AdvFieldDefs().Assign(fieldDefs);
    fresh.IndexDefs() = indexDefs;
    try {
        fresh.CreateTable();
        fresh.Open();
        table.Open();
        // CopyRecords reports whether every record was copied. Errors from create, open or copy
        // are collected in log instead of escaping.
        whole = TZDBTable::CopyRecords(table, fresh, 0, 100, {}, log);
    } catch (const std::exception& e) {
        log += e.what();
        whole = false;
    }
    // Both tables are closed even after a failure, and an error while closing also counts as a
    // failure.
    for (TZDBTable* t : {&fresh, &table}) {
        try {
            t->Close();
        } catch (const std::exception& e) {
            log += e.what();
            whole = false;
        }
    }
    // A value that could not be converted would be lost: that is a failure too.
    if (whole && log.empty()) {
        // Deletes the renamed original, then points the component back at the original name, which
        // now holds the fresh table.
        table.DeleteTable();
        table.SetTableName(original);
        return;
    }
    // On failure the fresh table is removed, ignoring any error from that, and the original gets
    // its name back before the error is raised.
    try {
        if (fresh.Exists()) fresh.DeleteTable();
    } catch (...) {
    }
    table.RenameTable(original);
    throw EZDBException::CreateFmt(30347, "Restructure table error: '%s'",
                                   {plat::Trim(TZDBTable::LogExcerpt(log))});
}

} // namespace

// Each table statement builds its own target from the parsed file name, table name, password and
// memory flag.
std::unique_ptr<TZDBSQLTarget> TZDBDDLTableManipulation::openTarget(IZDBSQLOwner* owner) const {
    return std::make_unique<TZDBSQLTarget>(owner, DatabaseFileName, TableName, Password, InMemory != 0,
                                           "ExternalDb");
}

void TZDBDDLTableManipulation::addFieldDefs(TZDBAdvFieldDefs& target) const {
    for (int32_t i = 0; i < FieldDefs.Count(); ++i)
        copyFieldDef(FieldDefs.Items(i), target.AddFieldDef());
}

// Each parsed index becomes an index definition with its derived name, the ';'-joined field list,
// and separate lists of its descending and case-insensitive fields.
void TZDBDDLTableManipulation::addIndexDefs(plat::TIndexDefs& target) const {
    for (const TZDBSQLIndexDef& def : IndexDefs) {
        plat::TIndexOptions options = 0;
        if (def.Unique) options |= plat::ixUnique;
        if (def.Primary) options |= plat::ixPrimary;
        plat::TIndexDef& index =
            target.Add(constraintIndexName(def), joinNames(def.Fields, nullptr), options);
        index.DescFields = joinNames(def.Fields, &TZDBSQLIndexColumn::Descending);
        index.CaseInsFields = joinNames(def.Fields, &TZDBSQLIndexColumn::CaseInsensitive);
    }
}

void TZDBDDLCreateTable::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*, bool&,
                                 bool) {
    RowsAffected = 0;
    std::unique_ptr<TZDBSQLTarget> target = openTarget(owner);
    TZDBTable& table = target->Table();
    if (table.Exists()) {
        if (IfExistsFlag) return;
        throw EZDBException::CreateFmt(30247, "Cannot create table. Table '%s' already exists", {TableName});
    }
    // Definitions are cleared before the parsed ones are added, so the component's earlier
    // definitions are not carried into the new table.
    table.AdvFieldDefs().Clear();
    addFieldDefs(table.AdvFieldDefs());
    table.IndexDefs().Clear();
    addIndexDefs(table.IndexDefs());
    table.CreateTable();
}

void TZDBDDLDropTable::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*, bool&,
                               bool) {
    RowsAffected = 0;
    std::unique_ptr<TZDBSQLTarget> target = openTarget(owner);
    // A missing table is not an error, whether or not IF EXISTS was given.
    if (target->Table().Exists()) target->Table().DeleteTable();
}

void TZDBDDLTruncateTable::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*,
                                   bool&, bool) {
    RowsAffected = 0;
    openTarget(owner)->Table().EmptyTable();
}

void TZDBDDLAlterTable::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*, bool&,
                                bool) {
    RowsAffected = 0;
    std::unique_ptr<TZDBSQLTarget> target = openTarget(owner);
    TZDBTable& table = target->Table();
    // Renames act on the existing table directly, without a rebuild.
    if (IfExistsFlag == 3) {
        for (size_t i = 0; i < RenameOldNames.size(); ++i)
            table.RenameField(RenameOldNames[i], RenameNewNames[i]);
        return;
    }
    if (IfExistsFlag == 4) {
        table.RenameTable(NewTableName);
        return;
    }
    // The table's current definitions, with every engine attribute of its columns.
    TZDBAdvFieldDefs fields;
    plat::TIndexDefs indexes;
    table.OpenUnread(); // only the definitions are wanted, no record
    {
        TZDBLocalCursor& cursor = *table.Handle();
        // Column attributes come from the engine cursor's field, table field and constraint
        // definitions.
        EngineDefsToAdvFieldDefs(cursor.FieldDefs, cursor.TableFieldDefs, cursor.ConstraintDefs, fields);
        indexes = table.IndexDefs();
    }
    // The table is closed before rebuildTable renames it.
    table.Close();

    if (IfExistsFlag == 0) {
        for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
            const TSQLFieldDef& def = FieldDefs.Items(i);
            // An existing column name is an error unless that column carried IF NOT EXISTS, in
            // which case it is skipped.
            if (fields.Find(def.Name)) {
                if (def.IfNotExists) continue;
                throw EZDBException::CreateFmt(30351, "Field by name '%s' already exists", {def.Name});
            }
            copyFieldDef(def, fields.AddFieldDef());
        }
    } else if (IfExistsFlag == 1) {
        for (const std::string& name : DropFieldNames)
            fields.Delete(name);
    } else {
        // MODIFY (flag 2) overlays the given attributes on an existing column, which must be
        // present.
        for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
            const TSQLFieldDef& def = FieldDefs.Items(i);
            TZDBAdvFieldDef* existing = fields.Find(def.Name);
            if (!existing) throw EZDBException::CreateFmt(30259, "Field '%s' not found", {def.Name});
            copyFieldDef(def, *existing);
        }
    }
    // For DROP the indexes stay as read, while ADD and MODIFY append the indexes declared in the
    // element list.
    if (IfExistsFlag != 1) addIndexDefs(indexes);
    rebuildTable(table, fields, indexes);
}

void TZDBDDLCreateIndex::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*, bool&,
                                 bool) {
    RowsAffected = 0;
    // Index statements build the target on the stack, with a different final argument from the one
    // openTarget passes.
    TZDBSQLTarget target(owner, DatabaseFileName, TableName, Password, InMemory != 0, "TEMP_DB");
    // Example: CREATE INDEX ix ON t (a DESC, b NOCASE) adds fields 'a;b', descending fields 'a'
    // and case-insensitive fields 'b'.
    target.Table().AddIndex(IndexName, joinNames(Columns, nullptr), Unique ? plat::ixUnique : 0,
                            joinNames(Columns, &TZDBSQLIndexColumn::Descending),
                            joinNames(Columns, &TZDBSQLIndexColumn::CaseInsensitive));
}

void TZDBDDLDropIndex::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*, bool&,
                               bool) {
    RowsAffected = 0;
    TZDBSQLTarget target(owner, DatabaseFileName, TableName, Password, InMemory != 0, "TEMP_DB");
    target.Table().DeleteIndex(IndexName);
}

} // namespace zdb
