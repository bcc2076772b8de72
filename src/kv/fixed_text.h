// Numbers written as the host's format mini-language writes them, made natively
// for texts holding many numbers (a listing of 2^16 amplitudes): the same
// characters as format(), without a call into the host per number.
#pragma once
#include <cstdint>
#include <string>

namespace kv {

// format(value, ".<decimals>f"), or format(value, "+.<decimals>f") when `plus`:
// correctly rounded from the double, a minus sign for every negative value
// (negative zero and values that round to zero included), "inf" and "nan"
// (never "-nan"), a leading "+" on the others when `plus`.
void append_fixed(std::string& out, double value, int decimals, bool plus = false);

// format(value, "0<width>b"): the binary digits, zero-padded on the left to
// `width`; a value needing more digits is written in full.
void append_binary(std::string& out, std::uint64_t value, unsigned width);

}  // namespace kv
