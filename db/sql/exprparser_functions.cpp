// The parser's functions, aggregates, CAST and subqueries (see exprparser.h); its grammar of
// conditions and values is in exprparser.cpp.
#include "db/sql/expression.h"
#include "db/sql/exprparser.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// Pairs a reserved word with the operator code its node is built with; the lookup loops below
// match the current token against each entry.
struct FunctionWord {
    uint16_t Word;
    uint8_t Op;
};

// mathFunction scans every entry and keeps the operator of the one that matches, so an op still
// equal to 0 afterwards means the token is none of these words.
constexpr FunctionWord kMathWords[] = {
    {rwZEZ, opZez},   {rwACOS, opAcos},   {rwASIN, opAsin}, {rwATAN, opAtan},
    {rwCEIL, opCeil}, {rwCOS, opCos},     {rwEXP, opExp},   {rwFLOOR, opFloor},
    {rwLOG, opLog},   {rwPOWER, opPower}, {rwRAND, opRand}, {rwROUND, opRound},
    {rwSIGN, opSign}, {rwSIN, opSin},     {rwSQR, opSqr},   {rwSQRT, opSqrt},
};

constexpr FunctionWord kCaseWords[] = {
    {rwUPPER, opUpper}, {rwLOWER, opLower}, {rwTRIM, opTrim}, {rwLTRIM, opLTrim}, {rwRTRIM, opRTrim},
};

} // namespace

// NULL is tried first so that a bare NULL argument becomes a null-literal node; otherwise the
// argument is parsed as arithmetic, and nullptr comes back when neither starts here.
TZDBExprNodePtr TZDBExprParser::numericArgument() {
    if (TZDBExprNodePtr n = nullLiteral()) return n;
    return arithmetic();
}

TZDBExprNodePtr TZDBExprParser::stringArgument() {
    if (TZDBExprNodePtr n = nullLiteral()) return n;
    return stringExpression();
}

// --- numeric and system functions -----------------------------------------------------------

TZDBExprNodePtr TZDBExprParser::numericFunction() {
    // LENGTH and POS build string-function nodes but are also accepted where a number is expected.
    // Each alternative consumes nothing until its word matches, so a miss leaves the position
    // unchanged.
    if (TZDBExprNodePtr n = mathFunction()) return n;
    if (TZDBExprNodePtr n = systemFunction()) return n;
    if (isWord(rwLENGTH) || isWord(rwPOS) || isWord(rwPOSITION)) return lengthOrPosition();
    if (isWord(rwEXTRACT)) return extractFunction();
    return nullptr;
}

// Every function listed takes exactly one argument here except POWER, which takes two separated by
// a comma and has its own error codes.
TZDBExprNodePtr TZDBExprParser::mathFunction() {
    uint8_t op = 0;
    for (const auto& w : kMathWords)
        if (isWord(w.Word)) op = w.Op;
    if (op == 0) return nullptr;
    const bool power = op == opPower;
    // From here the function is committed: a missing parenthesis or argument raises an error
    // instead of returning nullptr.
    next();
    if (!isLParen()) failExpected(power ? 20264 : 20261, "(");
    next();
    auto n = std::make_unique<TZDBExprNodeMathFunction>(op);
    TZDBExprNodePtr a = numericArgument();
    if (!a)
        throw EZDBException::CreateFmt(power ? 20265 : 20262,
                                       "Argument expected for function '%s' at line %d, column %d",
                                       {std::string(OperatorName(op)), tok_.Line, tok_.Column});
    // The first argument is always child 0; for POWER the exponent becomes child 1.
    n->AddChild(std::move(a));
    if (power) {
        if (!isComma()) fail(20267, "comma (\",\") expected but not found at line %d, column %d");
        next();
        TZDBExprNodePtr b = numericArgument();
        if (!b)
            throw EZDBException::CreateFmt(20268, "Argument expected for function '%s' at line %d, column %d",
                                           {std::string("POWER"), tok_.Line, tok_.Column});
        n->AddChild(std::move(b));
    }
    if (!isRParen()) failExpected(power ? 20266 : 20263, ")");
    next();
    return n;
}

// ROWNUM takes no parentheses. LASTAUTOINC takes a table name, an optional MEMORY word and a field
// name, in the form "(table [MEMORY], field)".
TZDBExprNodePtr TZDBExprParser::systemFunction() {
    if (isWord(rwROWNUM)) {
        next();
        return std::make_unique<TZDBExprNodeSystem>(opRowNum);
    }
    if (!isWord(rwLASTAUTOINC)) return nullptr;
    next();
    if (!isLParen()) failExpected(30086, "(");
    next();
    auto n = std::make_unique<TZDBExprNodeSystem>(opLastAutoinc);
    // The table and field names are taken from the token text whatever the token type.
    n->TableName = tok_.Text;
    next();
    // The expression's InMemory setting is the default; the MEMORY word can only turn it on, never
    // off.
    n->InMemory = e_.InMemory;
    if (isWord(rwMEMORY)) {
        n->InMemory = true;
        next();
    }
    if (!isComma()) failExpected(30334, ",");
    next();
    n->FieldName = tok_.Text;
    next();
    if (!isRParen()) failExpected(30089, ")");
    next();
    n->DatabaseName = e_.DatabaseName;
    // The field type is asked of the provider at parse time, so the node carries its type before
    // evaluation; without a provider the error names the field.
    n->Provider = e_.AutoincProvider;
    if (!n->Provider) throw EZDBException::CreateFmt(30337, "Field '%s' not found", {n->FieldName});
    n->FieldType = n->Provider->GetFieldDataType(n->DatabaseName, n->TableName, n->InMemory, n->FieldName);
    return n;
}

// --- string functions -----------------------------------------------------------------------

TZDBExprNodePtr TZDBExprParser::stringFunction() {
    // UPPER, LOWER and the trims take one string argument and build one-child nodes.
    uint8_t op = 0;
    for (const auto& w : kCaseWords)
        if (isWord(w.Word)) op = w.Op;
    if (op != 0) {
        next();
        if (!isLParen()) failExpected(30090, "(");
        next();
        TZDBExprNodePtr a = stringArgument();
        if (!a)
            throw EZDBException::CreateFmt(
                30092, "String argument expected for function '%s', but '%s' found at line %d, column %d",
                {std::string(OperatorName(op)), tok_.Text, tok_.Line, tok_.Column});
        if (!isRParen()) failExpected(30091, ")");
        next();
        auto n = std::make_unique<TZDBExprNodeStringFunction>(op);
        n->AddChild(std::move(a));
        return n;
    }
    // LENGTH and POS reach lengthOrPosition from here as well as from numericFunction.
    if (isWord(rwLENGTH) || isWord(rwPOS) || isWord(rwPOSITION)) return lengthOrPosition();
    if (isWord(rwSUBSTRING)) return substringFunction();
    return nullptr;
}

// The caller has checked that the token is LENGTH, POS or POSITION, so anything that is not LENGTH
// is handled as POS. For POSITION('b' IN name) the node gets child 0 'b' (the needle) and child 1
// name (the haystack).
TZDBExprNodePtr TZDBExprParser::lengthOrPosition() {
    // Always throws, so no line after a failed argument check runs with a null node.
    auto argError = [this](int code, const char* name) {
        throw EZDBException::CreateFmt(code, "Argument expected for function '%s' at line %d, column %d",
                                       {std::string(name), tok_.Line, tok_.Column});
    };
    if (isWord(rwLENGTH)) {
        next();
        if (!isLParen()) failExpected(30083, "(");
        next();
        TZDBExprNodePtr a = stringArgument();
        if (!a) argError(30085, "LENGTH");
        if (!isRParen()) failExpected(30084, ")");
        next();
        auto n = std::make_unique<TZDBExprNodeStringFunction>(opLength);
        n->AddChild(std::move(a));
        return n;
    }
    next(); // POS or POSITION
    if (!isLParen()) failExpected(30078, "(");
    next();
    TZDBExprNodePtr needle = stringArgument();
    if (!needle) argError(30079, "POS");
    // A comma and IN are interchangeable as the separator.
    if (!isComma() && !isWord(rwIN)) failExpected(30080, ",' or 'IN");
    next();
    TZDBExprNodePtr hay = stringArgument();
    if (!hay) argError(30081, "POS");
    if (!isRParen()) failExpected(30082, ")");
    next();
    auto n = std::make_unique<TZDBExprNodeStringFunction>(opPos);
    n->AddChild(std::move(needle));
    n->AddChild(std::move(hay));
    return n;
}

// Accepts SUBSTRING(s, start[, count]) and SUBSTRING(s FROM start [FOR count]), giving a node with
// two or three children in that order.
TZDBExprNodePtr TZDBExprParser::substringFunction() {
    auto argError = [this](int code) {
        throw EZDBException::CreateFmt(code, "Argument expected for function '%s' at line %d, column %d",
                                       {std::string("SUBSTRING"), tok_.Line, tok_.Column});
    };
    next();
    if (!isLParen()) failExpected(30098, "(");
    next();
    TZDBExprNodePtr s = stringArgument();
    if (!s) argError(30099);
    const bool fromForm = isWord(rwFROM);
    if (!isComma() && !fromForm) failExpected(30100, ",' or 'from");
    next();
    TZDBExprNodePtr start = numericArgument();
    if (!start) argError(30101);
    auto n = std::make_unique<TZDBExprNodeStringFunction>(opSubstring);
    n->AddChild(std::move(s));
    n->AddChild(std::move(start));
    // The two forms do not mix: after FROM only FOR brings a count, and after a comma only a comma
    // does.
    if ((fromForm && isWord(rwFOR)) || (!fromForm && isComma())) {
        next();
        TZDBExprNodePtr count = numericArgument();
        if (!count) argError(30101);
        n->AddChild(std::move(count));
    }
    // 30103 marks a separator that cannot stand there. For SUBSTRING(s, 1 FOR 2), no count is read
    // because the form is the comma form, FOR is found where ")" should be, and 30103 is raised;
    // any other token gives 30104.
    if (!isRParen()) failExpected(isWord(rwFOR) || isComma() ? 30103 : 30104, ")' or ',' or 'FOR");
    next();
    return n;
}

// --- date-time functions --------------------------------------------------------------------

TZDBExprNodePtr TZDBExprParser::dateTimeFunction() {
    // SYSDATE, NOW and CURRENT_TIMESTAMP all build the same opSysDate node, and none of these
    // words takes parentheses.
    if (isWord(rwSYSDATE) || isWord(rwNOW) || isWord(rwCURRENT_TIMESTAMP)) {
        next();
        return std::make_unique<TZDBExprNodeDateFunction>(opSysDate);
    }
    if (isWord(rwCURRENT_DATE) || isWord(rwCURRENT_TIME)) {
        const uint8_t op = isWord(rwCURRENT_DATE) ? opCurrentDate : opCurrentTime;
        next();
        return std::make_unique<TZDBExprNodeDateFunction>(op);
    }
    if (isWord(rwTODATE) || isWord(rwTOSTRING)) return formatFunction();
    if (isWord(rwEXTRACT)) return extractFunction();
    return nullptr;
}

// TODATE takes a string; TOSTRING takes any value or NULL. Both need the format as a constant, so
// the formatter can be built once, here.
TZDBExprNodePtr TZDBExprParser::formatFunction() {
    const bool toDate = isWord(rwTODATE);
    next();
    if (!isLParen()) failExpected(toDate ? 30105 : 30093, "(");
    next();
    TZDBExprNodePtr a = toDate ? stringArgument() : valueOrNull();
    if (!a)
        throw EZDBException::CreateFmt(toDate ? 30107 : 30094,
                                       "Argument expected for function '%s' at line %d, column %d",
                                       {std::string(toDate ? "ToDate" : "ToString"), tok_.Line, tok_.Column});
    // TODATE accepts only a comma before the format; TOSTRING also accepts FROM.
    if (!isComma() && (toDate || !isWord(rwFROM))) failExpected(toDate ? 30108 : 30095, ",");
    next();
    std::string format;
    // The format is either a quoted literal or a parameter already bound to a non-null string;
    // anything else is refused with the function's own code.
    if (tok_.TokenType == tktQuotedString)
        format = tok_.Text;
    else if (tok_.TokenType == tktParameter && tok_.ParamValue && tok_.ParamValue->IsString() &&
             !tok_.ParamValue->IsNull())
        format = tok_.ParamValue->GetAsString();
    else
        failFound(toDate ? 30109 : 30096,
                  "Const DateFormat string expected, but '%s' found at line %d, column %d");
    next();
    if (!isRParen()) failExpected(toDate ? 30106 : 30097, ")");
    next();
    auto n = std::make_unique<TZDBExprNodeDateFunction>(toDate ? opToDate : opToString);
    n->Format = format;
    n->Formater = std::make_unique<TDateFormater>(format);
    n->AddChild(std::move(a));
    return n;
}

// Parses EXTRACT(unit FROM operand). Unit holds the index into units, so EXTRACT(HOUR FROM d)
// stores 3.
TZDBExprNodePtr TZDBExprParser::extractFunction() {
    next();
    if (!isLParen()) failExpected(20277, "(");
    next();
    static constexpr uint16_t units[] = {rwYEAR, rwMONTH, rwDAY, rwHOUR, rwMINUTE, rwSECOND};
    const char* unitNames = "YEAR or MONTH or DAY or HOUR or MINUTE or SECOND";
    // A token that is not a reserved word gives 20278; a reserved word that is not a unit gives
    // 20279.
    if (tok_.TokenType != tktReservedWord) failExpected(20278, unitNames);
    int unit = -1;
    for (int i = 0; i < 6; ++i)
        if (isWord(units[i])) unit = i;
    if (unit < 0) failExpected(20279, unitNames);
    next();
    if (!isWord(rwFROM)) failExpected(20280, "FROM");
    next();
    const int32_t start = pos();
    TZDBExprNodePtr a = nullLiteral();
    if (!a) a = generalPrimary();
    // generalPrimary may have consumed tokens before failing, so the position goes back to the
    // operand's first token before dateTimeValue is tried.
    if (!a) {
        restore(start);
        a = dateTimeValue();
    }
    if (!a)
        throw EZDBException::CreateFmt(20281, "Argument expected for function '%s' at line %d, column %d",
                                       {std::string("EXTRACT (... FROM ...)"), tok_.Line, tok_.Column});
    if (!isRParen()) failExpected(20282, ")");
    next();
    auto n = std::make_unique<TZDBExprNodeDateFunction>(opExtract);
    n->Unit = uint8_t(unit);
    n->AddChild(std::move(a));
    return n;
}

// --- CAST and MIMETOBIN ---------------------------------------------------------------------

TZDBExprNodePtr TZDBExprParser::castExpression() {
    // When CAST is not followed by "(", nullptr comes back with CAST already consumed; per the
    // extension-point contract, the caller restores the position.
    if (!isWord(rwCAST)) return nullptr;
    next();
    if (!isLParen()) return nullptr;
    next();
    TZDBExprNodePtr operand = valueOrNull();
    if (!operand) failFound(30064, "Unexpected token '%s' found at line %d, column %d");
    // A comma is accepted in place of AS.
    if (!isWord(rwAS) && !isComma()) failExpected(30071, "AS");
    next();
    std::string name = plat::UpperCase(tok_.Text);
    // Only reserved words and plain or bracketed strings are looked up by their upper-cased text;
    // other token types, and names that map to 0, are refused with 30077.
    TZDBDataType target = tok_.TokenType == tktReservedWord || tok_.TokenType == tktString ||
                                  tok_.TokenType == tktBracketedString
                              ? NameToDataType(name)
                              : TZDBDataType(0);
    if (target == 0)
        throw EZDBException::CreateFmt(30077, "Cannot convert an expression to specified type: '%s'",
                                       {tok_.Text});
    next();
    auto n = std::make_unique<TZDBExprNodeCast>(target);
    n->AddChild(std::move(operand));
    // An optional "(size)" after the type becomes the cast node's second child.
    if (isLParen()) {
        next();
        TZDBExprNodePtr size = numericArgument();
        if (!size) failFound(30064, "Unexpected token '%s' found at line %d, column %d");
        if (!isRParen()) failExpected(30465, ")");
        next();
        n->AddChild(std::move(size));
    }
    if (!isRParen()) failExpected(30076, ")");
    next();
    return n;
}

TZDBExprNodePtr TZDBExprParser::mimeToBin() {
    if (!isWord(rwMIMETOBIN)) return nullptr;
    next();
    if (!isLParen()) failExpected(30479, "(");
    next();
    // Only a quoted literal is accepted, not a parameter; its text is handed to the blob node.
    if (tok_.TokenType != tktQuotedString)
        throw EZDBException::CreateFmt(
            30480, "String argument expected for function '%s', but '%s' found at line %d, column %d",
            {std::string("MimeToBin()"), tok_.Text, tok_.Line, tok_.Column});
    auto n = std::make_unique<TZDBExprNodeBlob>(tok_.Text);
    next();
    if (!isRParen()) failExpected(30481, ")");
    next();
    return n;
}

// --- aggregates -----------------------------------------------------------------------------

TZDBExprNodePtr TZDBExprParser::aggregate() {
    uint8_t op = isWord(rwCOUNT) ? opAggCount
                 : isWord(rwAVG) ? opAggAvg
                 : isWord(rwMAX) ? opAggMax
                 : isWord(rwMIN) ? opAggMin
                 : isWord(rwSUM) ? opAggSum
                                 : 0;
    if (op == 0) return nullptr;
    next();
    if (!isLParen()) failExpected(30074, "(");
    next();
    // COUNT(*) builds a node with no child; DISTINCT is only looked for after this check.
    if (op == opAggCount && isSym("*")) {
        next();
        if (!isRParen()) failExpected(30073, ")");
        next();
        return std::make_unique<TZDBExprNodeAggregated>(opAggCountAll, false);
    }
    bool distinct = false;
    if (isWord(rwDISTINCT)) {
        distinct = true;
        next();
    }
    // The argument's first token is copied, so that the nested-aggregate error points at where the
    // argument starts rather than at where parsing stopped.
    const TToken argument = tok_;
    TZDBExprNodePtr a = ValueExpression();
    if (!a)
        throw EZDBException::CreateFmt(30102, "Argument expected for function '%s' at line %d, column %d",
                                       {std::string(OperatorName(op)), tok_.Line, tok_.Column});
    // An aggregate of aggregates has no group to run over: MAX(COUNT(*)) would read 0.
    if (a->IsAggregated())
        throw EZDBException::CreateFmt(30064, "Unexpected token '%s' found at line %d, column %d",
                                       {argument.Text, argument.Line, argument.Column});
    if (!isRParen()) failExpected(30075, ")");
    next();
    auto n = std::make_unique<TZDBExprNodeAggregated>(op, distinct);
    n->AddChild(std::move(a));
    return n;
}

// --- subqueries -----------------------------------------------------------------------------

TZDBExprNodePtr TZDBExprParser::subqueryAtSelect(bool singleField, bool singleRow) {
    // Nothing is parsed without a subquery factory, so the subquery alternatives all return
    // nullptr in that case.
    if (!e_.SubqueryFactory || !isWord(rwSELECT)) return nullptr;
    const int32_t start = pos();
    std::shared_ptr<IZDBSubqueryStatement> statement;
    // A SELECT already seen at this token number reuses its statement and jumps to the recorded
    // end, so backtracking does not parse it again; the shared pointer lets every node built there
    // hold the same statement.
    if (auto it = subqueryMemo_.find(start); it != subqueryMemo_.end()) {
        statement = it->second.second;
        restore(it->second.first);
    } else {
        // The factory reads from the lexer itself, so tok_ is reloaded from the lexer afterwards
        // and cleared at the end of input, as next() does.
        statement = e_.SubqueryFactory->ParseSubquery(lx_, e_.Owner);
        lx_.GetCurrentToken(tok_);
        if (tok_.TokenType == tktNone) tok_.Text.clear();
        // The result is recorded even when it is null, so a SELECT that failed once is not retried
        // at this position.
        subqueryMemo_[start] = {pos(), statement};
    }
    if (!statement) return nullptr;
    return std::make_unique<TZDBExprNodeSubquery>(std::move(statement), singleField, singleRow);
}

// Counts the opening parentheses and requires as many closing ones after the SELECT: ((SELECT
// ...)) gives depth 2 and consumes two ")". On a miss, the consumed "(" are left for the caller to
// restore.
TZDBExprNodePtr TZDBExprParser::parenthesisedSubquery(bool singleField, bool singleRow) {
    if (!e_.SubqueryFactory) return nullptr;
    int depth = 0;
    while (isLParen()) {
        ++depth;
        next();
    }
    if (depth == 0 || !isWord(rwSELECT)) return nullptr;
    TZDBExprNodePtr n = subqueryAtSelect(singleField, singleRow);
    if (!n) return nullptr;
    for (; depth > 0; --depth) {
        // Fewer closing parentheses than opening ones is an error, not a miss, because the
        // subquery has already been parsed.
        if (!isRParen()) fail(30492, "Missing symbol ')' at line %d, column %d");
        next();
    }
    return n;
}

TZDBExprNodePtr TZDBExprParser::subqueryOperand() {
    return parenthesisedSubquery(true, true);
}

TZDBExprNodePtr TZDBExprParser::scalarSubquery() {
    return parenthesisedSubquery(true, false);
}

TZDBExprNodePtr TZDBExprParser::inSubquery(TZDBExprNodePtr value, bool negated) {
    TZDBExprNodePtr q = subqueryAtSelect(true, false);
    if (!q) return nullptr;
    // Called after "IN (", so the closing ")" is consumed when present.
    if (isRParen()) next();
    auto n = std::make_unique<TZDBExprNodeBoolean>(negated ? opNotIn : opIn);
    n->AddChild(std::move(value));
    n->AddChild(std::move(q));
    return n;
}

TZDBExprNodePtr TZDBExprParser::existsPredicate() {
    if (!isWord(rwEXISTS)) return nullptr;
    next();
    TZDBExprNodePtr q = parenthesisedSubquery(false, false);
    if (!q) return nullptr;
    auto n = std::make_unique<TZDBExprNodeBoolean>(opExists);
    n->AddChild(std::move(q));
    return n;
}

// Every miss after the left operand returns nullptr with tokens consumed; the caller restores the
// position and goes on to the plain comparison.
TZDBExprNodePtr TZDBExprParser::quantifiedComparison() {
    if (!e_.SubqueryFactory) return nullptr;
    TZDBExprNodePtr left = comparisonOperand();
    if (!left || tok_.TokenType != tktString) return nullptr;
    static constexpr struct {
        const char* Text;
        uint8_t Op;
    } ops[] = {{"<", opLess},      {">", opGreater},    {"=", opEqual},
               {"<>", opNotEqual}, {"<=", opLessEqual}, {">=", opGreaterEqual}};
    // The whole token text must equal an entry, so "<=" yields only opLessEqual and never opLess.
    uint8_t op = 0;
    for (const auto& o : ops)
        if (tok_.Text == o.Text) op = o.Op;
    if (op == 0) return nullptr;
    next();
    // ALL gives quantifier 1, and ANY or SOME give 2; without one of these words this is not a
    // quantified comparison.
    uint8_t quantifier = isWord(rwALL) ? 1 : (isWord(rwANY) || isWord(rwSOME)) ? 2 : 0;
    if (quantifier == 0) return nullptr;
    next();
    TZDBExprNodePtr q = parenthesisedSubquery(true, false);
    if (!q) return nullptr;
    // Case sensitivity and the NULL handling come from the owning expression's settings.
    auto n = std::make_unique<TZDBExprNodeComparison>(op, e_.CaseInsensitive, false, e_.SqlNull,
                                                      std::move(left), std::move(q));
    n->Quantifier = quantifier;
    return n;
}

} // namespace zdb
