// The build constants that the image gets from payload.o; the tests pass
// their own payloads explicitly and never read these.
#include "image/decompressor/build_constants.h"

extern "C" {
const boot::u8 compressed_payload[16] = {};
const boot::u32 compressed_length = 0;
const boot::u32 decompressed_payload_size = 0;
const boot::u64 kernel_memory_size = 0;
const boot::u64 kernel_code_size = 0;
const boot::u64 relocation_window = 0;
}
