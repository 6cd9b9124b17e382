// What tests see of the layer's crypto services: the registered algorithms
// and transforms made from them, as the crypto layer's users get them.
#ifndef PLATFORM_KERNEL_KCRYPTO_H
#define PLATFORM_KERNEL_KCRYPTO_H

#include <string>
#include <vector>

#include "platform/kernel/ktypes.h"

namespace kl {

struct crypto_alg_info {
    std::string name;
    std::string driver;
    int priority;
    u32 type;               // crypto_alg_type_compress or _scompress
};
std::vector<crypto_alg_info> crypto_algs();   // registration order

// Legacy compressor transforms; the best-priority implementation of the
// name, or the one with that driver name.  Null with *err set on failure.
struct crypto_tfm *crypto_alloc_comp(const std::string &name, int *err);
int crypto_comp_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                         unsigned int *dlen);
int crypto_comp_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                           unsigned int *dlen);
void crypto_free_comp(struct crypto_tfm *tfm);

// Synchronous compressor: a transform with one context.
struct scomp_handle;
scomp_handle *crypto_alloc_scomp(const std::string &name, int *err);
int scomp_compress(scomp_handle *h, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
int scomp_decompress(scomp_handle *h, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
void crypto_free_scomp(scomp_handle *h);

}  // namespace kl

#endif
