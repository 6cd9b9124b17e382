// The device services of the kernel-services layer on their own: the ID
// allocator, classes and devices, and how attribute files reach handlers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/kernel/device.h"
#include "platform/kernel/kfail.h"

namespace {

bool is_error(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p) >= static_cast<std::uintptr_t>(-4095);
}

// Meaningful only after is_error said yes; for a real pointer it just returns the address as a
// number.
long error_of(const void *p)
{
    return static_cast<long>(reinterpret_cast<std::intptr_t>(p));
}

// An allocator counts once in live_idrs however many IDs it holds, and the count covers the whole
// process, so one left over from an earlier test would break these checks.
TEST(DeviceLayerIdr, LowestFreeWithinTheRange)
{
    idr ids{};
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(idr_alloc(&ids, &a, 0, 0, 0), 0);
    EXPECT_EQ(idr_alloc(&ids, &b, 0, 0, 0), 1);
    EXPECT_EQ(idr_alloc(&ids, &c, 0, 0, 0), 2);
    EXPECT_EQ(kdevice::live_idrs(), 1u);
    EXPECT_EQ(idr_remove(&ids, 1), &b);
    EXPECT_EQ(idr_find(&ids, 1), nullptr);
    EXPECT_EQ(idr_alloc(&ids, &b, 0, 0, 0), 1);
    // A start of 5 skips 3 and 4 though they are free. The end is exclusive, so the next call,
    // limited to 0 to 2, finds no room.
    EXPECT_EQ(idr_alloc(&ids, &b, 5, 0, 0), 5);
    EXPECT_EQ(idr_alloc(&ids, &b, 0, 3, 0), -28);
    EXPECT_EQ(idr_alloc(&ids, &b, -1, 0, 0), -22);
    EXPECT_EQ(idr_find(&ids, 2), &c);
    EXPECT_EQ(idr_remove(&ids, 9), nullptr);

    kl::kfail_set("idr_alloc", 1);
    EXPECT_EQ(idr_alloc(&ids, &b, 0, 0, 0), -12);
    kl::kfail_clear();

    // These are exactly the IDs handed out above; the refused calls must not have taken any.
    for (unsigned long id : {0ul, 1ul, 2ul, 5ul})
        EXPECT_NE(idr_remove(&ids, id), nullptr);
    // An emptied allocator holds no memory.
    EXPECT_EQ(ids.layer, nullptr);
    EXPECT_EQ(kdevice::live_idrs(), 0u);
}

// Returns the length without the NUL, so the payload "hello\n" reads as 6.
long show_text(device *dev, device_attribute *attr, char *buf)
{
    std::strcpy(buf, static_cast<const char *>(dev_get_drvdata(dev)));
    return static_cast<long>(std::strlen(buf));
}

// Fills the whole page and leaves no room for a NUL, which the layer has to cut back and note as a
// fault.
long show_overrun(device *, device_attribute *, char *buf)
{
    std::memset(buf, 'x', kdevice::page_size);
    return static_cast<long>(kdevice::page_size);
}

std::string last_store;

long store_text(device *, device_attribute *, const char *buf, kl_size_t count)
{
    // The layer hands over a NUL-terminated copy.
    last_store.assign(buf);
    // assign stops at the first NUL, so a missing terminator or a wrong count shows up as a length
    // mismatch.
    EXPECT_EQ(last_store.size(), count);
    return static_cast<long>(count);
}

// Each byte holds the low bits of its own file offset, so a test can see which offset reached the
// handler.
long bin_read(device *, bin_attribute *, char *buf, s64 offset, kl_size_t count)
{
    for (kl_size_t i = 0; i < count; i++)
        buf[i] = static_cast<char>(offset + static_cast<s64>(i));
    return static_cast<long>(count);
}

device_attribute attr_text = {{"text", 0644}, show_text, store_text};
device_attribute attr_overrun = {{"overrun", 0444}, show_overrun, nullptr};
// Has a show handler on purpose: a refused read must then come from the mode bits, not from a
// missing handler.
device_attribute attr_secret = {{"secret", 0200}, show_text, store_text};
// The null entry ends the list. Its order is the order in which device_files names the files, with
// the binary ones after it.
attribute *attrs[] = {&attr_text.attr, &attr_overrun.attr, &attr_secret.attr, nullptr};
bin_attribute attr_raw = {{"raw", 0444}, 100, bin_read, nullptr};
bin_attribute *bin_attrs[] = {&attr_raw, nullptr};
const attribute_group group = {nullptr, nullptr, attrs, bin_attrs};
const attribute_group *groups[] = {&group, nullptr};

class DeviceLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        kdevice::take_faults();
        cls = class_create("testclass");
        ASSERT_FALSE(is_error(cls));
        // Must be set before a device is created, as the tests expect the files to be there at
        // once.
        cls->dev_groups = groups;
    }
    // cls is null here when a test has already destroyed the class itself.
    void TearDown() override
    {
        class_destroy(cls);
        EXPECT_EQ(kdevice::live_classes(), 0u);
        EXPECT_EQ(kdevice::live_devices(), 0u);
    }
    device_class *cls = nullptr;
    char payload[8] = "hello\n";
};

// Both create calls format to "dev0", so the clash is found on the finished name. Refused
// creations return an error but are not noted as faults.
TEST_F(DeviceLayer, NamesAreUnique)
{
    EXPECT_EQ(error_of(class_create("testclass")), -17);
    device *d = device_create(cls, nullptr, 0, payload, "dev%d", 0);
    ASSERT_FALSE(is_error(d));
    EXPECT_STREQ(dev_name(d), "dev0");
    EXPECT_EQ(error_of(device_create(cls, nullptr, 0, payload, "dev%d", 0)), -17);
    kl::kfail_set("device_create", 1);
    EXPECT_EQ(error_of(device_create(cls, nullptr, 0, payload, "dev%d", 1)), -12);
    kl::kfail_clear();
    device_unregister(d);
    EXPECT_TRUE(kdevice::take_faults().empty());
}

// Both devices carry number 7, so each destroy removes one of them, the older first.
TEST_F(DeviceLayer, DestroyByNumberTakesTheFirstMatch)
{
    device *a = device_create(cls, nullptr, 7, payload, "a");
    device *b = device_create(cls, nullptr, 7, payload, "b");
    ASSERT_FALSE(is_error(a));
    ASSERT_FALSE(is_error(b));
    device_destroy(cls, 7);
    EXPECT_EQ(kdevice::class_devices("testclass"), std::vector<std::string>{"b"});
    device_destroy(cls, 7);
    EXPECT_TRUE(kdevice::class_devices("testclass").empty());
}

// The device is never destroyed here; TearDown still expects no live devices, so class_destroy has
// to release it.
TEST_F(DeviceLayer, ClassDestroyedWithDevicesLeftIsNoted)
{
    ASSERT_FALSE(is_error(device_create(cls, nullptr, 0, payload, "left")));
    class_destroy(cls);
    cls = nullptr;
    EXPECT_EQ(kdevice::take_faults().size(), 1u);
}

TEST_F(DeviceLayer, FilesReachTheirHandlers)
{
    ASSERT_FALSE(is_error(device_create(cls, nullptr, 0, payload, "d")));
    EXPECT_EQ(kdevice::device_files("testclass", "d"),
              (std::vector<std::string>{"text", "overrun", "secret", "raw"}));
    std::string out;
    EXPECT_EQ(kdevice::read_file("/sys/class/testclass/d/text", out), 6);
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(kdevice::write_file("/sys/class/testclass/d/text", "12"), 2);
    EXPECT_EQ(last_store, "12");
    // A write reaches the handler as one page at most, NUL included.
    EXPECT_EQ(kdevice::write_file("/sys/class/testclass/d/text", std::string(5000, 'z')),
              static_cast<long>(kdevice::page_size - 1));

    EXPECT_EQ(kdevice::read_file("/sys/class/testclass/d/secret", out), -13);
    EXPECT_EQ(kdevice::write_file("/sys/class/testclass/d/overrun", "1"), -13);
    EXPECT_EQ(kdevice::read_file("/sys/class/testclass/d/nothing", out), -2);
    EXPECT_EQ(kdevice::read_file("/sys/class/other/d/text", out), -2);
    // A binary file can't be read through the text call; read_bin below is the way in.
    EXPECT_EQ(kdevice::read_file("/sys/class/testclass/d/raw", out), -22);

    char buf[16];
    EXPECT_EQ(kdevice::read_bin("/sys/class/testclass/d/raw", buf, 40, 16), 16);
    EXPECT_EQ(buf[0], 40);
    EXPECT_EQ(kdevice::file_size("/sys/class/testclass/d/raw"), 100);
    EXPECT_EQ(kdevice::write_bin("/sys/class/testclass/d/raw", buf, 0, 1), -13);

    // None of the refusals above may count as a fault. Emptying the list here also means the
    // single fault found below belongs to the overrun.
    EXPECT_TRUE(kdevice::take_faults().empty());
    EXPECT_EQ(kdevice::read_file("/sys/class/testclass/d/overrun", out),
              static_cast<long>(kdevice::page_size - 1));
    EXPECT_EQ(kdevice::take_faults().size(), 1u);
    device_destroy(cls, 0);
}

}  // namespace
