#pragma once
// The NAL units of an Annex B access unit (start codes 00 00 01 or 00 00 00 01 between units).
#include <cstdint>
#include <span>
#include <vector>

#include "peerlink/ZVVideoCodec.h"

namespace corvessa {

// The units in order, without start codes and trailing zero bytes; empty units are skipped and
// bytes before the first start code ignored. Data shorter than 4 bytes has none.
std::vector<std::span<const uint8_t>> splitNALUnits(std::span<const uint8_t> accessUnit);

// (first byte >> 1) & 0x3F for HEVC, first byte & 0x1F for H.264.
uint8_t nalUnitType(ZVVideoCodec codec, std::span<const uint8_t> unit);

}  // namespace corvessa
