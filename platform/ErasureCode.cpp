#include "platform/ErasureCode.h"

#include <isa-l/erasure_code.h>

#include <stdexcept>

namespace corvessa::platform {

namespace {

// ISA-L takes non-const pointers for its sources although it only reads them.
unsigned char** sources(std::span<const uint8_t* const> blocks) {
    return const_cast<unsigned char**>(reinterpret_cast<const unsigned char* const*>(blocks.data()));
}

}  // namespace

ErasureCode::ErasureCode(int dataCount, int parityCount) : dataCount_(dataCount), parityCount_(parityCount) {
    if (dataCount < 1 || parityCount < 1 || dataCount + parityCount > kMaximumBlocks) {
        throw std::invalid_argument("erasure code block counts");
    }
    const int rows = dataCount + parityCount;
    matrix_.resize(size_t(rows) * size_t(dataCount));
    gf_gen_cauchy1_matrix(matrix_.data(), rows, dataCount);
    encodeTables_.resize(size_t(32) * size_t(dataCount) * size_t(parityCount));
    ec_init_tables(dataCount, parityCount, matrix_.data() + size_t(dataCount) * size_t(dataCount),
                   encodeTables_.data());
}

void ErasureCode::encode(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity, size_t length) const {
    if (data.size() != size_t(dataCount_) || parity.size() != size_t(parityCount_)) {
        throw std::invalid_argument("erasure code block count");
    }
    if (length == 0) return;
    ec_encode_data(int(length), dataCount_, parityCount_, const_cast<unsigned char*>(encodeTables_.data()),
                   sources(data), const_cast<unsigned char**>(parity.data()));
}

bool ErasureCode::recover(std::span<uint8_t* const> blocks, std::span<const uint8_t> present, size_t length) const {
    const size_t k = size_t(dataCount_);
    const size_t rows = k + size_t(parityCount_);
    if (blocks.size() != rows || present.size() != rows) throw std::invalid_argument("erasure code block count");

    // The first dataCount blocks that arrived, and the data blocks that did not.
    std::vector<size_t> survivors, missing;
    for (size_t row = 0; row < rows && survivors.size() < k; ++row) {
        if (present[row]) survivors.push_back(row);
    }
    for (size_t row = 0; row < k; ++row) {
        if (!present[row]) missing.push_back(row);
    }
    if (survivors.size() < k) return false;
    if (missing.empty() || length == 0) return true;

    // The survivors' rows of the code's matrix, inverted, map the survivors back to the data; its
    // rows of the missing blocks rebuild them.
    std::vector<uint8_t> surviving(k * k), inverse(k * k);
    for (size_t i = 0; i < k; ++i) {
        const uint8_t* row = matrix_.data() + survivors[i] * k;
        std::copy(row, row + k, surviving.begin() + ptrdiff_t(i * k));
    }
    if (gf_invert_matrix(surviving.data(), inverse.data(), int(k)) != 0) return false;
    std::vector<uint8_t> decode(missing.size() * k);
    for (size_t i = 0; i < missing.size(); ++i) {
        const uint8_t* row = inverse.data() + missing[i] * k;
        std::copy(row, row + k, decode.begin() + ptrdiff_t(i * k));
    }
    std::vector<uint8_t> tables(32 * k * missing.size());
    ec_init_tables(int(k), int(missing.size()), decode.data(), tables.data());
    std::vector<const uint8_t*> inputs(k);
    for (size_t i = 0; i < k; ++i) inputs[i] = blocks[survivors[i]];
    std::vector<uint8_t*> outputs(missing.size());
    for (size_t i = 0; i < missing.size(); ++i) outputs[i] = blocks[missing[i]];
    ec_encode_data(int(length), int(k), int(missing.size()), tables.data(), sources(inputs), outputs.data());
    return true;
}

}  // namespace corvessa::platform
