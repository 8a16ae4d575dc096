#pragma once
// A hash map of small keys held in one array: open addressing with linear probing, never more
// than half the slots taken. A look-up that finds its key reads the key and its value side by
// side in one slot (a node-based map reads a bucket, then a node elsewhere), and one that
// misses stops at the first free slot of a short run.
//
// Erasing moves the later entries of the run back into the hole where their home slot allows
// it (no tombstones): every key stays reachable from its home slot however many entries come
// and go, and the runs never fill up with dead entries.
//
// Keys: one value of the key type is never a key; it marks a free slot (the traits' Empty). The
// traits give each key a 64-bit code, and a key's home slot is the top bits of the code times
// the golden ratio's fraction, so codes that are plain numbers (page numbers, record keys)
// spread without more hashing.
//
// Keys that live elsewhere: FindIf and ObtainIf probe the run of a code the caller computes and
// recognise an entry by the caller's predicate, so one code may hold several entries. A table
// of byte keys, say, keeps a 32-bit tag of each key and the key's number in the slot (the key
// type), the keys' bytes in an array of its own, and a predicate that compares those bytes.
// With TZDBNoValue as the value type the map is a set and its slots hold the key alone.
//
// Values stay in place until the next insertion (which may grow the array) or erase. Free
// slots hold a value-initialised V; an erased value is destroyed at once (its memory goes).
// Not thread-safe: the owner guards it. The index of the shared page cache and the cache of
// whole index key values are built on it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace zdb {

// Integer keys: EmptyKey marks a free slot and is never stored; the code is the key's bits.
template <class K, K EmptyKey> struct TZDBIntHashKey {
    static constexpr K Empty = EmptyKey;
    static uint64_t Code(K key) { return uint64_t(std::make_unsigned_t<K>(key)); }
};

// The value type of a map used as a set.
struct TZDBNoValue {};

// KeyTraits: static constexpr K Empty; static uint64_t Code(const K&). K compares with ==.
// MinSlots (a power of two) is the slot count of the first array.
template <class K, class V, class KeyTraits, size_t MinSlots = 64> class TZDBOpenHashMap {
    static_assert(MinSlots >= 2 && std::has_single_bit(MinSlots), "MinSlots is a power of two");

public:
    struct Slot {
        K Key = KeyTraits::Empty;
        [[no_unique_address]] V Value{};
    };

    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    size_t SlotCount() const { return slots_.size(); }
    // The memory of the slots (not what values hold elsewhere).
    size_t SlotBytes() const { return slots_.size() * sizeof(Slot); }

    // The key's value; nullptr when absent.
    const V* Find(const K& key) const {
        if (size_ == 0) return nullptr;
        const Slot& s = slots_[slotOf(key)];
        return s.Key == key ? &s.Value : nullptr;
    }
    V* Find(const K& key) { return const_cast<V*>(std::as_const(*this).Find(key)); }

    // Adds the key with the value; false (nothing changed) when the key is there already.
    bool Insert(const K& key, V value) {
        bool added = false;
        V& v = Obtain(key, added);
        if (added) v = std::move(value);
        return added;
    }
    // The key's value, a value-initialised one when the key is new (Added tells).
    V& Obtain(const K& key, bool& added) {
        makeRoom();
        Slot& s = slots_[slotOf(key)];
        added = !(s.Key == key);
        if (added) {
            s.Key = key;
            ++size_;
        }
        return s.Value;
    }

    // Whether the key was there.
    bool Erase(const K& key) {
        if (size_ == 0) return false;
        const size_t i = slotOf(key);
        if (!(slots_[i].Key == key)) return false;
        eraseAt(i);
        return true;
    }

    // The first entry of Code's run that Matches(const Slot&) accepts; nullptr when none.
    template <class Match> const Slot* FindIf(uint64_t code, Match&& matches) const {
        if (size_ == 0) return nullptr;
        const size_t i = probe(code, matches);
        return isFree(slots_[i]) ? nullptr : &slots_[i];
    }
    template <class Match> Slot* FindIf(uint64_t code, Match&& matches) {
        return const_cast<Slot*>(std::as_const(*this).FindIf(code, matches));
    }
    // The first entry of Code's run that Matches accepts; else Key (whose code is Code) is added
    // with a value-initialised value (Added tells).
    template <class Match> Slot& ObtainIf(uint64_t code, Match&& matches, const K& key, bool& added) {
        makeRoom();
        Slot& s = slots_[probe(code, matches)];
        added = isFree(s);
        if (added) {
            s.Key = key;
            ++size_;
        }
        return s;
    }

    // Every entry goes; the slots stay for the entries to come.
    void Clear() {
        if (size_ == 0) return;
        for (Slot& s : slots_)
            if (!isFree(s)) free(s);
        size_ = 0;
    }
    // Every entry and the slots go.
    void Release() {
        std::vector<Slot>().swap(slots_);
        size_ = 0;
        shift_ = 64;
    }

    // Calls F(const Slot&) for every entry, in slot order.
    template <class F> void ForEach(F&& f) const {
        for (const Slot& s : slots_)
            if (!isFree(s)) f(s);
    }

private:
    static constexpr uint64_t GoldenRatio = 0x9E3779B97F4A7C15ull;

    static bool isFree(const Slot& s) { return s.Key == KeyTraits::Empty; }
    static void free(Slot& s) {
        s.Key = KeyTraits::Empty;
        V gone{};
        using std::swap;
        swap(s.Value, gone); // the value's memory goes with Gone
    }
    size_t home(uint64_t code) const { return size_t((code * GoldenRatio) >> shift_); }
    size_t mask() const { return slots_.size() - 1; }

    // The key's slot, or the free slot where it would go.
    size_t slotOf(const K& key) const {
        const size_t m = mask();
        size_t i = home(KeyTraits::Code(key));
        while (!(slots_[i].Key == key) && !isFree(slots_[i]))
            i = (i + 1) & m;
        return i;
    }
    // The slot of Code's run that Matches accepts, or the free slot that ends the run.
    template <class Match> size_t probe(uint64_t code, Match& matches) const {
        const size_t m = mask();
        size_t i = home(code);
        while (!isFree(slots_[i]) && !matches(slots_[i]))
            i = (i + 1) & m;
        return i;
    }

    // At most half the slots taken once one more entry is in.
    void makeRoom() {
        if (2 * (size_ + 1) <= slots_.size()) return;
        std::vector<Slot> old(slots_.empty() ? MinSlots : 2 * slots_.size());
        old.swap(slots_);
        shift_ = 64 - std::countr_zero(slots_.size());
        const size_t m = mask();
        for (Slot& s : old) {
            if (isFree(s)) continue;
            size_t i = home(KeyTraits::Code(s.Key));
            while (!isFree(slots_[i]))
                i = (i + 1) & m;
            slots_[i] = std::move(s);
        }
    }

    void eraseAt(size_t hole) {
        // A later entry of the run moves back into the hole unless its home lies after the hole
        // (cyclically, up to its own slot): a look-up from its home must not meet the hole first.
        const size_t m = mask();
        for (size_t j = (hole + 1) & m; !isFree(slots_[j]); j = (j + 1) & m) {
            const size_t h = home(KeyTraits::Code(slots_[j].Key));
            if (((j - h) & m) < ((j - hole) & m)) continue;
            slots_[hole].Key = slots_[j].Key;
            using std::swap;
            swap(slots_[hole].Value, slots_[j].Value);
            hole = j;
        }
        free(slots_[hole]);
        --size_;
    }

    std::vector<Slot> slots_; // a power of two of them, or none
    size_t size_ = 0;
    int shift_ = 64; // 64 less the bits of the slot count
};

} // namespace zdb
