// The compiler may emit calls to these four C routines for struct copies and
// zero-initialisation even in freestanding code, so the image provides them
// under their C names, forwarding to the image's own routines.  Only the
// freestanding build has this file; the host build uses its C library.
#include "image/lib/string.h"

extern "C" {

void* memcpy(void* dest, const void* src, boot::usize n) { return boot::memcpy(dest, src, n); }
void* memmove(void* dest, const void* src, boot::usize n) { return boot::memmove(dest, src, n); }
void* memset(void* dest, int c, boot::usize n) { return boot::memset(dest, c, n); }
int memcmp(const void* a, const void* b, boot::usize n) { return boot::memcmp(a, b, n); }

}
