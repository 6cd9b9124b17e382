// The C2 frames, driven directly on a port whose bus only records the lines
// and plays back C2D levels.

#include "platform/kernel/klayer.h"
#include "tests/unit/c2port/c2port_fixture.h"

namespace {

using c2sim::line_event;

using write_ar_fn = void (*)(c2port_instance *, unsigned char);
using read_ar_fn = int (*)(c2port_instance *, unsigned char *);
using write_dr_fn = int (*)(c2port_instance *, unsigned char);
using read_dr_fn = int (*)(c2port_instance *, unsigned char *);

// Checks the four C2 frame routines, address and data, write and read, by the line activity they
// cause. Each test sets the C2D levels to be played back, calls a routine on the port, and
// compares the recorded events, the result and sometimes the clock. In a summary, S is a clock
// strobe, D0 and D1 mean C2D driven or released, d is a level put on C2D and r a level sampled
// from it. Events and the sample counter build up across calls, so a test that runs several frames
// must reset them or count the total.
class C2Frames : public c2test::C2PortTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before the port is added and the routines are looked up by
        // name.
        C2PortTest::SetUp();
        port = add("frames", &bus.ops);
        ASSERT_NE(port, nullptr);
        // Drops anything recorded while the port was being added, so summaries and strobe counts
        // begin with the first frame.
        bus.events.clear();
        write_ar = routine<write_ar_fn>("c2port_write_ar");
        read_ar = routine<read_ar_fn>("c2port_read_ar");
        write_dr = routine<write_dr_fn>("c2port_write_dr");
        read_dr = routine<read_dr_fn>("c2port_read_dr");
    }

    int strobes() const
    {
        int n = 0;
        // Counts falling edges only, so a strobe, which drives C2CK low and then high, counts
        // once.
        for (const auto &e : bus.events)
            if (e.kind == line_event::drive_c2ck && e.value == 0)
                n++;
        return n;
    }

    c2test::scripted_bus bus;
    c2port_instance *port = nullptr;
    write_ar_fn write_ar = nullptr;
    read_ar_fn read_ar = nullptr;
    write_dr_fn write_dr = nullptr;
    read_dr_fn read_dr = nullptr;
};

TEST_F(C2Frames, AddressWriteSendsInstructionThenAddressLowBitFirst)
{
    write_ar(port, 0xB4);
    // START, INS 1 1, address 0xB4 from bit 0 up, C2D released, STOP.
    EXPECT_EQ(bus.summary(),
              "S D0 d1 S d1 S d0 S d0 S d1 S d0 S d1 S d1 S d0 S d1 S D1 S");
}

TEST_F(C2Frames, DataWriteSendsInstructionLengthAndData)
{
    EXPECT_EQ(write_dr(port, 0x5A), 0);
    // INS 1 0, LENGTH 0 0, data 0x5A from bit 0 up, then one WAIT sample
    // that reads ready, and STOP.
    EXPECT_EQ(bus.summary(),
              "S D0 d1 S d0 S d0 S d0 S d0 S d1 S d0 S d1 S d1 S d0 S d1 S d0 S D1 S r1 S");
}

// level maps a sample's index, counted from 0, to the C2D level played back for it.
struct read_case {
    const char *name;
    std::function<int(int)> level;
    unsigned char expected;
};

TEST_F(C2Frames, AddressReadTakesTheFirstSampleAsBitZero)
{
    const read_case cases[] = {
        {"always high", [](int) { return 1; }, 0xFF},
        {"high on the first sample only", [](int i) { return i == 0; }, 0x01},
        {"high on the last sample only", [](int i) { return i == 7; }, 0x80},
        {"alternating", [](int i) { return i % 2; }, 0xAA},
    };
    for (const auto &c : cases) {
        bus.events.clear();
        // The sample index restarts at 0 for each case; otherwise the second case would begin at
        // index 8 and never see its high first sample.
        bus.reads = 0;
        bus.read_level = c.level;
        // 0x5C matches none of the expected values, so a read that leaves status untouched fails.
        unsigned char status = 0x5C;
        EXPECT_EQ(read_ar(port, &status), 0) << c.name;
        EXPECT_EQ(status, c.expected) << c.name;
        // START, INS 0 1, C2D released, then eight strobes each followed by its sample, and STOP.
        // No WAIT sample comes before the data, unlike in a data read.
        EXPECT_EQ(bus.summary(), "S D0 d0 S d1 S D1 S r" + std::to_string(c.level(0) ? 1 : 0) +
                                     " S r" + std::to_string(c.level(1) ? 1 : 0) +
                                     " S r" + std::to_string(c.level(2) ? 1 : 0) +
                                     " S r" + std::to_string(c.level(3) ? 1 : 0) +
                                     " S r" + std::to_string(c.level(4) ? 1 : 0) +
                                     " S r" + std::to_string(c.level(5) ? 1 : 0) +
                                     " S r" + std::to_string(c.level(6) ? 1 : 0) +
                                     " S r" + std::to_string(c.level(7) ? 1 : 0) + " S")
            << c.name;
    }
}

TEST_F(C2Frames, DataReadWaitsUpToTwentySamples)
{
    // 19 low WAIT samples, ready on the 20th, then 0xA5 from bit 0 up.
    bus.read_level = [](int i) {
        // Index 19 is the last WAIT sample allowed, so this is the slowest answer that still
        // succeeds. The data bits then take indexes 20 to 27, which the shift brings back to bits
        // 0 to 7.
        if (i < 19)
            return 0;
        if (i == 19)
            return 1;
        return (0xA5 >> (i - 20)) & 1;
    };
    unsigned char data = 0;
    EXPECT_EQ(read_dr(port, &data), 0);
    EXPECT_EQ(data, 0xA5);
    // START, two INS and two LENGTH bits, 20 WAIT strobes, 8 data bits and STOP: 34 in all.
    EXPECT_EQ(strobes(), 1 + 4 + 20 + 8 + 1);
    EXPECT_EQ(bus.events.back().kind, line_event::drive_c2ck);  // ends with STOP
}

TEST_F(C2Frames, DataReadSendsInstructionAndLengthThenWaitsAndSamples)
{
    // One WAIT sample that reads ready, then 0x01 from bit 0 up.
    bus.read_level = [](int i) { return i <= 1 ? 1 : 0; };
    unsigned char data = 0;
    EXPECT_EQ(read_dr(port, &data), 0);
    // Only sample 1 is data here; counting the WAIT sample as bit 0 would give 0x03.
    EXPECT_EQ(data, 0x01);
    // START, INS 0 0, LENGTH 0 0, C2D released, WAIT, 8 samples, STOP.
    EXPECT_EQ(bus.summary(),
              "S D0 d0 S d0 S d0 S d0 S D1 S r1 S r1 S r0 S r0 S r0 S r0 S r0 S r0 S r0 S");
}

TEST_F(C2Frames, DataReadTimesOutWithoutStop)
{
    bus.read_level = [](int) { return 0; };
    unsigned char data = 0x77;
    const std::uint64_t start = kl::clock_ns();
    EXPECT_EQ(read_dr(port, &data), -5);
    // A read that times out leaves the caller's byte as it was.
    EXPECT_EQ(data, 0x77);
    EXPECT_EQ(bus.reads, 20);
    // START, INS and LENGTH, 20 WAIT samples; no STOP after the last one.
    EXPECT_EQ(strobes(), 1 + 4 + 20);
    // The last event is the failed sample itself, so no strobe followed it.
    EXPECT_EQ(bus.events.back().kind, line_event::read_c2d);
    // C2D is left released.
    int last_direction = -1;
    // The last direction event wins; starting from -1 makes the check fail if no direction was
    // ever set.
    for (const auto &e : bus.events)
        if (e.kind == line_event::set_direction)
            last_direction = e.value;
    EXPECT_EQ(last_direction, 1);
    // Each of the 25 strobes takes 2 us, each failed sample 1 us more.
    EXPECT_GE(kl::clock_ns() - start, (25 * 2 + 20) * 1000u);
}

TEST_F(C2Frames, DataWriteTimesOutWithoutStop)
{
    bus.read_level = [](int) { return 0; };
    EXPECT_EQ(write_dr(port, 0x01), -5);
    // The eight data bits go out before the wait, so a write that times out has already sent its
    // whole byte: 33 strobes.
    EXPECT_EQ(strobes(), 1 + 4 + 8 + 20);
    EXPECT_EQ(bus.events.back().kind, line_event::read_c2d);
}

TEST_F(C2Frames, EveryStrobeMasksInterruptsOnlyAroundItsLowPhase)
{
    write_ar(port, 0x00);
    unsigned char b;
    read_ar(port, &b);
    EXPECT_EQ(write_dr(port, 0x33), 0);
    EXPECT_EQ(read_dr(port, &b), 0);
    // Interrupts must be enabled again once the frames are done, not just between the recorded
    // events.
    EXPECT_FALSE(kl::irqs_disabled());

    int strobes_seen = 0;
    // Walks the events of all four frames together, taking each strobe as a pair of neighbouring
    // events.
    for (std::size_t i = 0; i < bus.events.size(); i++) {
        const auto &e = bus.events[i];
        if (e.kind != line_event::drive_c2ck) {
            // Data and direction changes happen between strobes.
            EXPECT_FALSE(e.irqs_masked) << "event " << i;
            continue;
        }
        // A rising edge is consumed together with its falling edge below, so a high level met here
        // would have no low phase before it.
        ASSERT_EQ(e.value, 0) << "event " << i;
        ASSERT_LT(i + 1, bus.events.size());
        const auto &rise = bus.events[i + 1];
        // The rise must be the very next event: nothing may be sampled or changed on C2D while the
        // clock is low.
        ASSERT_EQ(rise.kind, line_event::drive_c2ck);
        ASSERT_EQ(rise.value, 1);
        EXPECT_TRUE(e.irqs_masked);
        EXPECT_TRUE(rise.irqs_masked);
        // The low phase lasts at least 1 us by the recorded times.
        EXPECT_GE(rise.ns - e.ns, 1000u);
        strobes_seen++;
        // Steps over the rise just checked; the loop's own increment then moves to the event after
        // the strobe.
        i++;
    }
    // Address frames take START, 2 INS, 8 bits and STOP, which is 12. Data frames add 2 LENGTH
    // bits and one WAIT that reads ready at once, which is 15.
    EXPECT_EQ(strobes_seen, 12 + 12 + 15 + 15);
}

}  // namespace
