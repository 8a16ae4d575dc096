#pragma once
// Cipher and hash framework of the database encryption.
//
// A block cipher plugs in by deriving from TCipher:
//   - pass its block size, largest key size and key-schedule size to the TCipher constructor;
//   - override SetupKey (build the schedule in User() from key bytes; the key is already cut
//     to MaxKeySize), EncodeBlock and DecodeBlock (one block, in place) and ClassName;
//   - list it in the algorithm table (cipher_table.cpp, one entry per algorithm number:
//     name, &NewCipher<TCipher_X>, hash class).
// A cipher whose key schedule is a class of its own (with BlockSize, MaxKeySize,
// ScheduleSize, SetKey, EncodeBlock and DecodeBlock) derives from TScheduledCipher<Schedule>
// instead and overrides ClassName only.
// The chaining (mode 0), the key set-up from a password and the vector are done here once
// for every cipher.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "db/base/protection.h"

namespace zdb {

// --- hashes ---------------------------------------------------------------------------

class THash : public TProtection {
public:
    using TProtection::TProtection;
    virtual void Init() = 0;
    virtual void Calc(const void* buffer, size_t size) = 0;
    virtual void Done() = 0;
    // The digest of the last Init/Calc/Done.
    virtual const uint8_t* DigestKey() const = 0;
    virtual size_t DigestKeySize() const = 0;
    virtual const char* ClassName() const = 0;

    // Init, Calc over the bytes, Done; returns the digest.
    std::vector<uint8_t> CalcBuffer(const void* buffer, size_t size);
};

// A hash class: a function making a fresh object of it.
using THashClass = std::unique_ptr<THash> (*)();
template <class T> std::unique_ptr<THash> NewHash() {
    return std::make_unique<T>();
}

// --- ciphers --------------------------------------------------------------------------

// code 3: used before a key was set.
class ECipherException : public plat::Exception {
public:
    ECipherException(int code, std::string message) : Exception(std::move(message)), ErrorCode(code) {}
    int ErrorCode;
};
constexpr int errNotInitialized = 3;

class TCipher : public TProtection {
public:
    // Flag bit set once a key is in place.
    static constexpr int flagInitialized = 1;

    ~TCipher() override;

    virtual const char* ClassName() const = 0;

    // Block size, largest key size, key-schedule size (bytes) of the class.
    size_t BufSize() const { return bufSize_; }
    size_t MaxKeySize() const { return maxKeySize_; }
    size_t UserSize() const { return userSize_; }
    void GetContext(size_t& bufSize, size_t& keySize, size_t& userSize) const;
    int Mode() const { return 0; } // the only chaining mode there is

    // Sets the class of hash that InitKey makes keys with (frees the current hash object).
    void SelectHashClass(THashClass hashClass);
    THashClass HashClass() const { return hashClass_; }

    // Key from a password: the first min(digest size, MaxKeySize) bytes of its hash under
    // the selected hash class. With IVector (BufSize bytes) the vector is copied from it,
    // otherwise it is the encryption of the current vector under the new key.
    void InitKey(const std::string& key, const uint8_t* ivector);
    // Key schedule from key bytes (cut to MaxKeySize; a negative size counts as 0), then
    // InitVector.
    virtual void Init(const void* key, int size, const uint8_t* ivector);
    virtual void InitVector(const uint8_t* ivector);
    // Restores the chaining register to the vector after a run of EncryptData/DecryptData.
    virtual void Done();
    // Wipes every buffer and clears the initialised flag.
    virtual void Protect();
    void SetFlag(int index, bool value);
    bool Flag(int index) const { return (flags_ >> index) & 1u; }
    bool Initialized() const { return Flag(flagInitialized); }

    // One block of BufSize bytes, in place, under the current key schedule.
    virtual void EncodeBlock(uint8_t* block) = 0;
    virtual void DecodeBlock(uint8_t* block) = 0;

    // Mode 0 over Size bytes (any length); Source and Dest may be the same buffer. Raise
    // ECipherException(3) before a key is set.
    void EncryptData(const void* source, void* dest, size_t size);
    void DecryptData(const void* source, void* dest, size_t size);

    // TProtection: CodeBuf encrypts (decrypts for paDecode) in place; CodeInit/CodeDone run
    // Done (nothing for paCalc, random chaining register for paWipe).
    void CodeInit(int action) override;
    void CodeDone(int action) override;
    void CodeBuf(uint8_t* buffer, size_t size, int action) override;

    // The four buffers of the class's sizes.
    uint8_t* Vector() { return vector_.data(); }
    uint8_t* Buffer() { return buffer_.data(); } // the chaining register
    uint8_t* Feedback() { return feedback_.data(); }
    uint8_t* User() { return reinterpret_cast<uint8_t*>(user_.data()); }
    // The key schedule as 32-bit words (the storage is 8-byte aligned).
    uint32_t* UserWords() { return reinterpret_cast<uint32_t*>(user_.data()); }

protected:
    TCipher(size_t bufSize, size_t maxKeySize, size_t userSize,
            std::shared_ptr<TProtection> protection = nullptr);
    // Build the key schedule into User() from Size (<= MaxKeySize) key bytes.
    virtual void SetupKey(const uint8_t* key, size_t size) = 0;
    void CheckInitialized() const;

private:
    void codePartialTail(const uint8_t* source, uint8_t* dest, size_t size);
    size_t bufSize_, maxKeySize_, userSize_;
    uint32_t flags_ = 0;
    THashClass hashClass_;
    std::unique_ptr<THash> hash_;
    std::vector<uint8_t> feedback_, vector_, buffer_;
    std::vector<uint64_t> user_;
};

// A cipher over a key-schedule class whose object lives in the cipher's User buffer, so that
// wiping the cipher wipes the schedule.
template <class Schedule> class TScheduledCipher : public TCipher {
public:
    void EncodeBlock(uint8_t* block) override { schedule()->EncodeBlock(block, block); }
    void DecodeBlock(uint8_t* block) override { schedule()->DecodeBlock(block, block); }

protected:
    explicit TScheduledCipher(std::shared_ptr<TProtection> protection)
        : TCipher(Schedule::BlockSize, Schedule::MaxKeySize, Schedule::ScheduleSize, std::move(protection)) {
        static_assert(sizeof(Schedule) == Schedule::ScheduleSize);
        new (User()) Schedule;
    }
    void SetupKey(const uint8_t* key, size_t size) override { schedule()->SetKey(key, int(size)); }

private:
    Schedule* schedule() { return std::launder(reinterpret_cast<Schedule*>(User())); }
};

// A cipher class: a function making a cipher with a password (keyed with the default hash
// class, RIPEMD-256, when the password is not empty).
using TCipherClass = std::unique_ptr<TCipher> (*)(const std::string& password);
template <class T> std::unique_ptr<TCipher> NewCipher(const std::string& password) {
    auto c = std::make_unique<T>();
    if (!password.empty()) c->InitKey(password, nullptr);
    return c;
}

// The cipher list: lines "name=description" with their class, built on first use (the
// engine's Rijndael is registered with an empty description). The name is the class name
// without its leading "T" and everything up to and including the first "_".
struct TCipherListEntry {
    std::string Name, Description;
    TCipherClass CipherClass;
};
void RegisterCipher(TCipherClass cipherClass, const std::string& description);
std::vector<TCipherListEntry> CipherList();

// --- the engine's encryption algorithms 0-7 ---------------------------------------------

using TZDBCryptoAlgorithm = uint8_t;
constexpr int kCryptoAlgorithmCount = 8;

// A database password and its encryption algorithm.
struct TZDBPassword {
    std::string Password;
    TZDBCryptoAlgorithm CipherId = 0;
};

struct TCipherAlgorithm {
    const char* Name;         // "Rijndael_128" ...
    TCipherClass CipherClass; // nullptr while the cipher is not built in
    THashClass HashClass;     // hash that makes the key
};

// The table entry of an algorithm number, or nullptr (number above 7, or cipher not built
// in).
const TCipherAlgorithm* GetCipherAlgorithm(int algorithm);
// The name of an algorithm number ("" above 7).
std::string CipherAlgorithmName(int algorithm);
// A cipher of the algorithm keyed from the password as the database does it, or nullptr
// when the algorithm is unknown.
std::unique_ptr<TCipher> MakeCipher(int algorithm, const std::string& password);

// Page and check-block coding: codes Size bytes in place with a fresh cipher of the
// algorithm keyed from the password. False (buffer unchanged) for an unknown algorithm.
bool EncryptBuffer(int algorithm, void* buffer, size_t size, const std::string& password);
bool DecryptBuffer(int algorithm, void* buffer, size_t size, const std::string& password);

// The password check of an encrypted database file: 256 check bytes (each a random value
// 0-254) enciphered with the database key, and the CRC-32 of their plain form.
struct TPasswordCheck {
    uint8_t Bytes[256] = {};
    uint32_t CRC = 0;
};
// Fills a new check for the password; false for an unknown algorithm.
bool MakePasswordCheck(int algorithm, const std::string& password, TPasswordCheck& check);
// True when the check deciphers under the password to bytes with the stored CRC-32.
bool VerifyPassword(int algorithm, const std::string& password, const TPasswordCheck& check);

} // namespace zdb
