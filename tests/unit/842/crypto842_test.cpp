// The 842 module over the stand-in 842 library modules, reached through the
// crypto layer's two compression interfaces.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/kernel/symbols.h"
#include "tests/unit/modloader/kl_fixture.h"

namespace {

using compress_fn = int (*)(const u8 *, unsigned int, u8 *, unsigned int *, void *);
using decompress_fn = int (*)(const u8 *, unsigned int, u8 *, unsigned int *);

// Builds the input for most tests. The generator is seeded with 42 on each call, so equal
// arguments give equal bytes and results from separate calls can be compared. A kind that matches
// none of the three names, "runs" included, takes the last branch: indices 0 to 13 give 0 0 0 0 0
// 0 0 7 4 3 2 2 2 1.
std::vector<u8> pattern(const std::string &kind, std::size_t n)
{
    std::vector<u8> v(n);
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == "zeros")
            v[i] = 0;
        else if (kind == "random")
            v[i] = u8(rng());
        else if (kind == "text")
            v[i] = u8("the quick brown fox jumps over the lazy dog "[i % 44]);
        else  // runs of varying length
            v[i] = u8((i / (1 + i % 7)) & 0xff);
    }
    return v;
}

}  // namespace

class Crypto842Test : public KernelTest {
protected:
    // Loading "842" brings in both library modules as well, so their exports can be looked up only
    // after it. A fatal failure here makes gtest skip the test body, so the bodies use the two
    // pointers without checking them.
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(kl::module_load("842"), 0);
        lib_compress_ = reinterpret_cast<compress_fn>(kl::module_symbol("842_compress", "sw842_compress"));
        lib_decompress_ = reinterpret_cast<decompress_fn>(kl::module_symbol("842_decompress", "sw842_decompress"));
        ASSERT_NE(lib_compress_, nullptr);
        ASSERT_NE(lib_decompress_, nullptr);
    }

    // What the library itself reports for the same input.
    std::vector<u8> library_compress(const std::vector<u8> &in)
    {
        // Twice the input plus 64 leaves room for data that does not shrink and for the framing of
        // an empty input: 0 bytes get 64, 129 bytes get 322.
        std::vector<u8> wmem(0xf000), out(in.size() * 2 + 64);
        // On entry this is the room in the output buffer; the call replaces it with the length
        // written, which the resize below relies on.
        unsigned int dlen = unsigned(out.size());
        // A fatal assertion needs a function returning void, so a failure here is recorded and the
        // caller carries on with whatever came back.
        EXPECT_EQ(lib_compress_(in.data(), unsigned(in.size()), out.data(), &dlen, wmem.data()), 0);
        out.resize(dlen);
        return out;
    }

    // Both point into the library modules, not into "842" itself, and bypass the crypto layer.
    // That makes their output an independent reference for what the layer returns.
    compress_fn lib_compress_ = nullptr;
    decompress_fn lib_decompress_ = nullptr;
};

// Both records share the algorithm name and the priority, so only the type and the driver name
// tell them apart. The list is compared by position: the legacy record comes first, in the order
// of registration.
TEST_F(Crypto842Test, RegistersBothImplementations)
{
    auto algs = kl::crypto_algs();
    ASSERT_EQ(algs.size(), 2u);
    EXPECT_EQ(algs[0].name, "842");
    EXPECT_EQ(algs[0].driver, "842-generic");
    EXPECT_EQ(algs[0].priority, 100);
    EXPECT_EQ(algs[0].type, crypto_alg_type_compress);
    EXPECT_EQ(algs[1].name, "842");
    EXPECT_EQ(algs[1].driver, "842-scomp");
    EXPECT_EQ(algs[1].priority, 100);
    EXPECT_EQ(algs[1].type, crypto_alg_type_scompress);
}

// The parameters are a pattern kind and a size in bytes; four kinds and five sizes give 20 cases.
class Crypto842RoundTrip : public Crypto842Test,
                           public ::testing::WithParamInterface<std::tuple<std::string, std::size_t>> {};

TEST_P(Crypto842RoundTrip, BothInterfacesGiveBackTheBytes)
{
    auto [kind, size] = GetParam();
    std::vector<u8> in = pattern(kind, size);
    // The reference is computed once and both interfaces must match it byte for byte, so a wrapper
    // that added a header or changed the length would fail even if its own round trip worked.
    std::vector<u8> expected = library_compress(in);

    int err = 0;
    crypto_tfm *tfm = kl::crypto_alloc_comp("842", &err);
    ASSERT_NE(tfm, nullptr) << err;
    kl::scomp_handle *sc = kl::crypto_alloc_scomp("842", &err);
    ASSERT_NE(sc, nullptr) << err;

    // Pass 0 goes through the legacy interface and pass 1 through scomp, with fresh buffers and
    // lengths each time so that nothing carries over from the first pass.
    for (int iface = 0; iface < 2; ++iface) {
        // The 16 spare bytes make the room differ from the true size. A decompressor that left the
        // length at the room it was given would report 4112 instead of 4096 and be caught.
        std::vector<u8> packed(in.size() * 2 + 64), back(in.size() + 16);
        unsigned int plen = unsigned(packed.size()), blen = unsigned(back.size());
        int r = iface == 0 ? kl::crypto_comp_compress(tfm, in.data(), unsigned(in.size()), packed.data(), &plen)
                           : kl::scomp_compress(sc, in.data(), unsigned(in.size()), packed.data(), &plen);
        ASSERT_EQ(r, 0) << iface;
        // Trimming to the reported length lets the vector comparison check length and contents
        // together.
        packed.resize(plen);
        EXPECT_EQ(packed, expected) << "the library's output and length, unchanged";
        r = iface == 0 ? kl::crypto_comp_decompress(tfm, packed.data(), plen, back.data(), &blen)
                       : kl::scomp_decompress(sc, packed.data(), plen, back.data(), &blen);
        ASSERT_EQ(r, 0) << iface;
        EXPECT_EQ(blen, in.size());
        back.resize(blen);
        EXPECT_EQ(back, in);
    }
    kl::crypto_free_comp(tfm);
    kl::crypto_free_scomp(sc);
}

INSTANTIATE_TEST_SUITE_P(Data, Crypto842RoundTrip,
                         ::testing::Combine(::testing::Values("zeros", "random", "text", "runs"),
                                            ::testing::Values(std::size_t(0), std::size_t(1), std::size_t(129),
                                                              std::size_t(4096), std::size_t(65536))));

// A driver name picks one implementation, but it must still belong to the interface that asks:
// "842-scomp" is registered, yet the legacy allocator reports it as not found.
TEST_F(Crypto842Test, DriverNamesSelectTheImplementation)
{
    int err = 0;
    crypto_tfm *tfm = kl::crypto_alloc_comp("842-generic", &err);
    ASSERT_NE(tfm, nullptr);
    EXPECT_STREQ(tfm->alg->cra_driver_name, "842-generic");
    EXPECT_EQ(kl::crypto_alloc_comp("842-scomp", &err), nullptr) << "not a legacy compressor";
    EXPECT_EQ(err, -KE_NOENT);
    kl::crypto_free_comp(tfm);
}

TEST_F(Crypto842Test, LibraryErrorsPassThroughUnchanged)
{
    std::vector<u8> in = pattern("random", 1000);
    std::vector<u8> packed = library_compress(in);
    int err = 0;
    crypto_tfm *tfm = kl::crypto_alloc_comp("842", &err);
    kl::scomp_handle *sc = kl::crypto_alloc_scomp("842", &err);
    ASSERT_NE(tfm, nullptr);
    ASSERT_NE(sc, nullptr);

    // As large as the largest room in the table, so each length passed below stays within the real
    // buffer.
    std::vector<u8> out(2000);
    std::vector<u8> corrupt = packed;
    // Exclusive-or with a nonzero mask changes the byte whatever it held, so the stream is sure to
    // differ from the good one.
    corrupt[corrupt.size() / 2] ^= 0x40;
    // The sources are held by reference, so the vectors must outlive the table. The rooms isolate
    // one cause each: 999 is one byte short of the 1000 needed, while 2000 is ample, so the
    // corrupt stream can fail only for its contents.
    struct op {
        const char *what;
        const std::vector<u8> &src;
        unsigned int room;
        bool compress;
        int result;
    };
    const op ops[] = {
        {"compress into too little room", in, 100, true, -KE_NOSPC},
        {"decompress into too little room", packed, 999, false, -KE_NOSPC},
        {"decompress corrupt input", corrupt, 2000, false, -KE_INVAL},
    };
    for (const auto &o : ops) {
        for (int iface = 0; iface < 2; ++iface) {
            // Set again for each call, because the length is passed by pointer and a call may
            // change it.
            unsigned int dlen = o.room;
            int r;
            if (o.compress)
                r = iface ? kl::scomp_compress(sc, o.src.data(), unsigned(o.src.size()), out.data(), &dlen)
                          : kl::crypto_comp_compress(tfm, o.src.data(), unsigned(o.src.size()), out.data(), &dlen);
            else
                r = iface ? kl::scomp_decompress(sc, o.src.data(), unsigned(o.src.size()), out.data(), &dlen)
                          : kl::crypto_comp_decompress(tfm, o.src.data(), unsigned(o.src.size()), out.data(), &dlen);
            EXPECT_EQ(r, o.result) << o.what << " via interface " << iface;
        }
    }
    kl::crypto_free_comp(tfm);
    kl::crypto_free_scomp(sc);
}

TEST_F(Crypto842Test, WorkingMemoryFailureGivesNoMemory)
{
    // Taken after the module has loaded, so the comparison at the end covers only what the failed
    // allocations might leave behind.
    long blocks = kl::live_blocks();
    kl::kfail_set("kmalloc_large", 1);
    int err = 0;
    EXPECT_EQ(kl::crypto_alloc_comp("842", &err), nullptr);
    EXPECT_EQ(err, -KE_NOMEM);
    // The failure is armed separately for each interface, so both allocation paths are seen to
    // fail and clean up.
    kl::kfail_set("kmalloc_large", 1);
    EXPECT_EQ(kl::crypto_alloc_scomp("842", &err), nullptr);
    EXPECT_EQ(err, -KE_NOMEM);
    EXPECT_EQ(kl::live_blocks(), blocks);
    // Unloading answers busy while a transform holds the module, so success here shows that both
    // failed attempts gave their reference back.
    EXPECT_EQ(kl::module_unload("842"), 0) << "failed transforms hold no reference";
}

TEST_F(Crypto842Test, EachTransformOwnsItsWorkingMemory)
{
    long blocks = kl::live_blocks();
    int err = 0;
    crypto_tfm *a = kl::crypto_alloc_comp("842", &err);
    crypto_tfm *b = kl::crypto_alloc_comp("842", &err);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The context holds a single pointer to the working memory, so it is read through a pointer to
    // a pointer. Different values mean that the two compressors cannot overwrite each other's
    // state.
    void *wa = *static_cast<void **>(crypto_tfm_ctx(a));
    void *wb = *static_cast<void **>(crypto_tfm_ctx(b));
    EXPECT_NE(wa, wb);
    // One large allocation for each transform, made when the transform is created and not on each
    // compression.
    EXPECT_EQ(kl::kfail_calls("kmalloc_large"), 2);

    // Both used at once from two processors.
    auto work = [](crypto_tfm *t, int cpu, const char *kind) {
        // The current processor is set inside the thread, giving the two workers different
        // processor numbers.
        kl::set_current_cpu(cpu);
        for (int i = 0; i < 50; ++i) {
            // 7000 bytes exceed the 6064 that twice the input plus 64 would give, so room is not
            // what limits the random data.
            std::vector<u8> in = pattern(kind, 3000), packed(7000), back(3000);
            unsigned int plen = 7000, blen = 3000;
            // A fatal assertion returns only from this lambda: the thread ends early, and the main
            // thread still joins both and frees the transforms.
            ASSERT_EQ(kl::crypto_comp_compress(t, in.data(), 3000, packed.data(), &plen), 0);
            ASSERT_EQ(kl::crypto_comp_decompress(t, packed.data(), plen, back.data(), &blen), 0);
            ASSERT_EQ(back, in);
        }
    };
    std::thread ta(work, a, 0, "text");
    std::thread tb(work, b, 1, "random");
    // Both threads must finish before the transforms they use are freed.
    ta.join();
    tb.join();

    // The refused unload must leave the module intact, since the two frees below still run its
    // code.
    EXPECT_EQ(kl::module_unload("842"), -KE_BUSY) << "transforms still use the module";
    kl::crypto_free_comp(a);
    kl::crypto_free_comp(b);
    EXPECT_EQ(kl::live_blocks(), blocks);
}

// A single transform of either interface keeps the module loaded, and
// freeing it is enough to let the module go.
TEST_F(Crypto842Test, OneTransformKeepsTheModule)
{
    int err = 0;
    crypto_tfm *t = kl::crypto_alloc_comp("842", &err);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kl::module_unload("842"), -KE_BUSY);
    kl::crypto_free_comp(t);
    kl::scomp_handle *h = kl::crypto_alloc_scomp("842", &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kl::module_unload("842"), -KE_BUSY);
    kl::crypto_free_scomp(h);
    EXPECT_EQ(kl::module_unload("842"), 0);
    // The name is gone together with the module, so the error is not found rather than busy or out
    // of memory.
    EXPECT_EQ(kl::crypto_alloc_comp("842", &err), nullptr);
    EXPECT_EQ(err, -KE_NOENT);
}

TEST_F(Crypto842Test, UnloadUnregistersLegacyFirst)
{
    // Drops the events recorded while SetUp loaded the modules, leaving only those of the unload.
    kl::trace_clear();
    ASSERT_EQ(kl::module_unload("842"), 0);
    // The comparison is exact, so it also fixes what is absent: no unload of the two library
    // modules appears, which means that they stay loaded when "842" goes.
    std::vector<std::string> expected = {"crypto_unregister_alg 842-generic",
                                         "crypto_unregister_scomp 842-scomp", "module_unloaded 842"};
    EXPECT_EQ(kl::trace(), expected);
    EXPECT_TRUE(kl::crypto_algs().empty());
}

// Leaves "842" unloaded, so that each test can arrange a failure before the module's
// initialisation runs.
class Crypto842InitTest : public KernelTest {};

TEST_F(Crypto842InitTest, FailedSecondRegistrationLeavesNothingRegistered)
{
    // Registration goes legacy first, then scomp. Failing the second one forces initialisation to
    // undo the first before it returns the error.
    kl::kfail_set("crypto_register_scomp", 1);
    EXPECT_EQ(kl::module_load("842"), -KE_NOMEM);
    EXPECT_FALSE(kl::module_loaded("842"));
    EXPECT_TRUE(kl::crypto_algs().empty());
    // The libraries loaded, the legacy algorithm came and went, and the
    // libraries went again: a failed load leaves nothing loaded.
    EXPECT_EQ(kl::trace(), (std::vector<std::string>{"module_loaded 842_decompress", "module_loaded 842_compress",
                                                     "crypto_register_alg 842-generic",
                                                     "crypto_unregister_alg 842-generic",
                                                     "module_unloaded 842_compress",
                                                     "module_unloaded 842_decompress"}));
    EXPECT_TRUE(kl::module_names().empty());
}

TEST_F(Crypto842InitTest, FailedFirstRegistrationTriesNothingElse)
{
    kl::kfail_set("crypto_register_alg", 1);
    EXPECT_EQ(kl::module_load("842"), -KE_NOMEM);
    // A count of zero shows that initialisation stopped at the first error and did not go on to
    // the second registration.
    EXPECT_EQ(kl::kfail_calls("crypto_register_scomp"), 0);
    EXPECT_TRUE(kl::crypto_algs().empty());
    EXPECT_FALSE(kl::module_loaded("842"));
}

TEST_F(Crypto842InitTest, DriverNameTakenFailsInit)
{
    // Another 842-scomp already registered: the module's second
    // registration fails with the layer's error, and the first is undone.
    static scomp_alg other = {};
    std::snprintf(other.base.cra_name, sizeof other.base.cra_name, "842");
    std::snprintf(other.base.cra_driver_name, sizeof other.base.cra_driver_name, "842-scomp");
    // The lookup yields a pointer to const, and reinterpret_cast may not remove const, so
    // const_cast has to come first.
    auto reg = reinterpret_cast<int (*)(scomp_alg *)>(
        const_cast<void *>(kl::symbol_lookup("crypto_register_scomp")->address));
    auto unreg = reinterpret_cast<void (*)(scomp_alg *)>(
        const_cast<void *>(kl::symbol_lookup("crypto_unregister_scomp")->address));
    ASSERT_EQ(reg(&other), 0);
    // The clash is over the driver name, since the module's own two records already share "842".
    // The error differs from the out-of-memory code used in the injected failures, so it shows
    // that the layer's answer is passed on.
    EXPECT_EQ(kl::module_load("842"), -KE_EXIST);
    auto algs = kl::crypto_algs();
    // The one record left is the test's own: the legacy record was withdrawn and the failed
    // registration did not disturb the existing entry.
    ASSERT_EQ(algs.size(), 1u);
    EXPECT_EQ(algs[0].driver, "842-scomp");
    // No module owns this record, so the test has to withdraw it itself.
    unreg(&other);
}

// The stand-in library's own contract, called through its exports.
class Sw842Test : public Crypto842Test {};

TEST_F(Sw842Test, CorruptInputIsRefusedNeverOverrun)
{
    std::vector<u8> in = pattern("runs", 500);
    std::vector<u8> good = library_compress(in);
    // Each row cuts the good stream to `keep` bytes and then overwrites one byte. Because 0 means
    // the whole stream, the shortest input a row can ask for is one byte, which is what the first
    // row uses.
    struct damage {
        const char *what;
        std::size_t keep;   // 0: keep all
        std::size_t at;
        u8 value;
        int result;
    };
    const damage cases[] = {
        {"empty", 1, 0, 0, -KE_INVAL},
        {"header cut", 9, 0, 0x84, -KE_INVAL},
        {"bad magic", 0, 0, 0x00, -KE_INVAL},
        {"length larger than the room", 0, 5, 0x7f, -KE_NOSPC},
        {"length smaller than the data", 0, 2, 0x00, -KE_INVAL},
        {"checksum", 0, 6, 0x00, -KE_INVAL},
        {"tokens cut short", good.size() - 1, 0, 0x84, -KE_INVAL},
        {"run beyond the length", 0, 10, 0xff, -KE_INVAL},
    };
    for (const auto &d : cases) {
        std::vector<u8> bad = good;
        if (d.keep)
            bad.resize(d.keep);
        // The checksum byte could hold any value, so a fixed replacement might equal it and damage
        // nothing. Inverting it is sure to change it, for instance 0x3c to 0xc3; the value in that
        // row is not used.
        if (d.at < bad.size())
            bad[d.at] = d.at == 6 ? u8(bad[d.at] ^ 0xff) : d.value;
        // The room is exactly the 500 bytes of the original, so a stream claiming more fails for
        // lack of space, while the other kinds of damage are reported as invalid.
        std::vector<u8> out(in.size());
        unsigned int dlen = unsigned(out.size());
        EXPECT_EQ(lib_decompress_(bad.data(), unsigned(bad.size()), out.data(), &dlen), d.result) << d.what;
        EXPECT_EQ(dlen, in.size()) << d.what << ": length changed on failure";
    }
    // Trailing bytes after a valid stream.
    std::vector<u8> longer = good;
    // The tokens before the extra byte are intact, so the refusal shows that a stream must end
    // exactly where its input ends.
    longer.push_back(0);
    std::vector<u8> out(in.size());
    unsigned int dlen = unsigned(out.size());
    EXPECT_EQ(lib_decompress_(longer.data(), unsigned(longer.size()), out.data(), &dlen), -KE_INVAL);
}

TEST_F(Sw842Test, CompressNeverWritesBeyondTheRoom)
{
    std::vector<u8> in = pattern("random", 300);
    std::vector<u8> full = library_compress(in);
    std::vector<u8> wmem(0xf000);
    // The rooms run from nothing, through a few bytes, to one byte less than the full result, the
    // largest room that must still fail.
    for (unsigned int room : {0u, 5u, 10u, unsigned(full.size()) - 1}) {
        // The buffer is larger than the complete output and filled with a marker, so a write past
        // the stated room lands in owned memory and shows up as a changed byte.
        std::vector<u8> out(full.size() + 16, 0xee);
        unsigned int dlen = room;
        EXPECT_EQ(lib_compress_(in.data(), 300, out.data(), &dlen, wmem.data()), -KE_NOSPC) << room;
        // Bytes below the room may hold partial output after a failure; only those from the room
        // onwards must keep the marker.
        for (std::size_t i = room; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xee) << "byte " << i << " written with room " << room;
    }
    // The other side of the boundary: a room equal to the result's length is enough, with no slack
    // required.
    unsigned int dlen = unsigned(full.size());
    std::vector<u8> out(full.size());
    EXPECT_EQ(lib_compress_(in.data(), 300, out.data(), &dlen, wmem.data()), 0);
    EXPECT_EQ(out, full);
}

TEST_F(Crypto842Test, AlgorithmRecordsAsRegistered)
{
    // These are the module's own records, looked up by symbol, so fields that the layer's listing
    // does not show can be checked too.
    auto *alg = static_cast<const crypto_alg *>(kl::module_symbol("842", "alg"));
    auto *scomp = static_cast<const scomp_alg *>(kl::module_symbol("842", "scomp"));
    auto *self = kl::module_symbol("842", "__this_module");
    ASSERT_NE(alg, nullptr);
    ASSERT_NE(scomp, nullptr);
    EXPECT_STREQ(alg->cra_name, "842");
    EXPECT_STREQ(alg->cra_driver_name, "842-generic");
    EXPECT_EQ(alg->cra_flags, 0x2u);
    EXPECT_EQ(alg->cra_blocksize, 0u);
    // Eight bytes hold the one pointer to the working memory on a 64-bit machine. The scomp record
    // below asks for no context space and supplies alloc_ctx and free_ctx instead.
    EXPECT_EQ(alg->cra_ctxsize, 8u);
    EXPECT_EQ(alg->cra_alignmask, 0u);
    EXPECT_EQ(alg->cra_priority, 100);
    // The owner must be this very module, because it is what a transform's reference is counted
    // against; otherwise an unload could succeed while transforms are in use.
    EXPECT_EQ(alg->cra_module, self);
    EXPECT_NE(alg->cra_init, nullptr);
    EXPECT_NE(alg->cra_exit, nullptr);
    EXPECT_STREQ(scomp->base.cra_name, "842");
    EXPECT_STREQ(scomp->base.cra_driver_name, "842-scomp");
    EXPECT_EQ(scomp->base.cra_flags, 0u);
    EXPECT_EQ(scomp->base.cra_ctxsize, 0u);
    EXPECT_EQ(scomp->base.cra_priority, 100);
    EXPECT_EQ(scomp->base.cra_module, self);
    EXPECT_NE(scomp->alloc_ctx, nullptr);
    EXPECT_NE(scomp->free_ctx, nullptr);
}

TEST_F(Crypto842Test, InitFailureLeavesAnErrorInTheContext)
{
    // The legacy initialise routine run directly on a context of our own.
    auto *alg = static_cast<const crypto_alg *>(kl::module_symbol("842", "alg"));
    ASSERT_NE(alg, nullptr);
    // The context follows the transform structure directly, so the storage adds the 8 bytes the
    // record asks for. It starts zeroed, so a non-null context afterwards must have been written
    // by the initialise routine.
    alignas(16) unsigned char storage[sizeof(crypto_tfm) + 8] = {};
    auto *tfm = reinterpret_cast<crypto_tfm *>(storage);
    tfm->alg = alg;
    kl::kfail_set("kmalloc_large", 1);
    EXPECT_EQ(alg->cra_init(tfm), -KE_NOMEM);
    // The failed allocation leaves the error code encoded as a pointer, not null, so a null check
    // on the context would not detect the failure.
    EXPECT_EQ(*static_cast<void **>(crypto_tfm_ctx(tfm)), err_ptr(-KE_NOMEM));
}
