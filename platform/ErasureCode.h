#pragma once
// A systematic erasure code over blocks of equal length, backed by Intel ISA-L (a Cauchy
// matrix over GF(2^8)): `parityCount` parity blocks are computed from `dataCount` data blocks,
// and any `dataCount` of the `dataCount + parityCount` blocks give back every missing data block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvessa::platform {

class ErasureCode {
public:
    // Data and parity blocks together: one field element names each.
    static constexpr int kMaximumBlocks = 255;

    // Throws std::invalid_argument unless 1 <= dataCount, 1 <= parityCount and their sum is at
    // most kMaximumBlocks.
    ErasureCode(int dataCount, int parityCount);

    int dataCount() const { return dataCount_; }
    int parityCount() const { return parityCount_; }

    // Writes the parity blocks (parityCount pointers, `length` bytes each) of the data blocks
    // (dataCount pointers, `length` bytes each).
    void encode(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity, size_t length) const;

    // blocks: dataCount data blocks, then parityCount parity blocks, each `length` bytes;
    // `present` says which of them arrived. Writes every missing data block into its own buffer
    // (missing parity blocks are left as they are). False, with nothing written, when fewer than
    // dataCount blocks arrived.
    bool recover(std::span<uint8_t* const> blocks, std::span<const uint8_t> present, size_t length) const;

private:
    int dataCount_;
    int parityCount_;
    std::vector<uint8_t> matrix_;        // (dataCount + parityCount) x dataCount, identity on top
    std::vector<uint8_t> encodeTables_;  // ISA-L's expanded tables of the parity rows
};

}  // namespace corvessa::platform
