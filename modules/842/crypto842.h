// 842 compression algorithm: the 842 library's compressor offered to the
// crypto layer as a legacy compressor and as a synchronous compressor.
#ifndef MODULES_842_CRYPTO842_H
#define MODULES_842_CRYPTO842_H

#include "platform/kernel/module_abi.h"

// Working memory the library's compressor needs, per transform or context.
constexpr kl_size_t sw842_mem_compress = 0xf000;

// Legacy transform context.
struct crypto842_ctx {
    void *wmem;
};
static_assert(sizeof(crypto842_ctx) == 8);

constexpr int crypto842_priority = 100;

#endif
