#pragma once
// The engine's PPM coder: prediction by partial matching with information inheritance,
// secondary escape estimation, binary contexts, a unit sub-allocator and a carry-less range
// coder. Every call builds its own model, so calls may run on several threads at once.
#include <cstdint>
#include <memory>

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

// Decodes a compressed buffer piece by piece, into output the caller hands over as it goes.
class PPMDecoder {
public:
    PPMDecoder();
    ~PPMDecoder();
    PPMDecoder(const PPMDecoder&) = delete;
    PPMDecoder& operator=(const PPMDecoder&) = delete;

    // Reads the header word and takes the model memory. False when the header is not one that
    // PPMCompress writes (the variant, order and memory of a compression mode) or the memory
    // cannot be had. InBuf must stay valid until the decoder is done.
    bool Start(const void* inBuf, int inSize);
    // Decodes into Out until the end marker or until Capacity bytes are there; returns the bytes
    // decoded by this call.
    int Decode(void* out, int capacity);
    // True once the end marker was decoded, or the data proved damaged: it asked for bytes
    // beyond its end (the coder never reads past what the encoder wrote) or coded an impossible
    // symbol. Nothing more comes out then.
    bool Finished() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Decodes into OutBuf until the end marker or until OutCapacity bytes (the expected size) are
// there; never reads past InSize. Returns the bytes decoded, 0 when the header is refused (see
// PPMDecoder::Start) or the memory cannot be had.
int PPMDecompress(const void* inBuf, int inSize, void* outBuf, int outCapacity);

} // namespace zdb
