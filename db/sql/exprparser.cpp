// The parser's grammar of conditions and values (see exprparser.h); its functions,
// aggregates, CAST and subqueries are in exprparser_functions.cpp.
#include "db/sql/exprparser.h"

#include <charconv>
#include <cstring>

#include "db/sql/expression.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// A constant whose value turns the raw-null switch off: a string, a date-time or NULL.
bool nullsFirstConst(const TZDBExprNode* n) {
    // Only a constant node counts, and a NULL constant counts whatever its type. A field, a
    // function or a numeric constant leaves the raw-null switch on.
    auto* c = dynamic_cast<const TZDBExprNodeConst*>(n);
    if (!c) return false;
    TZDBBaseDataType t = c->Value.DataType();
    return c->Value.IsNull() || IsStringBaseType(t) || IsDateTimeBaseType(t);
}

} // namespace

// --- conditions -----------------------------------------------------------------------------

TZDBExprNodePtr TZDBExprParser::SearchCondition() {
    DepthGuard guard(*this);
    // OR binds loosest, so a condition is a chain of AND terms. A lone term comes back unwrapped,
    // and error 30070 is raised when a term is missing after OR.
    return chain(opOr, rwOR, 30070, &TZDBExprParser::booleanTerm);
}

TZDBExprNodePtr TZDBExprParser::chain(uint8_t op, uint16_t word, int code,
                                      TZDBExprNodePtr (TZDBExprParser::*term)()) {
    // Builds one flat n-ary node instead of a nested tree: "a OR b OR c" gives a single Or node
    // with three children. A single operand with no operator word after it is returned as it is,
    // with no Boolean node around it.
    TZDBExprNodePtr first = (this->*term)();
    if (!first || !isWord(word)) return first;
    auto n = std::make_unique<TZDBExprNodeBoolean>(op);
    n->AddChild(std::move(first));
    while (isWord(word)) {
        next();
        TZDBExprNodePtr f = (this->*term)();
        // The operator word is consumed, so a missing operand here is a hard error and is not
        // backtracked. The caller supplies the code: 30070 for OR, 30069 for AND.
        if (!f) failFound(code, "Boolean expression expected, but '%s' found at line %d, column %d");
        n->AddChild(std::move(f));
    }
    return n;
}

TZDBExprNodePtr TZDBExprParser::booleanTerm() {
    return chain(opAnd, rwAND, 30069, &TZDBExprParser::booleanFactor);
}

TZDBExprNodePtr TZDBExprParser::booleanFactor() {
    // NOT applies to one test only, so "NOT a AND b" parses as (NOT a) AND b.
    if (!isWord(rwNOT)) return booleanTest();
    const int32_t start = pos();
    next();
    TZDBExprNodePtr t = booleanTest();
    if (!t) {
        // NOT followed by nothing parseable is rewound to before the NOT. The caller then sees no
        // condition at this position and can try its other alternatives.
        restore(start);
        return nullptr;
    }
    auto n = std::make_unique<TZDBExprNodeBoolean>(opNot);
    n->AddChild(std::move(t));
    return n;
}

TZDBExprNodePtr TZDBExprParser::booleanTest() {
    // A plain "x IS NULL" has already been consumed by the predicate alternatives. IS reaches here
    // only after a whole condition, such as "(a = b) IS TRUE".
    TZDBExprNodePtr p = primaryCondition();
    if (!p || !isWord(rwIS)) return p;
    next();
    if (AtEnd()) fail(30063, "Unexpected end of SQL command found at line %d, column %d");
    bool negated = false;
    if (isWord(rwNOT)) {
        negated = true;
        next();
        if (AtEnd()) fail(30063, "Unexpected end of SQL command found at line %d, column %d");
    }
    auto wrap = [&](uint8_t op) {
        auto n = std::make_unique<TZDBExprNodeBoolean>(op);
        n->AddChild(std::move(p));
        return TZDBExprNodePtr(std::move(n));
    };
    TZDBExprNodePtr r;
    // The truth tests map onto existing nodes. IS TRUE returns the operand itself, IS NOT TRUE and
    // IS FALSE wrap it in NOT, IS NOT FALSE returns it unchanged, and IS [NOT] UNKNOWN becomes an
    // IS [NOT] NULL node.
    if (isWord(rwTRUE))
        r = negated ? wrap(opNot) : std::move(p);
    else if (isWord(rwFALSE))
        r = negated ? std::move(p) : wrap(opNot);
    else if (isWord(rwUNKNOWN))
        r = wrap(negated ? opIsNotNull : opIsNull);
    else
        failExpected(30067, "TRUE, FALSE or UNKNOWN");
    // Consumes the TRUE, FALSE or UNKNOWN word.
    next();
    return r;
}

TZDBExprNodePtr TZDBExprParser::primaryCondition() {
    // A "(" may open a nested condition or a parenthesized value. For "(a+b) = c", the inner
    // SearchCondition finds no comparison operator before ")" and returns nothing. The parser then
    // rewinds and lets predicate read "(a+b)" as a value operand.
    if (isLParen()) {
        const int32_t start = pos();
        next();
        if (TZDBExprNodePtr c = SearchCondition()) {
            // Once a condition has parsed inside the parentheses, a missing ")" is an error, not a
            // reason to backtrack.
            if (!isRParen()) failExpected(30071, ")");
            next();
            return c;
        }
        restore(start);
    }
    return predicate();
}

TZDBExprNodePtr TZDBExprParser::predicate() {
    const int32_t start = pos();
    using Step = TZDBExprNodePtr (TZDBExprParser::*)();
    // The order matters, because every alternative restarts from the same position and the first
    // node returned wins. The comparison and the quantified comparison return nothing when no
    // operator follows their left operand, which leaves LIKE, IS NULL, BETWEEN, IN and EXISTS to
    // be tried in turn.
    static constexpr Step steps[] = {&TZDBExprParser::booleanLiteral,  &TZDBExprParser::quantifiedComparison,
                                     &TZDBExprParser::comparison,      &TZDBExprParser::likePredicate,
                                     &TZDBExprParser::isNullPredicate, &TZDBExprParser::betweenPredicate,
                                     &TZDBExprParser::inPredicate,     &TZDBExprParser::existsPredicate};
    for (Step s : steps) {
        restore(start);
        if (TZDBExprNodePtr n = (this->*s)()) return n;
    }
    // If no alternative matched, the position is left where the predicate began, so the caller can
    // report or backtrack from there.
    restore(start);
    return nullptr;
}

TZDBExprNodePtr TZDBExprParser::booleanLiteral() {
    TZDBVariant v;
    if (isWord(rwTRUE) || isWord(rwFALSE)) {
        // A TRUE or FALSE keyword, or a parameter whose value is Boolean, becomes a logical
        // constant. Any other token gives nullptr without consuming anything.
        SetBooleanValue(v, isWord(rwTRUE));
    } else if (tok_.TokenType == tktParameter && tok_.ParamValue &&
               tok_.ParamValue->DataType() == bdtBoolean) {
        v.Assign(*tok_.ParamValue, true);
    } else {
        return nullptr;
    }
    next();
    return makeConst(v);
}

TZDBExprNodePtr TZDBExprParser::comparisonOperand() {
    const int32_t start = pos();
    // A subquery is tried before a plain value, so "(SELECT ...)" is not read as a parenthesized
    // value expression.
    if (TZDBExprNodePtr s = subqueryOperand()) return s;
    restore(start);
    return valueOrNull();
}

TZDBExprNodePtr TZDBExprParser::comparison() {
    TZDBExprNodePtr left = comparisonOperand();
    // Comparison operators arrive as tokens of type tktString and are matched by their text. Any
    // other token after the left operand means this is not a comparison.
    if (!left || tok_.TokenType != tktString) return nullptr;
    uint8_t op;
    if (tok_.Text == "<")
        op = opLess;
    else if (tok_.Text == ">")
        op = opGreater;
    else if (tok_.Text == "=")
        op = opEqual;
    else if (tok_.Text == "<>")
        op = opNotEqual;
    else if (tok_.Text == "<=")
        op = opLessEqual;
    else if (tok_.Text == ">=")
        op = opGreaterEqual;
    else
        return nullptr;
    next();
    TZDBExprNodePtr right = comparisonOperand();
    if (!right) return nullptr;

    // With partial compare on, 'abc*' compares as "begins with abc".
    bool partial = false;
    int32_t partialLength = -1;
    // With partial compare on, a string constant on either side that ends in '*' loses the star
    // and marks the node partial. For 'abc*', the constant becomes 'abc' and PartialLength becomes
    // 3. When both sides qualify, the right side's length is the one kept.
    if (e_.PartialCompare) {
        for (TZDBExprNode* side : {left.get(), right.get()}) {
            auto* c = dynamic_cast<TZDBExprNodeConst*>(side);
            if (!c || c->Value.IsNull() || !c->Value.IsString()) continue;
            if (c->Value.IsWideString()) {
                std::u16string w = c->Value.GetAsWideString();
                if (w.empty() || w.back() != u'*') continue;
                w.pop_back();
                partialLength = int32_t(w.size());
                // A lone '*' leaves nothing to compare. It is stored as a single zero character
                // through SetData and not as an empty string, since an empty quoted string reads
                // as NULL.
                if (w.empty()) {
                    const char16_t z = 0;
                    c->Value.SetData(&z, 2, 1, c->Value.DataType());
                } else {
                    c->Value.SetAsWideString(w);
                }
            } else {
                std::string s = c->Value.GetAsString();
                if (s.empty() || s.back() != '*') continue;
                s.pop_back();
                partialLength = int32_t(s.size());
                if (s.empty()) {
                    const char z = 0;
                    c->Value.SetData(&z, 1, 1, c->Value.DataType());
                } else {
                    c->Value.SetAsString(s);
                }
            }
            partial = true;
        }
    }
    // x = '' and x <> '' (NULL string or date-time constants) test for NULL.
    if (op == opEqual || op == opNotEqual) {
        // "x = ''" or "x <> ''" (a NULL string or date-time constant) becomes IS NULL or IS NOT
        // NULL on the other operand. The constant node is dropped, and only the first NULL side
        // found decides.
        for (int i = 0; i < 2; ++i) {
            auto* c = dynamic_cast<TZDBExprNodeConst*>(i == 0 ? left.get() : right.get());
            if (!c || !c->Value.IsNull()) continue;
            TZDBBaseDataType t = c->Value.DataType();
            if (!IsStringBaseType(t) && !IsDateTimeBaseType(t)) continue;
            auto n = std::make_unique<TZDBExprNodeBoolean>(op == opEqual ? opIsNull : opIsNotNull);
            n->AddChild(std::move(i == 0 ? right : left));
            return n;
        }
    }
    // The comparison keeps raw NULLs (NULL compares false) unless either operand is a string, a
    // date-time or a NULL constant. In that case NULL sorts first and equals NULL.
    const bool raw = !nullsFirstConst(left.get()) && !nullsFirstConst(right.get());
    auto n = std::make_unique<TZDBExprNodeComparison>(op, e_.CaseInsensitive, partial, raw, std::move(left),
                                                      std::move(right));
    n->PartialLength = partialLength;
    return n;
}

TZDBExprNodePtr TZDBExprParser::likePredicate() {
    TZDBExprNodePtr value = ValueExpression();
    if (!value) return nullptr;
    // acceptWord consumes an optional NOT, so both "x LIKE p" and "x NOT LIKE p" reach the LIKE
    // check.
    const bool negated = acceptWord(rwNOT);
    if (!isWord(rwLIKE)) return nullptr;
    next();
    TZDBExprNodePtr pattern = ValueExpression();
    if (!pattern) return nullptr;
    std::string escape;
    // The escape character may come from a string parameter or from the next token's text.
    // Anything other than exactly one character raises 20294.
    if (isWord(rwESCAPE)) {
        next();
        if (tok_.TokenType == tktParameter && tok_.ParamValue && tok_.ParamValue->IsString())
            escape = tok_.ParamValue->GetAsString();
        else
            escape = tok_.Text;
        if (escape.size() != 1)
            fail(20294,
                 "Invalid escape character length (should be a single character) at line %d, column %d");
        next();
    }
    auto n = std::make_unique<TZDBExprNodeBoolean>(negated ? opNotLike : opLike, e_.CaseInsensitive);
    n->Escape = escape;
    // The children are ordered value, then pattern, which is the order the LIKE node reads them
    // in.
    n->AddChild(std::move(value));
    n->AddChild(std::move(pattern));
    return n;
}

TZDBExprNodePtr TZDBExprParser::isNullPredicate() {
    TZDBExprNodePtr value = ValueExpression();
    if (!value || !isWord(rwIS)) return nullptr;
    next();
    // Only a value followed by IS [NOT] NULL matches here. Anything else after IS makes the
    // predicate return nothing, so booleanTest can handle IS TRUE, IS FALSE and IS UNKNOWN.
    const bool negated = acceptWord(rwNOT);
    if (!isWord(rwNULL)) return nullptr;
    next();
    auto n = std::make_unique<TZDBExprNodeBoolean>(negated ? opIsNotNull : opIsNull);
    n->AddChild(std::move(value));
    return n;
}

TZDBExprNodePtr TZDBExprParser::betweenPredicate() {
    TZDBExprNodePtr value = ValueExpression();
    if (!value) return nullptr;
    const bool negated = acceptWord(rwNOT);
    if (!isWord(rwBETWEEN)) return nullptr;
    next();
    // The bounds are value expressions, not conditions, so the AND between them is taken here as
    // the BETWEEN separator and not as a Boolean AND.
    TZDBExprNodePtr low = ValueExpression();
    if (!low || !isWord(rwAND)) return nullptr;
    next();
    TZDBExprNodePtr high = ValueExpression();
    if (!high) return nullptr;
    // The children are ordered value, low bound, high bound.
    auto n = std::make_unique<TZDBExprNodeBoolean>(negated ? opNotBetween : opBetween);
    n->AddChild(std::move(value));
    n->AddChild(std::move(low));
    n->AddChild(std::move(high));
    return n;
}

TZDBExprNodePtr TZDBExprParser::inPredicate() {
    TZDBExprNodePtr value = ValueExpression();
    if (!value) return nullptr;
    const bool negated = acceptWord(rwNOT);
    if (!isWord(rwIN)) return nullptr;
    next();
    if (!isLParen()) return nullptr;
    next();
    // "IN (SELECT" goes to the subquery node. The value has already been parsed and is handed
    // over.
    if (isWord(rwSELECT)) return inSubquery(std::move(value), negated);
    auto n = std::make_unique<TZDBExprNodeBoolean>(negated ? opNotIn : opIn);
    n->AddChild(std::move(value));
    for (;;) {
        // List elements may be NULL. A malformed list returns nullptr instead of raising an error,
        // which lets predicate go on to the EXISTS alternative.
        TZDBExprNodePtr element = valueOrNull();
        if (!element) return nullptr;
        n->AddChild(std::move(element));
        if (isComma()) {
            next();
            continue;
        }
        if (!isRParen()) return nullptr;
        next();
        return n;
    }
}

// --- values ---------------------------------------------------------------------------------

TZDBExprNodePtr TZDBExprParser::nullLiteral() {
    if (tok_.TokenType == tktParameter && tok_.ParamValue && tok_.ParamValue->IsNull()) {
        // A NULL parameter keeps its data type. One with no type at all (bdtNone) is marked Unset,
        // so an expression made of it alone has no value.
        TZDBVariant v(tok_.ParamValue->DataType());
        const bool unset = v.DataType() == bdtNone;
        next();
        TZDBExprNodePtr n = makeConst(v);
        static_cast<TZDBExprNodeConst&>(*n).Unset = unset;
        return n;
    }
    if (!isWord(rwNULL)) return nullptr;
    next();
    // The keyword NULL becomes a NULL constant typed Int32.
    TZDBVariant v(bdtInt32);
    return makeConst(v);
}

TZDBExprNodePtr TZDBExprParser::valueOrNull() {
    if (TZDBExprNodePtr n = nullLiteral()) return n;
    return ValueExpression();
}

TZDBExprNodePtr TZDBExprParser::ValueExpression() {
    DepthGuard guard(*this);
    return memoized(valueMemo_, [this] { return valueExpressionUncached(); });
}

TZDBExprNodePtr TZDBExprParser::valueExpressionUncached() {
    const int32_t start = pos();
    using Step = TZDBExprNodePtr (TZDBExprParser::*)();
    // Arithmetic is tried first. It declines string and byte constants and any "||" that follows
    // it, and those inputs fall through to the string alternative. Booleans and NULL come after
    // the numeric and text forms.
    static constexpr Step steps[] = {&TZDBExprParser::arithmetic,    &TZDBExprParser::stringExpression,
                                     &TZDBExprParser::dateTimeValue, &TZDBExprParser::booleanLiteral,
                                     &TZDBExprParser::nullLiteral,   &TZDBExprParser::mimeToBin};
    for (Step s : steps) {
        restore(start);
        if (TZDBExprNodePtr n = (this->*s)()) return n;
    }
    restore(start);
    return nullptr;
}

TZDBExprNodePtr TZDBExprParser::arithmetic() {
    TZDBExprNodePtr first = term();
    if (!first) return nullptr;
    TZDBExprNodePtr result;
    // A sum keeps every term as a child of one n-ary Sum node: "a + b - c" gives Sum(a, b,
    // Negate(c)).
    if (isSym("+") || isSym("-")) {
        auto sum = std::make_unique<TZDBExprNodeArithmetic>(opSum);
        sum->AddChild(std::move(first));
        while (isSym("+") || isSym("-")) {
            // The loop does not consume the "+" or "-". factor reads it as the term's own sign:
            // "+" is dropped and "-" wraps the term in Negate.
            TZDBExprNodePtr t = term(); // the sign belongs to the term
            if (!t) return nullptr;
            sum->AddChild(std::move(t));
        }
        result = std::move(sum);
    } else {
        result = std::move(first);
    }
    // Here the whole arithmetic alternative is abandoned. valueExpressionUncached then rewinds and
    // stringExpression reparses from the start, so "a || b" is never split into a number and a
    // tail.
    if (isSym("||")) return nullptr; // a concatenation: the string alternative parses it
    return result;
}

TZDBExprNodePtr TZDBExprParser::term() {
    TZDBExprNodePtr left = factor();
    if (!left) return nullptr;
    // "*" and "/" are left-associative: "a / b * c" gives Multiply(Divide(a, b), c).
    while (isSym("*") || isSym("/")) {
        const uint8_t op = isSym("*") ? opMultiply : opDivide;
        next();
        TZDBExprNodePtr right = factor();
        if (!right) return nullptr;
        auto n = std::make_unique<TZDBExprNodeArithmetic>(op);
        n->AddChild(std::move(left));
        n->AddChild(std::move(right));
        left = std::move(n);
    }
    return left;
}

TZDBExprNodePtr TZDBExprParser::factor() {
    bool negate = false;
    if (isSym("-")) {
        negate = true;
        next();
    } else if (isSym("+")) {
        next();
    }
    TZDBExprNodePtr p = arithmeticPrimary();
    // Only a leading "-" adds a node; a leading "+" is skipped with nothing left behind.
    if (!p || !negate) return p;
    auto n = std::make_unique<TZDBExprNodeArithmetic>(opNegate);
    n->AddChild(std::move(p));
    return n;
}

TZDBExprNodePtr TZDBExprParser::arithmeticPrimary() {
    const int32_t start = pos();
    if (TZDBExprNodePtr p = generalPrimary()) {
        auto* c = dynamic_cast<TZDBExprNodeConst*>(p.get());
        TZDBBaseDataType t = c ? c->Value.DataType() : 0;
        // A string, BLOB or byte constant is refused as an arithmetic operand. For "x + 'a'", the
        // second term is refused, so arithmetic yields nothing and stringExpression builds
        // Concat(x, 'a') instead.
        if (c && (IsStringBaseType(t) || IsBlobBaseType(t) || t == bdtBytes || t == bdtVarBytes)) {
            restore(start);
            return nullptr;
        }
        return p;
    }
    restore(start);
    // When no primary matched, a numeric function is tried from the same start.
    return numericFunction();
}

TZDBExprNodePtr TZDBExprParser::stringExpression() {
    TZDBExprNodePtr first = stringOperand();
    if (!first) return nullptr;
    // Both "||" and "+" join string operands into one n-ary Concat node. A single operand is
    // returned unwrapped.
    if (!isSym("||") && !isSym("+")) return first;
    auto n = std::make_unique<TZDBExprNodeConcat>();
    n->AddChild(std::move(first));
    while (isSym("||") || isSym("+")) {
        next();
        TZDBExprNodePtr o = stringOperand();
        // The joining symbol has already been consumed, yet a missing operand only yields nullptr.
        // This leaves the caller free to try its remaining alternatives.
        if (!o) return nullptr;
        n->AddChild(std::move(o));
    }
    return n;
}

TZDBExprNodePtr TZDBExprParser::stringOperand() {
    const int32_t start = pos();
    // The operand alternatives are tried in order: a general primary, then a string function, then
    // a date-time value.
    if (TZDBExprNodePtr p = generalPrimary()) return p;
    restore(start);
    if (TZDBExprNodePtr p = stringFunction()) return p;
    restore(start);
    return dateTimeValue();
}

TZDBExprNodePtr TZDBExprParser::dateTimeValue() {
    const int32_t start = pos();
    if (TZDBExprNodePtr f = dateTimeFunction()) return f;
    restore(start);
    // Only a non-NULL date-time parameter is taken here. A NULL one is left to nullLiteral.
    if (tok_.TokenType == tktParameter && tok_.ParamValue && !tok_.ParamValue->IsNull() &&
        tok_.ParamValue->IsDateTime()) {
        TZDBVariant v;
        v.Assign(*tok_.ParamValue, true);
        next();
        return makeConst(v);
    }
    return nullptr;
}

TZDBExprNodePtr TZDBExprParser::generalPrimary() {
    DepthGuard guard(*this);
    return memoized(primaryMemo_, [this] { return generalPrimaryUncached(); });
}

TZDBExprNodePtr TZDBExprParser::generalPrimaryUncached() {
    const int32_t start = pos();
    // The primaries are tried in order, with a rewind after each failure. CASE and COALESCE are
    // recognized by their first word, and CAST is the last resort.
    if (TZDBExprNodePtr n = literal()) return n;
    restore(start);
    if (TZDBExprNodePtr n = fieldReference()) return n;
    restore(start);
    if (TZDBExprNodePtr n = aggregate()) return n;
    restore(start);
    if (TZDBExprNodePtr n = scalarSubquery()) return n;
    restore(start);
    if (isWord(rwCASE)) return caseExpression();
    if (isWord(rwCOALESCE)) return coalesce();
    if (isLParen()) {
        next();
        TZDBExprNodePtr v = ValueExpression();
        // A "(" whose contents are not a value rewinds and yields nothing; CAST is not tried in
        // that case. Once a value has parsed, a missing ")" raises 30071.
        if (!v) {
            restore(start);
            return nullptr;
        }
        if (!isRParen()) failExpected(30071, ")");
        next();
        return v;
    }
    return castExpression();
}

TZDBExprNodePtr TZDBExprParser::literal() {
    TZDBVariant v;
    switch (tok_.TokenType) {
    case tktInt: {
        int64_t x = 0;
        const char* b = tok_.Text.data();
        // The whole token must convert. Trailing characters and values outside int64 both raise
        // 30062.
        auto [p, ec] = std::from_chars(b, b + tok_.Text.size(), x);
        if (ec != std::errc() || p != b + tok_.Text.size())
            failFound(30062, "Invalid numeric symbol '%s' at line %d, column %d");
        // Integers below 2147483647 become Int32 constants; anything from that number upward
        // becomes a LargeInt constant.
        if (x < 2147483647)
            v.SetAsInteger(int32_t(x));
        else
            v.SetAsLargeInt(x);
        break;
    }
    case tktFloat: {
        double x = 0;
        const char* b = tok_.Text.data();
        auto [p, ec] = std::from_chars(b, b + tok_.Text.size(), x);
        if (ec != std::errc() || p != b + tok_.Text.size())
            failFound(30062, "Invalid numeric symbol '%s' at line %d, column %d");
        v.SetAsDouble(x);
        break;
    }
    case tktQuotedString:
        v.Clear(bdtString);
        v.SetAsString(tok_.Text); // '' is NULL
        break;
    case tktParameter: {
        const TZDBVariant* pv = tok_.ParamValue.get();
        // NULL parameters, and those of kinds other than numeric, string, BLOB, date-time or bytes
        // (Booleans, for instance), are left for booleanLiteral and nullLiteral to take.
        if (!pv || pv->IsNull()) return nullptr;
        if (!pv->IsNumeric() && !pv->IsString() && !pv->IsBlob() && !pv->IsDateTime() &&
            pv->DataType() != bdtBytes && pv->DataType() != bdtVarBytes)
            return nullptr;
        v.Assign(*pv, true);
        break;
    }
    case tktReservedWord: {
        const uint16_t w = tok_.ReservedWord;
        if (w != rwDATE && w != rwTIME && w != rwTIMESTAMP) return nullptr;
        const bool isDate = w == rwDATE, isTime = w == rwTIME;
        const char* pattern = isTime ? "HH:MM:SS" : "YYYY-MM-DD";
        next();
        // DATE, TIME and TIMESTAMP must be followed by a quoted string. The error codes pair up by
        // kind: 20284/20283 for DATE, 20286/20285 for TIME and 20288/20287 for TIMESTAMP, the
        // first of each pair raised when the quoted string is missing and the second when it fails
        // to parse.
        if (tok_.TokenType != tktQuotedString) failExpected(isDate ? 20284 : isTime ? 20286 : 20288, pattern);
        plat::TDateTime dt = 0;
        bool ok = false;
        try {
            ok = isDate   ? ParseDateLiteral(tok_.Text, dt)
                 : isTime ? ParseTimeLiteral(tok_.Text, dt)
                          : ParseTimeStampLiteral(tok_.Text, dt);
        } catch (const plat::Exception&) {
            ok = false;
        }
        if (!ok) {
            const char* msg =
                isDate   ? "Date string expected \"YYYY-MM-DD\", but found \"%s\" at line %d, column %d"
                : isTime ? "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d"
                         : "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d";
            failFound(isDate ? 20283 : isTime ? 20285 : 20287, msg);
        }
        if (isDate)
            v.SetAsDate(dt);
        else if (isTime)
            v.SetAsTime(dt);
        else
            v.SetAsTimeStamp(dt);
        break;
    }
    default:
        return nullptr;
    }
    next();
    return makeConst(v);
}

TZDBExprNodePtr TZDBExprParser::fieldReference() {
    auto isName = [this] {
        // A name is a bracketed string, a reserved word, or a plain token that does not start with
        // an operator or parameter character.
        if (tok_.TokenType == tktBracketedString || tok_.TokenType == tktReservedWord) return true;
        if (tok_.TokenType != tktString || tok_.Text.empty()) return false;
        return std::strchr("+-*/<>=|:?!", tok_.Text[0]) == nullptr;
    };
    if (!isName()) return nullptr;
    const bool reserved = tok_.TokenType == tktReservedWord;
    std::string table, field = tok_.Text;
    next();
    if (tok_.TokenType == tktDot) {
        next();
        if (!isName()) return nullptr;
        table = std::move(field);
        field = tok_.Text;
        next();
    }
    // A reserved word is accepted only as the field part after a dot ("t.date"); a reserved first
    // token gives nullptr. A name followed by "(" is also rejected, which leaves function calls to
    // the function parsers.
    if (reserved || isLParen()) return nullptr;
    return std::make_unique<TZDBExprNodeField>(std::move(table), std::move(field));
}

TZDBExprNodePtr TZDBExprParser::caseExpression() {
    next(); // CASE
    auto n = std::make_unique<TZDBExprNodeCase>();
    // Children are appended in source order, and each one's position is recorded. For "CASE x WHEN
    // 1 THEN 'a' ELSE 'b' END", the children are x, 1, 'a', 'b', with InputIndex 0, WhenThen
    // {(1,2)} and ElseIndex 3.
    auto add = [&](TZDBExprNodePtr c) {
        n->AddChild(std::move(c));
        return int32_t(n->Children.size() - 1);
    };
    // CASE followed directly by WHEN is the searched form: each WHEN takes a full condition, and
    // its result may be NULL.
    if (isWord(rwWHEN)) {
        while (isWord(rwWHEN)) {
            next();
            TZDBExprNodePtr cond = SearchCondition();
            if (!cond)
                failFound(
                    30474,
                    "Search Condition for CASE function expected, but '%s' found at line %d, column %d");
            if (!isWord(rwTHEN)) failExpected(30475, "THEN");
            next();
            TZDBExprNodePtr value = valueOrNull();
            if (!value)
                failFound(30476,
                          "When Expression for CASE function expected, but '%s' found at line %d, column %d");
            int32_t w = add(std::move(cond));
            n->WhenThen.emplace_back(w, add(std::move(value)));
        }
        if (isWord(rwELSE)) {
            next();
            TZDBExprNodePtr value = valueOrNull();
            if (!value)
                failFound(30477, "'Else Result Expression' for CASE function expected, but '%s' found at "
                                 "line %d, column %d");
            n->ElseIndex = add(std::move(value));
        }
        if (!isWord(rwEND)) failExpected(30478, "END");
        next();
        return n;
    }
    // Otherwise this is the simple form. An input value comes first, and it needs at least one
    // WHEN whose operands are values, not conditions.
    TZDBExprNodePtr input = valueOrNull();
    if (!input)
        failFound(30467, "Input expression for CASE function expected, but '%s' found at line %d, column %d");
    n->InputIndex = add(std::move(input));
    if (!isWord(rwWHEN)) failExpected(30468, "WHEN");
    while (isWord(rwWHEN)) {
        next();
        TZDBExprNodePtr when = valueOrNull();
        if (!when)
            failFound(30469,
                      "When Expression for CASE function expected, but '%s' found at line %d, column %d");
        if (!isWord(rwTHEN)) failExpected(30470, "THEN");
        next();
        TZDBExprNodePtr value = valueOrNull();
        if (!value)
            failFound(30469,
                      "When Expression for CASE function expected, but '%s' found at line %d, column %d");
        int32_t w = add(std::move(when));
        n->WhenThen.emplace_back(w, add(std::move(value)));
    }
    if (isWord(rwELSE)) {
        next();
        TZDBExprNodePtr value = valueOrNull();
        if (!value)
            failFound(
                30471,
                "'Else Result Expression' for CASE function expected, but '%s' found at line %d, column %d");
        n->ElseIndex = add(std::move(value));
    }
    if (!isWord(rwEND)) failExpected(30472, "END");
    next();
    return n;
}

TZDBExprNodePtr TZDBExprParser::coalesce() {
    next(); // COALESCE
    if (!isLParen()) failExpected(20275, "(");
    next();
    auto n = std::make_unique<TZDBExprNodeCase>();
    n->Coalesce = true;
    // An empty argument list raises 20276.
    if (isRParen()) fail(20276, "COALESCE arguments are missed at line %d, column %d");
    for (;;) {
        // Arguments may be NULL. Every child of the node is an argument, so none of the CASE index
        // fields are set.
        TZDBExprNodePtr a = valueOrNull();
        if (!a) failFound(30064, "Unexpected token '%s' found at line %d, column %d");
        n->AddChild(std::move(a));
        if (isComma()) {
            next();
            continue;
        }
        if (!isRParen()) failExpected(30071, ")");
        next();
        return n;
    }
}

} // namespace zdb
