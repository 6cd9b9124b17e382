// Fixed-width integer names for every part of the image.  They are spelt out
// here instead of coming from <stdint.h> because the same header is compiled
// freestanding (64-bit image, 32-bit loaders, 16-bit setup) and hosted.
#pragma once

namespace boot {

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using s8 = signed char;
using s16 = short;
using s32 = int;
using s64 = long long;
using usize = decltype(sizeof(0));
using uptr = usize;  // an address held as an integer (pointer width)

static_assert(sizeof(u8) == 1 && sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8);
static_assert(sizeof(s8) == 1 && sizeof(s16) == 2 && sizeof(s32) == 4 && sizeof(s64) == 8);

}  // namespace boot
