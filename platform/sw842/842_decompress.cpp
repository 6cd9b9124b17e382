// Stand-in 842 library, decompressor half.  Every length in the input is
// checked before it is used: corrupt input gives -22, never a read or write
// outside the two buffers.
#include "platform/sw842/sw842_format.h"

MOD_DESCRIPTION("842 Software Decompression (stand-in)");
MOD_LICENSE("GPL");

extern "C" int sw842_decompress(const u8 *src, unsigned int srclen, u8 *dst, unsigned int *destlen)
{
    if (srclen < sw842_header_size || src[0] != sw842_magic0 || src[1] != sw842_magic1)
        return -KE_INVAL;
    u32 total = sw842_get32(src + 2);
    u32 crc = sw842_get32(src + 6);
    if (total > *destlen)
        return -KE_NOSPC;

    unsigned int in = sw842_header_size, out = 0;
    while (in < srclen) {
        u8 t = src[in++];
        if (t >= sw842_run_token) {
            unsigned int n = t - sw842_run_token + sw842_min_run;
            if (in >= srclen || n > total - out)
                return -KE_INVAL;
            u8 b = src[in++];
            for (unsigned int i = 0; i < n; ++i)
                dst[out++] = b;
        } else {
            unsigned int n = t + 1u;
            if (n > srclen - in || n > total - out)
                return -KE_INVAL;
            for (unsigned int i = 0; i < n; ++i)
                dst[out++] = src[in++];
        }
    }
    if (out != total || sw842_crc32(dst, total) != crc)
        return -KE_INVAL;
    *destlen = total;
    return 0;
}

MOD_EXPORT(sw842_decompress);
