// 842 compression algorithm module: thin wrappers around the 842 library,
// adding only the compressor's working memory.
#include "modules/842/crypto842.h"

// Offers the 842 codec through two crypto API interfaces that end in the same sw842 library calls.
// The crypto_alg keeps a workspace pointer in its transform context from init to exit, while the
// scomp_alg gets the workspace as an argument from its alloc_ctx hook. Only compression uses that
// workspace. Loading the module registers both, or neither if one fails.
MOD_ALIAS("crypto-842-generic");
MOD_ALIAS("842-generic");
MOD_ALIAS("crypto-842");
MOD_ALIAS("842");
MOD_DESCRIPTION("842 Software Compression Algorithm");
MOD_LICENSE("GPL");

extern "C" {

// Never looks at tfm, which is why crypto842_init can pass null. Failure comes back as an error
// pointer, so callers must test with is_err and not against null.
static void *crypto842_alloc_ctx(struct crypto_scomp *tfm)
{
    void *ctx = kmalloc_large(sw842_mem_compress, gfp_kernel);
    if (!ctx)
        return err_ptr(-KE_NOMEM);
    return ctx;
}

static int crypto842_init(struct crypto_tfm *tfm)
{
    auto *ctx = static_cast<struct crypto842_ctx *>(crypto_tfm_ctx(tfm));
    ctx->wmem = crypto842_alloc_ctx(nullptr);
    if (is_err(ctx->wmem))
        return -KE_NOMEM;
    return 0;
}

static void crypto842_free_ctx(struct crypto_scomp *tfm, void *ctx)
{
    kfree(ctx);
}

// Frees the workspace that crypto842_init stored, so it must run only after a successful init.
static void crypto842_exit(struct crypto_tfm *tfm)
{
    auto *ctx = static_cast<struct crypto842_ctx *>(crypto_tfm_ctx(tfm));
    crypto842_free_ctx(nullptr, ctx->wmem);
}

// Calls on one tfm share its single workspace, so they must not overlap.
static int crypto842_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                              unsigned int *dlen)
{
    auto *ctx = static_cast<struct crypto842_ctx *>(crypto_tfm_ctx(tfm));
    return sw842_compress(src, slen, dst, dlen, ctx->wmem);
}

static int crypto842_scompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                               unsigned int *dlen, void *ctx)
{
    return sw842_compress(src, slen, dst, dlen, ctx);
}

static int crypto842_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                unsigned int *dlen)
{
    return sw842_decompress(src, slen, dst, dlen);
}

// ctx is part of the hook's signature but goes unused, since decompression needs no workspace.
static int crypto842_sdecompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                 unsigned int *dlen, void *ctx)
{
    return sw842_decompress(src, slen, dst, dlen);
}

// cra_ctxsize reserves the room in each transform where init stores the workspace pointer.
static constinit struct crypto_alg alg = {
    .cra_flags = crypto_alg_type_compress,
    .cra_blocksize = 0,
    .cra_ctxsize = sizeof(struct crypto842_ctx),
    .cra_alignmask = 0,
    .cra_priority = crypto842_priority,
    .cra_refcnt = 0,
    .cra_name = "842",
    .cra_driver_name = "842-generic",
    .cra_module = THIS_MODULE,
    .cra_init = crypto842_init,
    .cra_exit = crypto842_exit,
    .coa_compress = crypto842_compress,
    .coa_decompress = crypto842_decompress,
    .next = nullptr,
};

// Needs no transform context or init and exit hooks, because alloc_ctx and free_ctx manage the
// workspace. It shares the name "842" and the priority with alg; only the driver name tells them
// apart.
static constinit struct scomp_alg scomp = {
    .alloc_ctx = crypto842_alloc_ctx,
    .free_ctx = crypto842_free_ctx,
    .compress = crypto842_scompress,
    .decompress = crypto842_sdecompress,
    .base = {
        .cra_flags = 0,
        .cra_blocksize = 0,
        .cra_ctxsize = 0,
        .cra_alignmask = 0,
        .cra_priority = crypto842_priority,
        .cra_refcnt = 0,
        .cra_name = "842",
        .cra_driver_name = "842-scomp",
        .cra_module = THIS_MODULE,
        .cra_init = nullptr,
        .cra_exit = nullptr,
        .coa_compress = nullptr,
        .coa_decompress = nullptr,
        .next = nullptr,
    },
};

static int crypto842_mod_init(void)
{
    int ret = crypto_register_alg(&alg);
    if (ret)
        return ret;

    // If this second registration fails, the first is undone so that a failed load leaves no
    // algorithm registered.
    ret = crypto_register_scomp(&scomp);
    if (ret) {
        crypto_unregister_alg(&alg);
        return ret;
    }
    return 0;
}

static void crypto842_mod_exit(void)
{
    crypto_unregister_alg(&alg);
    crypto_unregister_scomp(&scomp);
}

}  // extern "C"

MOD_INIT(crypto842_mod_init)
MOD_EXIT(crypto842_mod_exit)
