// The payload: the kernel proper's ELF file with its relocation table behind
// it, compressed as one XZ stream (x86 branch filter, then LZMA2, CRC-32
// check, one block), followed by a u32 trailer holding the decoded length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace boot {

inline constexpr uint32_t payload_max_dictionary = 32u << 20;

// Stream plus 4-byte little-endian trailer.
std::vector<uint8_t> compress_payload(std::span<const uint8_t> decoded);

// Decodes a stream (without trailer) with the reference decoder; throws
// build_error when it is not a valid stream.
std::vector<uint8_t> decode_payload_stream(std::span<const uint8_t> stream, uint64_t expected_size);

// The decoder's greatest lead: the largest number of bytes by which the
// output written so far exceeds the input read so far, over the whole decode.
// Input is fed `step` bytes at a time and every step is charged as if its
// output had been produced before any of its input was read, so the answer
// is an upper bound for a decoder that reads input no later than the
// reference decoder does.
uint64_t measure_decoder_lead(std::span<const uint8_t> stream, uint64_t decoded_size, size_t step = 64);

}  // namespace boot
