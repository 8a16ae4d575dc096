// The PPM coder. Each byte is predicted from the longest context (up to the maximum order)
// seen before; a context that does not hold the byte codes an escape and the coder falls back
// to the context one byte shorter, with the symbols already refused masked out, down to the
// order-0 context that holds every byte. The end marker escapes through every order.
//
// - Contexts with a single symbol ("binary" contexts) code hit or miss with an adaptive
//   probability chosen by the symbol's count, the previous outcome, the suffix's size and a run
//   length of correct predictions.
// - Escapes out of contexts whose symbols are partly masked take their frequency from an
//   adaptive table (secondary escape estimation) instead of the context's own count.
// - New contexts inherit a starting frequency for their first symbol from the shorter context
//   (information inheritance).
// - Contexts and symbol lists live in one heap handed out in 12-byte units through 38 size
//   classes; when the heap is full the model starts afresh.
// - The coded bits go through a carry-less range coder (low/range registers, renormalising a
//   byte at a time while the top byte is settled or the range drops below 2^15).
#include "db/base/ppm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zdb {

namespace {

// ---------------------------------------------------------------------------------------------
// Constants of the model
// ---------------------------------------------------------------------------------------------

constexpr int kMaxOrderLimit = 64;
constexpr int kPeriodBits = 7;
constexpr int kTotBits = 14;
constexpr int kInterval = 1 << 7;
constexpr int kBinScale = 1 << kTotBits;
constexpr int kMaxFreq = 124;
constexpr std::uint32_t kTop = 1u << 24;
constexpr std::uint32_t kBot = 1u << 15;
constexpr std::uint32_t kUnitSize = 12;
constexpr int kIndexes = 38;
constexpr std::uint32_t kVariant = 6;

constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct Tables {
    std::uint8_t Indx2Units[kIndexes]{};
    std::uint8_t Units2Indx[128]{};
    std::uint8_t NS2Indx[256]{};
    std::uint8_t NS2BSIndx[256]{};
    std::uint8_t HB2Flag[256]{};
};

constexpr Tables MakeTables() {
    Tables t;
    // Size classes in units: 4 x 1 step, 4 x 2, 4 x 3, 26 x 4 (1..4, 6..12, 15..24, 28..128).
    int units = 0, i = 0;
    for (int k = 0; k < 4; ++k)
        t.Indx2Units[i++] = std::uint8_t(units += 1);
    for (int k = 0; k < 4; ++k)
        t.Indx2Units[i++] = std::uint8_t(units += 2);
    for (int k = 0; k < 4; ++k)
        t.Indx2Units[i++] = std::uint8_t(units += 3);
    for (int k = 0; k < 26; ++k)
        t.Indx2Units[i++] = std::uint8_t(units += 4);
    for (int n = 1, idx = 0; n <= 128; ++n) {
        if (t.Indx2Units[idx] < n) ++idx;
        t.Units2Indx[n - 1] = std::uint8_t(idx);
    }
    // Escape-estimation row by the number of unmasked symbols: one row each for 1..3, then
    // rows covering runs of growing length.
    t.NS2Indx[0] = 0;
    t.NS2Indx[1] = 1;
    t.NS2Indx[2] = 2;
    for (int n = 3, row = 3, left = 1, run = 1; n < 256; ++n) {
        t.NS2Indx[n] = std::uint8_t(row);
        if (--left == 0) {
            left = ++run;
            ++row;
        }
    }
    // Binary-context column part from the suffix's symbol count.
    t.NS2BSIndx[0] = 0;
    t.NS2BSIndx[1] = 2;
    for (int n = 2; n < 11; ++n)
        t.NS2BSIndx[n] = 4;
    for (int n = 11; n < 256; ++n)
        t.NS2BSIndx[n] = 6;
    for (int n = 0x40; n < 256; ++n)
        t.HB2Flag[n] = 8;
    return t;
}

constexpr Tables kT = MakeTables();
constexpr int kSeeRows = 25;
static_assert(kT.Indx2Units[kIndexes - 1] == 128);
static_assert(kT.NS2Indx[255] < kSeeRows);

// ---------------------------------------------------------------------------------------------
// Raw access to the model heap. Every structure lives in the heap at 32-bit offsets; fields
// are read and written through memcpy so that the overlapping layouts stay well defined.
//
// State (6 bytes):   0 symbol, 1 frequency, 2..5 successor
// Context (12 bytes): 0..1 symbol count, 2..3 frequency sum, 4..7 states, 8..11 suffix;
//                     a context with one symbol keeps its state inline at offset 2.
// Free block:        0..1 stamp, 2..3 units, 4..7 scan link, 8..11 free-list link
// ---------------------------------------------------------------------------------------------

inline std::uint16_t Ld16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline std::uint32_t Ld32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void St16(std::uint8_t* p, unsigned v) {
    const auto x = std::uint16_t(v);
    std::memcpy(p, &x, 2);
}
inline void St32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

constexpr int kStateSize = 6;
inline std::uint8_t& Sym(std::uint8_t* s) {
    return s[0];
}
inline std::uint8_t& Freq(std::uint8_t* s) {
    return s[1];
}
inline std::uint32_t Succ(const std::uint8_t* s) {
    return Ld32(s + 2);
}
inline void SetSucc(std::uint8_t* s, std::uint32_t v) {
    St32(s + 2, v);
}

inline unsigned NumStats(const std::uint8_t* c) {
    return Ld16(c);
}
inline void SetNumStats(std::uint8_t* c, unsigned v) {
    St16(c, v);
}
inline unsigned SummFreq(const std::uint8_t* c) {
    return Ld16(c + 2);
}
inline void SetSummFreq(std::uint8_t* c, unsigned v) {
    St16(c + 2, v);
}
inline std::uint32_t StatsOf(const std::uint8_t* c) {
    return Ld32(c + 4);
}
inline void SetStats(std::uint8_t* c, std::uint32_t v) {
    St32(c + 4, v);
}
inline std::uint32_t SuffixOf(const std::uint8_t* c) {
    return Ld32(c + 8);
}
inline void SetSuffix(std::uint8_t* c, std::uint32_t v) {
    St32(c + 8, v);
}
inline std::uint8_t* OneState(std::uint8_t* c) {
    return c + 2;
}

struct StateVal {
    std::uint8_t Symbol;
    std::uint8_t Freq;
    std::uint32_t Successor;
};
inline StateVal LoadState(std::uint8_t* s) {
    return {s[0], s[1], Succ(s)};
}
inline void StoreState(std::uint8_t* s, const StateVal& v) {
    s[0] = v.Symbol;
    s[1] = v.Freq;
    SetSucc(s, v.Successor);
}
inline void SwapStates(std::uint8_t* a, std::uint8_t* b) {
    std::uint8_t t[kStateSize];
    std::memcpy(t, a, kStateSize);
    std::memcpy(a, b, kStateSize);
    std::memcpy(b, t, kStateSize);
}

// Secondary escape estimation: an adaptive mean of escape frequencies.
struct See2 {
    std::uint16_t Summ;
    std::uint8_t Shift;
    std::uint8_t Count;
    void Init(int initVal) {
        Shift = kPeriodBits - 4;
        Summ = std::uint16_t(initVal << Shift);
        Count = 4;
    }
    unsigned Mean() {
        const unsigned r = unsigned(Summ >> Shift);
        Summ = std::uint16_t(Summ - r);
        return r + (r == 0);
    }
    void Update() {
        if (Shift < kPeriodBits && --Count == 0) {
            Summ = std::uint16_t(Summ + Summ);
            Count = std::uint8_t(3 << Shift++);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Carry-less range coder
// ---------------------------------------------------------------------------------------------

struct RangeEncoder {
    std::uint32_t Low = 0, Range = 0xFFFFFFFFu;
    std::uint8_t* Out = nullptr;
    std::uint8_t* End = nullptr;
    bool Failed = false;

    void Put(std::uint32_t b) {
        if (Out < End)
            *Out++ = std::uint8_t(b);
        else
            Failed = true;
    }
    void Normalize() {
        while ((Low ^ (Low + Range)) < kTop || (Range < kBot && ((Range = (0u - Low) & (kBot - 1)), true))) {
            Put(Low >> 24);
            Low <<= 8;
            Range <<= 8;
        }
    }
    void Encode(std::uint32_t cum, std::uint32_t freq, std::uint32_t total) {
        if (freq == 0 || total > Range) {
            Failed = true;
            return;
        }
        Range /= total;
        Low += cum * Range;
        Range *= freq;
        Normalize();
    }
    void EncodeShift(std::uint32_t cum, std::uint32_t freq, int shift) {
        Range >>= shift;
        Low += cum * Range;
        Range *= freq;
        Normalize();
    }
    void Flush() {
        for (int i = 0; i < 4; ++i) {
            Put(Low >> 24);
            Low <<= 8;
        }
    }
};

struct RangeDecoder {
    std::uint32_t Low = 0, Code = 0, Range = 0xFFFFFFFFu;
    const std::uint8_t* In = nullptr;
    const std::uint8_t* End = nullptr;
    bool Failed = false;
    bool Overrun = false; // a byte beyond the end was asked for

    std::uint32_t Get() {
        if (In < End) return *In++;
        Overrun = true;
        return 0u;
    }
    void Init() {
        for (int i = 0; i < 4; ++i)
            Code = (Code << 8) | Get();
    }
    void Normalize() {
        while ((Low ^ (Low + Range)) < kTop || (Range < kBot && ((Range = (0u - Low) & (kBot - 1)), true))) {
            Code = (Code << 8) | Get();
            Low <<= 8;
            Range <<= 8;
        }
    }
    std::uint32_t Count(std::uint32_t total) {
        if (total == 0 || total > Range) {
            Failed = true;
            return 0;
        }
        Range /= total;
        return (Code - Low) / Range;
    }
    std::uint32_t CountShift(int shift) {
        Range >>= shift;
        return (Code - Low) / Range;
    }
    void Remove(std::uint32_t cum, std::uint32_t freq) {
        if (freq == 0) Failed = true;
        Low += cum * Range;
        Range *= freq;
        Normalize();
    }
};

// ---------------------------------------------------------------------------------------------
// The model with its sub-allocator. One instance per compression or decompression call.
// ---------------------------------------------------------------------------------------------

class Model {
public:
    Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    ~Model() { std::free(H); }

    bool Start(int maxOrder, int memoryMB);
    // Codes one byte, or the end marker for -1. False once the end marker has been coded.
    bool EncodeSymbol(RangeEncoder& enc, int c);
    // Returns the decoded byte, or -1 at the end marker.
    int DecodeSymbol(RangeDecoder& dec);

private:
    // Sub-allocator
    void InitSubAllocator();
    void InsertNode(std::uint32_t p, int indx) {
        St32(H + p + 8, FreeList[indx]);
        FreeList[indx] = p;
    }
    std::uint32_t RemoveNode(int indx) {
        const std::uint32_t p = FreeList[indx];
        FreeList[indx] = Ld32(H + p + 8);
        return p;
    }
    static std::uint32_t U2B(unsigned nu) { return kUnitSize * nu; }
    void SplitBlock(std::uint32_t p, int oldIndx, int newIndx);
    void GlueFreeBlocks();
    std::uint32_t AllocUnitsRare(int indx);
    std::uint32_t AllocUnits(unsigned nu);
    std::uint32_t AllocContext();
    std::uint32_t ExpandUnits(std::uint32_t old, unsigned oldNU);
    std::uint32_t ShrinkUnits(std::uint32_t old, unsigned oldNU, unsigned newNU);
    void FreeUnits(std::uint32_t p, unsigned nu) { InsertNode(p, kT.Units2Indx[nu - 1]); }

    // Model
    void RestartModel();
    void ClearMask() {
        EscCount = 1;
        std::memset(CharMask, 0, sizeof CharMask);
    }
    std::uint8_t* FindState(std::uint8_t* ctx, unsigned symbol);
    void Rescale(std::uint8_t* mc);
    std::uint32_t CreateSuccessors(bool skip, std::uint8_t* p1);
    void UpdateModel();
    void Update1(std::uint8_t* mc, std::uint8_t* p);
    void Update2(std::uint8_t* mc, std::uint8_t* p);
    std::uint16_t& BinProb(std::uint8_t* mc);
    unsigned MakeEscFreq2(std::uint8_t* mc, int diff, See2*& see);
    void AfterSymbol();

    void EncodeSymbol1(RangeEncoder& enc, std::uint8_t* mc, int c);
    void EncodeBinSymbol(RangeEncoder& enc, std::uint8_t* mc, int c);
    void EncodeSymbol2(RangeEncoder& enc, std::uint8_t* mc, int c);
    void DecodeSymbol1(RangeDecoder& dec, std::uint8_t* mc);
    void DecodeBinSymbol(RangeDecoder& dec, std::uint8_t* mc);
    void DecodeSymbol2(RangeDecoder& dec, std::uint8_t* mc);

    std::uint8_t* H = nullptr; // heap base; offset 0 is never a valid structure
    std::uint32_t HeapUnits = 0;
    std::uint32_t HeapStart = 0, HeapEnd = 0, Text = 0, UnitsStart = 0, LoUnit = 0, HiUnit = 0;
    std::uint32_t FreeList[kIndexes]{};
    int GlueCount = 0;

    std::uint32_t MinContext = 0, MaxContext = 0;
    std::uint8_t* FoundState = nullptr;
    int NumMasked = 0, InitEsc = 0, OrderFall = 0, RunLength = 0, InitRL = 0, MaxOrder = 0;
    std::uint8_t CharMask[256]{};
    std::uint8_t EscCount = 1, PrevSuccess = 0, HiBitsFlag = 0;
    std::uint16_t BinSumm[128][64]{};
    See2 SEE2Cont[kSeeRows][16]{};
    See2 DummySEE2{};
};

bool Model::Start(int maxOrder, int memoryMB) {
    HeapUnits = std::uint32_t((std::uint64_t(memoryMB) << 20) / kUnitSize);
    // One spare unit in front (offset 0 means "none") and one behind (a zero stamp that stops
    // the merging of free blocks at the end).
    // Zeroed, so that both sides of a coding start from the same heap contents.
    H = static_cast<std::uint8_t*>(std::calloc(std::size_t(HeapUnits + 2), kUnitSize));
    if (H == nullptr) return false;
    MaxOrder = maxOrder;
    EscCount = 1;
    DummySEE2.Shift = kPeriodBits;
    DummySEE2.Summ = 0;
    DummySEE2.Count = 64;
    RestartModel();
    return true;
}

void Model::InitSubAllocator() {
    std::memset(FreeList, 0, sizeof FreeList);
    GlueCount = 0;
    HeapStart = kUnitSize;
    HeapEnd = HeapStart + U2B(HeapUnits);
    St16(H + HeapEnd, 0);
    // One eighth of the heap holds the text of the input, the rest the units.
    const std::uint32_t unitsArea = HeapUnits / 8 * 7;
    Text = HeapStart;
    HiUnit = HeapEnd;
    LoUnit = UnitsStart = HeapEnd - U2B(unitsArea);
}

void Model::SplitBlock(std::uint32_t p, int oldIndx, int newIndx) {
    unsigned diff = kT.Indx2Units[oldIndx] - kT.Indx2Units[newIndx];
    p += U2B(kT.Indx2Units[newIndx]);
    int i = kT.Units2Indx[diff - 1];
    if (kT.Indx2Units[i] != diff) {
        InsertNode(p, --i);
        p += U2B(kT.Indx2Units[i]);
        diff -= kT.Indx2Units[i];
    }
    InsertNode(p, kT.Units2Indx[diff - 1]);
}

// Merges neighbouring free blocks and sorts the result back into the free lists. Every free
// block is stamped 0xFFFF; no block in use can start with that value (symbol counts stay
// at or below 256, frequencies below 255), and the unused gap and the heap end carry a zero.
void Model::GlueFreeBlocks() {
    if (LoUnit != HiUnit) St16(H + LoUnit, 0);
    std::uint32_t head = 0;
    for (int i = 0; i < kIndexes; ++i) {
        for (std::uint32_t p = FreeList[i]; p != 0;) {
            const std::uint32_t next = Ld32(H + p + 8);
            St16(H + p, 0xFFFF);
            St16(H + p + 2, kT.Indx2Units[i]);
            St32(H + p + 4, head);
            head = p;
            p = next;
        }
        FreeList[i] = 0;
    }
    for (std::uint32_t p = head; p != 0; p = Ld32(H + p + 4)) {
        if (Ld16(H + p) != 0xFFFF) continue;
        unsigned nu = Ld16(H + p + 2);
        for (;;) {
            const std::uint32_t q = p + U2B(nu);
            if (Ld16(H + q) != 0xFFFF) break;
            const unsigned qnu = Ld16(H + q + 2);
            if (nu + qnu >= 0x10000) break;
            nu += qnu;
            St16(H + q, 0);
        }
        St16(H + p + 2, nu);
    }
    // Redistribution writes only free-list links (offset 8), so the scan links stay intact.
    for (std::uint32_t p = head; p != 0; p = Ld32(H + p + 4)) {
        if (Ld16(H + p) != 0xFFFF) continue;
        unsigned nu = Ld16(H + p + 2);
        std::uint32_t q = p;
        for (; nu > 128; nu -= 128, q += U2B(128))
            InsertNode(q, kIndexes - 1);
        int i = kT.Units2Indx[nu - 1];
        if (kT.Indx2Units[i] != nu) {
            --i;
            const unsigned rest = nu - kT.Indx2Units[i];
            InsertNode(q + U2B(kT.Indx2Units[i]), kT.Units2Indx[rest - 1]);
        }
        InsertNode(q, i);
    }
}

std::uint32_t Model::AllocUnitsRare(int indx) {
    if (GlueCount == 0) {
        GlueCount = 255;
        GlueFreeBlocks();
        if (FreeList[indx] != 0) return RemoveNode(indx);
    }
    int i = indx;
    do {
        if (++i == kIndexes) {
            --GlueCount;
            const std::uint32_t size = U2B(kT.Indx2Units[indx]);
            if (UnitsStart - Text > size) return UnitsStart -= size;
            return 0;
        }
    } while (FreeList[i] == 0);
    const std::uint32_t p = RemoveNode(i);
    SplitBlock(p, i, indx);
    return p;
}

std::uint32_t Model::AllocUnits(unsigned nu) {
    const int indx = kT.Units2Indx[nu - 1];
    if (FreeList[indx] != 0) return RemoveNode(indx);
    const std::uint32_t size = U2B(kT.Indx2Units[indx]);
    if (HiUnit - LoUnit >= size) {
        const std::uint32_t p = LoUnit;
        LoUnit += size;
        return p;
    }
    return AllocUnitsRare(indx);
}

std::uint32_t Model::AllocContext() {
    if (HiUnit != LoUnit) return HiUnit -= kUnitSize;
    if (FreeList[0] != 0) return RemoveNode(0);
    return AllocUnitsRare(0);
}

std::uint32_t Model::ExpandUnits(std::uint32_t old, unsigned oldNU) {
    const int i0 = kT.Units2Indx[oldNU - 1], i1 = kT.Units2Indx[oldNU];
    if (i0 == i1) return old;
    const std::uint32_t p = AllocUnits(oldNU + 1);
    if (p != 0) {
        std::memcpy(H + p, H + old, U2B(oldNU));
        InsertNode(old, i0);
    }
    return p;
}

std::uint32_t Model::ShrinkUnits(std::uint32_t old, unsigned oldNU, unsigned newNU) {
    const int i0 = kT.Units2Indx[oldNU - 1], i1 = kT.Units2Indx[newNU - 1];
    if (i0 == i1) return old;
    if (FreeList[i1] != 0) {
        const std::uint32_t p = RemoveNode(i1);
        std::memcpy(H + p, H + old, U2B(newNU));
        InsertNode(old, i0);
        return p;
    }
    SplitBlock(old, i0, i1);
    return old;
}

void Model::RestartModel() {
    std::memset(CharMask, 0, sizeof CharMask);
    InitSubAllocator();
    InitRL = -(MaxOrder < 12 ? MaxOrder : 12) - 1;
    RunLength = InitRL;
    PrevSuccess = 0;
    HiBitsFlag = 0;
    InitEsc = 0;
    NumMasked = 0;
    OrderFall = MaxOrder;
    MinContext = MaxContext = AllocContext();
    std::uint8_t* mc = H + MinContext;
    SetSuffix(mc, 0);
    SetNumStats(mc, 256);
    SetSummFreq(mc, 257);
    const std::uint32_t stats = AllocUnits(256 / 2);
    SetStats(mc, stats);
    FoundState = H + stats;
    for (unsigned i = 0; i < 256; ++i)
        StoreState(H + stats + i * kStateSize, {std::uint8_t(i), 1, 0});
    for (int i = 0; i < 128; ++i)
        for (int k = 0; k < 8; ++k)
            for (int m = 0; m < 64; m += 8)
                BinSumm[i][k + m] = std::uint16_t(kBinScale - kInitBinEsc[k] / (i + 2));
    for (int i = 0; i < kSeeRows; ++i)
        for (int k = 0; k < 16; ++k)
            SEE2Cont[i][k].Init(5 * i + 10);
}

// The state of `symbol` in a context with several symbols. Every symbol of a context is also
// in its suffix; should that ever not hold, the last state is taken so both sides stay equal
// and no access leaves the context.
std::uint8_t* Model::FindState(std::uint8_t* ctx, unsigned symbol) {
    std::uint8_t* p = H + StatsOf(ctx);
    std::uint8_t* last = p + (NumStats(ctx) - 1) * kStateSize;
    while (Sym(p) != symbol && p != last)
        p += kStateSize;
    return p;
}

void Model::Rescale(std::uint8_t* mc) {
    const unsigned oldNS = NumStats(mc);
    std::uint8_t* stats = H + StatsOf(mc);
    for (std::uint8_t* p = FoundState; p != stats; p -= kStateSize)
        SwapStates(p, p - kStateSize);
    Freq(stats) = std::uint8_t(Freq(stats) + 4);
    SetSummFreq(mc, SummFreq(mc) + 4);
    int escFreq = int(SummFreq(mc)) - Freq(stats);
    const int adder = OrderFall != 0;
    Freq(stats) = std::uint8_t((Freq(stats) + adder) >> 1);
    int summ = Freq(stats);
    std::uint8_t* p = stats;
    for (unsigned i = oldNS - 1; i != 0; --i) {
        p += kStateSize;
        escFreq -= Freq(p);
        Freq(p) = std::uint8_t((Freq(p) + adder) >> 1);
        summ += Freq(p);
        if (Freq(p) > Freq(p - kStateSize)) {
            const StateVal tmp = LoadState(p);
            std::uint8_t* q = p;
            do {
                std::memcpy(q, q - kStateSize, kStateSize);
                q -= kStateSize;
            } while (q != stats && tmp.Freq > Freq(q - kStateSize));
            StoreState(q, tmp);
        }
    }
    if (Freq(p) == 0) {
        unsigned zeros = 0;
        do {
            ++zeros;
            p -= kStateSize;
        } while (Freq(p) == 0);
        escFreq += int(zeros);
        SetNumStats(mc, oldNS - zeros);
        if (NumStats(mc) == 1) {
            StateVal tmp = LoadState(stats);
            do {
                tmp.Freq = std::uint8_t(tmp.Freq - (tmp.Freq >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            FreeUnits(StatsOf(mc), (oldNS + 1) >> 1);
            FoundState = OneState(mc);
            StoreState(FoundState, tmp);
            return;
        }
    }
    escFreq -= escFreq >> 1;
    SetSummFreq(mc, unsigned(summ + escFreq));
    const unsigned n0 = (oldNS + 1) >> 1, n1 = (NumStats(mc) + 1) >> 1;
    if (n0 != n1) SetStats(mc, ShrinkUnits(StatsOf(mc), n0, n1));
    FoundState = H + StatsOf(mc);
}

std::uint32_t Model::CreateSuccessors(bool skip, std::uint8_t* p1) {
    std::uint32_t pcOff = MinContext;
    const std::uint32_t upBranch = Succ(FoundState);
    const unsigned symbol = Sym(FoundState);
    std::uint8_t* ps[kMaxOrderLimit];
    int n = 0;
    bool walk = true;
    if (!skip) {
        ps[n++] = FoundState;
        if (SuffixOf(H + pcOff) == 0) walk = false;
    }
    if (walk && SuffixOf(H + pcOff) != 0) {
        std::uint8_t* p = p1;
        do {
            pcOff = SuffixOf(H + pcOff);
            std::uint8_t* pc = H + pcOff;
            if (p == nullptr) p = NumStats(pc) != 1 ? FindState(pc, symbol) : OneState(pc);
            if (Succ(p) != upBranch) {
                pcOff = Succ(p);
                break;
            }
            if (n < kMaxOrderLimit) ps[n++] = p;
            p = nullptr;
        } while (SuffixOf(H + pcOff) != 0);
    }
    if (n == 0) return pcOff;
    std::uint8_t* pc = H + pcOff;
    StateVal up{H[upBranch], 0, upBranch + 1};
    if (NumStats(pc) != 1) {
        std::uint8_t* p = FindState(pc, up.Symbol);
        const int cf = Freq(p) - 1;
        int s0 = int(SummFreq(pc)) - int(NumStats(pc)) - cf;
        if (s0 < 1) s0 = 1;
        up.Freq = std::uint8_t(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    } else {
        up.Freq = Freq(OneState(pc));
    }
    do {
        const std::uint32_t c = AllocContext();
        if (c == 0) return 0;
        std::uint8_t* cp = H + c;
        SetNumStats(cp, 1);
        StoreState(OneState(cp), up);
        SetSuffix(cp, pcOff);
        SetSucc(ps[--n], c);
        pcOff = c;
    } while (n != 0);
    return pcOff;
}

void Model::UpdateModel() {
    StateVal fs = LoadState(FoundState);
    std::uint8_t* p = nullptr;
    std::uint8_t* mc = H + MinContext;
    const std::uint32_t suffix = SuffixOf(mc);
    if (fs.Freq < kMaxFreq / 4 && suffix != 0) {
        std::uint8_t* pc = H + suffix;
        if (NumStats(pc) != 1) {
            p = H + StatsOf(pc);
            if (Sym(p) != fs.Symbol) {
                p = FindState(pc, fs.Symbol);
                if (Freq(p) >= Freq(p - kStateSize)) {
                    SwapStates(p, p - kStateSize);
                    p -= kStateSize;
                }
            }
            if (Freq(p) < kMaxFreq - 9) {
                Freq(p) = std::uint8_t(Freq(p) + 2);
                SetSummFreq(pc, SummFreq(pc) + 2);
            }
        } else {
            p = OneState(pc);
            Freq(p) = std::uint8_t(Freq(p) + (Freq(p) < 32));
        }
    }
    if (OrderFall == 0) {
        const std::uint32_t s = CreateSuccessors(true, p);
        SetSucc(FoundState, s);
        if (s == 0) goto restart;
        MinContext = MaxContext = s;
        return;
    }
    {
        H[Text++] = fs.Symbol;
        std::uint32_t successor = Text;
        if (Text >= UnitsStart) goto restart;
        if (fs.Successor != 0) {
            if (fs.Successor <= Text && (fs.Successor = CreateSuccessors(false, p)) == 0) goto restart;
            if (--OrderFall == 0) {
                successor = fs.Successor;
                Text -= (MaxContext != MinContext);
            }
        } else {
            SetSucc(FoundState, successor);
            fs.Successor = MinContext;
        }
        const unsigned ns = NumStats(mc);
        const int s0 = int(SummFreq(mc)) - int(ns) - (fs.Freq - 1);
        for (std::uint32_t pcOff = MaxContext; pcOff != MinContext; pcOff = SuffixOf(H + pcOff)) {
            std::uint8_t* pc = H + pcOff;
            const unsigned ns1 = NumStats(pc);
            if (ns1 != 1) {
                if ((ns1 & 1) == 0) {
                    const std::uint32_t st = ExpandUnits(StatsOf(pc), ns1 >> 1);
                    if (st == 0) goto restart;
                    SetStats(pc, st);
                }
                const unsigned sf = SummFreq(pc);
                SetSummFreq(pc, sf + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sf <= 8 * ns1)));
            } else {
                const std::uint32_t st = AllocUnits(1);
                if (st == 0) goto restart;
                std::uint8_t* q = H + st;
                std::memcpy(q, OneState(pc), kStateSize);
                SetStats(pc, st);
                if (Freq(q) < kMaxFreq / 4 - 1)
                    Freq(q) = std::uint8_t(Freq(q) * 2);
                else
                    Freq(q) = kMaxFreq - 4;
                SetSummFreq(pc, Freq(q) + InitEsc + (ns > 3));
            }
            unsigned cf = 2u * fs.Freq * (SummFreq(pc) + 6);
            const unsigned sf = unsigned(s0 + int(SummFreq(pc)));
            if (cf < 6 * sf) {
                cf = 1 + (cf > sf) + (cf >= 4 * sf);
                SetSummFreq(pc, SummFreq(pc) + 3);
            } else {
                cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
                SetSummFreq(pc, SummFreq(pc) + cf);
            }
            StoreState(H + StatsOf(pc) + ns1 * kStateSize, {fs.Symbol, std::uint8_t(cf), successor});
            SetNumStats(pc, ns1 + 1);
        }
        MaxContext = MinContext = fs.Successor;
        return;
    }
restart:
    RestartModel();
    EscCount = 0;
}

void Model::Update1(std::uint8_t* mc, std::uint8_t* p) {
    FoundState = p;
    Freq(p) = std::uint8_t(Freq(p) + 4);
    SetSummFreq(mc, SummFreq(mc) + 4);
    if (Freq(p) > Freq(p - kStateSize)) {
        SwapStates(p, p - kStateSize);
        FoundState = p -= kStateSize;
        if (Freq(p) > kMaxFreq) Rescale(mc);
    }
}

void Model::Update2(std::uint8_t* mc, std::uint8_t* p) {
    FoundState = p;
    Freq(p) = std::uint8_t(Freq(p) + 4);
    SetSummFreq(mc, SummFreq(mc) + 4);
    if (Freq(p) > kMaxFreq) Rescale(mc);
    ++EscCount;
    RunLength = InitRL;
}

std::uint16_t& Model::BinProb(std::uint8_t* mc) {
    std::uint8_t* rs = OneState(mc);
    HiBitsFlag = kT.HB2Flag[Sym(FoundState)];
    return BinSumm[Freq(rs) - 1][PrevSuccess + kT.NS2BSIndx[NumStats(H + SuffixOf(mc)) - 1] + HiBitsFlag +
                                 2 * kT.HB2Flag[Sym(rs)] + ((RunLength >> 26) & 0x20)];
}

unsigned Model::MakeEscFreq2(std::uint8_t* mc, int diff, See2*& see) {
    const unsigned ns = NumStats(mc);
    if (ns != 256) {
        const int suffixNS = int(NumStats(H + SuffixOf(mc)));
        see = &SEE2Cont[kT.NS2Indx[diff - 1]][(diff < suffixNS - int(ns)) + 2 * (SummFreq(mc) < 11 * ns) +
                                              4 * (NumMasked > diff) + HiBitsFlag];
        return see->Mean();
    }
    see = &DummySEE2;
    return 1;
}

inline unsigned BinMean(unsigned v) {
    return (v + (1u << (kPeriodBits - 2))) >> kPeriodBits;
}

void Model::EncodeBinSymbol(RangeEncoder& enc, std::uint8_t* mc, int c) {
    std::uint8_t* rs = OneState(mc);
    std::uint16_t& bs = BinProb(mc);
    if (Sym(rs) == c) {
        enc.EncodeShift(0, bs, kTotBits);
        FoundState = rs;
        Freq(rs) = std::uint8_t(Freq(rs) + (Freq(rs) < 128));
        bs = std::uint16_t(bs + kInterval - BinMean(bs));
        PrevSuccess = 1;
        ++RunLength;
    } else {
        enc.EncodeShift(bs, kBinScale - bs, kTotBits);
        bs = std::uint16_t(bs - BinMean(bs));
        InitEsc = kExpEscape[bs >> 10];
        NumMasked = 1;
        CharMask[Sym(rs)] = EscCount;
        PrevSuccess = 0;
        FoundState = nullptr;
    }
}

void Model::DecodeBinSymbol(RangeDecoder& dec, std::uint8_t* mc) {
    std::uint8_t* rs = OneState(mc);
    std::uint16_t& bs = BinProb(mc);
    if (dec.CountShift(kTotBits) < bs) {
        dec.Remove(0, bs);
        FoundState = rs;
        Freq(rs) = std::uint8_t(Freq(rs) + (Freq(rs) < 128));
        bs = std::uint16_t(bs + kInterval - BinMean(bs));
        PrevSuccess = 1;
        ++RunLength;
    } else {
        dec.Remove(bs, kBinScale - bs);
        bs = std::uint16_t(bs - BinMean(bs));
        InitEsc = kExpEscape[bs >> 10];
        NumMasked = 1;
        CharMask[Sym(rs)] = EscCount;
        PrevSuccess = 0;
        FoundState = nullptr;
    }
}

void Model::EncodeSymbol1(RangeEncoder& enc, std::uint8_t* mc, int c) {
    std::uint8_t* p = H + StatsOf(mc);
    const unsigned summ = SummFreq(mc);
    if (Sym(p) == c) {
        const unsigned f = Freq(p);
        enc.Encode(0, f, summ);
        PrevSuccess = 2 * f > summ;
        RunLength += PrevSuccess;
        FoundState = p;
        Freq(p) = std::uint8_t(f + 4);
        SetSummFreq(mc, summ + 4);
        if (f + 4 > kMaxFreq) Rescale(mc);
        return;
    }
    PrevSuccess = 0;
    unsigned lo = Freq(p);
    const unsigned ns = NumStats(mc);
    for (unsigned i = ns - 1; i != 0; --i) {
        p += kStateSize;
        if (Sym(p) == c) {
            enc.Encode(lo, Freq(p), summ);
            Update1(mc, p);
            return;
        }
        lo += Freq(p);
    }
    HiBitsFlag = kT.HB2Flag[Sym(FoundState)];
    enc.Encode(lo, summ - lo, summ);
    std::uint8_t* s = H + StatsOf(mc);
    for (unsigned i = 0; i < ns; ++i, s += kStateSize)
        CharMask[Sym(s)] = EscCount;
    NumMasked = int(ns);
    FoundState = nullptr;
}

void Model::DecodeSymbol1(RangeDecoder& dec, std::uint8_t* mc) {
    std::uint8_t* p = H + StatsOf(mc);
    const unsigned summ = SummFreq(mc);
    const unsigned count = dec.Count(summ);
    unsigned hi = Freq(p);
    if (count < hi) {
        dec.Remove(0, hi);
        PrevSuccess = 2 * hi > summ;
        RunLength += PrevSuccess;
        FoundState = p;
        Freq(p) = std::uint8_t(hi + 4);
        SetSummFreq(mc, summ + 4);
        if (hi + 4 > kMaxFreq) Rescale(mc);
        return;
    }
    PrevSuccess = 0;
    const unsigned ns = NumStats(mc);
    for (unsigned i = ns - 1; i != 0; --i) {
        p += kStateSize;
        hi += Freq(p);
        if (hi > count) {
            dec.Remove(hi - Freq(p), Freq(p));
            Update1(mc, p);
            return;
        }
    }
    HiBitsFlag = kT.HB2Flag[Sym(FoundState)];
    dec.Remove(hi, summ - hi);
    std::uint8_t* s = H + StatsOf(mc);
    for (unsigned i = 0; i < ns; ++i, s += kStateSize)
        CharMask[Sym(s)] = EscCount;
    NumMasked = int(ns);
    FoundState = nullptr;
}

void Model::EncodeSymbol2(RangeEncoder& enc, std::uint8_t* mc, int c) {
    See2* see = nullptr;
    const unsigned escFreq = MakeEscFreq2(mc, int(NumStats(mc)) - NumMasked, see);
    std::uint8_t* p = H + StatsOf(mc);
    std::uint8_t* const end = p + NumStats(mc) * kStateSize;
    std::uint8_t* found = nullptr;
    unsigned hi = 0, lo = 0;
    for (; p != end; p += kStateSize) {
        if (CharMask[Sym(p)] == EscCount) continue;
        if (Sym(p) == c) {
            found = p;
            lo = hi;
        }
        hi += Freq(p);
    }
    const unsigned total = hi + escFreq;
    if (found != nullptr) {
        enc.Encode(lo, Freq(found), total);
        see->Update();
        Update2(mc, found);
        return;
    }
    enc.Encode(hi, escFreq, total);
    for (p = H + StatsOf(mc); p != end; p += kStateSize)
        CharMask[Sym(p)] = EscCount;
    see->Summ = std::uint16_t(see->Summ + total);
    NumMasked = int(NumStats(mc));
}

void Model::DecodeSymbol2(RangeDecoder& dec, std::uint8_t* mc) {
    See2* see = nullptr;
    const unsigned escFreq = MakeEscFreq2(mc, int(NumStats(mc)) - NumMasked, see);
    std::uint8_t* ps[256];
    int n = 0;
    unsigned hi = 0;
    std::uint8_t* p = H + StatsOf(mc);
    std::uint8_t* const end = p + NumStats(mc) * kStateSize;
    for (; p != end; p += kStateSize) {
        if (CharMask[Sym(p)] == EscCount) continue;
        hi += Freq(p);
        ps[n++] = p;
    }
    const unsigned total = hi + escFreq;
    const unsigned count = dec.Count(total);
    if (count < hi) {
        unsigned acc = 0;
        int k = 0;
        while ((acc += Freq(ps[k])) <= count)
            ++k;
        dec.Remove(acc - Freq(ps[k]), Freq(ps[k]));
        see->Update();
        Update2(mc, ps[k]);
        return;
    }
    dec.Remove(hi, escFreq);
    for (int k = 0; k < n; ++k)
        CharMask[Sym(ps[k])] = EscCount;
    see->Summ = std::uint16_t(see->Summ + total);
    NumMasked = int(NumStats(mc));
}

void Model::AfterSymbol() {
    if (OrderFall == 0 && Succ(FoundState) > Text) {
        MinContext = MaxContext = Succ(FoundState);
    } else {
        UpdateModel();
        if (EscCount == 0) ClearMask();
    }
}

bool Model::EncodeSymbol(RangeEncoder& enc, int c) {
    std::uint8_t* mc = H + MinContext;
    if (NumStats(mc) != 1)
        EncodeSymbol1(enc, mc, c);
    else
        EncodeBinSymbol(enc, mc, c);
    while (FoundState == nullptr) {
        do {
            ++OrderFall;
            MinContext = SuffixOf(mc);
            if (MinContext == 0) return false;
            mc = H + MinContext;
        } while (int(NumStats(mc)) <= NumMasked);
        EncodeSymbol2(enc, mc, c);
    }
    AfterSymbol();
    return true;
}

int Model::DecodeSymbol(RangeDecoder& dec) {
    std::uint8_t* mc = H + MinContext;
    if (NumStats(mc) != 1)
        DecodeSymbol1(dec, mc);
    else
        DecodeBinSymbol(dec, mc);
    while (FoundState == nullptr) {
        if (dec.Failed) return -1;
        do {
            ++OrderFall;
            MinContext = SuffixOf(mc);
            if (MinContext == 0) return -1;
            mc = H + MinContext;
        } while (int(NumStats(mc)) <= NumMasked);
        DecodeSymbol2(dec, mc);
    }
    if (dec.Failed) return -1;
    const int symbol = Sym(FoundState);
    AfterSymbol();
    return symbol;
}

} // namespace

PPMModeParams PPMModeParameters(int mode) {
    static constexpr PPMModeParams kModes[9] = {{2, 2},  {3, 3},   {4, 7},    {5, 16},  {7, 22},
                                                {8, 25}, {10, 40}, {13, 100}, {16, 100}};
    if (mode < 1 || mode > 9) return {0, 0};
    return kModes[mode - 1];
}

std::uint32_t PPMHeaderWord(int maxOrder, int memoryMB) {
    return (std::uint32_t(maxOrder - 1) & 0xF) | ((std::uint32_t(memoryMB - 1) & 0xFF) << 4) |
           (kVariant << 12);
}

namespace {

// Whether the order and memory are those of one of the compression modes.
bool IsModePair(int maxOrder, int memoryMB) {
    for (int mode = 1; mode <= 9; ++mode) {
        const PPMModeParams p = PPMModeParameters(mode);
        if (p.MaxOrder == maxOrder && p.MemoryMB == memoryMB) return true;
    }
    return false;
}

} // namespace

int PPMCompress(const void* inBuf, int inSize, void* outBuf, int outCapacity, int maxOrder, int memoryMB) {
    if (inBuf == nullptr || outBuf == nullptr || inSize < 0 || outCapacity < 4 ||
        !IsModePair(maxOrder, memoryMB))
        return 0;
    Model model;
    if (!model.Start(maxOrder, memoryMB)) return 0;
    auto* out = static_cast<std::uint8_t*>(outBuf);
    St32(out, PPMHeaderWord(maxOrder, memoryMB));
    RangeEncoder enc;
    enc.Out = out + 4;
    enc.End = out + outCapacity;
    const auto* in = static_cast<const std::uint8_t*>(inBuf);
    for (int i = 0; i < inSize && !enc.Failed; ++i)
        model.EncodeSymbol(enc, in[i]);
    model.EncodeSymbol(enc, -1);
    enc.Flush();
    if (enc.Failed) return 0;
    return int(enc.Out - out);
}

std::int64_t PPMDecode(const void* inBuf, int inSize, PPMOutput& output) {
    if (inBuf == nullptr || inSize < 4) return -1;
    const auto* in = static_cast<const std::uint8_t*>(inBuf);
    const std::uint32_t header = Ld32(in);
    // Only a header the compressor writes: the memory field alone could ask for 256 MiB.
    const int maxOrder = int(header & 0xF) + 1;
    const int memoryMB = int((header >> 4) & 0xFF) + 1;
    if (!IsModePair(maxOrder, memoryMB) || header != PPMHeaderWord(maxOrder, memoryMB)) return -1;
    Model model;
    if (!model.Start(maxOrder, memoryMB)) return -1;
    RangeDecoder dec;
    dec.In = in + 4;
    dec.End = in + inSize;
    dec.Init();
    // Local copies: stores through the output bytes could alias the fields.
    std::uint8_t* out = output.Out;
    std::int64_t capacity = output.Capacity, produced = 0;
    for (;;) {
        if (produced == capacity) {
            if (!output.Grow(produced)) break;
            out = output.Out;
            capacity = output.Capacity;
        }
        const int c = model.DecodeSymbol(dec);
        if (c < 0 || dec.Overrun) break;
        out[produced++] = std::uint8_t(c);
    }
    return produced;
}

int PPMDecompress(const void* inBuf, int inSize, void* outBuf, int outCapacity) {
    if (outBuf == nullptr || outCapacity < 1) return 0;
    struct Fixed final : PPMOutput {
        bool Grow(std::int64_t) override { return false; }
    } output;
    output.Out = static_cast<std::uint8_t*>(outBuf);
    output.Capacity = outCapacity;
    return int(std::max<std::int64_t>(PPMDecode(inBuf, inSize, output), 0));
}

} // namespace zdb
