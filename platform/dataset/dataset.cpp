#include "platform/dataset/dataset.h"

#include <cassert>
#include <exception>
#include <utility>

#include "platform/kernel/strings.h"

namespace plat {

TDataSet::~TDataSet() {
    assert(!Active() && "a driver closes its data set in its destructor");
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
    if (value == Active()) return;
    if (value)
        openNow();
    else
        closeNow();
}

void TDataSet::OpenCursor() {
    InternalOpen();
    if (fields_.empty()) CreateFields();
}

void TDataSet::CloseCursor() {
    InternalClose();
    DestroyFields();
}

void TDataSet::openNow() {
    try {
        OpenCursor();
        active_ = AllocRecordBuffer();
        temp_ = AllocRecordBuffer();
        SetState(DataSetState::Browse);
        InternalFirst();
        if (fetch(GetMode::Next, true)) {
            bof_ = true;
            eof_ = false;
        } else {
            setEmpty();
        }
    } catch (...) {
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
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
        try {
            InternalCancel();
        } catch (...) {
            failure = std::current_exception();
        }
    }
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
    for (void (TDataSet::*step)() : {&TDataSet::freeBuffers, &TDataSet::CloseCursor}) {
        try {
            (this->*step)();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    DestroyFields();
}

void TDataSet::freeBuffers() {
    RecordBuffer a = std::exchange(active_, {}), t = std::exchange(temp_, {});
    if (a.p) FreeRecordBuffer(a);
    if (t.p) FreeRecordBuffer(t);
}

// ---- fields ------------------------------------------------------------------------------

void TDataSet::UpdateFieldDefs() {
    if (fieldDefs_.Updated) return;
    InitFieldDefs();
    fieldDefs_.Updated = true;
}

void TDataSet::CreateFields() {
    DestroyFields();
    for (int i = 0; i < fieldDefs_.Count(); ++i) {
        const TFieldDef& d = fieldDefs_.Items(i);
        std::unique_ptr<TField> f;
        for (auto it = retired_.begin(); it != retired_.end(); ++it) {
            const TFieldDef& o = (*it)->def_;
            if (o.Name == d.Name && o.DataType == d.DataType && o.Size == d.Size && o.FieldNo == d.FieldNo &&
                o.Required == d.Required) {
                f = std::move(*it);
                retired_.erase(it);
                break;
            }
        }
        if (!f) f.reset(new TField(*this, d));
        f->alive_ = true;
        fields_.push_back(std::move(f));
    }
}

void TDataSet::DestroyFields() {
    for (auto& f : fields_) {
        f->alive_ = false;
        retired_.push_back(std::move(f));
    }
    fields_.clear();
}

TField& TDataSet::Fields(int i) {
    if (i < 0 || i >= FieldCount()) DatabaseError(Format(dbmsg::ListIndexError, {i}));
    return *fields_[size_t(i)];
}

TField* TDataSet::FindField(std::string_view name) {
    for (auto& f : fields_)
        if (SameText(f->FieldName(), name)) return f.get();
    return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) {
    TField* f = FindField(name);
    if (!f) DatabaseError(Format(dbmsg::FieldNotFound, {name}));
    return *f;
}

TField* TDataSet::FieldByNumber(int fieldNo) {
    for (auto& f : fields_)
        if (f->FieldNo() == fieldNo) return f.get();
    return nullptr;
}

void TDataSet::checkField(const TField& field) const {
    assert(field.alive_ && "field used after its data set closed");
    if (!field.alive_ || !Active()) DatabaseError(dbmsg::DataSetClosed);
}

Variant TDataSet::readField(const TField& field) {
    checkField(field);
    if (state_ == DataSetState::Browse && !hasRecord_) return Variant::Null();
    return GetFieldData(field);
}

void TDataSet::writeField(TField& field, const Variant& value) {
    checkField(field);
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
    TempState saved(this, state_, stateBuffer_, modified_);
    state_ = state;
    stateBuffer_ = buffer;
    modified_ = false;
    return saved;
}

TDataSet::TempState::~TempState() {
    if (ds_) {
        ds_->state_ = state_;
        ds_->stateBuffer_ = buffer_;
        ds_->modified_ = modified_;
    }
}

void TDataSet::CheckBrowseMode() {
    CheckActive();
    switch (state_) {
    case DataSetState::Edit:
    case DataSetState::Insert:
        if (modified_)
            Post();
        else
            Cancel();
        break;
    case DataSetState::SetKey:
        Post();
        break;
    default:
        break;
    }
}

// ---- navigation --------------------------------------------------------------------------

bool TDataSet::fetch(GetMode mode, bool doCheck) {
    switch (GetRecord(temp_, mode, doCheck)) {
    case GetResult::Ok:
        std::swap(active_, temp_);
        hasRecord_ = true;
        return true;
    case GetResult::Error:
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
    if (hasRecord_) InternalSetToRecord(active_);
}

void TDataSet::Resync(bool exact) {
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
    CheckBrowseMode();
    InternalFirst();
    if (fetch(GetMode::Next, true)) {
        bof_ = true;
        eof_ = false;
    } else {
        setEmpty();
    }
}

void TDataSet::Last() {
    CheckBrowseMode();
    InternalLast();
    if (fetch(GetMode::Prior, true)) {
        bof_ = false;
        eof_ = true;
    } else {
        setEmpty();
    }
}

void TDataSet::Next() {
    CheckBrowseMode();
    if (eof_) return;
    UpdateCursorPos();
    bool moved = fetch(GetMode::Next, true);
    bof_ = false; // a move was tried: only the end it met stays flagged
    eof_ = !moved;
}

void TDataSet::Prior() {
    CheckBrowseMode();
    if (bof_) return;
    UpdateCursorPos();
    bool moved = fetch(GetMode::Prior, true);
    eof_ = false;
    bof_ = !moved;
}

std::int64_t TDataSet::RecordCount() {
    return Active() ? GetRecordCount() : 0;
}

std::int64_t TDataSet::RecNo() {
    return Active() ? GetRecNo() : -1;
}

// ---- editing -----------------------------------------------------------------------------

void TDataSet::InitRecord(RecordBuffer& buffer) {
    InternalInitRecord(buffer);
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
    std::optional<Bookmark> from;
    if (append) {
        InternalLast();
        if (GetRecord(temp_, GetMode::Prior, false) == GetResult::Ok) from = GetBookmarkData(temp_);
    } else if (hasRecord_) {
        from = GetBookmarkData(active_);
    }
    try {
        InternalInsert();
        InitRecord(active_);
    } catch (...) {
        // the active buffer may hold part of a new record: read the old one again
        try {
            if (from)
                InternalGotoBookmark(*from);
            else
                InternalFirst();
            Resync(false);
        } catch (...) {
            setEmpty();
        }
        throw;
    }
    hasRecord_ = true;
    insertFrom_ = from;
    SetState(DataSetState::Insert);
    if (append) {
        bof_ = false;
        eof_ = true;
    } else {
        eof_ = false;
    }
}

void TDataSet::Edit() {
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return;
    CheckActive();
    if (!hasRecord_) {
        Insert();
        return;
    }
    CheckBrowseMode();
    CheckCanModify();
    UpdateCursorPos();
    InternalEdit();
    SetState(DataSetState::Edit);
}

void TDataSet::Post() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    InternalPost();
    SetState(DataSetState::Browse);
    insertFrom_.reset();
    UpdateCursorPos();
    Resync(false);
}

void TDataSet::Cancel() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    bool inserting = state_ == DataSetState::Insert;
    InternalCancel();
    SetState(DataSetState::Browse);
    if (inserting) {
        if (insertFrom_)
            InternalGotoBookmark(*insertFrom_);
        else
            InternalFirst();
        insertFrom_.reset();
    } else {
        UpdateCursorPos();
    }
    Resync(false);
}

void TDataSet::Delete() {
    CheckActive();
    if (state_ == DataSetState::Insert || state_ == DataSetState::SetKey) {
        Cancel();
        return;
    }
    if (!hasRecord_) DatabaseError(dbmsg::DataSetEmpty);
    UpdateCursorPos();
    InternalDelete();
    SetState(DataSetState::Browse);
    Resync(false);
}

void TDataSet::Refresh() {
    CheckBrowseMode();
    UpdateCursorPos();
    InternalRefresh();
    Resync(false);
}

// ---- bookmarks and searching -------------------------------------------------------------

std::optional<Bookmark> TDataSet::GetBookmark() const {
    if (!hasRecord_) return std::nullopt;
    if (state_ != DataSetState::Browse && state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        return std::nullopt;
    if (GetBookmarkFlag(active_) != BookmarkFlag::Current) return std::nullopt;
    return GetBookmarkData(active_);
}

void TDataSet::GotoBookmark(const Bookmark& b) {
    CheckBrowseMode();
    InternalGotoBookmark(b);
    Resync(true);
}

bool TDataSet::BookmarkValid(const Bookmark& b) {
    if (!Active()) return false;
    InternalGotoBookmark(b);
    bool found = GetRecord(temp_, GetMode::Current, false) == GetResult::Ok;
    if (hasRecord_)
        UpdateCursorPos();
    else
        InternalFirst();
    return found;
}

int TDataSet::CompareBookmarks(const std::optional<Bookmark>& a, const std::optional<Bookmark>& b) {
    if (!a || !b) return int(bool(a)) - int(bool(b));
    if (a->page != b->page) return a->page < b->page ? -1 : 1;
    if (a->slot != b->slot) return a->slot < b->slot ? -1 : 1;
    return 0;
}

bool TDataSet::Locate(std::string_view keyFields, const Variant& keyValues, LocateOptions options) {
    CheckBrowseMode();
    if (!LocateRecord(keyFields, keyValues, options)) return false;
    Resync(true);
    return true;
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField& field, BlobMode mode) {
    checkField(field);
    if (&field.DataSet() != this) DatabaseError(Format(dbmsg::FieldNotFound, {field.FieldName()}));
    return InternalCreateBlobStream(field, mode);
}

} // namespace plat
