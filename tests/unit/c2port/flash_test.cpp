// Flash programming through the attribute files against the simulated
// target: enabling, erase, block reads and writes, their limits, and every
// failure followed by an operation that succeeds.

#include <numeric>
#include <random>
#include <atomic>
#include <thread>

#include "platform/kernel/device.h"
#include "platform/kernel/klayer.h"
#include "tests/unit/c2port/c2port_fixture.h"

namespace {

using c2sim::frame;
using c2test::sim_bus;

// Compares level, device and the whole text, closing newline included. It scans everything logged
// since the last kl::log_clear(), so a test that provokes the same failure repeatedly must clear
// the log before each round, or an older entry would satisfy the check.
bool logged(int level, const std::string &device, const std::string &text)
{
    for (const auto &e : kl::log_entries())
        if (e.level == level && e.device == device && e.text == text)
            return true;
    return false;
}

// Gives each test one port, "flashbus", on a simulated target. Tests work through the port's
// attribute files and then look into bus.target to see what reached the other side.
class C2Flash : public c2test::C2PortTest {
protected:
    void SetUp() override
    {
        C2PortTest::SetUp();
        port = add("flashbus", &bus.ops);
        // A fatal failure in SetUp keeps the test body from running, so tests can use port without
        // checking it.
        ASSERT_NE(port, nullptr);
    }

    void TearDown() override
    {
        // Applies to each test here: one whose own expectations hold still fails if the target
        // recorded a protocol violation.
        EXPECT_EQ(bus.target.violations, std::vector<std::string>{});
        C2PortTest::TearDown();
    }

    // Makes one read call and returns its raw result: a byte count that may be smaller than asked,
    // 0 at the end of the flash, or a negative error. Tests of limits need this; read_all() hides
    // short transfers.
    long read_data(void *buf, long long offset, std::size_t count)
    {
        return kdevice::read_bin(path(port, "flash_data"), buf, offset, count);
    }
    // Makes one write call, so a short count or an error reaches the test unchanged.
    long write_data(const void *buf, long long offset, std::size_t count)
    {
        return kdevice::write_bin(path(port, "flash_data"), buf, offset, count);
    }

    // As a user-space reader or writer would: further calls for the rest.
    std::vector<std::uint8_t> read_all(long long offset, std::size_t count)
    {
        std::vector<std::uint8_t> out(count);
        std::size_t done = 0;
        while (done < count) {
            // Buffer position and flash offset both advance by done. At 128 bytes a call, reading
            // 8192 bytes takes 64 rounds.
            long n = read_data(out.data() + done, offset + done, count - done);
            EXPECT_GT(n, 0);
            // EXPECT_GT does not leave the loop. Without this break a result of 0 would repeat
            // forever and a negative one would move done backwards.
            if (n <= 0)
                break;
            done += n;
        }
        // Drops the part never filled, so an incomplete read differs from the expected data by its
        // length.
        out.resize(done);
        return out;
    }
    void write_all(const std::vector<std::uint8_t> &data, long long offset)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            long n = write_data(data.data() + done, offset + done, data.size() - done);
            // Leaves only this helper, which has to return void for it; the caller goes on, and
            // its own comparison of the flash then fails too.
            ASSERT_GT(n, 0);
            done += n;
        }
    }

    // Data bytes of the FPDAT Data Write frames, in order.
    std::vector<std::uint8_t> written_bytes() const
    {
        std::vector<std::uint8_t> out;
        // The filter looks at frame type and completion, not at the register addressed. Commands
        // and parameters are therefore included, and so are the two bytes sent by enabling, unless
        // the records are cleared after open_flash().
        for (const frame &f : bus.target.frames)
            if (f.type == frame::data_write && f.completed)
                out.push_back(f.byte);
        return out;
    }

    // The port is registered with a pointer to this object's ops. As a fixture member it exists
    // until after TearDown.
    sim_bus bus;
    c2port_instance *port = nullptr;
};

TEST_F(C2Flash, EnablingNeedsAccess)
{
    EXPECT_EQ(write(port, "flash_access", "1"), -16);
    EXPECT_TRUE(logged(3, "c2port0", "cannot enable flashbus flash programming\n"));
    EXPECT_EQ(read(port, "flash_access"), "0\n");
    // Access is still off here, yet the answer is -22 and not -16: the text is checked before the
    // access flag.
    EXPECT_EQ(write(port, "flash_access", "on"), -22);
}

TEST_F(C2Flash, EnablingSendsTheFpctlSequenceAndWaits)
{
    ASSERT_EQ(write(port, "access", "1"), 1);
    // Leaves only the frames of the enabling step in the records, so they can be checked by index
    // from 0.
    bus.target.clear_records();
    const std::uint64_t start = kl::clock_ns();
    EXPECT_EQ(write(port, "flash_access", "1"), 1);
    // Time is taken from the kernel layer's clock in nanoseconds, so the bound is 25 ms. There is
    // no upper limit.
    EXPECT_GE(kl::clock_ns() - start, 25'000'000u);
    // One address write selects register 0x02, and both data writes, 0x02 and then 0x01, go to it
    // without selecting it again.
    ASSERT_EQ(bus.target.frames.size(), 3u);
    EXPECT_EQ(bus.target.frames[0].type, frame::address_write);
    EXPECT_EQ(bus.target.frames[0].byte, 0x02);
    EXPECT_EQ(bus.target.frames[1].type, frame::data_write);
    EXPECT_EQ(bus.target.frames[1].byte, 0x02);
    EXPECT_EQ(bus.target.frames[2].type, frame::data_write);
    EXPECT_EQ(bus.target.frames[2].byte, 0x01);
    // Asks the target itself; the file read below only reports the driver's flag.
    EXPECT_TRUE(bus.target.programming_enabled());
    EXPECT_EQ(read(port, "flash_access"), "1\n");

    // 0 clears the flag and sends nothing.
    bus.target.clear_records();
    EXPECT_EQ(write(port, "flash_access", "0"), 1);
    EXPECT_TRUE(bus.target.trace.empty());
    EXPECT_EQ(read(port, "flash_access"), "0\n");
}

TEST_F(C2Flash, EnableTimeOutKeepsTheFlagThenRecovers)
{
    ASSERT_EQ(write(port, "access", "1"), 1);
    // Makes a single wait fail, so the second attempt below needs no further preparation.
    bus.target.fail_waits = 1;
    EXPECT_EQ(write(port, "flash_access", "1"), -5);
    EXPECT_TRUE(logged(3, "c2port0", "cannot enable flashbus flash programming\n"));
    // The flag reads 1 although the target is not in programming mode, so the flag alone does not
    // tell the target's state.
    EXPECT_EQ(read(port, "flash_access"), "1\n");
    EXPECT_FALSE(bus.target.programming_enabled());

    // The flag is already 1 at this point. The write must send the sequence again regardless, or
    // the target could not be enabled after a failure.
    EXPECT_EQ(write(port, "flash_access", "1"), 1);
    EXPECT_TRUE(bus.target.programming_enabled());
}

TEST_F(C2Flash, OperationsNeedBothFlags)
{
    std::uint8_t buf[4] = {1, 2, 3, 4};
    // Neither flag; then access only.
    for (int step = 0; step < 2; step++) {
        bus.target.clear_records();
        kl::log_clear();
        EXPECT_EQ(write(port, "flash_erase", "1"), -16);
        EXPECT_EQ(read_data(buf, 0, 4), -16);
        EXPECT_EQ(write_data(buf, 0, 4), -16);
        EXPECT_TRUE(bus.target.trace.empty());
        // Unlike a refused write to flash_access, these refusals leave no log entry.
        EXPECT_TRUE(kl::log_entries().empty());
        // Prepares the next round: step 0 ran with both flags off, step 1 runs with access on and
        // flash_access still off. After step 1 the write has no effect on any check.
        ASSERT_EQ(write(port, "access", "1"), 1);
    }
}

TEST_F(C2Flash, EraseWriteAndReadBackTheWholeFlash)
{
    open_flash(port);
    // Two passes over 8192 bytes follow; this test looks at flash contents and the erase count,
    // not at line events.
    bus.target.keep_trace = false;
    // Starts from 0x00 so that the 0xFF found afterwards can only come from the erase.
    std::fill(bus.target.flash.begin(), bus.target.flash.end(), 0x00);

    EXPECT_EQ(write(port, "flash_erase", "1\n"), 2);
    EXPECT_EQ(bus.target.erases, 1);
    EXPECT_EQ(bus.target.flash, std::vector<std::uint8_t>(8192, 0xFF));

    std::vector<std::uint8_t> data(8192);
    // The fixed seed gives the same bytes on each run. Varied contents expose a block that is
    // repeated or put at the wrong offset, which a constant fill would not.
    std::mt19937 rng(7);
    for (auto &b : data)
        b = static_cast<std::uint8_t>(rng());
    write_all(data, 0);
    // Compares the target's memory directly before reading through the file, so a fault in writing
    // can be told from one in reading.
    EXPECT_EQ(bus.target.flash, data);
    EXPECT_EQ(read_all(0, data.size()), data);
    EXPECT_EQ(read_data(data.data(), 8192, 16), 0);
}

TEST_F(C2Flash, TransfersAreCutAtTheLimitAndTheEnd)
{
    open_flash(port);
    std::vector<std::uint8_t> buf(512);
    // A read yields the smallest of the request, 128, and what is left: 300 becomes 128, and from
    // 8182 only 8192 - 8182 = 10 bytes remain. At the end or beyond it the result is 0, not an
    // error.
    EXPECT_EQ(read_data(buf.data(), 0, 300), 128);
    EXPECT_EQ(read_data(buf.data(), 8182, 128), 10);
    EXPECT_EQ(read_data(buf.data(), 8192, 128), 0);
    EXPECT_EQ(read_data(buf.data(), 100000, 1), 0);
    EXPECT_EQ(read_data(buf.data(), 10, 0), 0);

    bus.target.clear_records();
    // 8192 - 8100 leaves 92 bytes of the 200 asked for.
    EXPECT_EQ(write_data(buf.data(), 8100, 200), 92);
    // Command, then address high and low byte and the length.
    std::vector<std::uint8_t> sent = written_bytes();
    // Must be fatal, because the iterator begin() + 4 below needs at least four elements.
    ASSERT_GE(sent.size(), 4u);
    // 8100 is 0x1FA4, sent as 0x1F and 0xA4, and 0x5C is 92. The length on the wire is thus the
    // shortened one, not the 200 requested.
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + 4),
              (std::vector<std::uint8_t>{0x07, 0x1F, 0xA4, 0x5C}));

    kl::log_clear();
    // A read at this offset returns 0, but a write that has data fails: a writer repeating its
    // calls until everything is taken would never finish on 0.
    EXPECT_EQ(write_data(buf.data(), 8192, 1), -22);
    EXPECT_TRUE(logged(3, "c2port0", "cannot write flashbus flash\n"));
}

TEST_F(C2Flash, EmptyWriteTouchesNoLine)
{
    open_flash(port);
    bus.target.clear_records();
    std::uint8_t b = 0;
    EXPECT_EQ(write_data(&b, 0, 0), 0);
    // One byte at this offset is refused with -22, so an empty write has to be answered before the
    // offset is checked.
    EXPECT_EQ(write_data(&b, 8192, 0), 0);
    EXPECT_TRUE(bus.target.trace.empty());
}

TEST_F(C2Flash, BlockWriteSendsEachByteAndLeavesTheLastAnswerUnread)
{
    open_flash(port);
    bus.target.clear_records();
    const std::uint8_t data[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
    EXPECT_EQ(write_data(data, 0x123, 5), 5);
    EXPECT_EQ(written_bytes(),
              (std::vector<std::uint8_t>{0x07, 0x01, 0x23, 0x05, 0x10, 0x20, 0x30, 0x40, 0x50}));
    // After each data byte only status reads until the next byte; after
    // the last one, status reads until OutReady and no Data Read.
    const auto &frames = bus.target.frames;
    // 0 also stands for "not found", which is unambiguous because the command precedes the data.
    // The search is unique too: 0x50 occurs only as the last payload byte, not among 0x07, 0x01,
    // 0x23 and 0x05.
    std::size_t last_data = 0;
    for (std::size_t i = 0; i < frames.size(); i++)
        if (frames[i].type == frame::data_write && frames[i].byte == 0x50)
            last_data = i;
    ASSERT_GT(last_data, 0u);
    for (std::size_t i = last_data + 1; i < frames.size(); i++)
        EXPECT_EQ(frames[i].type, frame::address_read);
    // Masks out the one bit of interest; the other status bits may have any value.
    EXPECT_TRUE(frames.back().byte & c2sim::status_out_ready);
    EXPECT_EQ(std::vector<std::uint8_t>(bus.target.flash.begin() + 0x123,
                                        bus.target.flash.begin() + 0x128),
              std::vector<std::uint8_t>(data, data + 5));
}

TEST_F(C2Flash, TopOfA64KiBFlash)
{
    c2sim::target_config config;
    // 256 x 256 gives 65,536 bytes, so the last byte is at 65535, the highest address that fits
    // the two address bytes of a block command.
    config.flash_blocks = 256;
    config.flash_block_size = 256;
    sim_bus big(config);
    c2port_instance *p = add("big", &big.ops);
    open_flash(p);
    big.target.clear_records();
    const std::uint8_t data[2] = {0xAB, 0xCD};
    // Only one byte is left from 65535, so one of the two is taken.
    EXPECT_EQ(kdevice::write_bin(path(p, "flash_data"), data, 65535, 2), 1);
    EXPECT_EQ(big.target.flash[65535], 0xAB);
    std::uint8_t back[2] = {0, 0};
    EXPECT_EQ(kdevice::read_bin(path(p, "flash_data"), back, 65535, 2), 1);
    EXPECT_EQ(back[0], 0xAB);
    // Cut to 16 bits, 65536 would turn into address 0. The result 0 shows that the end is
    // recognised before the address is shortened.
    EXPECT_EQ(kdevice::read_bin(path(p, "flash_data"), back, 65536, 2), 0);
    // TearDown looks only at the fixture's own bus, so this second target is checked here.
    EXPECT_EQ(big.target.violations, std::vector<std::string>{});
}

TEST_F(C2Flash, RejectedCommandsThenSuccess)
{
    open_flash(port);
    std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    struct case_t {
        std::uint8_t command;
        const char *message;
        // Each operation runs twice, first to fail and then to succeed. The lambdas capture by
        // reference, so they must not outlive buf or the fixture.
        std::function<long()> run;
    };
    const case_t cases[] = {
        {0x07, "cannot write flashbus flash\n", [&] { return write_data(buf, 0, 8); }},
        {0x06, "cannot read flashbus flash\n", [&] { return read_data(buf, 0, 8); }},
        {0x03, "cannot erase flashbus flash\n", [&] { return write(port, "flash_erase", "1"); }},
    };
    for (const auto &c : cases) {
        kl::log_clear();
        // Replaces the whole table, so nothing from the previous case remains. The second run
        // succeeds without resetting it, so the entry serves for one answer only.
        bus.target.wrong_response = {{c.command, 0x0E}};
        // A refusal by the target gives -16, while a wait that runs out gives -5.
        EXPECT_EQ(c.run(), -16) << c.message;
        EXPECT_TRUE(logged(3, "c2port0", c.message)) << c.message;
        EXPECT_GT(c.run(), 0) << c.message;
    }
}

TEST_F(C2Flash, OutReadyNeverSetThenSuccess)
{
    open_flash(port);
    std::uint8_t buf[8] = {};
    struct case_t {
        const char *message;
        std::function<long()> run;
    };
    const case_t cases[] = {
        {"cannot erase flashbus flash\n", [&] { return write(port, "flash_erase", "1"); }},
        {"cannot read flashbus flash\n", [&] { return read_data(buf, 0, 8); }},
        {"cannot write flashbus flash\n", [&] { return write_data(buf, 0, 8); }},
    };
    bus.target.keep_trace = false;
    for (const auto &c : cases) {
        kl::log_clear();
        bus.target.out_ready_stuck = true;
        // The counter is a running total, so each case measures its own difference.
        const int before = bus.target.status_reads;
        EXPECT_EQ(c.run(), -5) << c.message;
        // The command's InBusy poll, then 10,000 reads for OutReady.
        EXPECT_EQ(bus.target.status_reads - before, 2 + 10000) << c.message;
        EXPECT_TRUE(logged(3, "c2port0", c.message)) << c.message;
        // The target took the command and is waiting for the rest of it;
        // reset it and start over.
        bus.target.out_ready_stuck = false;
        // The reset ends programming mode and clears flash_access, so enabling has to be repeated
        // before the operation can be tried again.
        ASSERT_EQ(write(port, "reset", "1"), 1);
        ASSERT_EQ(write(port, "flash_access", "1"), 1);
        EXPECT_GT(c.run(), 0) << c.message;
    }
}

TEST_F(C2Flash, InBusyNeverClearedFailsThePoll)
{
    open_flash(port);
    // Far more busy answers than the poll waits for, so its limit ends it.
    bus.target.in_busy_reads = 1000;
    const int before = bus.target.status_reads;
    EXPECT_EQ(write(port, "flash_erase", "1"), -5);
    // The InBusy poll gives up after 20 status reads, whereas the wait for OutReady allows 10,000.
    EXPECT_EQ(bus.target.status_reads - before, 20);
    EXPECT_TRUE(logged(3, "c2port0", "cannot erase flashbus flash\n"));

    // The target is still busy with that command: reset and start over.
    bus.target.in_busy_reads = 1;
    ASSERT_EQ(write(port, "reset", "1"), 1);
    ASSERT_EQ(write(port, "flash_access", "1"), 1);
    EXPECT_EQ(write(port, "flash_erase", "1"), 1);
}

// A WAIT time-out in any data frame of a block transfer fails the call
// with -5.  The target may then be half-way through a command, so the user
// recovers as with real hardware: reset, enable programming, and go again.
TEST_F(C2Flash, WaitTimeOutInEveryDataFrameThenSuccess)
{
    open_flash(port);
    bus.target.keep_trace = false;
    const std::uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    std::uint8_t back[4] = {};

    // Data frames of a 4-byte transfer: the command, its response, the three
    // parameters, their response, then one per data byte.
    const int frames_per_transfer = 1 + 1 + 3 + 1 + 4;
    struct case_t {
        const char *message;
        std::function<long()> run;
    };
    const case_t cases[] = {
        {"cannot write flashbus flash\n", [&] { return write_data(data, 4, 4); }},
        {"cannot read flashbus flash\n", [&] { return read_data(back, 4, 4); }},
    };
    for (const auto &c : cases) {
        // k runs from 0 to 9. With k = 0 the command itself times out; six frames precede the
        // payload, so k = 6 hits the first data byte and k = 9 the last.
        for (int k = 0; k < frames_per_transfer; k++) {
            kl::log_clear();
            bus.target.fail_after_data_frames = k;
            EXPECT_EQ(c.run(), -5) << c.message << "data frame " << k;
            EXPECT_TRUE(logged(3, "c2port0", c.message)) << c.message << "data frame " << k;
            // Turns the injected failure off, or the recovery below would be counted against it as
            // well.
            bus.target.fail_after_data_frames = -1;

            ASSERT_EQ(write(port, "reset", "1"), 1);
            ASSERT_EQ(write(port, "flash_access", "1"), 1);
            // Every round writes the same four bytes to the same place. Without an erase, bytes
            // left from an earlier round could make a write that did nothing look correct.
            ASSERT_EQ(write(port, "flash_erase", "1"), 1);
            ASSERT_EQ(write_data(data, 4, 4), 4) << "data frame " << k;
            ASSERT_EQ(read_data(back, 4, 4), 4) << "data frame " << k;
            EXPECT_EQ(std::vector<std::uint8_t>(back, back + 4),
                      std::vector<std::uint8_t>(data, data + 4));
        }
    }
}

// A confirmation byte the target never acknowledged must not let the erase
// go on: the next byte would land in the wrong step, and the erase would be
// reported done with nothing erased.
TEST_F(C2Flash, EraseWaitTimeOutThenSuccess)
{
    open_flash(port);
    // Data frames of an erase: the command, its response, three confirmation
    // bytes.
    for (int k = 0; k < 5; k++) {
        kl::log_clear();
        bus.target.fail_after_data_frames = k;
        // k = 0 and 1 stop at the command and its response, k = 2 to 4 at one of the confirmation
        // bytes.
        EXPECT_EQ(write(port, "flash_erase", "1"), -5) << "data frame " << k;
        EXPECT_TRUE(logged(3, "c2port0", "cannot erase flashbus flash\n"));
        bus.target.fail_after_data_frames = -1;
        ASSERT_EQ(write(port, "reset", "1"), 1);
        ASSERT_EQ(write(port, "flash_access", "1"), 1);
        // Taken after the failed attempt, so the retry alone must account for exactly one erase.
        const int erases = bus.target.erases;
        EXPECT_EQ(write(port, "flash_erase", "1"), 1);
        EXPECT_EQ(bus.target.erases, erases + 1);
    }
}

// Identifier reads and flash reads of one port from two threads: the port's
// mutex keeps their frames apart, so the target sees whole transactions.
TEST_F(C2Flash, TransactionsOfOnePortDoNotInterleave)
{
    open_flash(port);
    bus.target.keep_trace = false;
    // Byte n holds the value n, so a block read from 128 must begin with 128 and end with 255.
    std::iota(bus.target.flash.begin(), bus.target.flash.begin() + 256, 0);

    std::atomic<bool> go{false};
    // Filled only by the identifier thread and examined only after join(), so it needs no lock.
    std::vector<std::string> ids;
    std::thread identifier([&] {
        // Holds the identifier thread until the main thread is about to start its own reads, so
        // that the two loops overlap.
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 2000; i++)
            ids.push_back(read(port, "dev_id"));
    });
    go = true;
    int good_reads = 0;
    for (int i = 0; i < 100; i++) {
        std::uint8_t buf[128] = {};
        // Checks the count and both ends of the block, since an identifier answer mixed into the
        // data could replace or shift bytes without changing the count.
        if (read_data(buf, 128, 128) == 128 && buf[0] == 128 && buf[127] == 255)
            good_reads++;
    }
    // Must come before ids is examined; otherwise the vector could still be growing.
    identifier.join();
    EXPECT_EQ(good_reads, 100);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "10\n"), 2000);
}

}  // namespace
