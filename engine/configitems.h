#pragma once
// The test configuration as the key/value rows of the Config table hold it, and the
// moves between those rows and the run data. The table access itself lives with the
// test-database modules; they store and fetch the rows these functions produce and read.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cfgdata.h"

namespace ot {

// Longest value a Config row holds.
inline constexpr size_t kMaxConfigValue = 255;

// Config rows in their stored order: ItemKey, ItemValue.
class ConfigItems {
public:
    using Item = std::pair<std::string, std::string>;

    void Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
    // The value stored under key (the first row with it); false when there is none.
    bool Find(std::string_view key, std::string& value) const;
    const std::vector<Item>& Items() const { return items_; }

private:
    std::vector<Item> items_;
};

// The rows for a configuration, in the order the Config table receives them: the proxy
// rows only when the proxy is used, the e-mail rows only for the own request format.
ConfigItems ConfigToItems(const TCFGDataModule& config);

// Raises plat::Exception naming the first row whose value is longer than a Config row
// holds (kMaxConfigValue bytes); a store refuses such rows before it writes any.
void CheckConfigValues(const ConfigItems& items);

// Loads the configuration rows into the run data. A missing row raises plat::Exception
// ("Problem with database content" CR LF "The Config table is missing the "Key" record!");
// a count or limit that is not a number raises plat::EConvertError. Rows that are not
// read in the loaded configuration (proxy off, another request format) need not exist;
// their run-data fields keep their values.
void LoadConfigItems(const ConfigItems& items, TCFGDataModule& config);

} // namespace ot
