/*
 * Parses filter text against the table's field definitions, and points that field source and the
 * expression at the record buffer being searched.
 */
#include "db/sql/cursorexpression.h"

namespace zdb {

void TZDBCursorExpression::Parse(std::string_view text, bool partialCompare, bool caseInsensitive) {
    Expression.ParseForFilter(&Source, text, partialCompare, caseInsensitive);
}

void TZDBCursorExpression::BindToCursor(TZDBCursor* cursor) {
    SetRecordBuffer(cursor ? cursor->CurrentRecord : nullptr, false);
}

void TZDBCursorExpression::SetRecordBuffer(const void* buffer, bool outer) {
    // An outer buffer goes only to the expression; Source keeps the cursor's own record.
    if (!outer) Source.Record = buffer;
    Expression.SetRecordBuffer(buffer, outer);
}

} // namespace zdb
