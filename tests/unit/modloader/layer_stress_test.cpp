// The kernel-services layer driven from every side at once, for a few
// seconds: dummy is loaded and unloaded, links of its kind are created and
// deleted, packets are sent, statistics and carriers read and switched,
// addresses changed and read back and time-stamp information read through
// devices found by name, while a bus-driver module comes and goes with its
// C2 port, whose attribute files are read and written, and the C2 port core
// refuses to go before it.  Every result must be one the operation may give,
// a device's counters must match the packets it took, an address must be
// one that was set, and at the end nothing may be left loaded or
// registered.  The thread-sanitizer build runs this test as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/kernel/device.h"
#include "tests/unit/modloader/kl_fixture.h"

namespace {

constexpr auto run_time = std::chrono::seconds(3);
const char *const link_names[] = {"stress0", "stress1", "stress2", "stress3"};
const std::string port_files = "/sys/class/c2port/c2port0/";

// What one thread did: results by operation, and results that the
// operation may not give.
struct tally {
    std::map<std::string, std::map<long, long>> results;
    std::vector<std::string> unexpected;

    void count(const std::string &what, long r, std::initializer_list<long> allowed)
    {
        ++results[what][r];
        if (std::find(allowed.begin(), allowed.end(), r) == allowed.end() && unexpected.size() < 20)
            unexpected.push_back(what + " gave " + std::to_string(r));
    }
    void merge(const tally &other)
    {
        for (const auto &[what, by_result] : other.results)
            for (const auto &[r, n] : by_result)
                results[what][r] += n;
        unexpected.insert(unexpected.end(), other.unexpected.begin(), other.unexpected.end());
    }
    long of(const std::string &what, long r) const
    {
        auto it = results.find(what);
        if (it == results.end())
            return 0;
        auto n = it->second.find(r);
        return n == it->second.end() ? 0 : n->second;
    }
};

// Senders pass it together; the thread that checks dummy0's counters closes
// it, so that no packet is on its way while it reads them.  Closing waits
// for the senders inside and keeps new ones out even while they keep coming.
class send_gate {
public:
    void enter()
    {
        std::unique_lock<std::mutex> l(lock_);
        changed_.wait(l, [this] { return !closed_; });
        ++inside_;
    }
    void leave()
    {
        std::lock_guard<std::mutex> l(lock_);
        if (--inside_ == 0)
            changed_.notify_all();
    }
    void close()
    {
        std::unique_lock<std::mutex> l(lock_);
        changed_.wait(l, [this] { return !closed_; });
        closed_ = true;
        changed_.wait(l, [this] { return inside_ == 0; });
    }
    void open()
    {
        std::lock_guard<std::mutex> l(lock_);
        closed_ = false;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool closed_ = false;
};

// dummy0 between a load and the unload after it: the packets sent to it
// since its counters were last read, while the gate was closed.
struct counted_device {
    send_gate gate;
    bool counting = false;               // changed with the gate closed
    u64 base_packets = 0, base_bytes = 0;
    std::atomic<u64> packets{0}, bytes{0};
    long checks = 0;
    long mismatches = 0;
    long long packets_missing = 0;       // sent but not counted, over all checks
    std::vector<std::string> first_mismatches;
};

void pause_briefly(std::mt19937 &rng)
{
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
}

// Loads dummy, counts what dummy0 takes until the next unload, compares it
// with dummy0's counters, and unloads it while the senders go on.
void churn_dummy(const std::atomic<bool> &stop, counted_device &c, tally &t)
{
    std::mt19937 rng(1);
    while (!stop.load()) {
        c.gate.close();
        int r = kl::module_load("dummy");
        t.count("load dummy", r, {0});
        const kl::netdev_handle dev = kl::netdev_find("dummy0");
        if (r == 0 && dev) {
            int err = 0;
            rtnl_link_stats64 s = kl::dev_get_stats(dev, &err);
            t.count("read counters of dummy0", err, {0});
            c.base_packets = s.tx_packets;
            c.base_bytes = s.tx_bytes;
            c.packets = 0;
            c.bytes = 0;
            c.counting = true;
        }
        c.gate.open();
        pause_briefly(rng);
        c.gate.close();
        if (c.counting) {
            // Only this thread unloads dummy, so the device found at the
            // load is still there.
            int err = 0;
            rtnl_link_stats64 s = kl::dev_get_stats(dev, &err);
            t.count("read counters of dummy0", err, {0});
            ++c.checks;
            const u64 packets = s.tx_packets - c.base_packets, bytes = s.tx_bytes - c.base_bytes;
            if (packets != c.packets || bytes != c.bytes) {
                ++c.mismatches;
                c.packets_missing += static_cast<long long>(c.packets - packets);
                if (c.first_mismatches.size() < 3)
                    c.first_mismatches.push_back("dummy0 counted " + std::to_string(packets) + " packets and " +
                                                 std::to_string(bytes) + " bytes, sent were " +
                                                 std::to_string(c.packets) + " and " + std::to_string(c.bytes));
            }
            c.counting = false;
        }
        c.gate.open();
        t.count("unload dummy", kl::module_unload("dummy"), {0});
    }
}

// Sends to dummy0 or a link; the first two senders name no processor, the
// other two both name processor 2.
void send_packets(int index, const std::atomic<bool> &stop, counted_device &c, tally &t, long &made)
{
    if (index >= 2)
        kl::set_current_cpu(2);
    std::mt19937 rng(100 + unsigned(index));
    while (!stop.load()) {
        const bool to_dummy0 = rng() % 2;
        const char *name = to_dummy0 ? "dummy0" : link_names[rng() % 4];
        const u32 len = 60 + rng() % 1441;
        c.gate.enter();
        const bool counted = c.counting && to_dummy0;
        if (kl::netdev_handle dev = kl::netdev_find(name)) {
            int r = kl::dev_xmit(dev, kl::skb_alloc(len));
            ++made;
            t.count(counted ? "send to dummy0 while it stays" : "send", r, counted ? std::initializer_list<long>{0}
                                                                                  : std::initializer_list<long>{0, -KE_NODEV});
            if (counted && r == 0) {
                c.packets += 1;
                c.bytes += len;
            }
        }
        c.gate.leave();
    }
}

// The address each thread that configures devices sets.
constexpr u8 set_addresses[2][6] = {{0x02, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}, {0x02, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb}};

// Reads statistics, switches carriers and sets addresses of whatever it
// finds, and reads its time-stamp information.  Two such threads change
// the same devices at once, each to an address of its own, so an address
// read back after a change must be one of the two, never a mix of them.
void read_and_configure(int index, const std::atomic<bool> &stop, tally &t)
{
    std::mt19937 rng(7 + unsigned(index));
    const u8 *address = set_addresses[index];
    while (!stop.load()) {
        const char *name = rng() % 2 ? "dummy0" : link_names[rng() % 4];
        kl::netdev_handle dev = kl::netdev_find(name);
        if (!dev)
            continue;
        int err = 0;
        (void)kl::dev_get_stats(dev, &err);
        t.count("read statistics", err, {0, -KE_NODEV});
        const bool on = rng() % 2;
        t.count("switch carrier", kl::dev_change_carrier(dev, on), {0, -KE_NODEV});
        (void)kl::netif_carrier_ok(dev);
        t.count("set address", kl::dev_set_mac_address(dev, address), {0, -KE_NODEV});
        u8 now[6];
        const int r = kl::dev_get_mac_address(dev, now);
        t.count("read address", r, {0, -KE_NODEV});
        if (r == 0) {
            const bool set =
                std::equal(now, now + 6, set_addresses[0]) || std::equal(now, now + 6, set_addresses[1]);
            t.count("address read back is one that was set", set, {1});
        }
        ethtool_ts_info ts = {};
        t.count("read time-stamp information", kl::dev_get_ts_info(dev, &ts), {0, -KE_NODEV});
    }
}

// Creates and deletes links by name; a creation may load dummy itself.
void churn_links(const std::atomic<bool> &stop, tally &t)
{
    std::mt19937 rng(11);
    while (!stop.load()) {
        const char *name = link_names[rng() % 4];
        if (rng() % 2) {
            kl::link_request req;
            req.kind = "dummy";
            req.ifname = name;
            // -17: the name is taken; -95: dummy went between loading and use.
            t.count("create link", kl::rtnl_newlink(req), {0, -KE_EXIST, -kl::ke_opnotsupp});
        } else {
            t.count("delete link", kl::rtnl_dellink(name), {0, -KE_NOENT});
        }
    }
}

// Loads the bus driver (and with it the core), tries the core first, then
// unloads both in order.
void churn_bus_driver(const std::atomic<bool> &stop, tally &t)
{
    std::mt19937 rng(13);
    while (!stop.load()) {
        t.count("load bus driver", kl::module_load("kltest_c2bus"), {0});
        t.count("unload core before the bus driver", kl::module_unload("core"), {-KE_BUSY});
        pause_briefly(rng);
        t.count("unload bus driver", kl::module_unload("kltest_c2bus"), {0});
        t.count("unload core", kl::module_unload("core"), {0});
    }
}

// Reads and writes the port's attribute files: -2 while there is no port,
// -19 while it is going, -16 while its access is off.
void use_port(int index, const std::atomic<bool> &stop, tally &t)
{
    std::mt19937 rng(17 + unsigned(index));
    std::string out;
    while (!stop.load()) {
        t.count("write access", kdevice::write_file(port_files + "access", rng() % 2 ? "1" : "0"), {1, -KE_NOENT, -KE_NODEV});
        t.count("read access", kdevice::read_file(port_files + "access", out), {2, -KE_NOENT, -KE_NODEV});
        long r = kdevice::read_file(port_files + "dev_id", out);
        t.count("read dev_id", r, {4, -KE_BUSY, -KE_NOENT, -KE_NODEV});
        if (r == 4 && out != "255\n")
            t.unexpected.push_back("dev_id read " + out);
        t.count("write reset", kdevice::write_file(port_files + "reset", "1"), {1, -KE_BUSY, -KE_NOENT, -KE_NODEV});
        t.count("read flash_size", kdevice::read_file(port_files + "flash_size", out), {5, -KE_NOENT, -KE_NODEV});
    }
}

}  // namespace

class LayerStress : public KernelTest {};

TEST_F(LayerStress, ModulesDevicesAndPortsUnderLoadLeaveNothingBehind)
{
    std::atomic<bool> stop{false};
    counted_device dummy0;
    constexpr int senders = 4, port_users = 2;
    std::vector<tally> tallies(6 + senders + port_users);
    std::vector<long> made(senders, 0);
    std::vector<std::thread> threads;
    auto started = std::chrono::steady_clock::now();
    threads.emplace_back(churn_dummy, std::cref(stop), std::ref(dummy0), std::ref(tallies[0]));
    threads.emplace_back(read_and_configure, 0, std::cref(stop), std::ref(tallies[1]));
    threads.emplace_back(read_and_configure, 1, std::cref(stop), std::ref(tallies[4]));
    threads.emplace_back(churn_links, std::cref(stop), std::ref(tallies[2]));
    threads.emplace_back(churn_bus_driver, std::cref(stop), std::ref(tallies[3]));
    for (int i = 0; i < senders; ++i)
        threads.emplace_back(send_packets, i, std::cref(stop), std::ref(dummy0), std::ref(tallies[6 + i]),
                             std::ref(made[std::size_t(i)]));
    for (int i = 0; i < port_users; ++i)
        threads.emplace_back(use_port, i, std::cref(stop), std::ref(tallies[6 + senders + i]));
    std::this_thread::sleep_for(run_time);
    stop = true;
    for (auto &th : threads)
        th.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // What the threads left loaded goes now, the bus driver before the core.
    for (const char *m : {"dummy", "kltest_c2bus", "core"}) {
        if (kl::module_loaded(m)) {
            EXPECT_EQ(kl::module_unload(m), 0) << m;
        }
    }

    tally all;
    for (const auto &t : tallies)
        all.merge(t);
    long packets_made = 0;
    for (long n : made)
        packets_made += n;
    std::cout << "ran " << seconds << " s; counters of dummy0 checked " << dummy0.checks << " times, "
              << dummy0.mismatches << " of them wrong, " << dummy0.packets_missing << " packets missing\n";
    for (const auto &[what, by_result] : all.results) {
        std::cout << "  " << what << ":";
        for (const auto &[r, n] : by_result)
            std::cout << " " << n << " x " << r;
        std::cout << "\n";
    }

    EXPECT_TRUE(all.unexpected.empty()) << ::testing::PrintToString(all.unexpected);
    EXPECT_EQ(dummy0.mismatches, 0) << ::testing::PrintToString(dummy0.first_mismatches);
    EXPECT_GT(dummy0.checks, 0);

    // Every packet went to a device that took it, or was dropped because
    // its device had gone.
    kl::skb_counts packets = kl::skb_stats();
    EXPECT_EQ(packets.consumed, all.of("send", 0) + all.of("send to dummy0 while it stays", 0));
    EXPECT_EQ(packets.dropped, all.of("send", -KE_NODEV));
    EXPECT_EQ(packets.consumed + packets.dropped, packets_made);

    // Each side did its work while the others were at theirs.
    for (const char *what : {"load dummy", "unload dummy", "create link", "delete link", "load bus driver",
                             "unload bus driver", "unload core"})
        EXPECT_GT(all.of(what, 0), 0) << what;
    EXPECT_GT(all.of("unload core before the bus driver", -KE_BUSY), 0);
    EXPECT_GT(all.of("send to dummy0 while it stays", 0), 0);
    EXPECT_GT(all.of("send", 0), 0);
    EXPECT_GT(all.of("read statistics", 0), 0);
    EXPECT_GT(all.of("switch carrier", 0), 0);
    EXPECT_GT(all.of("set address", 0), 0);
    EXPECT_GT(all.of("read address", 0), 0);
    EXPECT_GT(all.of("read time-stamp information", 0), 0);
    EXPECT_GT(all.of("write access", 1), 0);
    EXPECT_GT(all.of("read dev_id", 4), 0);
    EXPECT_GT(all.of("write reset", 1), 0);

    // Nothing is left loaded or registered.
    EXPECT_TRUE(kl::module_names().empty());
    expect_nothing_left();
    EXPECT_EQ(kdevice::live_classes(), 0u);
    EXPECT_EQ(kdevice::live_devices(), 0u);
    EXPECT_EQ(kdevice::live_idrs(), 0u);
    EXPECT_TRUE(kdevice::take_faults().empty());
}
