// TZDBExpression: its tree, the entry points that parse into it (through TZDBExprParser),
// binding and evaluation (see expression.h). The index scan conditions are in exprscan.cpp.
#include "db/sql/expression.h"

#include "db/base/errors.h"
#include "db/sql/exprparser.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

std::vector<std::string> splitNames(std::string_view names) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t semi = names.find(';', start);
        std::string part = plat::AnsiUpperCase(plat::Trim(names.substr(start, semi - start)));
        if (!part.empty()) out.push_back(std::move(part));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return out;
}

} // namespace

// --- tree management ------------------------------------------------------------------------

void TZDBExpression::AddOperand(TZDBExprNodePtr node) {
    if (!node) return;
    if (!Root)
        Root = std::move(node);
    else
        Root->AddChild(std::move(node));
}

void TZDBExpression::AddCondition(TZDBExpression& other) {
    if (!other.Root) return;
    if (!Root) {
        Root = std::move(other.Root);
        return;
    }
    if (Root->Operator != opAnd || !dynamic_cast<TZDBExprNodeBoolean*>(Root.get())) {
        auto n = std::make_unique<TZDBExprNodeBoolean>(opAnd);
        n->AddChild(std::move(Root));
        Root = std::move(n);
    }
    Root->AddChild(std::move(other.Root));
    FlattenAnd();
}

void TZDBExpression::FlattenAnd() {
    if (!Root || Root->Operator != opAnd || !dynamic_cast<TZDBExprNodeBoolean*>(Root.get())) return;
    bool again = true;
    while (again) {
        again = false;
        auto& kids = Root->Children;
        for (size_t i = 0; i < kids.size(); ++i) {
            if (kids[i]->Operator == opAnd && dynamic_cast<TZDBExprNodeBoolean*>(kids[i].get())) {
                TZDBExprNodePtr inner = std::move(kids[i]);
                kids.erase(kids.begin() + std::ptrdiff_t(i));
                for (auto& c : inner->Children)
                    kids.push_back(std::move(c));
                again = true;
                break;
            }
        }
    }
}

std::unique_ptr<TZDBExpression> TZDBExpression::TakeConditionsFor(const IZDBExprFieldSource* source,
                                                                  const IZDBExprFieldSource* outer) {
    if (!Root) return nullptr;
    TZDBExprNodePtr taken;
    if (Root->Operator == opAnd && dynamic_cast<TZDBExprNodeBoolean*>(Root.get())) {
        std::vector<TZDBExprNodePtr> moved;
        auto& kids = Root->Children;
        for (size_t i = 0; i < kids.size();) {
            if (kids[i]->CanBind(source, outer)) {
                moved.push_back(std::move(kids[i]));
                kids.erase(kids.begin() + std::ptrdiff_t(i));
            } else {
                ++i;
            }
        }
        if (kids.empty()) Root.reset();
        if (moved.size() == 1) {
            taken = std::move(moved[0]);
        } else if (!moved.empty()) {
            auto n = std::make_unique<TZDBExprNodeBoolean>(opAnd);
            for (auto& m : moved)
                n->AddChild(std::move(m));
            taken = std::move(n);
        }
    } else if (Root->CanBind(source, outer)) {
        taken = std::move(Root);
    }
    if (!taken) return nullptr;
    auto result = std::make_unique<TZDBExpression>(std::move(taken), Owner);
    result->CaseInsensitive = CaseInsensitive;
    result->PartialCompare = PartialCompare;
    result->SqlNull = SqlNull;
    result->InMemory = InMemory;
    result->DatabaseName = DatabaseName;
    return result;
}

std::vector<TZDBExprNodePtr> TZDBExpression::ExtractJoinEqualities(const IZDBExprFieldSource* left,
                                                                   const IZDBExprFieldSource* right,
                                                                   std::vector<std::string>& leftFields,
                                                                   std::vector<std::string>& rightFields) {
    std::vector<TZDBExprNodePtr> removed;
    // The names of a comparison's fields as (left side, right side), or false.
    auto joinNames = [&](const TZDBExprNode* n, std::string& l, std::string& r) {
        if (n->Operator != opEqual || n->Children.size() != 2 ||
            !dynamic_cast<const TZDBExprNodeComparison*>(n))
            return false;
        auto* a = dynamic_cast<const TZDBExprNodeField*>(n->Child(0));
        auto* b = dynamic_cast<const TZDBExprNodeField*>(n->Child(1));
        if (!a || !b) return false;
        TZDBExprFieldInfo info;
        auto in = [&](const IZDBExprFieldSource* s, const TZDBExprNodeField* f) {
            return s && s->FindField(f->TableName, f->FieldName, info);
        };
        if (in(left, a) && in(right, b) && !in(left, b)) {
            l = a->FieldName, r = b->FieldName;
            return true;
        }
        if (in(left, b) && in(right, a) && !in(left, a)) {
            l = b->FieldName, r = a->FieldName;
            return true;
        }
        return false;
    };
    std::string l, r;
    if (!Root) return removed;
    if (Root->Operator == opAnd && dynamic_cast<TZDBExprNodeBoolean*>(Root.get())) {
        auto& kids = Root->Children;
        for (size_t i = 0; i < kids.size();) {
            if (joinNames(kids[i].get(), l, r)) {
                leftFields.push_back(l);
                rightFields.push_back(r);
                removed.push_back(std::move(kids[i]));
                kids.erase(kids.begin() + std::ptrdiff_t(i));
            } else {
                ++i;
            }
        }
        if (kids.empty()) Root.reset();
    } else if (joinNames(Root.get(), l, r)) {
        leftFields.push_back(l);
        rightFields.push_back(r);
        removed.push_back(std::move(Root));
    }
    return removed;
}

thread_local int TZDBNestingGuard::depth_ = 0;

TZDBNestingGuard::TZDBNestingGuard(const TToken& at) {
    if (depth_ >= kMaxNesting)
        throw EZDBException::CreateFmt(30064, "Unexpected token '%s' found at line %d, column %d",
                                       {at.Text, at.Line, at.Column});
    ++depth_;
}

// --- parsing --------------------------------------------------------------------------------

void TZDBExpression::ParseForFilter(IZDBExprFieldSource* source, std::string_view text, bool partialCompare,
                                    bool caseInsensitive) {
    Root.reset();
    Source = source;
    PartialCompare = partialCompare;
    CaseInsensitive = caseInsensitive;
    TZDBLexer lexer(text, nullptr);
    if (lexer.CommandCount() == 0) throw EZDBException(30119, "Blank SQL command");
    lexer.NextCommand();
    ParseForBooleanExpression(nullptr, lexer);
    Lexer = nullptr;
    // A filter is one condition: what follows it, in this command or after a ";", is refused
    // rather than left out.
    TToken rest;
    const bool more = lexer.GetCurrentToken(rest) || (lexer.NextCommand() && lexer.GetCurrentToken(rest));
    if (more) {
        Root.reset();
        throw EZDBException::CreateFmt(30064, "Unexpected token '%s' found at line %d, column %d",
                                       {rest.Text, rest.Line, rest.Column});
    }
}

void TZDBExpression::ParseForBooleanExpression(void* owner, TZDBLexer& lexer) {
    Root.reset();
    Owner = owner;
    Lexer = &lexer;
    TToken tok;
    if (!lexer.GetCurrentToken(tok))
        throw EZDBException::CreateFmt(30118, "Unexpected end of SQL command found at line %d, column %d",
                                       {tok.Line, tok.Column});
    TZDBExprParser parser(*this, lexer);
    TZDBExprNodePtr root = parser.SearchCondition();
    if (!root)
        throw EZDBException::CreateFmt(30066,
                                       "Boolean expression expected, but '%s' found at line %d, column %d",
                                       {parser.Token().Text, parser.Token().Line, parser.Token().Column});
    Root = std::move(root);
    FlattenAnd();
    if (Source) {
        try {
            Bind(Source, nullptr);
        } catch (...) {
            Root.reset();
            throw;
        }
    }
}

TZDBExprNode* TZDBExpression::ParseForValueExpression(void* owner, TZDBLexer& lexer) {
    Root.reset();
    Owner = owner;
    Lexer = &lexer;
    TToken tok;
    if (!lexer.GetCurrentToken(tok))
        throw EZDBException::CreateFmt(30136, "Unexpected end of SQL command found at line %d, column %d",
                                       {tok.Line, tok.Column});
    TZDBExprParser parser(*this, lexer);
    Root = parser.ValueExpression();
    return Root.get();
}

TZDBExprNode* TZDBExpression::ParseForSubquery(void* owner, TZDBLexer& lexer) {
    Root.reset();
    Owner = owner;
    Lexer = &lexer;
    TToken tok;
    if (!lexer.GetCurrentToken(tok))
        throw EZDBException::CreateFmt(30497, "Unexpected end of SQL command found at line %d, column %d",
                                       {tok.Line, tok.Column});
    TZDBExprParser parser(*this, lexer);
    Root = parser.scalarSubquery();
    if (TZDBExprNodeSubquery* q = Root ? Root->AsSubquery() : nullptr) q->SingleField = 0;
    return Root.get();
}

void TZDBExpression::CreateLocateExpression(IZDBExprFieldSource* source, std::string_view fieldNames,
                                            bool partial, bool caseInsensitive,
                                            const std::vector<const TZDBVariant*>& keyValues) {
    Root.reset();
    Source = source;
    SqlNull = false;
    std::vector<std::string> names = splitNames(fieldNames);
    if (names.size() != keyValues.size())
        throw EZDBException::CreateFmt(30112, "Count of FieldNames (%d) not equal counts of KeyValues (%d)",
                                       {int64_t(names.size()), int64_t(keyValues.size())});
    std::vector<TZDBExprNodePtr> comparisons;
    for (size_t i = 0; i < names.size(); ++i) {
        auto field = std::make_unique<TZDBExprNodeField>(std::string(), names[i]);
        auto constant = std::make_unique<TZDBExprNodeConst>();
        if (keyValues[i]) constant->Value.Assign(*keyValues[i], true);
        if (source) {
            field->Bind(source, nullptr);
            TZDBVariant& k = constant->Value;
            // A number given for a date or time field is a host date-time.
            if (IsDateTimeBaseType(field->Info.BaseType) && !k.IsNull() && k.IsNumeric()) {
                plat::TDateTime dt = k.GetAsDouble();
                k.Clear(0);
                if (field->Info.BaseType == bdtDate)
                    k.SetAsDate(dt);
                else if (field->Info.BaseType == bdtTime)
                    k.SetAsTime(dt);
                else
                    k.SetAsTimeStamp(dt);
            }
        }
        comparisons.push_back(std::make_unique<TZDBExprNodeComparison>(
            opEqual, caseInsensitive, partial, false, std::move(field), std::move(constant)));
    }
    if (comparisons.size() == 1) {
        Root = std::move(comparisons[0]);
    } else if (!comparisons.empty()) {
        auto n = std::make_unique<TZDBExprNodeBoolean>(opAnd);
        for (auto& c : comparisons)
            n->AddChild(std::move(c));
        Root = std::move(n);
    }
    if (Root && source) Root->Prepare();
}

void TZDBExpression::CreateFieldComparison(IZDBExprFieldSource* source, std::string_view fieldName,
                                           const TZDBVariant& value, uint8_t op) {
    Root.reset();
    Source = source;
    SqlNull = false;
    auto field = std::make_unique<TZDBExprNodeField>(std::string(), std::string(fieldName));
    auto constant = std::make_unique<TZDBExprNodeConst>(value);
    Root = std::make_unique<TZDBExprNodeComparison>(op, false, false, false, std::move(field),
                                                    std::move(constant));
    if (source) Bind(source, nullptr);
}

// --- binding and evaluation -----------------------------------------------------------------

void TZDBExpression::Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) {
    if (!Root) return;
    Root->Bind(source, outer);
    Root->Prepare();
}

void TZDBExpression::SetRecordBuffer(const void* buffer, bool outer) {
    if (Root) Root->SetRecordBuffer(buffer, outer);
}

TZDBVariant* TZDBExpression::GetValue(bool keepNulls) {
    if (!Root) return nullptr;
    if (Root->IsUnsetParameter()) return nullptr;
    TZDBVariant& v = Root->GetValue();
    if (v.IsNull() && !keepNulls) SetBooleanValue(v, false);
    return &v;
}

bool TZDBExpression::GetBooleanValue() {
    if (!Root || Root->IsUnsetParameter()) throw EZDBException(30110, "Value is Null");
    return Root->GetTruth() == 1;
}

// --- questions ------------------------------------------------------------------------------

bool TZDBExpression::IsEmptyCondition() const {
    return !Root || (Root->Children.empty() && dynamic_cast<TZDBExprNodeBoolean*>(Root.get()));
}

bool TZDBExpression::IsField() const {
    return dynamic_cast<TZDBExprNodeField*>(Root.get()) != nullptr;
}

void TZDBExpression::GetFieldName(std::string& fieldName, std::string& tableName) const {
    auto* f = dynamic_cast<TZDBExprNodeField*>(Root.get());
    if (!f) throw EZDBException(30198, "Node is not field");
    fieldName = f->FieldName;
    tableName = f->TableName;
}

bool TZDBExpression::UsesOnlyFields(std::string_view names) const {
    return !Root || Root->UsesOnlyFields(splitNames(names));
}

} // namespace zdb
