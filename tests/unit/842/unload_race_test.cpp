// Unloading the 842 module while another thread makes, uses and frees its
// transforms.  Taking a module reference and deciding to unload are one
// step: either the unload sees the transform's reference and answers -16,
// or the transform cannot be made; never is a module torn down under a
// user.  The build with the thread sanitizer runs this test as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/unit/modloader/kl_fixture.h"

namespace {

constexpr auto race_duration = std::chrono::seconds(3);

std::vector<u8> sample()
{
    std::vector<u8> v(4096);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = u8("the quick brown fox jumps over the lazy dog "[i % 44]);
    return v;
}

struct user_counts {
    long used = 0;       // transforms made, used and freed
    long refused = 0;    // not made: the module was not there or going
    long wrong = 0;      // made, but the round trip failed
};

// Counts a transform that could not be made; true when it was.
bool made(const void *transform, int err, user_counts &c)
{
    if (!transform)
        ++(err == -KE_NOENT ? c.refused : c.wrong);
    return transform != nullptr;
}

// Makes one transform of either interface, compresses and decompresses
// `in` through it and frees it.
void use_once(bool synchronous, const std::vector<u8> &in, user_counts &c)
{
    std::vector<u8> packed(in.size() * 2 + 64), out(in.size());
    unsigned int plen = unsigned(packed.size()), olen = unsigned(out.size());
    int err = 0;
    int r1, r2;
    if (synchronous) {
        kl::scomp_handle *h = kl::crypto_alloc_scomp("842", &err);
        if (!made(h, err, c))
            return;
        r1 = kl::scomp_compress(h, in.data(), unsigned(in.size()), packed.data(), &plen);
        r2 = kl::scomp_decompress(h, packed.data(), plen, out.data(), &olen);
        kl::crypto_free_scomp(h);
    } else {
        crypto_tfm *t = kl::crypto_alloc_comp("842", &err);
        if (!made(t, err, c))
            return;
        r1 = kl::crypto_comp_compress(t, in.data(), unsigned(in.size()), packed.data(), &plen);
        r2 = kl::crypto_comp_decompress(t, packed.data(), plen, out.data(), &olen);
        kl::crypto_free_comp(t);
    }
    if (r1 == 0 && r2 == 0 && olen == in.size() && out == in)
        ++c.used;
    else
        ++c.wrong;
}

}  // namespace

class ModuleUnloadRace : public KernelTest {};

TEST_F(ModuleUnloadRace, TransformUsersNeverSeeTheModuleTornDown)
{
    const std::vector<u8> in = sample();
    std::atomic<bool> stop{false};
    user_counts users;
    long loads_failed = 0, unloaded = 0, busy = 0, unload_other = 0;

    std::thread user([&] {
        kl::set_current_cpu(1);
        for (bool synchronous = false; !stop.load(); synchronous = !synchronous)
            use_once(synchronous, in, users);
    });
    std::thread loader([&] {
        while (!stop.load()) {
            if (kl::module_load("842") != 0) {
                ++loads_failed;
                continue;
            }
            int r = kl::module_unload("842");
            unloaded += r == 0;
            busy += r == -KE_BUSY;
            unload_other += r != 0 && r != -KE_BUSY;
        }
    });
    std::this_thread::sleep_for(race_duration);
    stop = true;
    user.join();
    loader.join();

    std::cout << "transforms used " << users.used << ", refused " << users.refused << "; unloads " << unloaded
              << ", answered busy " << busy << "\n";
    EXPECT_EQ(users.wrong, 0);
    EXPECT_EQ(loads_failed, 0);
    EXPECT_EQ(unload_other, 0);
    // Both sides did their work while the other was at it.
    EXPECT_GT(users.used, 0);
    EXPECT_GT(unloaded, 0);
    EXPECT_FALSE(kl::log_contains("BUG")) << "an algorithm was unregistered while in use";
}
