// Crypto services of the layer: registration of legacy and synchronous
// compressors, and the transforms their users make from them.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/kernel/kcrypto.h"
#include "platform/kernel/kfail.h"
#include "platform/kernel/klayer.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/symbols.h"

namespace kl {

// Keeps one locked list of registered compressors, legacy and synchronous alike, and builds
// transforms from it. Modules fill and empty the list through the functions exported in the symbol
// table, which all end in add and remove. Allocating a transform goes through take, which picks an
// entry and pins it and its module; freeing the transform, or failing halfway through making it,
// goes through release. Compress and decompress calls then run straight through the transform's
// algorithm without touching the list or its lock.
struct scomp_handle {
    struct crypto_scomp tfm;
    struct scomp_alg *alg;
    void *ctx;
};

namespace {

struct entry {
    struct crypto_alg *alg;     // the legacy record, or the synchronous one's base
    struct scomp_alg *scomp;    // null for a legacy compressor
    u32 type;
    // Raised by take and dropped by release, so it equals the live transforms of this entry; a
    // nonzero value at unregistration is logged.
    int users;
};

std::mutex crypto_lock;
std::vector<entry> algs;

bool driver_taken(const char *driver)
{
    for (const auto &e : algs)
        if (std::strcmp(e.alg->cra_driver_name, driver) == 0)
            return true;
    return false;
}

// The failure point is checked before the arguments, so even a call with an empty name counts
// towards the n-th call. The list keeps the caller's pointer, not a copy, so the record must stay
// alive until it is unregistered.
int add(struct crypto_alg *alg, struct scomp_alg *scomp, u32 type, const char *point)
{
    if (kfail_hit(point))
        return -KE_NOMEM;
    if (!alg->cra_name[0])
        return -KE_INVAL;
    std::lock_guard<std::mutex> g(crypto_lock);
    if (driver_taken(alg->cra_driver_name[0] ? alg->cra_driver_name : alg->cra_name))
        return -KE_EXIST;
    algs.push_back({alg, scomp, type, 0});
    trace_add(std::string(point) + " " + alg->cra_driver_name);
    return 0;
}

// Matches by the record's address, so callers must pass the same object they registered. An entry
// still in use is reported but erased all the same.
void remove(struct crypto_alg *alg, const char *what)
{
    std::lock_guard<std::mutex> g(crypto_lock);
    auto it = std::find_if(algs.begin(), algs.end(), [&](const entry &e) { return e.alg == alg; });
    if (it == algs.end()) {
        log_add(0, "", std::string("BUG: ") + what + " of an algorithm that is not registered\n");
        return;
    }
    if (it->users)
        log_add(0, "", std::string("BUG: ") + what + " of an algorithm still in use\n");
    algs.erase(it);
    trace_add(std::string(what) + " " + alg->cra_driver_name);
}

int k_crypto_register_alg(struct crypto_alg *alg)
{
    return add(alg, nullptr, crypto_alg_type_compress, "crypto_register_alg");
}
void k_crypto_unregister_alg(struct crypto_alg *alg) { remove(alg, "crypto_unregister_alg"); }
int k_crypto_register_scomp(struct scomp_alg *alg)
{
    return add(&alg->base, alg, crypto_alg_type_scompress, "crypto_register_scomp");
}
void k_crypto_unregister_scomp(struct scomp_alg *alg) { remove(&alg->base, "crypto_unregister_scomp"); }

// The best implementation of a name, or the one with that driver name; it
// is taken (a user and a module reference) when found.  A copy is returned:
// the list may change once the lock is dropped.
std::optional<entry> take(const std::string &name, u32 type, int *err)
{
    std::lock_guard<std::mutex> g(crypto_lock);
    entry *best = nullptr;
    for (auto &e : algs) {
        if (e.type != type)
            continue;
        if (name == e.alg->cra_driver_name) {
            best = &e;
            break;
        }
        // The strict comparison keeps the earliest of equals: with priorities 100, 200, 200 in
        // registration order, the second entry wins. A driver-name match ends the search whatever
        // its priority.
        if (name == e.alg->cra_name && (!best || e.alg->cra_priority > best->alg->cra_priority))
            best = &e;
    }
    if (!best) {
        *err = -KE_NOENT;
        return std::nullopt;
    }
    // The module reference comes first, so a refusal leaves the user count unchanged.
    if (!module_get(best->alg->cra_module)) {
        *err = -KE_NOENT;
        return std::nullopt;
    }
    ++best->users;
    return *best;
}

// If the entry was unregistered meanwhile, the loop finds nothing and just the module reference is
// dropped.
void release(const struct crypto_alg *alg)
{
    std::lock_guard<std::mutex> g(crypto_lock);
    for (auto &e : algs)
        if (e.alg == alg)
            --e.users;
    module_put(alg->cra_module);
}

}  // namespace

std::span<const kernel_symbol> crypto_symbols()
{
    // Static, because the returned span only points at the table.
    static const kernel_symbol table[] = {
        KL_SYMBOL_FN(crypto_register_alg, k_crypto_register_alg),
        KL_SYMBOL_FN(crypto_unregister_alg, k_crypto_unregister_alg),
        KL_SYMBOL_FN(crypto_register_scomp, k_crypto_register_scomp),
        KL_SYMBOL_FN(crypto_unregister_scomp, k_crypto_unregister_scomp),
    };
    return table;
}

std::vector<crypto_alg_info> crypto_algs()
{
    std::lock_guard<std::mutex> g(crypto_lock);
    std::vector<crypto_alg_info> out;
    for (const auto &e : algs)
        out.push_back({e.alg->cra_name, e.alg->cra_driver_name, e.alg->cra_priority, e.type});
    return out;
}

struct crypto_tfm *crypto_alloc_comp(const std::string &name, int *err)
{
    auto e = take(name, crypto_alg_type_compress, err);
    if (!e)
        return nullptr;
    struct crypto_alg *alg = e->alg;
    // The algorithm's private context, cra_ctxsize bytes, shares the transform's block, so one
    // free releases both.
    auto *tfm = static_cast<struct crypto_tfm *>(alloc_counted(sizeof(struct crypto_tfm) + alg->cra_ctxsize));
    tfm->alg = alg;
    if (alg->cra_init) {
        int r = alg->cra_init(tfm);
        // A failed init undoes the allocation and the pin but does not call cra_exit.
        if (r) {
            free_counted(tfm);
            release(alg);
            *err = r;
            return nullptr;
        }
    }
    *err = 0;
    return tfm;
}

int crypto_comp_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                         unsigned int *dlen)
{
    return tfm->alg->coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_comp_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                           unsigned int *dlen)
{
    return tfm->alg->coa_decompress(tfm, src, slen, dst, dlen);
}

void crypto_free_comp(struct crypto_tfm *tfm)
{
    if (!tfm)
        return;
    // Read before the free, since release still needs it. The module reference goes last because
    // cra_exit may be the module's code.
    const struct crypto_alg *alg = tfm->alg;
    if (alg->cra_exit)
        alg->cra_exit(tfm);
    free_counted(tfm);
    release(alg);
}

scomp_handle *crypto_alloc_scomp(const std::string &name, int *err)
{
    auto e = take(name, crypto_alg_type_scompress, err);
    if (!e)
        return nullptr;
    auto *h = static_cast<scomp_handle *>(alloc_counted(sizeof(scomp_handle)));
    h->tfm.base.alg = e->alg;
    h->alg = e->scomp;
    // Without an alloc_ctx hook the context is null, which does not count as an error; failures
    // arrive as an error encoded in the pointer.
    void *ctx = h->alg->alloc_ctx ? h->alg->alloc_ctx(&h->tfm) : nullptr;
    if (is_err(ctx)) {
        *err = int(ptr_err(ctx));
        struct crypto_alg *alg = e->alg;
        free_counted(h);
        release(alg);
        return nullptr;
    }
    h->ctx = ctx;
    *err = 0;
    return h;
}

int scomp_compress(scomp_handle *h, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    // Every call on a handle passes the same context, so concurrent calls on one handle share it.
    return h->alg->compress(&h->tfm, src, slen, dst, dlen, h->ctx);
}

int scomp_decompress(scomp_handle *h, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return h->alg->decompress(&h->tfm, src, slen, dst, dlen, h->ctx);
}

void crypto_free_scomp(scomp_handle *h)
{
    if (!h)
        return;
    // Runs while the transform and the module reference are still held, as the hook is given both
    // the transform and its context.
    if (h->alg->free_ctx)
        h->alg->free_ctx(&h->tfm, h->ctx);
    const struct crypto_alg *alg = h->tfm.base.alg;
    free_counted(h);
    release(alg);
}

}  // namespace kl
