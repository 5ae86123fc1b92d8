#pragma once

// Range filter over decoded u32 elements: keeps, in place and in order, the
// ids (start + index) of the elements inside [lo, hi]. The AVX2 variant gives
// exactly the scalar result; the choice is made once per process.

#include <cstdint>
#include <vector>

namespace sorbix::bitpacker::filter_vec {

void filter_in_place_scalar(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                            std::vector<std::uint32_t>& values);

bool avx2_available() noexcept;

// Only to be called when avx2_available().
void filter_in_place_avx2(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                          std::vector<std::uint32_t>& values);

// The fastest variant this processor runs.
void filter_in_place(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                     std::vector<std::uint32_t>& values);

}  // namespace sorbix::bitpacker::filter_vec
