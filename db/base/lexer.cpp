#include "db/base/lexer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "db/base/errors.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// clang-format off
constexpr std::array<std::string_view, ReservedWordCount> kReservedWords = {
    "ABSOLUTE", "ACTION", "ADD", "ALL", "ALLOCATE", "ALTER", "AND", "ANY", "ARE", "AS", "ASC", "ASSERTION",
    "AT", "AUTHORIZATION", "AVG", "BEGIN", "BETWEEN", "BIT", "BIT_LENGTH", "BOTH", "BY", "CASCADE",
    "CASCADED", "CASE", "CAST", "CATALOG", "CHAR", "CHARACTER", "CHAR_LENGTH", "CHARACTER_LENGTH", "CHECK",
    "CLOSE", "COALESCE", "COLLATE", "COLLATION", "COLUMN", "COMMIT", "CONNECT", "CONNECTION", "CONSTRAINT",
    "CONSTRAINTS", "CONTINUE", "CONVERT", "CORRESPONDING", "COUNT", "CREATE", "CROSS", "CURRENT",
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATE", "DAY",
    "DEALLOCATE", "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DEFERRABLE", "DEFERRED", "DELETE", "DESC",
    "DESCRIBE", "DESCRIPTOR", "DIAGNOSTICS", "DISCONNECT", "DISTINCT", "DOMAIN", "DOUBLE", "DROP", "ELSE",
    "END", "END-EXEC", "ESCAPE", "EXCEPT", "EXCEPTION", "EXEC", "EXECUTE", "EXISTS", "EXTERNAL", "EXTRACT",
    "FALSE", "FETCH", "FIRST", "FLOAT", "FOR", "FOREIGN", "FOUND", "FROM", "FULL", "GET", "GLOBAL", "GO",
    "GOTO", "GRANT", "GROUP", "HAVING", "HOUR", "IDENTITY", "IMMEDIATE", "IN", "INDICATOR", "INITIALLY",
    "INNER", "INPUT", "INSENSITIVE", "INSERT", "INT", "INTEGER", "INTERSECT", "INTERVAL", "INTO", "IS",
    "ISOLATION", "JOIN", "KEY", "LANGUAGE", "LAST", "LEADING", "LEFT", "LEVEL", "LIKE", "LOCAL", "LOWER",
    "MATCH", "MAX", "MEMORY", "MIN", "MINUS", "MINUTE", "MODULE", "MONTH", "NAMES", "NATIONAL", "NATURAL",
    "NCHAR", "NEXT", "NO", "NOT", "NULL", "NULLIF", "NUMERIC", "OCTET_LENGTH", "OF", "ON", "ONLY", "OPEN",
    "OPTION", "OR", "ORDER", "OUTER", "OUTPUT", "OVERLAPS", "PAD", "PARTIAL", "POSITION", "PRECISION",
    "PREPARE", "PRESERVE", "PRIMARY", "PRIOR", "PRIVILEGES", "PROCEDURE", "PUBLIC", "READ", "REAL",
    "REFERENCES", "RELATIVE", "RESTRICT", "REVOKE", "RIGHT", "ROLLBACK", "ROWS", "SCHEMA", "SCROLL",
    "SECOND", "SECTION", "SELECT", "SESSION", "SESSION_USER", "SET", "SIZE", "SMALLINT", "SOME", "SPACE",
    "SQL", "SQLCODE", "SQLERROR", "SQLSTATE", "SUBSTRING", "SUM", "SYSTEM_USER", "TABLE", "TEMPORARY",
    "THEN", "TIME", "TIMESTAMP", "TIMEZONE_HOUR", "TIMEZONE_MINUTE", "TO", "TOP", "TRAILING", "TRANSACTION",
    "TRANSLATE", "TRANSLATION", "TRIM", "TRUE", "UNION", "UNIQUE", "UNKNOWN", "UPDATE", "UPPER", "USAGE",
    "USER", "USING", "VALUE", "VALUES", "VARCHAR", "VARYING", "VIEW", "WHEN", "WHENEVER", "WHERE", "WITH",
    "WORK", "WRITE", "YEAR", "ZONE", "PASSWORD", "BLOBBLOCKSIZE", "BLOBCOMPRESSIONMODE",
    "BLOBCOMPRESSIONALGORITHM", "LASTAUTOINC", "MODIFY", "NEW", "INDEX", "NOCASE", "LTRIM", "RTRIM", "POS",
    "LENGTH", "SYSDATE", "NOW", "TODATE", "TOSTRING", "AUTOINDEXES", "NOAUTOINDEXES", "INCREMENT",
    "LASTVALUE", "MAXVALUE", "MINVALUE", "CYCLED", "NOMAXVALUE", "NOMINVALUE", "NOCYCLED", "INITIALVALUE",
    "STARTVALUE", "RENAME", "START", "FLUSH", "AUTOINC", "MIMETOBIN", "ROWNUM", "IF", "TRUNCATE", "ZEZ",
    "ACOS", "ASIN", "ATAN", "CEIL", "COS", "EXP", "FLOOR", "LOG", "POWER", "RAND", "ROUND", "SIGN", "SIN",
    "SQR", "SQRT",
};
// clang-format on
constexpr size_t kLongestReservedWord = 24;

struct WordEntry {
    std::string_view Word;
    uint16_t No;
};

// The reserved words in byte order, for a binary search.
const std::array<WordEntry, ReservedWordCount>& sortedWords() {
    static const auto table = [] {
        std::array<WordEntry, ReservedWordCount> t{};
        for (uint16_t i = 0; i < ReservedWordCount; ++i)
            t[i] = {kReservedWords[i], i};
        std::sort(t.begin(), t.end(), [](const WordEntry& a, const WordEntry& b) { return a.Word < b.Word; });
        return t;
    }();
    return table;
}

constexpr const char* kTokenTypeNames[] = {
    "tktNone",         "tktString",    "tktQuotedString",    "tktBracketedString",  "tktInt",   "tktFloat",
    "tktReservedWord", "tktParameter", "tktLeftParenthesis", "tktRightParenthesis", "tktComma", "tktDot",
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

const char* TokenTypeName(TTokenType t) {
    return t <= tktDot ? kTokenTypeNames[t] : "Unknown";
}

std::string_view ReservedWordText(uint16_t no) {
    return no < ReservedWordCount ? kReservedWords[no] : "";
}

int FindReservedWord(std::string_view upperWord) {
    const auto& t = sortedWords();
    auto it = std::lower_bound(t.begin(), t.end(), upperWord,
                               [](const WordEntry& e, std::string_view w) { return e.Word < w; });
    return it != t.end() && it->Word == upperWord ? it->No : -1;
}

// One pass over the text. Every character is looked at once; tokens are built in place and
// moved into their command.
class TZDBTokenizer {
public:
    TZDBTokenizer(TZDBLexer& lexer, std::string_view text, const TZDBSQLParams* params)
        : lexer_(lexer), s_(text), params_(params) {}

    void Run();

private:
    char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
    // Steps over the character at the position, keeping line and column.
    void step() {
        char c = s_[pos_++];
        if (c == '\n') {
            ++line_;
            col_ = 1;
        } else if (c != '\r') {
            ++col_;
        }
    }
    void start(TTokenType kind) {
        tok_.TokenType = kind;
        tok_.Line = line_;
        tok_.Column = col_;
        pending_ = true;
    }
    bool pendingNumber() const { return pending_ && tok_.TokenType == tktInt; }
    // A token of its own: the pending one is finished first.
    void single(TTokenType kind, size_t length);
    void finish();
    void push();
    void bindParameter();
    void endCommand();
    void readQuoted(char closer, TTokenType kind, uint16_t reservedNo, bool isParameter);
    void skipBlockComment();
    [[noreturn]] void fail(int code, const char* msg, std::initializer_list<plat::FmtArg> args) {
        throw EZDBException::CreateFmt(code, msg, args);
    }

    TZDBLexer& lexer_;
    std::string_view s_;
    const TZDBSQLParams* params_;
    size_t pos_ = 0;
    int32_t line_ = 1;
    int32_t col_ = 1;
    TToken tok_;
    bool pending_ = false;
    bool commandOpen_ = false;
    int32_t depth_ = 0;
    int32_t parenLine_ = 0;
    int32_t parenCol_ = 0;
    int32_t positional_ = 0; // "?" parameters so far in the batch
};

void TZDBTokenizer::Run() {
    while (pos_ < s_.size()) {
        const char c = s_[pos_];
        if (pending_ && tok_.TokenType == tktDot) {
            if (isDigit(c)) { // ".5": the dot begins a number
                tok_.TokenType = tktInt;
                tok_.Text += c;
                step();
                continue;
            }
            finish();
        }
        switch (c) {
        case ';':
            finish();
            endCommand();
            step();
            break;
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            finish();
            step();
            break;
        case '-':
        case '+':
            if (c == '-' && at(pos_ + 1) == '-') {
                finish();
                while (pos_ < s_.size() && s_[pos_] != '\n')
                    step();
            } else if (pendingNumber() && (tok_.Text.back() == 'E' || tok_.Text.back() == 'e')) {
                tok_.Text += c; // exponent sign
                step();
            } else {
                single(tktString, 1);
            }
            break;
        case '/':
            if (at(pos_ + 1) == '*') {
                finish();
                skipBlockComment();
            } else {
                single(tktString, 1);
            }
            break;
        case '*':
        case '=':
            single(tktString, 1);
            break;
        case '<':
            single(tktString, at(pos_ + 1) == '=' || at(pos_ + 1) == '>' ? 2 : 1);
            break;
        case '>':
            single(tktString, at(pos_ + 1) == '=' ? 2 : 1);
            break;
        case '|':
            single(tktString, at(pos_ + 1) == '|' ? 2 : 1);
            break;
        case '(':
        case ')':
            parenLine_ = line_;
            parenCol_ = col_;
            if (c == ')' && --depth_ < 0)
                fail(30060, "Unexpected symbol ')' found at line %d, column %d", {line_, col_});
            if (c == '(') ++depth_;
            single(c == '(' ? tktLeftParenthesis : tktRightParenthesis, 1);
            break;
        case ',':
            single(tktComma, 1);
            break;
        case '.':
            if (pendingNumber()) {
                tok_.Text += c;
                step();
            } else {
                finish();
                start(tktDot);
                tok_.Text = ".";
                step();
            }
            break;
        case '\'':
        case '"':
        case '[': {
            const char closer = c == '[' ? ']' : c;
            const TTokenType kind = c == '[' ? tktBracketedString : tktQuotedString;
            if (pending_ && tok_.TokenType == tktString && tok_.Text == ":") {
                readQuoted(closer, tktString, 0, true); // ":'name'"
            } else {
                finish();
                readQuoted(closer, kind, c == '[' ? uint16_t(rwAny) : uint16_t(0), false);
            }
            break;
        }
        case '`':
            finish();
            readQuoted('`', tktString, rwAny, false);
            break;
        case ':':
        case '?':
            finish();
            start(tktString);
            tok_.Text = c;
            step();
            break;
        default:
            if (!pending_) {
                start(isDigit(c) ? tktInt : tktString);
            } else if (tok_.TokenType == tktInt && !isDigit(c) && c != 'E' && c != 'e') {
                fail(30062, "Invalid numeric symbol '%s' at line %d, column %d",
                     {std::string(1, c), line_, col_});
            }
            tok_.Text += c;
            step();
            break;
        }
    }
    finish();
    endCommand();
}

void TZDBTokenizer::single(TTokenType kind, size_t length) {
    finish();
    start(kind);
    tok_.Text.assign(s_.data() + pos_, length);
    for (size_t i = 0; i < length; ++i)
        step();
    push();
}

void TZDBTokenizer::finish() {
    if (!pending_) return;
    if (tok_.TokenType == tktInt) {
        if (tok_.Text.find_first_of(".Ee") != std::string::npos) tok_.TokenType = tktFloat;
    } else if (tok_.TokenType == tktString) {
        const char first = tok_.Text[0];
        if (first == ':' || first == '?') {
            bindParameter();
        } else if (tok_.Text.size() <= kLongestReservedWord) {
            char upper[kLongestReservedWord];
            const size_t n = tok_.Text.size();
            for (size_t i = 0; i < n; ++i) {
                const char ch = tok_.Text[i];
                upper[i] = ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch;
            }
            const int no = FindReservedWord(std::string_view(upper, n));
            if (no >= 1) {
                tok_.TokenType = tktReservedWord;
                tok_.ReservedWord = uint16_t(no);
            }
        }
    }
    push();
}

void TZDBTokenizer::push() {
    if (!commandOpen_) {
        lexer_.commands_.emplace_back();
        commandOpen_ = true;
    }
    lexer_.commands_.back().Tokens.push_back(std::move(tok_));
    tok_ = TToken{};
    pending_ = false;
}

void TZDBTokenizer::bindParameter() {
    const TZDBVariant* value = nullptr;
    if (tok_.Text[0] == '?') {
        const int32_t no = positional_++;
        tok_.Text = "Param" + plat::IntToStr(no + 1);
        if (params_ && no < params_->Count()) value = &params_->Items(no);
    } else {
        tok_.Text.erase(0, 1);
        if (params_) value = params_->FindParam(tok_.Text);
    }
    if (!value) fail(30358, "Value for parameter '%s' not found", {tok_.Text});
    auto copy = std::make_shared<TZDBVariant>();
    copy->Assign(*value, true);
    tok_.ParamValue = std::move(copy);
    tok_.TokenType = tktParameter;
}

void TZDBTokenizer::endCommand() {
    if (depth_ > 0) fail(30059, "Missing symbol ')' at line %d, column %d", {parenLine_, parenCol_});
    depth_ = 0;
    commandOpen_ = false;
}

void TZDBTokenizer::readQuoted(char closer, TTokenType kind, uint16_t reservedNo, bool isParameter) {
    const int32_t quoteLine = line_;
    const int32_t quoteCol = col_;
    if (!isParameter) start(kind);
    tok_.ReservedWord = reservedNo;
    const bool backQuoted = closer == '`';
    step(); // the opening quote
    for (;;) {
        if (pos_ >= s_.size())
            fail(30061, "Unterminated string at line %d, column %d", {quoteLine, quoteCol});
        const char c = s_[pos_];
        if (backQuoted && c == '\\') { // dropped; the next character is read as any other
            step();
            continue;
        }
        step();
        if (c == closer) {
            if (pos_ >= s_.size() || s_[pos_] != closer) break;
            step(); // a doubled closer stands for one
        }
        tok_.Text += c;
    }
    if (isParameter)
        finish();
    else
        push();
}

void TZDBTokenizer::skipBlockComment() {
    const int32_t startLine = line_;
    const int32_t startCol = col_;
    step();
    step();
    for (;;) {
        if (pos_ + 1 >= s_.size()) {
            fail(30061, "Unterminated comment at line %d, column %d", {startLine, startCol});
        }
        if (s_[pos_] == '*' && s_[pos_ + 1] == '/') {
            step();
            step();
            return;
        }
        step();
    }
}

TZDBLexer::TZDBLexer(std::string_view sqlText, const TZDBSQLParams* params) {
    TZDBTokenizer(*this, sqlText, params).Run();
}

TSQLCommand* TZDBLexer::currentCommand() {
    return current_ >= 0 && current_ < CommandCount() ? &commands_[size_t(current_)] : nullptr;
}

const TSQLCommand* TZDBLexer::currentCommand() const {
    return current_ >= 0 && current_ < CommandCount() ? &commands_[size_t(current_)] : nullptr;
}

bool TZDBLexer::SetCurrentCommandNo(int32_t no) {
    if (no < 0 || no >= CommandCount()) return false;
    current_ = no;
    return true;
}

bool TZDBLexer::NextCommand() {
    if (current_ < CommandCount()) ++current_;
    return current_ < CommandCount();
}

int32_t TZDBLexer::TokenCount() const {
    const TSQLCommand* cmd = currentCommand();
    return cmd ? int32_t(cmd->Tokens.size()) : 0;
}

const TToken* TZDBLexer::CurrentToken() const {
    const TSQLCommand* cmd = currentCommand();
    if (!cmd || cmd->CurrentToken < 0 || size_t(cmd->CurrentToken) >= cmd->Tokens.size()) return nullptr;
    return &cmd->Tokens[size_t(cmd->CurrentToken)];
}

bool TZDBLexer::GetCurrentToken(TToken& token) const {
    if (const TToken* t = CurrentToken()) {
        token = *t;
        return true;
    }
    token.TokenType = tktNone;
    return false;
}

bool TZDBLexer::LookNextToken(TToken& token) const {
    const TSQLCommand* cmd = currentCommand();
    if (cmd && cmd->CurrentToken >= -1 && int64_t(cmd->CurrentToken) + 1 < int64_t(cmd->Tokens.size())) {
        token = cmd->Tokens[size_t(cmd->CurrentToken + 1)];
        return true;
    }
    token.TokenType = tktNone;
    token.Text.clear();
    return false;
}

bool TZDBLexer::GetNextToken(TToken& token) {
    const bool found = LookNextToken(token);
    if (TSQLCommand* cmd = currentCommand(); cmd && cmd->CurrentToken < std::numeric_limits<int32_t>::max())
        ++cmd->CurrentToken;
    return found;
}

int32_t TZDBLexer::GetCurrentTokenNo() const {
    const TSQLCommand* cmd = currentCommand();
    return cmd ? cmd->CurrentToken : 0;
}

bool TZDBLexer::SetCurrentTokenNo(int32_t no) {
    TSQLCommand* cmd = currentCommand();
    if (!cmd) return false;
    cmd->CurrentToken = no;
    return no >= 0 && size_t(no) < cmd->Tokens.size();
}

bool TZDBLexer::GotoToken(int32_t no, TToken& token) {
    SetCurrentTokenNo(no);
    return GetCurrentToken(token);
}

void TZDBLexer::AddCommand() {
    commands_.emplace_back();
    current_ = CommandCount() - 1;
}

void TZDBLexer::AddToken(const TToken& token) {
    if (!currentCommand()) AddCommand();
    TSQLCommand& cmd = commands_[size_t(current_)];
    cmd.Tokens.push_back(token);
    cmd.CurrentToken = int32_t(cmd.Tokens.size()) - 1;
}

} // namespace zdb
