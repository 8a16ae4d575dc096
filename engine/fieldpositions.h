#pragma once
// A field of a data set by its name, without a search of the data set's fields at each use:
// where a field stands among the fields is learnt once (FieldByName) and checked against
// the name at each use, so a data set opened anew with other fields is learnt again. A name
// is known by its address: the names are texts that stay (literals of the caller), each
// written once. The places used lately stand in front of the others: a slot by a hash of
// data set and name, the name's length kept for the check.
#include <array>
#include <cstddef>
#include <functional>
#include <unordered_map>

namespace plat {
class TDataSet;
class TField;
} // namespace plat

namespace ot {

class TFieldPositions {
public:
    // The field of t named name ("Field '%s' not found" when it has none).
    plat::TField& Field(plat::TDataSet& t, const char* name);

private:
    struct FieldKey {
        const void* Table;
        const char* Name;
        bool operator==(const FieldKey&) const = default;
    };
    struct FieldKeyHash {
        size_t operator()(const FieldKey& k) const noexcept {
            return std::hash<const void*>()(k.Table) * 31 + std::hash<const void*>()(k.Name);
        }
    };
    std::unordered_map<FieldKey, int, FieldKeyHash> fieldSpots_;
    struct RecentSpot {
        const void* Table = nullptr;
        const char* Name = nullptr;
        size_t NameSize = 0;
        int Index = 0;
    };
    std::array<RecentSpot, 1024> recentSpots_{};
};

} // namespace ot
