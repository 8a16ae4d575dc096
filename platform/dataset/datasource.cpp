/*
 * Connects a data set to the data links that show it, and links a detail data set to fields of a
 * master record. A source and its data set each keep a list of the other, as do a source and its
 * links; each setter and destructor updates both sides. Changes to the source's data set or
 * Enabled flag call update on every link. Data events from the data set pass through the source to
 * each link, which calls the handler that matches the event.
 */
#include "platform/dataset/datasource.h"

#include <algorithm>

#include "platform/dataset/dbcommon.h"
#include "platform/dataset/properties.h"
#include "platform/kernel/strings.h"

namespace plat {

// ---- TDataSource ---------------------------------------------------------------------------

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {
    AnnounceInsert();
}

TDataSource::~TDataSource() {
    Destroying();
    // Unregisters from the data set first, so the data set never keeps a pointer to a destroyed
    // source.
    if (dataSet_) std::erase(dataSet_->dataSources_, this);
    // The links stay with their owners; they only lose this source.
    for (TDataLink* link : links_) {
        // Clearing source_ stops the link's own destructor or setter from erasing itself from this
        // source's freed list.
        link->source_ = nullptr;
        link->active_ = link->editing_ = false;
    }
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
    if (dataSet == dataSet_) return;
    if (dataSet_) std::erase(dataSet_->dataSources_, this);
    dataSet_ = dataSet;
    if (dataSet_) dataSet_->dataSources_.push_back(this);
    updateLinks();
}

void TDataSource::SetEnabled(bool value) {
    if (value == enabled_) return;
    enabled_ = value;
    updateLinks();
}

void TDataSource::GetProperties(TPropertyList& properties) {
    properties.AddReference(
        "DataSet", [this] { return dataSet_; },
        [this](TComponent* c) {
            auto* ds = dynamic_cast<TDataSet*>(c);
            // A null component clears the data set; any component that is not a data set is
            // rejected.
            if (c && !ds) throw EFilerError("Invalid property value");
            SetDataSet(ds);
        });
    properties.AddBoolean(
        "Enabled", [this] { return enabled_; }, [this](bool v) { SetEnabled(v); }, true);
}

void TDataSource::detachDataSet() {
    // Only the pointer is dropped, and the links' flags are reset without calling ActiveChanged.
    dataSet_ = nullptr;
    for (TDataLink* link : links_)
        link->active_ = link->editing_ = false;
}

DataSetState TDataSource::State() const {
    // A disabled source reports Inactive even when its data set is open, so every link treats it
    // as inactive.
    return dataSet_ && enabled_ ? dataSet_->State() : DataSetState::Inactive;
}

void TDataSource::updateLinks() {
    // Iterates over a copy because a link's handler may add or remove links; the find skips links
    // removed during the loop.
    const std::vector<TDataLink*> links = links_;
    for (TDataLink* link : links)
        if (std::find(links_.begin(), links_.end(), link) != links_.end()) link->update();
}

void TDataSource::dataEvent(TDataEvent event, TField* field) {
    // While disabled, every event is dropped, UpdateState included.
    if (!enabled_) return;
    const std::vector<TDataLink*> links = links_;
    for (TDataLink* link : links)
        if (std::find(links_.begin(), links_.end(), link) != links_.end()) link->dataEvent(event, field);
}

// ---- TDataLink -----------------------------------------------------------------------------

TDataLink::~TDataLink() {
    if (source_) std::erase(source_->links_, this);
}

void TDataLink::SetDataSource(TDataSource* source) {
    if (source == source_) return;
    if (source_) std::erase(source_->links_, this);
    source_ = source;
    if (source_) source_->links_.push_back(this);
    update();
}

void TDataLink::update() {
    const bool active = source_ && source_->State() != DataSetState::Inactive;
    const DataSetState state = source_ ? source_->State() : DataSetState::Inactive;
    const bool editing = state == DataSetState::Edit || state == DataSetState::Insert;
    // When activity flips, editing_ is set without EditingChanged; a move from Inactive straight
    // to Edit fires only ActiveChanged.
    if (active != active_) {
        active_ = active;
        editing_ = editing;
        ActiveChanged();
        return;
    }
    if (editing != editing_) {
        editing_ = editing;
        EditingChanged();
    }
}

void TDataLink::dataEvent(TDataEvent event, TField* field) {
    switch (event) {
    case TDataEvent::UpdateState:
        update();
        break;
    case TDataEvent::FieldChange:
        // Events other than UpdateState are ignored while the link is inactive.
        if (active_) RecordChanged(field);
        break;
    case TDataEvent::DataSetChange:
    case TDataEvent::PropertyChange:
        if (active_) DataSetChanged();
        break;
    case TDataEvent::DataSetScroll:
        if (active_) DataSetScrolled();
        break;
    case TDataEvent::CheckBrowseMode:
        if (active_) CheckBrowseMode();
        break;
    }
}

// ---- TMasterDataLink -----------------------------------------------------------------------

void TMasterDataLink::SetFieldNames(const std::string& names) {
    if (names == fieldNames_) return;
    fieldNames_ = names;
    // Calling ActiveChanged again resolves the new field list against the master.
    if (Active()) ActiveChanged();
}

void TMasterDataLink::findFields() {
    fields_.clear();
    TDataSet* master = DataSet();
    if (!master) return;
    std::string name;
    // Names are split on ';' and trimmed, and empty ones are skipped, so " ID; Name;;" yields the
    // fields ID and Name.
    auto take = [&] {
        const std::string trimmed = Trim(name);
        if (!trimmed.empty()) fields_.push_back(&master->FieldByName(trimmed));
        name.clear();
    };
    for (char c : fieldNames_) {
        if (c == ';')
            take();
        else
            name += c;
    }
    take();
}

void TMasterDataLink::ActiveChanged() {
    fields_.clear();
    if (Active()) {
        findFields();
        if (OnMasterChange) OnMasterChange();
    } else if (OnMasterDisable) {
        OnMasterDisable();
    }
}

void TMasterDataLink::RecordChanged(TField* field) {
    TDataSet* master = DataSet();
    // A null field means the whole record changed and always notifies; a named field notifies only
    // when it is one of the linked fields.
    if (!master || master->State() == DataSetState::SetKey || fields_.empty()) return;
    if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
    if (OnMasterChange) OnMasterChange();
}

void TMasterDataLink::CheckBrowseMode() {
    // A detail record being edited is posted before its master moves on.
    if (detail_.Active()) detail_.CheckBrowseMode();
}

} // namespace plat
