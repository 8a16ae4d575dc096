#pragma once
// Data sources and data links: how one data set follows another. A data source shows one data
// set; data links attach to a data source and hear what happens to its data set (opened or
// closed, another record current, a field changed, about to post). A detail table's master
// link and a query's parameter link are data links.
#include <functional>
#include <string>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/dataset/dataset.h"

namespace plat {

class TDataLink;

class TDataSource : public TComponent {
public:
    explicit TDataSource(TComponent* owner = nullptr);
    ~TDataSource() override;

    TDataSet* DataSet() const { return dataSet_; }
    // Shows another data set (nullptr: none); the links hear the change of state.
    void SetDataSet(TDataSet* dataSet);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    // The data set's state; Inactive without one or while disabled.
    DataSetState State() const;

    std::string ClassName() const override { return "TDataSource"; }
    // DataSet (by name), Enabled (True).
    void GetProperties(TPropertyList& properties) override;

private:
    friend class TDataSet;
    friend class TDataLink;
    void dataEvent(TDataEvent event, TField* field);
    void updateLinks();
    // The data set is going: the links lose it without hearing of it.
    void detachDataSet();

    TDataSet* dataSet_ = nullptr;
    bool enabled_ = true;
    std::vector<TDataLink*> links_;
};

class TDataLink {
public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const { return source_; }
    void SetDataSource(TDataSource* source);
    // The data source is enabled and shows an active data set.
    bool Active() const { return active_; }
    TDataSet* DataSet() const { return source_ ? source_->DataSet() : nullptr; }

protected:
    friend class TDataSource;
    // The data set opened or closed (or the link moved to another data source).
    virtual void ActiveChanged() {}
    // The data set began or ended editing a record.
    virtual void EditingChanged() {}
    // A field of the record changed (nullptr: the whole record, or another record).
    virtual void RecordChanged(TField* field) { (void)field; }
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled() { DataSetChanged(); }
    // The data set is about to leave Edit or Insert.
    virtual void CheckBrowseMode() {}

private:
    void dataEvent(TDataEvent event, TField* field);
    void update();

    TDataSource* source_ = nullptr;
    bool active_ = false;
    bool editing_ = false;
};

// A link of a data set that follows another (its detail data set).
class TDetailDataLink : public TDataLink {
public:
    virtual TDataSet* GetDetailDataSet() { return nullptr; }
};

// The link of a detail data set to its master: the master fields named by FieldNames (";"-
// separated) and two handlers, one when the master moves or a master field changes, one
// when the master closes.
class TMasterDataLink : public TDetailDataLink {
public:
    explicit TMasterDataLink(TDataSet& detail) : detail_(detail) {}

    const std::string& FieldNames() const { return fieldNames_; }
    void SetFieldNames(const std::string& names);
    // The master's fields of FieldNames while the link is active.
    const std::vector<TField*>& Fields() const { return fields_; }
    std::function<void()> OnMasterChange;
    std::function<void()> OnMasterDisable;
    TDataSet* GetDetailDataSet() override { return &detail_; }

protected:
    void ActiveChanged() override;
    void RecordChanged(TField* field) override;
    void CheckBrowseMode() override;

private:
    void findFields();

    TDataSet& detail_;
    std::string fieldNames_;
    std::vector<TField*> fields_;
};

} // namespace plat
