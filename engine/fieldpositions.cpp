/*
 * Finds a data set's field by name and caches its position, keyed by the data set's address and
 * the name pointer rather than its text. A small array of recent spots is tried first, then a map,
 * then the data set's own lookup; each cached index is checked against the field's current name
 * before use, so a moved field gets a fresh lookup.
 */
#include "engine/fieldpositions.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/dataset/dataset.h"

namespace ot {

plat::TField& TFieldPositions::Field(plat::TDataSet& t, const char* name) {
    const uint64_t hash = uint64_t(reinterpret_cast<uintptr_t>(&t)) * 0x9E3779B97F4A7C15ull ^
                          uint64_t(reinterpret_cast<uintptr_t>(name)) * 0xC2B2AE3D27D4EB4Full;
    // The top ten bits of the mixed hash pick the slot, wrapped by the array's size.
    RecentSpot& spot = recentSpots_[(hash >> 54) % recentSpots_.size()];
    if (spot.Table == &t && spot.Name == name && spot.Index < t.FieldCount()) {
        plat::TField& f = t.Fields(spot.Index);
        const std::string& stored = f.FieldName();
        if (stored.size() == spot.NameSize && std::memcmp(stored.data(), name, spot.NameSize) == 0) return f;
    }
    const FieldKey key{&t, name};
    const auto it = fieldSpots_.find(key);
    int index = -1;
    if (it != fieldSpots_.end() && it->second < t.FieldCount() && t.Fields(it->second).FieldName() == name) {
        index = it->second;
    } else {
        plat::TField& f = t.FieldByName(name);
        for (int i = 0; i < t.FieldCount() && index < 0; ++i)
            if (&t.Fields(i) == &f) index = i;
        // A field that is not found among Fields by its address is returned without being cached.
        if (index < 0) return f;
        fieldSpots_.insert_or_assign(key, index);
    }
    spot = RecentSpot{&t, name, std::strlen(name), index};
    return t.Fields(index);
}

} // namespace ot
