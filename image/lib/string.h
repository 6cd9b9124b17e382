// Byte-string and memory routines of the image.  They keep the standard names
// but not every standard contract, and callers rely on the differences:
//  - memcmp and bcmp answer only 0 (equal) or 1 (different);
//  - strncmp answers only -1, 0 or 1;
//  - strcmp answers the difference of the first differing unsigned bytes;
//  - memcpy tolerates a destination that starts inside the source: it warns on
//    the text console and then moves the bytes as memmove does.
#pragma once

#include "image/lib/types.h"

namespace boot {

void* memcpy(void* dest, const void* src, u64 n);
void* memmove(void* dest, const void* src, u64 n);
void* memset(void* dest, int c, u64 n);
int memcmp(const void* a, const void* b, u64 n);
int bcmp(const void* a, const void* b, u64 n);

u64 strlen(const char* s);
u64 strnlen(const char* s, u64 maxlen);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, u64 n);
char* strstr(const char* haystack, const char* needle);
char* strchr(const char* s, int c);

// The text memcpy hands to warn_message before an overlapping copy.
inline constexpr char memcpy_overlap_warning[] = "Avoiding potentially unsafe overlapping memcpy()!";

}  // namespace boot
