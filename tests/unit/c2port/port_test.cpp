// Port registration, the registry of port numbers, and the attribute files
// that switch, reset and identify the target.

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/device.h"
#include "platform/kernel/kfail.h"
#include "platform/kernel/klayer.h"
#include "tests/unit/c2port/c2port_fixture.h"

namespace {

using c2test::error_of;
using c2test::is_error;
using c2test::scripted_bus;
using c2test::sim_bus;
using c2sim::line_event;

using C2Port = c2test::C2PortTest;

// The device name is part of the match, so the right text logged for another port number does not
// count. Entries stay until the log is cleared.
bool logged(int level, const std::string &device, const std::string &text)
{
    for (const auto &e : kl::log_entries())
        if (e.level == level && e.device == device && e.text == text)
            return true;
    return false;
}

TEST_F(C2Port, RegistrationRefusesIncompleteOperations)
{
    // Each case removes one of the five operations. The lambdas capture nothing, which lets them
    // convert to plain function pointers.
    struct op_case {
        const char *name;
        void (*clear)(c2port_bus_ops &);
    };
    const op_case cases[] = {
        {"switch_access", [](c2port_bus_ops &o) { o.switch_access = nullptr; }},
        {"set_c2d_direction", [](c2port_bus_ops &o) { o.set_c2d_direction = nullptr; }},
        {"read_c2d", [](c2port_bus_ops &o) { o.read_c2d = nullptr; }},
        {"drive_c2d", [](c2port_bus_ops &o) { o.drive_c2d = nullptr; }},
        {"drive_c2ck", [](c2port_bus_ops &o) { o.drive_c2ck = nullptr; }},
    };
    for (const auto &c : cases) {
        // A fresh, complete set of operations each time, so exactly one is missing per case.
        scripted_bus bus;
        c.clear(bus.ops);
        c2port_instance *port = register_port("incomplete", &bus.ops);
        EXPECT_EQ(error_of(port), -22) << c.name;
        // The check comes before any operation is called: even those that are present stay unused.
        EXPECT_TRUE(bus.events.empty()) << c.name;
    }
    EXPECT_EQ(error_of(register_port("none", nullptr)), -22);
    // This bus is complete, so only the null name can be the cause of the refusal below.
    scripted_bus bus;
    EXPECT_EQ(error_of(register_port(nullptr, &bus.ops)), -22);
    EXPECT_TRUE(kdevice::class_devices("c2port").empty());
    EXPECT_TRUE(kl::log_entries().empty());
}

// The flash address is 16 bits wide: a port must have some flash, and no
// more than those addresses reach.  The geometry's product is taken without
// overflow.
TEST_F(C2Port, RegistrationChecksTheFlashSize)
{
    struct size_case {
        unsigned blocks, block_size;
        long expected;  // 0: accepted
    };
    // 65535 x 65535 is 4,294,836,225, which as a signed 32-bit value reads -131,071 and would slip
    // under a plain upper limit. 32768 x 65535 is 2,147,450,880, which still fits a signed int but
    // is far beyond 65,536.
    const size_case cases[] = {
        {0, 512, -22},
        {16, 0, -22},
        {0, 0, -22},
        {1, 1, 0},
        {256, 256, 0},       // exactly 64 KiB
        {128, 513, -22},     // 65,664 bytes
        {65535, 65535, -22}, // product beyond a signed 32-bit int
        {32768, 65535, -22},
    };
    for (const auto &c : cases) {
        scripted_bus bus(c.blocks, c.block_size);
        c2port_instance *port = register_port("size", &bus.ops);
        // A refused registration returns an error in place of a port, so there is nothing to read
        // or unregister.
        if (c.expected) {
            EXPECT_EQ(error_of(port), c.expected) << c.blocks << " x " << c.block_size;
            continue;
        }
        ASSERT_FALSE(is_error(port)) << c.blocks << " x " << c.block_size;
        EXPECT_EQ(read(port, "flash_size"),
                  std::to_string(c.blocks * c.block_size) + "\n");
        unregister_port(port);
    }
    EXPECT_TRUE(kdevice::class_devices("c2port").empty());
    EXPECT_EQ(kdevice::live_idrs(), 0u);
}

TEST_F(C2Port, PortNumbersAreTheLowestFree)
{
    scripted_bus a, b, c;
    c2port_instance *pa = add("a", &a.ops);
    c2port_instance *pb = add("b", &b.ops);
    EXPECT_EQ(pa->port_number, 0);
    EXPECT_EQ(pb->port_number, 1);
    EXPECT_EQ(kdevice::class_devices("c2port"), (std::vector<std::string>{"c2port0", "c2port1"}));

    // Leaves a gap below the live port 1. The next port must take 0 rather than 2, and port 1 must
    // keep its own data.
    remove(pa);
    c2port_instance *pc = add("c", &c.ops);
    EXPECT_EQ(pc->port_number, 0);
    EXPECT_EQ(read(pc, "name"), "c\n");
    EXPECT_EQ(read(pb, "name"), "b\n");
}

// The flash_data record is shared by all ports and takes each port's size
// as it registers.  Two registrations at once: the first is held inside
// device_create, after it set the size and before its files are made, until
// the second has registered or is waiting for a lock.  Each port's file
// still reports its own flash size.
TEST_F(C2Port, PortsRegisteredAtOnceKeepTheirFlashDataSize)
{
    scripted_bus small(1, 64), large(32, 512);
    // Set by the second thread and polled by the first inside the hook, hence atomic.
    std::atomic<bool> second_done{false};
    c2port_instance *second = nullptr;
    std::thread registrar;
    // The hook runs for each device created, including the one of the second registration. The
    // name test keeps that one from starting a further thread.
    kdevice::set_create_hook([&](std::string_view name) {
        if (name != "c2port0")
            return;
        registrar = std::thread([&] {
            second = register_port("large", &large.ops);
            second_done = true;
        });
        // Waiting for second_done alone would deadlock if registrations exclude each other: the
        // first would hold the lock that the second needs. A waiter on a mutex is therefore
        // accepted as the other way out.
        while (!second_done && kl::mutex_waiters() == 0)
            std::this_thread::yield();
    });
    c2port_instance *first = add("small", &small.ops);
    // The hook refers to local variables of this test, so it must be gone before they are.
    kdevice::set_create_hook(nullptr);
    ASSERT_TRUE(registrar.joinable()) << "device_create never reached for c2port0";
    registrar.join();
    ASSERT_FALSE(is_error(second)) << error_of(second);
    // Registered directly and not through add(), so it is handed to the fixture's list by hand.
    ports.push_back(second);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kdevice::file_size(path(first, "flash_data")), 64);
    EXPECT_EQ(kdevice::file_size(path(second, "flash_data")), 16384);
    EXPECT_EQ(read(first, "flash_size"), "64\n");
    EXPECT_EQ(read(second, "flash_size"), "16384\n");
}

TEST_F(C2Port, UnregisterRemovesOnlyItsOwnDevice)
{
    scripted_bus a, b, c;
    c2port_instance *pa = add("a", &a.ops);
    c2port_instance *pb = add("b", &b.ops);
    c2port_instance *pc = add("c", &c.ops);
    remove(pb);
    EXPECT_EQ(kdevice::class_devices("c2port"), (std::vector<std::string>{"c2port0", "c2port2"}));
    EXPECT_EQ(read(pa, "name"), "a\n");
    EXPECT_EQ(read(pc, "name"), "c\n");
    // The entry carries the name of the device being removed, c2port1, though that device is gone
    // by now.
    EXPECT_TRUE(logged(6, "c2port1", "C2 port b removed\n"));
    // The bus driver keeps its lines as they are.
    EXPECT_EQ(b.summary(), "A0");

    // Unregistering null is accepted and leaves the two remaining ports alone.
    unregister_port(nullptr);
    EXPECT_EQ(kdevice::class_devices("c2port").size(), 2u);
}

TEST_F(C2Port, RegistrationReleasesTheLinesAndLogs)
{
    scripted_bus bus;
    c2port_instance *port = add("bus0", &bus.ops);
    // The summary has a letter for the operation and a digit for its argument. A0 alone means that
    // registering switches access off and touches no line otherwise.
    EXPECT_EQ(bus.summary(), "A0");
    EXPECT_EQ(port->access, 0u);
    EXPECT_EQ(port->flash_access, 0u);
    EXPECT_TRUE(logged(6, "c2port0", "C2 port bus0 added\n"));
    EXPECT_TRUE(logged(6, "c2port0", "bus0 flash has 16 blocks x 512 bytes (8192 bytes total)\n"));
    EXPECT_EQ(read(port, "flash_blocks_num"), "16\n");
    EXPECT_EQ(read(port, "flash_block_size"), "512\n");
    EXPECT_EQ(read(port, "flash_size"), "8192\n");
    EXPECT_EQ(read(port, "access"), "0\n");
    EXPECT_EQ(read(port, "flash_access"), "0\n");
}

TEST_F(C2Port, FilesAndModes)
{
    scripted_bus bus;
    c2port_instance *port = add("files", &bus.ops);
    // The comparison includes the order of the files, not just their presence.
    EXPECT_EQ(kdevice::device_files("c2port", "c2port0"),
              (std::vector<std::string>{"name", "flash_blocks_num", "flash_block_size",
                                        "flash_size", "access", "reset", "dev_id", "rev_id",
                                        "flash_access", "flash_erase", "flash_data"}));
    const std::pair<const char *, int> modes[] = {
        {"name", 0444}, {"flash_blocks_num", 0444}, {"flash_block_size", 0444},
        {"flash_size", 0444}, {"access", 0644}, {"reset", 0200}, {"dev_id", 0444},
        {"rev_id", 0444}, {"flash_access", 0644}, {"flash_erase", 0200},
        {"flash_data", 0644},
    };
    for (const auto &[file, mode] : modes)
        EXPECT_EQ(kdevice::file_mode(path(port, file)), mode) << file;
    EXPECT_EQ(kdevice::file_size(path(port, "flash_data")), 8192);
    // Read-only files refuse writes before any handler runs.
    EXPECT_EQ(write(port, "name", "x"), -13);
    // The read helper returns errors as text, so a refused read of this write-only file appears as
    // a string.
    EXPECT_EQ(read(port, "reset"), "error -13");
}

TEST_F(C2Port, LongNamesAreCutInTheFileOnly)
{
    const std::string name(40, 'n');
    scripted_bus bus;
    c2port_instance *port = add(name.c_str(), &bus.ops);
    // 31 of the 40 characters remain, followed by a newline.
    EXPECT_EQ(read(port, "name"), std::string(31, 'n') + "\n");
    EXPECT_TRUE(logged(6, "c2port0", "C2 port " + name + " added\n"));
}

TEST_F(C2Port, RegistrationFailuresUndoEverything)
{
    // A failure at any of these points must release what was acquired before it, be it memory, a
    // port number or a device.
    const std::pair<const char *, long> points[] = {
        {"__kmalloc", -12},
        {"idr_alloc", -12},
        {"device_create", -12},
    };
    for (const auto &[point, err] : points) {
        scripted_bus bus;
        kl::kfail_set(point, 1);
        EXPECT_EQ(error_of(register_port("fail", &bus.ops)), err) << point;
        // Disarmed at once, so that the registration further down can succeed.
        kl::kfail_clear();
        EXPECT_TRUE(bus.events.empty()) << point;
        EXPECT_TRUE(kdevice::class_devices("c2port").empty()) << point;
        EXPECT_EQ(kdevice::live_idrs(), 0u) << point;
        EXPECT_EQ(kl::live_blocks(), 0) << point;
        // The number is free again.
        c2port_instance *port = add("after", &bus.ops);
        EXPECT_EQ(port->port_number, 0) << point;
        // Returns the block and the number, so the next round can again expect zero live blocks
        // and port number 0.
        remove(port);
    }
    // The remaining entries come from the ports that were added and removed; the failed
    // registrations log no error.
    for (const auto &e : kl::log_entries())
        EXPECT_EQ(e.level, 6) << e.text;
}

TEST_F(C2Port, AccessSwitchesTheLines)
{
    scripted_bus bus;
    c2port_instance *port = add("access", &bus.ops);

    // Registration has already recorded an A0, which would otherwise stand in front of the
    // expected events.
    bus.events.clear();
    EXPECT_EQ(write(port, "access", "1"), 1);
    // C2CK idles high before the lines are handed over; C2D starts released.
    EXPECT_EQ(bus.summary(), "K1 A1 D1");
    EXPECT_EQ(read(port, "access"), "1\n");

    bus.events.clear();
    EXPECT_EQ(write(port, "access", "0\n"), 2);
    EXPECT_EQ(bus.summary(), "A0");
    EXPECT_EQ(read(port, "access"), "0\n");

    bus.events.clear();
    // Text without a number and empty text are refused before any line is moved.
    EXPECT_EQ(write(port, "access", "x"), -22);
    EXPECT_EQ(write(port, "access", ""), -22);
    EXPECT_TRUE(bus.events.empty());

    // Any non-zero number switches access on and is stored as 1, so 7 reads back as 1.
    EXPECT_EQ(write(port, "access", "7"), 1);
    EXPECT_EQ(read(port, "access"), "1\n");
}

TEST_F(C2Port, SwitchingAccessOffKeepsFlashAccess)
{
    sim_bus bus;
    c2port_instance *port = add("keep", &bus.ops);
    open_flash(port);
    EXPECT_EQ(write(port, "access", "0"), 1);
    // The two flags are separate: switching access off does not clear the other one.
    EXPECT_EQ(read(port, "flash_access"), "1\n");
    EXPECT_TRUE(bus.target.violations.empty());
}

TEST_F(C2Port, IdentifiersNeedAccess)
{
    sim_bus bus;
    c2port_instance *port = add("ids", &bus.ops);
    // Registration moves lines as well, so its trace is dropped before checking that the refused
    // reads move none.
    bus.target.clear_records();
    EXPECT_EQ(read(port, "dev_id"), "error -16");
    EXPECT_EQ(read(port, "rev_id"), "error -16");
    EXPECT_TRUE(bus.target.trace.empty());
    EXPECT_TRUE(kl::log_entries().size() == 2);  // the registration lines only
}

TEST_F(C2Port, IdentifiersAreReadFromTheTarget)
{
    c2sim::target_config config;
    config.device_id = 0x0E;
    config.revision_id = 0xC3;
    sim_bus bus(config);
    c2port_instance *port = add("ids", &bus.ops);
    ASSERT_EQ(write(port, "access", "1"), 1);
    // The target answers low five times, so the sixth sample is the first high one; wait_samples
    // below is therefore 6.
    bus.target.wait_low_samples = 5;
    // Identifiers are printed in decimal: 0x0E is 14, and 0xC3 is 12 x 16 + 3 = 195.
    EXPECT_EQ(read(port, "dev_id"), "14\n");
    EXPECT_EQ(read(port, "rev_id"), "195\n");
    // Each identifier takes two frames, an address write that selects the register and a data
    // read. Frame 2 is thus the second address write.
    ASSERT_EQ(bus.target.frames.size(), 4u);
    EXPECT_EQ(bus.target.frames[0].type, c2sim::frame::address_write);
    EXPECT_EQ(bus.target.frames[0].byte, 0x00);
    EXPECT_EQ(bus.target.frames[1].type, c2sim::frame::data_read);
    EXPECT_EQ(bus.target.frames[1].wait_samples, 6);
    EXPECT_EQ(bus.target.frames[2].byte, 0x01);
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(bus.target.violations.empty()) << bus.target.violations.front();
}

TEST_F(C2Port, IdentifierReadTimeOutIsReportedThenRecovers)
{
    sim_bus bus;
    c2port_instance *port = add("silent", &bus.ops);
    ASSERT_EQ(write(port, "access", "1"), 1);
    bus.target.fail_waits = 1;
    EXPECT_EQ(read(port, "dev_id"), "error -5");
    EXPECT_TRUE(logged(3, "c2port0", "cannot read from silent\n"));
    // The target counts a frame as abandoned only once another one begins, which is why the count
    // becomes 1 after the next read.
    EXPECT_EQ(bus.target.abandoned_frames, 0);  // nothing followed it yet

    // The abandoned frame does not disturb the next one.
    EXPECT_EQ(read(port, "dev_id"), "10\n");
    EXPECT_EQ(bus.target.abandoned_frames, 1);
    EXPECT_TRUE(bus.target.violations.empty()) << bus.target.violations.front();
}

TEST_F(C2Port, ResetPulsesC2ckLowFor25Microseconds)
{
    sim_bus bus;
    c2port_instance *port = add("reset", &bus.ops);
    open_flash(port);
    ASSERT_TRUE(bus.target.programming_enabled());

    bus.target.clear_records();
    // The text written is ignored; the result 8 is its length.
    EXPECT_EQ(write(port, "reset", "anything"), 8);
    EXPECT_EQ(bus.target.resets, 1);
    // The low phase must last from 25,000 up to, but not including, 26,000 ns.
    EXPECT_GE(bus.target.last_reset_low_ns, 25000u);
    EXPECT_LT(bus.target.last_reset_low_ns, 26000u);
    // A low phase this long must count as a reset and not as a clock strobe too.
    EXPECT_EQ(bus.target.strobes, 0);
    EXPECT_FALSE(bus.target.programming_enabled());
    // The reset took the target out of programming mode, so the driver's flag has to follow.
    EXPECT_EQ(read(port, "flash_access"), "0\n");
    // Interrupts must be enabled again once the pulse is over.
    EXPECT_FALSE(kl::irqs_disabled());
    EXPECT_TRUE(bus.target.violations.empty()) << bus.target.violations.front();

    // Without access the pulse is refused and no line moves.
    ASSERT_EQ(write(port, "access", "0"), 1);
    bus.target.clear_records();
    EXPECT_EQ(write(port, "reset", "1"), -16);
    EXPECT_TRUE(bus.target.trace.empty());
    // clear_records() does not touch this counter, so it still shows the first reset and no second
    // one.
    EXPECT_EQ(bus.target.resets, 1);
}

// Removing a port waits for handlers still running on its files, and no
// handler starts on them afterwards.
TEST_F(C2Port, UnregisterWaitsForRunningHandlers)
{
    scripted_bus bus;
    c2port_instance *port = add("busy", &bus.ops);
    // Without access, dev_id would be refused before reaching the bus, and the handler could not
    // be held there.
    ASSERT_EQ(write(port, "access", "1"), 1);

    std::atomic<bool> in_handler{false}, release{false};
    // Runs on the reader's thread in the middle of the handler and keeps it there until release is
    // set. Afterwards it reports a high line for each sample.
    bus.read_level = [&](int) {
        in_handler = true;
        while (!release)
            std::this_thread::yield();
        return 1;
    };
    std::string result;
    std::thread reader([&] { result = read(port, "dev_id"); });
    // Removal may start only once the handler is really running, or there would be nothing to wait
    // for.
    while (!in_handler)
        std::this_thread::yield();

    std::atomic<bool> removed{false};
    // This test unregisters the port itself, so the fixture must not do it a second time.
    ports.clear();
    std::thread remover([&] {
        unregister_port(port);
        removed = true;
    });
    // Gives the removal time to return too early. A slow thread can only hide such a fault, not
    // cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed);

    // A port registered meanwhile must not be handed the number whose
    // device still exists.
    scripted_bus other;
    c2port_instance *next = register_port("next", &other.ops);
    // Deliberately not fatal: returning here would destroy two threads not yet joined, which ends
    // the whole process.
    EXPECT_FALSE(is_error(next)) << error_of(next);
    if (!is_error(next)) {
        EXPECT_EQ(next->port_number, 1);
        ports.push_back(next);
    }

    // Lets the handler finish, which in turn lets the removal complete. Both threads are joined
    // before their results are read.
    release = true;
    reader.join();
    remover.join();
    EXPECT_TRUE(removed);
    // Eight bits sampled high give 255, so the handler completed its read although the removal was
    // already waiting.
    EXPECT_EQ(result, "255\n");

    std::string text;
    EXPECT_LT(kdevice::read_file("/sys/class/c2port/c2port0/dev_id", text), 0);
}

}  // namespace
