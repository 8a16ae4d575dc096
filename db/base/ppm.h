#pragma once
// The engine's PPM coder: prediction by partial matching with information inheritance,
// secondary escape estimation, binary contexts, a unit sub-allocator and a carry-less range
// coder. Every call builds its own model, so calls may run on several threads at once.
#include <cstdint>

namespace zdb {

struct PPMModeParams {
    int MaxOrder;
    int MemoryMB;
};

// Model order and memory of compression modes 1-9 ({0, 0} for any other mode).
PPMModeParams PPMModeParameters(int mode);

// The 32-bit word that starts a compressed buffer: (order - 1) in bits 0-3, (memory MiB - 1)
// in bits 4-11, the model variant 6 in bits 12-15.
std::uint32_t PPMHeaderWord(int maxOrder, int memoryMB);

// Writes the header word and the coded data into OutBuf, never more than OutCapacity bytes.
// Returns the bytes written, or 0 when the model memory cannot be had, the order and memory are
// not those of a compression mode, the arguments are invalid or the output would not fit.
int PPMCompress(const void* inBuf, int inSize, void* outBuf, int outCapacity, int maxOrder, int memoryMB);

// Where decoded bytes go: Out holds Capacity bytes. When they are full the decoder calls Grow
// with the count so far; it returns false to stop there, or true after making Out larger
// (keeping the bytes so far).
class PPMOutput {
public:
    std::uint8_t* Out = nullptr;
    std::int64_t Capacity = 0;
    virtual bool Grow(std::int64_t produced) = 0;

protected:
    ~PPMOutput() = default;
};

// Decodes until the end marker, until the output stops growing, or until the data proves
// damaged: it asks for bytes beyond its end (the decoder never reads past what the encoder
// wrote) or codes an impossible symbol. Returns the bytes decoded, or -1 when the header word is
// not one that PPMCompress writes (the variant, order and memory of a compression mode) or the
// model memory cannot be had.
std::int64_t PPMDecode(const void* inBuf, int inSize, PPMOutput& output);

// Decodes into OutBuf until the end marker or until OutCapacity bytes (the expected size) are
// there; never reads past InSize. Returns the bytes decoded, 0 when the header is refused (see
// PPMDecode) or the memory cannot be had.
int PPMDecompress(const void* inBuf, int inSize, void* outBuf, int outCapacity);

} // namespace zdb
