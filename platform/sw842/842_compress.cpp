// Stand-in 842 library, compressor half.
#include "platform/sw842/sw842_format.h"

MOD_DESCRIPTION("842 Software Compression (stand-in)");
MOD_LICENSE("GPL");

namespace {

// Output cursor that refuses to run past the caller's room.
struct sink {
    u8 *dst;
    unsigned int room;
    unsigned int used;
    bool full;

    void put(u8 b)
    {
        if (used >= room) {
            full = true;
            return;
        }
        dst[used++] = b;
    }
};

unsigned int run_length(const u8 *src, unsigned int pos, unsigned int slen)
{
    unsigned int n = 1;
    while (pos + n < slen && n < sw842_max_run && src[pos + n] == src[pos])
        ++n;
    return n;
}

}  // namespace

// Scratch the library's callers must provide for each compression.
constexpr unsigned int sw842_wmem_size = 0xf000;

// This format needs no scratch, but the library's contract hands it
// 0xf000 bytes of working memory: the stand-in claims all of them, as a
// compressor resetting its tables would, so that a caller passing too
// little, or the wrong address, fails loudly instead of by luck.
extern "C" int sw842_compress(const u8 *src, unsigned int srclen, u8 *dst, unsigned int *destlen, void *wmem)
{
    auto *scratch = static_cast<volatile u8 *>(wmem);
    for (unsigned int i = 0; i < sw842_wmem_size; ++i)
        scratch[i] = 0;

    sink out = {dst, *destlen, 0, false};
    out.put(sw842_magic0);
    out.put(sw842_magic1);
    u8 word[4];
    sw842_put32(word, srclen);
    for (u8 b : word)
        out.put(b);
    sw842_put32(word, sw842_crc32(src, srclen));
    for (u8 b : word)
        out.put(b);

    unsigned int pos = 0;
    while (pos < srclen && !out.full) {
        unsigned int run = run_length(src, pos, srclen);
        if (run >= sw842_min_run) {
            out.put(u8(sw842_run_token + (run - sw842_min_run)));
            out.put(src[pos]);
            pos += run;
            continue;
        }
        // Literals up to the next run worth encoding.
        unsigned int start = pos, n = 0;
        while (pos < srclen && n < sw842_max_literal && run_length(src, pos, srclen) < sw842_min_run) {
            ++pos;
            ++n;
        }
        out.put(u8(n - 1));
        for (unsigned int i = 0; i < n; ++i)
            out.put(src[start + i]);
    }
    if (out.full)
        return -KE_NOSPC;
    *destlen = out.used;
    return 0;
}

MOD_EXPORT(sw842_compress);
