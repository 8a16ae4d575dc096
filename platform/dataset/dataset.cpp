/*
 * Implements the data-set state machine. SetActive drives openNow and closeNow, which open the
 * driver's cursor, allocate the active and scratch record buffers and set the Bof/Eof flags.
 * Navigation and editing go through CheckBrowseMode, fire their Before/After events and call the
 * driver's Internal* steps. They then re-read the current record through fetch and Resync, which
 * swap the scratch buffer into the active one on success. Field reads and writes pick their record
 * buffer from the current state; calculated and lookup values live in RecordBuffer::calc at each
 * field's slot. Every change reaches the data sources through DataEvent unless controls are
 * disabled.
 */
#include "platform/dataset/dataset.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/dataset/datasource.h"
#include "platform/dataset/properties.h"
#include "platform/kernel/datetime.h"
#include "platform/kernel/strings.h"

namespace plat {

TDataSet::~TDataSet() {
    assert(!Active() && "a driver closes its data set in its destructor");
    // The data sources that show this data set are left without one, silently.
    const std::vector<TDataSource*> sources = std::move(dataSources_);
    for (TDataSource* source : sources)
        source->detachDataSet();
}

void TDataSet::CheckActive() const {
    if (!Active()) DatabaseError(dbmsg::DataSetClosed);
}

void TDataSet::CheckInactive() const {
    if (Active()) DatabaseError(dbmsg::DataSetOpen);
}

void TDataSet::CheckCanModify() const {
    if (!CanModify()) DatabaseError(dbmsg::DataSetReadOnly);
}

// ---- opening and closing -----------------------------------------------------------------

void TDataSet::SetActive(bool value) {
    // While streaming, only the wanted value is kept. Loaded applies it after all properties are
    // read, so the data set never opens before Filter and the later properties are set.
    if (Loading()) {
        streamedActive_ = value;
        return;
    }
    // Setting the current value again fires no event.
    if (value == Active()) return;
    if (value) {
        // A raising BeforeOpen stops the open before anything is allocated.
        Fire(BeforeOpen);
        openNow();
        notifyState();
        Fire(AfterOpen);
        // AfterScroll follows AfterOpen only when openNow found a first record.
        if (hasRecord_) DoAfterScroll();
        return;
    }
    // A raising BeforeClose leaves the data set open.
    Fire(BeforeClose);
    try {
        closeNow();
    } catch (...) {
        // closeNow has already made the state Inactive, so the links hear the state change before
        // the failure propagates. AfterClose is then skipped.
        notifyState();
        throw;
    }
    notifyState();
    Fire(AfterClose);
}

// ---- streaming ---------------------------------------------------------------------------

void TDataSet::GetProperties(TPropertyList& properties) {
    properties.AddBoolean(
        "Active", [this] { return Loading() ? streamedActive_ : Active(); }, [this](bool v) { SetActive(v); },
        false);
    properties.AddBoolean(
        "AutoCalcFields", [this] { return AutoCalcFields; }, [this](bool v) { AutoCalcFields = v; }, true);
    properties.AddString(
        "Filter", [this] { return Filter(); }, [this](const std::string& v) { SetFilter(v); });
    properties.AddBoolean(
        "Filtered", [this] { return Filtered(); }, [this](bool v) { SetFiltered(v); }, false);
    // FilterOptions streams as a set: a list holding one identifier per option that is on. For
    // example, case-insensitive alone gives [foCaseInsensitive].
    TPropertyInfo options;
    options.Name = "FilterOptions";
    options.Get = [this] {
        std::vector<TPropValue> members;
        if (filterOptions_.caseInsensitive) members.push_back(TPropValue::Ident("foCaseInsensitive"));
        if (filterOptions_.noPartialCompare) members.push_back(TPropValue::Ident("foNoPartialCompare"));
        return TPropValue::List(std::move(members));
    };
    options.Set = [this](const TPropValue& v) {
        // The options start all off, so the list replaces them rather than adding to them. An item
        // that is not one of the two identifiers raises before SetFilterOptions, leaving the
        // options unchanged.
        TFilterOptions o;
        for (const TPropValue& m : v.Items()) {
            if (m.GetKind() == TPropValue::Kind::Ident && SameText(m.AsString(), "foCaseInsensitive"))
                o.caseInsensitive = true;
            else if (m.GetKind() == TPropValue::Kind::Ident && SameText(m.AsString(), "foNoPartialCompare"))
                o.noPartialCompare = true;
            else
                throw EFilerError("Invalid property value");
        }
        SetFilterOptions(o);
    };
    // The default is the empty list, meaning both options are off.
    options.Default = TPropValue::List({});
    properties.Add(std::move(options));
}

void TDataSet::Loaded() {
    TComponent::Loaded();
    // std::exchange clears the kept value before opening, so no pending open is left behind if
    // SetActive raises.
    if (std::exchange(streamedActive_, false)) SetActive(true);
}

// ---- events and data links ---------------------------------------------------------------

void TDataSet::Fire(const TDataSetNotifyEvent& event) {
    // Empty handlers are skipped, and no handler runs once destruction has begun.
    if (event && !IsDestroying()) event(*this);
}

void TDataSet::DoBeforeScroll() {
    Fire(BeforeScroll);
}

void TDataSet::DoAfterScroll() {
    Fire(AfterScroll);
}

void TDataSet::DoOnNewRecord() {
    Fire(OnNewRecord);
}

void TDataSet::notifyState() {
    DataEvent(TDataEvent::UpdateState);
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
    // While controls are disabled the event is dropped, and only the fact that one came is
    // remembered for EnableControls.
    if (disableCount_ > 0) {
        eventWhileDisabled_ = true;
        return;
    }
    // Iterates over a copy and checks that each source is still registered, since a handler may
    // detach sources while events are delivered. A removed source gets no further event.
    const std::vector<TDataSource*> sources = dataSources_;
    for (TDataSource* source : sources)
        if (std::find(dataSources_.begin(), dataSources_.end(), source) != dataSources_.end())
            source->dataEvent(event, field);
}

void TDataSet::DisableControls() {
    ++disableCount_;
}

void TDataSet::EnableControls() {
    // Unbalanced calls (count already zero) do nothing, and only the call that takes the count
    // from 1 to 0 goes on. For example, Disable, Disable, Enable leaves 1 and sends nothing.
    if (disableCount_ == 0 || --disableCount_ > 0) return;
    // Nothing is sent when no event was dropped; the flag is cleared either way.
    if (!std::exchange(eventWhileDisabled_, false)) return;
    DataEvent(TDataEvent::UpdateState);
    DataEvent(TDataEvent::DataSetChange);
}

bool TDataSet::IsLinkedTo(TDataSource* dataSource) const {
    // A chain of masters is short; the bound only stops a circle made behind our back.
    for (int step = 0; dataSource && step < 1000; ++step) {
        // The walk goes from a source to the data set it shows, then to that set's own source, and
        // so on. Reaching this data set means following dataSource would close a circle; a null
        // source or an empty source ends the walk with false.
        const TDataSet* shown = dataSource->DataSet();
        if (!shown) break;
        if (shown == this) return true;
        dataSource = shown->GetDataSource();
    }
    return false;
}

void TDataSet::GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields) {
    // The base pairs no fields: both lists come back empty.
    masterFields.clear();
    detailFields.clear();
}

// Runs an editing step; a database error goes to the error handler, which may have the step
// retried, stopped silently or failed.
void TDataSet::operate(const std::function<void()>& operation, const TDataSetErrorEvent& onError) {
    // Only EDatabaseError reaches the handler; other exceptions pass straight through. daRetry
    // loops with no limit. Without a handler, or during destruction, the action stays daFail and
    // the original error is rethrown.
    for (;;) {
        try {
            operation();
            return;
        } catch (EDatabaseError& e) {
            TDataAction action = TDataAction::daFail;
            if (onError && !IsDestroying()) onError(*this, e, action);
            if (action == TDataAction::daFail) throw;
            if (action == TDataAction::daAbort) throw EAbort();
        }
    }
}

void TDataSet::OpenCursor() {
    InternalOpen();
    // Fields are built from FieldDefs only when InternalOpen made none itself.
    if (fields_.empty()) CreateFields();
}

void TDataSet::CloseCursor() {
    InternalClose();
    // Fields are retired into retired_, not freed, so TField references a program holds stay valid
    // objects, marked not alive.
    DestroyFields();
}

void TDataSet::openNow() {
    try {
        // Order matters: cursor first, then both buffers, then Browse so GetRecord can work. Then
        // the cursor is placed before the first record, and one Next read decides between the
        // first record (Bof true, Eof false) and the empty state.
        OpenCursor();
        active_ = AllocRecordBuffer();
        temp_ = AllocRecordBuffer();
        SetState(DataSetState::Browse);
        InternalFirst();
        // doCheck makes a read error raise, which takes the whole open back through the catch
        // below.
        if (fetch(GetMode::Next, true)) {
            bof_ = true;
            eof_ = false;
        } else {
            setEmpty();
        }
    } catch (...) {
        // The state is forced to Inactive before shutDown, so Active() reports closed while
        // buffers and cursor are released.
        state_ = DataSetState::Inactive;
        stateBuffer_ = nullptr;
        setEmpty();
        std::exception_ptr ignored; // the first failure is the one to report
        shutDown(ignored);
        throw;
    }
}

void TDataSet::closeNow() {
    std::exception_ptr failure;
    // A pending edit or insert is cancelled in the driver first. Its failure is kept, not thrown,
    // so buffers and cursor are still released before the error propagates.
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
        try {
            InternalCancel();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The state is reset before shutDown so nothing called during it sees an editing or browsing
    // state.
    state_ = DataSetState::Inactive;
    stateBuffer_ = nullptr;
    modified_ = false;
    insertFrom_.reset();
    setEmpty();
    shutDown(failure);
    if (failure) std::rethrow_exception(failure);
}

// Frees the buffers and closes the cursor, each step run even when the one before failed;
// the first failure is kept in `failure` unless it holds one already.
void TDataSet::shutDown(std::exception_ptr& failure) {
    // Buffers are freed before the cursor closes, and each step runs even when the previous one
    // raised.
    for (void (TDataSet::*step)() : {&TDataSet::freeBuffers, &TDataSet::CloseCursor}) {
        try {
            (this->*step)();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    // Runs again because CloseCursor may have raised before its own DestroyFields. When the fields
    // are already retired, fields_ and calcFields_ are empty and nothing more happens.
    DestroyFields();
}

void TDataSet::freeBuffers() {
    // The members are emptied before freeing, so a second shutDown finds nothing to free. A buffer
    // never allocated (null p) is skipped.
    RecordBuffer a = std::exchange(active_, {}), t = std::exchange(temp_, {});
    if (a.p) FreeRecordBuffer(a);
    if (t.p) FreeRecordBuffer(t);
}

// ---- fields ------------------------------------------------------------------------------

// ---- buffer forms ----------------------------------------------------------------------------

void TDataSet::DataConvert(const TField& field, const void* source, void* dest, bool toNative) {
    // A negative field size counts as 0.
    const auto size = std::size_t(std::max<std::int32_t>(field.Size(), 0));
    switch (field.DataType()) {
    case ftDate:
    case ftTime:
    case ftDateTime:
        if (toNative) {
            double d = 0;
            std::memcpy(&d, source, sizeof d);
            // A date-time is a signed day and an unsigned time of day.
            const double days = std::trunc(d);
            // fabs makes the fraction positive for dates before day zero: -1.25 yields a time of a
            // quarter day, MSecsPerDay / 4, rounded to whole milliseconds.
            const std::int64_t ms = std::llround(std::fabs(d - days) * double(MSecsPerDay));
            if (field.DataType() == ftDate) {
                const auto native = std::int32_t(days + DateDelta);
                std::memcpy(dest, &native, sizeof native);
            } else if (field.DataType() == ftTime) {
                // A Time keeps only the milliseconds and drops the date part.
                const auto native = std::int32_t(ms);
                std::memcpy(dest, &native, sizeof native);
            } else {
                // For -1.25 this is (DateDelta - 1) whole days in milliseconds plus the quarter
                // day. The time is always added forward, as the buffer form counts from the start.
                const double native = (days + DateDelta) * double(MSecsPerDay) + double(ms);
                std::memcpy(dest, &native, sizeof native);
            }
        } else {
            double d = 0;
            if (field.DataType() == ftDate) {
                std::int32_t native = 0;
                std::memcpy(&native, source, sizeof native);
                // Widening before subtracting keeps the difference from overflowing 32 bits.
                d = double(std::int64_t(native) - DateDelta);
            } else if (field.DataType() == ftTime) {
                std::int32_t native = 0;
                std::memcpy(&native, source, sizeof native);
                d = double(native) / double(MSecsPerDay);
            } else {
                double native = 0;
                std::memcpy(&native, source, sizeof native);
                const std::int64_t total = std::llround(native);
                std::int64_t day = total / MSecsPerDay;
                std::int64_t ms = total % MSecsPerDay;
                // C++ division truncates toward zero, so a negative remainder is moved into the
                // previous day, keeping ms in [0, MSecsPerDay).
                if (ms < 0) {
                    ms += MSecsPerDay;
                    --day;
                }
                const double date = double(day - DateDelta);
                const double time = double(ms) / double(MSecsPerDay);
                // Rebuilds the signed-day form: for a negative date the time is subtracted. The
                // day -1 with a quarter day of milliseconds gives -1.25 again.
                d = date >= 0 ? date + time : date - time;
            }
            std::memcpy(dest, &d, sizeof d);
        }
        return;
    case ftWideString:
        if (toNative) {
            const auto& s = *static_cast<const std::u16string*>(source);
            // Cut to the field size with the terminator inside it: the last character
            // position holds the zero.
            std::size_t n = std::min(s.size(), size > 0 ? size - 1 : 0);
            // n < s.size() means the string was cut; a high surrogate kept as the last unit would
            // lose its pair, so it is dropped too. Example: Size 5 and "abc" followed by a
            // surrogate pair give n 4, then 3.
            if (n > 0 && n < s.size() && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
            auto* out = static_cast<char16_t*>(dest);
            std::memcpy(out, s.data(), n * sizeof(char16_t));
            out[n] = u'\0';
        } else {
            const auto* in = static_cast<const char16_t*>(source);
            std::size_t n = 0;
            // At most Size units are read, so a buffer with no zero inside the field stops at its
            // end.
            while (n < size && in[n] != u'\0')
                ++n;
            static_cast<std::u16string*>(dest)->assign(in, n);
        }
        return;
    default:
        // Every other type is copied as DataSize raw bytes.
        std::memcpy(dest, source, field.DataSize());
        return;
    }
}

void TDataSet::UpdateFieldDefs() {
    // The definitions are read from the driver once, until Updated is cleared.
    if (fieldDefs_.Updated) return;
    InitFieldDefs();
    fieldDefs_.Updated = true;
}

void TDataSet::CreateFields() {
    // Retires any current fields first, so each open builds a fresh list.
    DestroyFields();
    std::vector<std::unique_ptr<TField>> made;
    for (int i = 0; i < fieldDefs_.Count(); ++i) {
        const TFieldDef& d = fieldDefs_.Items(i);
        std::unique_ptr<TField> f;
        // A retired field is reused only when name, type, size, field number and Required all
        // match. A program's reference from an earlier open then names the current field again;
        // the first match is taken.
        for (auto [it, end] = retired_.equal_range(d.Name); it != end; ++it) {
            const TFieldDef& o = it->second->def_;
            if (o.DataType == d.DataType && o.Size == d.Size && o.FieldNo == d.FieldNo &&
                o.Required == d.Required) {
                f = std::move(it->second);
                retired_.erase(it);
                break;
            }
        }
        // No matching retired field: a new object is made for this definition.
        if (!f) f.reset(new TField(*this, d));
        f->alive_ = true;
        fields_.push_back(std::move(f));
    }
    fieldsByName_.reserve(fields_.size() + declared_.size());
    // try_emplace keeps the first field of a name, so among duplicate data-field names the earlier
    // one in Fields order is found.
    for (auto& f : fields_)
        fieldsByName_.try_emplace(f->FieldName(), f.get());
    // The calculated and lookup fields follow; a data field of the same name wins.
    for (auto& f : declared_) {
        // A declared field whose name is taken stays not alive and out of calcFields_, so it is
        // not among Fields for this open.
        if (!fieldsByName_.try_emplace(f->FieldName(), f.get()).second) continue;
        f->alive_ = true;
        calcFields_.push_back(f.get());
    }
}

void TDataSet::DestroyFields() {
    for (auto& f : fields_) {
        f->alive_ = false;
        const std::string& name = f->def_.Name;
        // The field is retired under its definition's name, which is the key CreateFields searches
        // by. The moved-out entries in fields_ are null until the clear below.
        retired_.emplace(name, std::move(f));
    }
    fields_.clear();
    // Declared fields stay owned by declared_ and are only marked not alive.
    for (TField* f : calcFields_)
        f->alive_ = false;
    calcFields_.clear();
    // The map's keys view names owned by the fields, so it is emptied together with them.
    fieldsByName_.clear();
}

std::size_t TDataSet::FieldNameHash::operator()(std::string_view name) const noexcept {
    std::uint64_t h = 14695981039346656037ull; // FNV-1a over the ASCII lower case
    // Folding is needed because FieldNameEqual ignores ASCII case: names equal under SameText must
    // land in the same bucket. Bytes outside A–Z hash unchanged.
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
        h = (h ^ c) * 1099511628211ull;
    }
    return std::size_t(h);
}

bool TDataSet::FieldNameEqual::operator()(std::string_view a, std::string_view b) const noexcept {
    return SameText(a, b);
}

TField& TDataSet::declare(const std::string& name, TFieldType type, std::int32_t size, TFieldKind kind) {
    // Declaring is allowed only while inactive. The duplicate check covers declared fields only,
    // since clashes with data fields are settled at open.
    CheckInactive();
    for (auto& f : declared_)
        if (SameText(f->FieldName(), name)) DatabaseError(Format(dbmsg::DuplicateFieldName, {name}));
    TFieldDef def;
    def.Name = name;
    def.DataType = type;
    def.Size = size;
    // FieldNo -1 marks a field with no cursor column, so FieldByNumber never returns it.
    def.FieldNo = -1;
    std::unique_ptr<TField> f(new TField(*this, def));
    f->alive_ = false;
    f->kind_ = kind;
    // slot_ is the field's index in declared_ and also its position in every buffer's calc vector.
    f->slot_ = int(declared_.size());
    declared_.push_back(std::move(f));
    return *declared_.back();
}

TField& TDataSet::AddCalculatedField(const std::string& name, TFieldType type, std::int32_t size) {
    return declare(name, type, size, TFieldKind::fkCalculated);
}

TField& TDataSet::AddLookupField(const std::string& name, TFieldType type, std::int32_t size,
                                 const std::string& keyFields, TDataSet& lookupDataSet,
                                 const std::string& lookupKeyFields, const std::string& lookupResultField) {
    // Names that are only blanks count as missing.
    if (Trim(keyFields).empty() || Trim(lookupKeyFields).empty() || Trim(lookupResultField).empty())
        DatabaseError(Format(dbmsg::FieldRequiresLookup, {name}));
    TField& f = declare(name, type, size, TFieldKind::fkLookup);
    f.keyFields_ = keyFields;
    f.lookupDataSet_ = &lookupDataSet;
    f.lookupKeyFields_ = lookupKeyFields;
    f.lookupResultField_ = lookupResultField;
    return f;
}

void TDataSet::ClearCalcFields(RecordBuffer& buffer) {
    // One Null per declared field, so every slot exists, including those of declared fields hidden
    // at this open.
    buffer.calc.assign(declared_.size(), Variant::Null());
}

Variant TDataSet::GetCalcFieldValue(const RecordBuffer& buffer, const TField& field) const {
    const std::size_t slot = CalcSlot(field);
    // A buffer not yet cleared and shorter than the slot reads Null instead of going out of range.
    return slot < buffer.calc.size() ? buffer.calc[slot] : Variant::Null();
}

void TDataSet::SetCalcFieldValue(RecordBuffer& buffer, const TField& field, const Variant& value) {
    if (buffer.calc.size() < declared_.size()) buffer.calc.resize(declared_.size(), Variant::Null());
    // Empty is stored as Null, so a calculated field never reads Empty.
    buffer.calc[CalcSlot(field)] = value.IsEmpty() ? Variant::Null() : value;
}

void TDataSet::GetCalcFields(RecordBuffer& buffer) {
    if (declared_.empty()) return;
    // The guard restores the previous state, state buffer and Modified on return, even when
    // OnCalcFields raises.
    auto calcState = SetTempState(DataSetState::CalcFields, &buffer);
    ClearCalcFields(buffer);
    calculateFields(buffer);
}

namespace {

// Splits on ';', trims each name and drops blanks: " A; ;B " gives ["A", "B"].
std::vector<std::string> splitNames(std::string_view names) {
    std::vector<std::string> out;
    std::string name;
    auto take = [&] {
        const std::string trimmed = Trim(name);
        if (!trimmed.empty()) out.push_back(trimmed);
        name.clear();
    };
    for (char c : names) {
        if (c == ';')
            take();
        else
            name += c;
    }
    take();
    return out;
}

// One field's value, or an array of them for several.
Variant valuesOf(TDataSet& ds, std::string_view names) {
    // With no names at all the result is an empty array.
    std::vector<Variant> values;
    for (const std::string& name : splitNames(names))
        values.push_back(ds.FieldByName(name).Value());
    if (values.size() == 1) return values[0];
    return Variant::ArrayOf(std::move(values));
}

} // namespace

void TDataSet::calculateFields(RecordBuffer& buffer) {
    // Only lookups are computed here; plain calculated fields stay Null until OnCalcFields sets
    // them.
    for (TField* f : calcFields_) {
        if (f->kind_ != TFieldKind::fkLookup) continue;
        TDataSet* lookup = f->lookupDataSet_;
        Variant value = Variant::Null();
        // A lookup reads Null when its data set is missing, closed or this data set itself.
        if (lookup && lookup != this && lookup->Active())
            value =
                lookup->Lookup(f->lookupKeyFields_, valuesOf(*this, f->keyFields_), f->lookupResultField_);
        SetCalcFieldValue(buffer, *f, value);
    }
    Fire(OnCalcFields);
}

bool TDataSet::RunFilterHandler(RecordBuffer& candidate) {
    // Without a handler every record is accepted.
    if (!onFilterRecord_) return true;
    bool accept = true;
    // In the Filter state field reads use the candidate, and field writes do not call
    // FieldChanged.
    auto filterState = SetTempState(DataSetState::Filter, &candidate);
    onFilterRecord_(*this, accept);
    return accept;
}

TField& TDataSet::Fields(int i) {
    if (i < 0 || i >= FieldCount()) DatabaseError(Format(dbmsg::ListIndexError, {i}));
    // Data fields come first, then this open's declared fields. With 3 data and 2 calculated
    // fields, index 4 is calcFields_[1].
    if (size_t(i) < fields_.size()) return *fields_[size_t(i)];
    return *calcFields_[size_t(i) - fields_.size()];
}

TField* TDataSet::FindField(std::string_view name) {
    const auto it = fieldsByName_.find(name);
    return it == fieldsByName_.end() ? nullptr : it->second;
}

TField& TDataSet::FieldByName(std::string_view name) {
    TField* f = FindField(name);
    if (!f) DatabaseError(Format(dbmsg::FieldNotFound, {name}));
    return *f;
}

TField* TDataSet::FieldByNumber(int fieldNo) {
    // A linear search over data fields only.
    for (auto& f : fields_)
        if (f->FieldNo() == fieldNo) return f.get();
    return nullptr;
}

void TDataSet::checkField(const TField& field) const {
    // Debug builds stop at a field used after close; other builds raise the closed-data-set error.
    assert(field.alive_ && "field used after its data set closed");
    if (!field.alive_ || !Active()) DatabaseError(dbmsg::DataSetClosed);
}

Variant TDataSet::readField(const TField& field) {
    checkField(field);
    // An empty Browse reads Null without asking the driver.
    if (state_ == DataSetState::Browse && !hasRecord_) return Variant::Null();
    if (field.Calculated()) {
        const RecordBuffer* buffer = CurrentRecordBuffer();
        // A calculated value comes from the calc slot of the buffer the current state works on.
        return buffer ? GetCalcFieldValue(*buffer, field) : Variant::Null();
    }
    return GetFieldData(field);
}

void TDataSet::writeField(TField& field, const Variant& value) {
    checkField(field);
    if (field.Calculated()) {
        RecordBuffer* buffer = nullptr;
        // Calculated fields can be written only in Edit, Insert or CalcFields, where OnCalcFields
        // sets them.
        if (state_ == DataSetState::Edit || state_ == DataSetState::Insert ||
            state_ == DataSetState::CalcFields)
            buffer = CurrentRecordBuffer();
        if (!buffer) DatabaseError(dbmsg::NotEditing);
        SetCalcFieldValue(*buffer, field, value);
        // Inside CalcFields the write is silent: no Modified, no link event.
        if (state_ == DataSetState::CalcFields) return;
        modified_ = true;
        DataEvent(TDataEvent::FieldChange, &field);
        return;
    }
    // Data fields can be written in Edit, Insert, SetKey and Filter; any other state raises before
    // the driver is asked.
    switch (state_) {
    case DataSetState::Edit:
    case DataSetState::Insert:
    case DataSetState::SetKey:
    case DataSetState::Filter:
        break;
    default:
        DatabaseError(dbmsg::NotEditing);
    }
    SetFieldData(field, value);
    modified_ = true;
    if (state_ != DataSetState::Filter) FieldChanged(field);
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
        DataEvent(TDataEvent::FieldChange, &field);
        // Recomputes the active record's calculated fields after each edit. This is skipped in
        // SetKey and Filter, whose buffers are not the active record.
        if (AutoCalcFields && !declared_.empty()) GetCalcFields(active_);
    }
}

// ---- states ------------------------------------------------------------------------------

TDataSet::RecordBuffer* TDataSet::CurrentRecordBuffer() {
    switch (state_) {
    case DataSetState::Browse:
        return hasRecord_ ? &active_ : nullptr;
    case DataSetState::Edit:
    case DataSetState::Insert:
        return &active_;
    case DataSetState::SetKey:
    case DataSetState::Filter:
    case DataSetState::CalcFields:
        return stateBuffer_;
    default:
        return nullptr;
    }
}

void TDataSet::SetState(DataSetState state, RecordBuffer* buffer) {
    state_ = state;
    stateBuffer_ = buffer;
    modified_ = false;
}

TDataSet::TempState TDataSet::SetTempState(DataSetState state, RecordBuffer* buffer) {
    // The guard captures state, state buffer and Modified, and its destructor puts them back. A
    // moved guard passes that duty on, so only one restores.
    TempState saved(this, state_, stateBuffer_, modified_);
    state_ = state;
    stateBuffer_ = buffer;
    modified_ = false;
    return saved;
}

TDataSet::TempState::~TempState() {
    // A moved-from guard holds a null ds_ and restores nothing.
    if (ds_) {
        ds_->state_ = state_;
        ds_->stateBuffer_ = buffer_;
        ds_->modified_ = modified_;
    }
}

void TDataSet::CheckBrowseMode() {
    CheckActive();
    // The links hear CheckBrowseMode first, so controls can write pending input into fields before
    // Modified chooses between Post and Cancel.
    DataEvent(TDataEvent::CheckBrowseMode);
    switch (state_) {
    case DataSetState::Edit:
    case DataSetState::Insert:
        // An untouched edit or insert is cancelled, not posted.
        if (modified_)
            Post();
        else
            Cancel();
        break;
    case DataSetState::SetKey:
        // The base Post returns unless in Edit or Insert, so ending SetKey is left to an override.
        Post();
        break;
    default:
        break;
    }
}

// ---- navigation --------------------------------------------------------------------------

bool TDataSet::fetch(GetMode mode, bool doCheck) {
    // Reads into the scratch buffer, leaving the active record alone on failure. On Ok the two
    // swap, and the old active buffer becomes the new scratch.
    switch (GetRecord(temp_, mode, doCheck)) {
    case GetResult::Ok:
        std::swap(active_, temp_);
        hasRecord_ = true;
        return true;
    case GetResult::Error:
        // Error raises only with doCheck; Bof, Eof and an unchecked Error all return false.
        if (doCheck) DatabaseError(dbmsg::RecordNotFound);
        return false;
    default:
        return false;
    }
}

void TDataSet::setEmpty() {
    hasRecord_ = false;
    bof_ = eof_ = true;
}

void TDataSet::UpdateCursorPos() {
    // Puts the driver's cursor back on the active record; an empty set has no record to return to.
    if (hasRecord_) InternalSetToRecord(active_);
}

void TDataSet::Resync(bool exact) {
    // The same record is tried first, and exact mode stops there on failure. Otherwise the next,
    // then the prior: after a delete of the last record the one before it becomes current.
    if (fetch(GetMode::Current, false)) {
        bof_ = eof_ = false;
        return;
    }
    if (exact) DatabaseError(dbmsg::RecordNotFound);
    if (fetch(GetMode::Next, false) || fetch(GetMode::Prior, false))
        bof_ = eof_ = false;
    else
        setEmpty();
}

void TDataSet::First() {
    scrollToEnd(false);
}

void TDataSet::Last() {
    scrollToEnd(true);
}

void TDataSet::Next() {
    scrollOne(true);
}

void TDataSet::Prior() {
    scrollOne(false);
}

void TDataSet::scrollToEnd(bool last) {
    CheckBrowseMode();
    DoBeforeScroll();
    if (last)
        InternalLast();
    else
        InternalFirst();
    // From before the first record, Next reads the first; from after the last, Prior reads the
    // last. Only the end reached is flagged: First sets Bof, Last sets Eof.
    if (fetch(last ? GetMode::Prior : GetMode::Next, true)) {
        bof_ = !last;
        eof_ = last;
    } else {
        setEmpty();
    }
    DataEvent(TDataEvent::DataSetScroll);
    DoAfterScroll();
}

void TDataSet::scrollOne(bool forward) {
    CheckBrowseMode();
    // For Next, ahead is Eof and behind is Bof; Prior swaps them.
    bool& ahead = forward ? eof_ : bof_;
    bool& behind = forward ? bof_ : eof_;
    // Already at that end: no event fires and nothing moves.
    if (ahead) return;
    DoBeforeScroll();
    // The cursor goes back to the active record first, since Lookup, BookmarkValid and similar
    // reads move it.
    UpdateCursorPos();
    // doCheck makes a read error raise here, before any flag changes.
    const bool moved = fetch(forward ? GetMode::Next : GetMode::Prior, true);
    behind = false; // a move was tried: only the end it met stays flagged
    // Next on the last record fails to move: Bof false, Eof true, the last record still current.
    // No DataSetScroll is sent, but AfterScroll still fires.
    ahead = !moved;
    if (moved) DataEvent(TDataEvent::DataSetScroll);
    DoAfterScroll();
}

std::int64_t TDataSet::RecordCount() {
    return Active() ? GetRecordCount() : 0;
}

std::int64_t TDataSet::RecNo() {
    return Active() ? GetRecNo() : -1;
}

// ---- editing -----------------------------------------------------------------------------

void TDataSet::InitRecord(RecordBuffer& buffer) {
    // The driver fills defaults, calculated values are cleared, and the Inserted flag makes
    // GetBookmark report none for the new record.
    InternalInitRecord(buffer);
    ClearCalcFields(buffer);
    SetBookmarkFlag(buffer, BookmarkFlag::Inserted);
}

void TDataSet::Insert() {
    beginInsert(false);
}

void TDataSet::Append() {
    beginInsert(true);
}

void TDataSet::beginInsert(bool append) {
    CheckBrowseMode();
    CheckCanModify();
    Fire(BeforeInsert);
    DoBeforeScroll();
    // A plain Insert clears the one-step flag; addRecord sets it only after its values are
    // written.
    addingRecord_ = false;
    std::optional<Bookmark> from;
    if (append) {
        // For Append the return point is the last record's bookmark, read into the scratch buffer;
        // the active buffer is untouched.
        InternalLast();
        if (GetRecord(temp_, GetMode::Prior, false) == GetResult::Ok) from = GetBookmarkData(temp_);
    } else if (hasRecord_) {
        // Insert returns to the current record; on an empty set from stays empty, so a return goes
        // to the first record.
        from = GetBookmarkData(active_);
    }
    // Reads again the record the insert started from (or the first), empty when that fails.
    auto backTo = [this, &from] {
        try {
            if (from)
                InternalGotoBookmark(*from);
            else
                InternalFirst();
            Resync(false);
        } catch (...) {
            setEmpty();
        }
    };
    try {
        // The driver step runs before the active buffer is initialised as the new record.
        InternalInsert();
        InitRecord(active_);
    } catch (...) {
        // the active buffer may hold part of a new record: read the old one again
        backTo();
        throw;
    }
    // From here the new record is current in Insert. Append clears Bof and sets Eof; Insert only
    // clears Eof.
    hasRecord_ = true;
    insertFrom_ = from;
    SetState(DataSetState::Insert);
    if (append) {
        bof_ = false;
        eof_ = true;
    } else {
        eof_ = false;
    }
    try {
        DoOnNewRecord();
    } catch (...) {
        // The new record goes; the data set is back where it was.
        try {
            // The driver's cancel failure is dropped so the OnNewRecord error is the one that
            // propagates.
            InternalCancel();
        } catch (...) {
        }
        SetState(DataSetState::Browse);
        backTo();
        insertFrom_.reset();
        throw;
    }
    // Modified is cleared after OnNewRecord, so values it sets count as defaults: CheckBrowseMode
    // cancels an insert nobody touched.
    modified_ = false;
    notifyState();
    DataEvent(TDataEvent::DataSetChange);
    Fire(AfterInsert);
    DoAfterScroll();
}

void TDataSet::Edit() {
    // Edit in Edit or Insert does nothing, without even the active check.
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return;
    CheckActive();
    if (!hasRecord_) {
        Insert();
        return;
    }
    CheckBrowseMode();
    CheckCanModify();
    Fire(BeforeEdit);
    // The cursor is placed on the active record, where InternalEdit expects it.
    UpdateCursorPos();
    // The state changes only after InternalEdit succeeded, possibly after retries; a failure
    // leaves Browse.
    operate([this] { InternalEdit(); }, OnEditError);
    SetState(DataSetState::Edit);
    notifyState();
    Fire(AfterEdit);
}

void TDataSet::InternalAddRecord(RecordBuffer&, bool) {
    // The base ignores the buffer and the append flag and posts as for an ordinary insert.
    InternalPost();
}

void TDataSet::Post() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    DataEvent(TDataEvent::CheckBrowseMode);
    Fire(BeforePost);
    operate(
        [this] {
            // Only a record started by AppendRecord or InsertRecord goes to InternalAddRecord.
            if (addingRecord_ && state_ == DataSetState::Insert)
                InternalAddRecord(active_, appendingRecord_);
            else
                InternalPost();
        },
        OnPostError);
    // Reached only after a successful post; a failure leaves state, buffer and flags as they were,
    // so the record can be corrected and posted again.
    addingRecord_ = false;
    SetState(DataSetState::Browse);
    insertFrom_.reset();
    // Re-reads the posted record from the bookmark InternalPost left in the active buffer, so
    // values the driver assigned appear.
    UpdateCursorPos();
    Resync(false);
    notifyState();
    DataEvent(TDataEvent::DataSetChange);
    Fire(AfterPost);
}

void TDataSet::Cancel() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    bool inserting = state_ == DataSetState::Insert;
    DataEvent(TDataEvent::CheckBrowseMode);
    Fire(BeforeCancel);
    // Cancelling an insert changes the current record, hence the scroll events; an edit cancel
    // does not.
    if (inserting) DoBeforeScroll();
    InternalCancel();
    addingRecord_ = false;
    SetState(DataSetState::Browse);
    if (inserting) {
        // Returns to the record remembered by beginInsert, or to the first when there was none.
        if (insertFrom_)
            InternalGotoBookmark(*insertFrom_);
        else
            InternalFirst();
        insertFrom_.reset();
    } else {
        // An edit cancel re-reads the same record, dropping the buffer's changes.
        UpdateCursorPos();
    }
    Resync(false);
    notifyState();
    DataEvent(TDataEvent::DataSetChange);
    Fire(AfterCancel);
    if (inserting) DoAfterScroll();
}

void TDataSet::Delete() {
    CheckActive();
    // In Insert or SetKey, Delete only cancels.
    if (state_ == DataSetState::Insert || state_ == DataSetState::SetKey) {
        Cancel();
        return;
    }
    if (!hasRecord_) DatabaseError(dbmsg::DataSetEmpty);
    // Captured before SetState, so the links hear a state change only when leaving Edit.
    const bool editing = state_ == DataSetState::Edit;
    DataEvent(TDataEvent::CheckBrowseMode);
    Fire(BeforeDelete);
    DoBeforeScroll();
    UpdateCursorPos();
    operate([this] { InternalDelete(); }, OnDeleteError);
    SetState(DataSetState::Browse);
    // Non-exact: the deleted record is gone, so the next record, else the prior, becomes current,
    // or the set is empty.
    Resync(false);
    if (editing) notifyState();
    DataEvent(TDataEvent::DataSetChange);
    Fire(AfterDelete);
    DoAfterScroll();
}

void TDataSet::Refresh() {
    // BeforeRefresh fires before a pending edit is posted or cancelled.
    Fire(BeforeRefresh);
    CheckBrowseMode();
    UpdateCursorPos();
    InternalRefresh();
    Resync(false);
    DataEvent(TDataEvent::DataSetChange);
    Fire(AfterRefresh);
}

void TDataSet::AppendRecord(const std::vector<Variant>& values) {
    addRecord(values, true);
}

void TDataSet::InsertRecord(const std::vector<Variant>& values) {
    addRecord(values, false);
}

void TDataSet::addRecord(const std::vector<Variant>& values, bool append) {
    beginInsert(append);
    // Values beyond the field count are ignored.
    const int count = std::min(int(values.size()), FieldCount());
    for (int i = 0; i < count; ++i)
        if (!values[size_t(i)].IsEmpty()) Fields(i).SetValue(values[size_t(i)]);
    // Set just before Post, so a failing Post leaves Insert with the values given.
    addingRecord_ = true;
    appendingRecord_ = append;
    Post();
}

bool TDataSet::GetCurrentRecord(RecordBuffer&) {
    // The base never reports a current record.
    return false;
}

// ---- bookmarks and searching -------------------------------------------------------------

std::optional<Bookmark> TDataSet::GetBookmark() const {
    if (!hasRecord_) return std::nullopt;
    if (state_ != DataSetState::Browse && state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        return std::nullopt;
    // A new record's buffer is flagged Inserted, so it yields no bookmark.
    if (GetBookmarkFlag(active_) != BookmarkFlag::Current) return std::nullopt;
    return GetBookmarkData(active_);
}

void TDataSet::GotoBookmark(const Bookmark& b) {
    CheckBrowseMode();
    DoBeforeScroll();
    InternalGotoBookmark(b);
    // Exact: a vanished record raises here and the scroll events after it are skipped.
    Resync(true);
    DataEvent(TDataEvent::DataSetScroll);
    DoAfterScroll();
}

bool TDataSet::BookmarkValid(const Bookmark& b) {
    if (!Active()) return false;
    // Moves the cursor and reads into the scratch buffer. Afterwards the cursor goes back to the
    // active record, or before the first on an empty set.
    InternalGotoBookmark(b);
    bool found = GetRecord(temp_, GetMode::Current, false) == GetResult::Ok;
    if (hasRecord_)
        UpdateCursorPos();
    else
        InternalFirst();
    return found;
}

int TDataSet::CompareBookmarks(const std::optional<Bookmark>& a, const std::optional<Bookmark>& b) {
    // An empty bookmark sorts first: (none, some) gives 0 - 1 = -1, (some, none) 1, both empty 0.
    if (!a || !b) return int(bool(a)) - int(bool(b));
    if (a->page != b->page) return a->page < b->page ? -1 : 1;
    if (a->slot != b->slot) return a->slot < b->slot ? -1 : 1;
    return 0;
}

bool TDataSet::Locate(std::string_view keyFields, const Variant& keyValues, LocateOptions options) {
    CheckBrowseMode();
    DoBeforeScroll();
    // When no record matches, BeforeScroll has fired but AfterScroll does not.
    if (!LocateRecord(keyFields, keyValues, options)) return false;
    Resync(true);
    DataEvent(TDataEvent::DataSetScroll);
    DoAfterScroll();
    return true;
}

Variant TDataSet::Lookup(std::string_view keyFields, const Variant& keyValues,
                         std::string_view resultFields) {
    CheckBrowseMode();
    Variant result = Variant::Null();
    // The record is read into the scratch buffer; the active record and the state stay.
    if (LocateRecord(keyFields, keyValues, {}) &&
        GetRecord(temp_, GetMode::Current, false) == GetResult::Ok) {
        // In CalcFields with temp_ as the state buffer, field reads come from the found record.
        auto calcState = SetTempState(DataSetState::CalcFields, &temp_);
        result = valuesOf(*this, resultFields);
    }
    // The cursor is restored so the next navigation starts from the active record again.
    if (hasRecord_)
        UpdateCursorPos();
    else
        InternalFirst();
    return result;
}

// The base finds nothing, whatever the arguments.
bool TDataSet::FindRecord(bool, bool) {
    return false;
}

bool TDataSet::findRecord(bool restart, bool goForward) {
    CheckBrowseMode();
    DoBeforeScroll();
    // Kept for Found(), false when nothing was found.
    found_ = FindRecord(restart, goForward);
    if (found_) {
        Resync(true);
        DataEvent(TDataEvent::DataSetScroll);
        DoAfterScroll();
    }
    return found_;
}

// ---- filters -----------------------------------------------------------------------------

void TDataSet::SetFilter(const std::string& text) {
    // The base only stores the text.
    filterText_ = text;
}

void TDataSet::SetFiltered(bool value) {
    filtered_ = value;
}

void TDataSet::SetFilterOptions(const TFilterOptions& options) {
    filterOptions_ = options;
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
    onFilterRecord_ = std::move(handler);
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField& field, BlobMode mode) {
    checkField(field);
    // A field of another data set is refused with the field-not-found error.
    if (&field.DataSet() != this) DatabaseError(Format(dbmsg::FieldNotFound, {field.FieldName()}));
    return InternalCreateBlobStream(field, mode);
}

} // namespace plat
