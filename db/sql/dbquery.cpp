/*
 * The query data set over an SQL text: the text and its parameters are parsed on each change, and
 * opening prepares a processor, fills its parameters (from the master's fields first when a data
 * source is linked), runs the script and takes the last statement's local cursor as the data set's
 * handle. Closing leaves the result's foreign database, closes the base cursor and then
 * unprepares, which frees the processor and with it the cursor. The data link reruns the query
 * when the master's record changes. Streaming writes the text, the parameters as "ParamData" and
 * the data block as "Data".
 */
#include "db/sql/dbquery.h"

#include <limits>
#include <utility>

#include "db/base/datatypes.h"
#include "db/base/errors.h"
#include "db/sql/dbtable.h"
#include "db/sql/localcursor.h"
#include "db/sql/sqlprocessor.h"
#include "platform/dataset/streaming.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/valuescope.h"

namespace zdb {

// ---- the master's link -------------------------------------------------------------------

plat::TDataSet* TZDBQueryDataLink::GetDetailDataSet() {
    return &query_;
}

void TZDBQueryDataLink::ActiveChanged() {
    // Only a query that is itself open runs again; a closed one waits for its own Open.
    if (query_.Active()) query_.RefreshParams();
}

void TZDBQueryDataLink::RecordChanged(plat::TField* field) {
    // A call naming no field is a change of the whole record and reruns the query; a change of a
    // single field leaves the result as it is.
    if (!field && query_.Active()) query_.RefreshParams();
}

void TZDBQueryDataLink::CheckBrowseMode() {
    if (query_.Active()) query_.CheckBrowseMode();
}

// ---- the query -----------------------------------------------------------------------------

TZDBQuery::TZDBQuery(plat::TComponent* owner) : TZDBDataSet(owner) {
    // Every change of the list, including the assignment in SetSQL, goes through QueryChanged.
    sql_.OnChange = [this] { QueryChanged(); };
}

TZDBQuery::~TZDBQuery() {
    Destroying();
    try {
        CloseDataSet();
    } catch (...) {
        // destruction goes on; the data set's own destructor releases what is left
        InternalHandleException();
    }
    // Cleared so that changes of sql_ during the rest of destruction no longer reach QueryChanged.
    sql_.OnChange = nullptr;
}

void TZDBQuery::SetSQL(const plat::TStringList& lines) {
    // Identical text changes nothing, so an open query whose text is set again stays open.
    if (lines.Text() == sql_.Text()) return;
    // While loading the query is not open yet; closing would only forget a streamed Active.
    if (!Loading()) CloseDataSet();
    sql_.BeginUpdate();
    sql_ = lines;
    sql_.EndUpdate();
}

void TZDBQuery::QueryChanged() {
    const std::string text = sql_.Text();
    if (Loading()) {
        // Marks are read against the streamed parameters without making new ones.
        parsedText_ = params_.ParseSQL(text, false);
        return;
    }
    CloseDataSet();
    dataBlock_.clear();
    // Without ParamCheck (and outside design) the text runs as written and the parameters stay as
    // they are; otherwise a fresh parse makes the parameters and AssignValues carries over the
    // values of names that stay.
    if (!paramCheck_ && !Designing()) {
        parsedText_ = text;
    } else {
        plat::TParams fresh;
        parsedText_ = fresh.ParseSQL(text, true);
        fresh.AssignValues(params_);
        params_ = std::move(fresh);
    }
    DataEvent(plat::TDataEvent::PropertyChange);
}

void TZDBQuery::SetDataBlock(std::string bytes) {
    dataBlock_ = std::move(bytes);
}

namespace {

// Bound and Value appear only when set, so two lists with the same names and types but no values
// compare equal; the same value is what "ParamData" writes.
plat::TPropValue paramsValue(const plat::TParams& params) {
    std::vector<plat::TPropItem> items;
    for (int i = 0; i < params.Count(); ++i) {
        const plat::TParam& p = params.Items(i);
        plat::TPropItem item;
        item.Add("Name", plat::TPropValue::String(p.Name));
        item.Add("DataType", plat::TPropValue::Integer(p.DataType));
        if (p.Bound) item.Add("Bound", plat::TPropValue::Boolean(true));
        if (!p.Value.IsEmpty()) item.Add("Value", plat::TPropValue::FromVariant(p.Value));
        items.push_back(std::move(item));
    }
    return plat::TPropValue::Collection(std::move(items));
}

bool sameParams(const plat::TParams& a, const plat::TParams& b) {
    return paramsValue(a) == paramsValue(b);
}

} // namespace

void TZDBQuery::GetProperties(plat::TPropertyList& properties) {
    TZDBDataSet::GetProperties(properties);
    properties.AddReference(
        "DataSource", [this] { return dataLink_.DataSource(); },
        [this](plat::TComponent* c) {
            auto* source = dynamic_cast<plat::TDataSource*>(c);
            // A null component clears the source; any other component that is not a data source is
            // refused.
            if (c && !source) throw plat::EFilerError("Invalid property value");
            SetDataSource(source);
        });
    properties.AddBoolean(
        "ParamCheck", [this] { return paramCheck_; }, [this](bool v) { SetParamCheck(v); }, true);
    properties.AddBoolean(
        "RequestLive", [this] { return requestLive_; }, [this](bool v) { SetRequestLive(v); }, false);
    properties.AddStrings(
        "SQL", [this]() -> const plat::TStringList& { return sql_; },
        [this](const plat::TStringList& lines) { SetSQL(lines); });
}

void TZDBQuery::DefineProperties(plat::TFiler& filer) {
    TZDBDataSet::DefineProperties(filer);
    filer.DefineBinaryProperty(
        "Data",
        [this](plat::TStream& stream) {
            // The whole stream is read and kept up to its first zero byte: "ab\0cd" gives "ab".
            std::string bytes(size_t(stream.GetSize()), '\0');
            stream.SetPosition(0);
            stream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
            // read as a zero-terminated text
            dataBlock_ = bytes.substr(0, bytes.find('\0'));
        },
        [this](plat::TStream& stream) {
            const std::string text = dataBlock_.substr(0, dataBlock_.find('\0'));
            stream.WriteBuffer(text.data(), int64_t(text.size()));
        },
        !dataBlock_.empty());
    auto* ancestor = dynamic_cast<TZDBQuery*>(filer.Ancestor());
    // With an ancestor the parameters are written only when they differ from its own; without one,
    // only when there are any.
    const bool hasParams = ancestor ? !sameParams(params_, ancestor->params_) : params_.Count() > 0;
    filer.DefineProperty(
        "ParamData",
        [this](plat::TReader& reader) {
            const plat::TPropValue value = reader.ReadValue();
            plat::TParams read;
            for (const plat::TPropItem& item : value.ItemsOf()) {
                const plat::TPropValue* name = item.Find("Name");
                const plat::TPropValue* type = item.Find("DataType");
                const int64_t t = type ? type->AsInteger() : 0;
                // The type must fit the field-type range before the cast; an item without a name
                // refuses the stream, and params_ is replaced only once every item was read.
                if (!name || t < 0 || t > 255) throw plat::EFilerError("Invalid property value");
                plat::TParam& p = read.CreateParam(plat::TFieldType(t), name->AsString());
                if (const plat::TPropValue* v = item.Find("Value")) p.Value = v->AsVariant();
                const plat::TPropValue* bound = item.Find("Bound");
                p.Bound = bound && bound->AsBoolean();
            }
            params_ = std::move(read);
        },
        [this](plat::TWriter& writer) { writer.WriteValue(paramsValue(params_)); }, hasParams);
}

void TZDBQuery::UnPrepare() {
    // The prepared flag goes first; the base call gives the reason back without passing through
    // this class's override.
    SetPrepared(false);
    TZDBDataSet::SetDatabaseInUse(druPrepared, false);
}

void TZDBQuery::SetDatabaseInUse(int reason, bool value) {
    // Giving back the prepared reason unprepares first; unpreparing clears Prepared before it
    // gives its own reason back, so this never recurses.
    if (!value && reason == druPrepared && prepared_) SetPrepared(false);
    TZDBDataSet::SetDatabaseInUse(reason, value);
}

void TZDBQuery::SetPrepared(bool value) {
    // Checked before the equality test, so preparing an open query raises even when it is already
    // prepared.
    if (value && Handle()) throw EZDBException(30141, "Cannot perform this operation on an open dataset");
    if (value == prepared_) return;
    if (value) {
        // Until a run says otherwise the count is kept on unprepare; ExecuteQuery keeps it only
        // for a script that yields no cursor.
        rowsAffected_ = -1;
        keepRowsAffected_ = true;
        const std::string& text = paramCheck_ ? parsedText_ : sql_.Text();
        // The trimmed raw text must have two characters: a lone ";" raises 30142.
        if (plat::Trim(sql_.Text()).size() < 2) throw EZDBException(30142, "No SQL statement available");
        TZDBDataSet::SetDatabaseInUse(druPrepared, true);
        processor_ = std::make_unique<TZDBSQLProcessor>(this);
        processor_->SetSQLText(text);
        processor_->RequestLive = requestLive_;
        processor_->InMemory = InMemory();
        processor_->Sleeper = Sleeper;
        prepared_ = true;
    } else {
        // The processor's count is read before the prepared flag goes: afterwards only the
        // kept count answers.
        if (keepRowsAffected_) rowsAffected_ = RowsAffected();
        prepared_ = false;
        processor_.reset();
    }
}

int32_t TZDBQuery::RowsAffected() const {
    // Unprepared, the kept count answers: -1 when none was kept.
    if (!prepared_ || !processor_) return rowsAffected_;
    const int64_t n = processor_->RowsAffected;
    // Clamped: 3000000000 rows read as 2147483647.
    if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return int32_t(n);
}

void TZDBQuery::FillProcessorParams() {
    TZDBSQLParams& target = *processor_->Params;
    // Rebuilt on every run, so the processor never sees values of an earlier run.
    target.Clear();
    for (int i = 0; i < params_.Count(); ++i) {
        // A name marked twice in the text has one parameter per mark; every mark takes the
        // value of the first one, which is the one ParamByName sets.
        const plat::TParam& mark = params_.Items(i);
        const plat::TParam& p = *params_.FindParam(mark.Name);
        TZDBSQLParam& q = target.Add();
        q.Name = mark.Name;
        const TZDBBaseDataType base =
            p.DataType == plat::ftUnknown ? 0 : DataTypeToBaseType(FrameworkTypeToDataType(p.DataType));
        if (p.IsNull()) {
            // A null keeps its declared type so the processor's parameter is typed.
            if (base) q.SetDataType(base);
            q.SetNull();
            continue;
        }
        if ((p.DataType == plat::ftBlob || p.DataType == plat::ftGraphic) &&
            p.Value.VType() == plat::varString) {
            // The bytes as they are: a zero byte does not end them as it ends a text.
            const std::string& bytes = p.Value.StrValue();
            q.SetData(bytes.data(), int32_t(bytes.size()), 1, bdtBlob);
            continue;
        }
        switch (p.Value.VType()) {
        // Integer kinds the engine's variant exchange leaves out: a large int parameter could
        // otherwise never be given a value.
        case plat::varInt64:
            q.SetAsLargeInt(p.Value.IntValue());
            break;
        case plat::varLongWord:
            q.SetAsCardinal(uint32_t(p.Value.IntValue()));
            break;
        case plat::varWord:
            q.SetAsWord(uint16_t(p.Value.IntValue()));
            break;
        case plat::varShortInt:
            q.SetAsShortInt(int8_t(p.Value.IntValue()));
            break;
        default:
            q.SetAsVariant(p.Value);
            break;
        }
        // A value whose variant type differs from the declared one is cast to it, such as a text
        // value given to an integer parameter.
        if (base && base != q.DataType()) q.Cast(base);
    }
}

void TZDBQuery::SetDataSource(plat::TDataSource* source) {
    // A source whose data set follows this query would make each rerun move the master again.
    if (source && IsLinkedTo(source)) plat::DatabaseError(plat::dbmsg::CircularDataLink);
    dataLink_.SetDataSource(source);
}

void TZDBQuery::RefreshParams() {
    // Controls stay disabled during the rerun and are enabled again on both the normal and the
    // failing path.
    DisableControls();
    try {
        plat::TDataSet* master = dataLink_.DataSet();
        // A master in SetKey state holds a search key, not a record, so nothing reruns.
        if (master && master->Active() && master->State() != plat::DataSetState::SetKey) {
            Close();
            Open();
        }
    } catch (...) {
        EnableControls();
        throw;
    }
    EnableControls();
}

void TZDBQuery::SetParamsFromCursor() {
    plat::TDataSet* master = dataLink_.DataSet();
    if (!master) return;
    // Field definitions are brought up to date before fields are looked up by name.
    master->UpdateFieldDefs();
    for (int i = 0; i < params_.Count(); ++i) {
        plat::TParam& p = params_.Items(i);
        if (p.Bound) continue;
        // The value and its type: the parameter stays unbound, so the next run asks the
        // master again. The type follows the field on every record; a type kept from a
        // record where the field was null would refuse the next record's value.
        const plat::TField& field = master->FieldByName(p.Name);
        p.Value = field.Value();
        p.DataType = field.DataType();
        // A null of unknown type is given integer type so it can still be passed as a typed null.
        if (p.IsNull() && p.DataType == plat::ftUnknown) p.DataType = plat::ftInteger;
    }
}

void TZDBQuery::GetDetailLinkFields(std::vector<plat::TField*>& masterFields,
                                    std::vector<plat::TField*>& detailFields) {
    masterFields.clear();
    detailFields.clear();
    plat::TDataSet* master = dataLink_.DataSet();
    if (!master) return;
    for (int i = 0; i < params_.Count(); ++i) {
        // Parameters without a master field of their name are skipped; a master field is listed
        // even when this query has no field of that name, so the two lists can differ in length.
        plat::TField* field = master->FindField(params_.Items(i).Name);
        if (!field) continue;
        masterFields.push_back(field);
        if (plat::TField* own = FindField(params_.Items(i).Name)) detailFields.push_back(own);
    }
}

TZDBLocalCursor* TZDBQuery::ExecuteQuery() {
    // An empty list raises 20034 here; a list of blank lines passes and meets 30142 in
    // SetPrepared.
    if (sql_.Count() == 0) throw EZDBException(20034, "No SQL statement available");
    SetPrepared(true);
    if (dataLink_.DataSource()) SetParamsFromCursor();
    FillProcessorParams();
    // No dialogs while the statements run (the prepared query holds its database).
    plat::ValueScope<bool> silent(Database()->SilentMode, true);
    TZDBCursor* cursor = processor_->ExecSQL();
    // Only a script that yields no cursor keeps its count after unprepare, so RowsAffected still
    // answers after the 20001 error.
    keepRowsAffected_ = cursor == nullptr;
    // A cursor that is not a local cursor yields nullptr, like no cursor at all.
    return dynamic_cast<TZDBLocalCursor*>(cursor);
}

TZDBDatabase* TZDBQuery::ResultDatabase() const {
    if (!processor_ || processor_->Commands.empty()) return nullptr;
    const TZDBTable* result = processor_->Commands.back()->GetResultTable();
    TZDBDatabase* database = result ? result->Database() : nullptr;
    // A result in the query's own database joins nothing.
    return database != Database() ? database : nullptr;
}

void TZDBQuery::OpenCursor() {
    // A handle already set is used as it is; the statements do not run again.
    if (!ExternalHandle()) {
        TZDBLocalCursor* cursor = ExecuteQuery();
        if (cursor) {
            SetExternalHandle(cursor);
            bool readOnly = processor_->ResultReadOnly;
            // A read-only database makes the result read-only whatever the processor reports.
            if (Database() && Database()->ReadOnly) readOnly = true;
            readOnly_ = readOnly;
        }
    }
    // Closing (also after a failed open) leaves the result's database again.
    if (TZDBDatabase* database = ResultDatabase()) {
        database->AddDataSet(this);
        resultDatabase_ = database;
    }
    TZDBDataSet::OpenCursor();
}

void TZDBQuery::CloseCursor() {
    // The pointer is cleared before the removal, so a second close removes nothing.
    if (TZDBDatabase* database = std::exchange(resultDatabase_, nullptr)) database->RemoveDataSet(this);
    std::exception_ptr failure;
    // Both steps always run; the first failure is rethrown once both are done.
    try {
        TZDBDataSet::CloseCursor();
    } catch (...) {
        failure = std::current_exception();
    }
    // The processor owns the result cursor: it goes only once the data set has let go.
    try {
        UnPrepare();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void TZDBQuery::CloseDataSet() {
    // Unpreparing after Close also frees a query that was prepared but never opened.
    Close();
    UnPrepare();
}

void TZDBQuery::InternalRefresh() {
    // A read-only result reruns the statements; a live result uses the base refresh.
    if (Active() && readOnly_) {
        // A materialised result: the statements run again.
        Close();
        Open();
        return;
    }
    TZDBDataSet::InternalRefresh();
}

} // namespace zdb
