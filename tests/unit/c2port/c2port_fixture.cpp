/*
 * Plays the bus driver for the C2 port module and runs that module through each test. The
 * callbacks at the top find their bus again through the port's line_ops, then either pass the call
 * to the simulated target or log it as an event. SetUp loads the module and looks up its routines,
 * add and remove keep `ports` in step with what is registered, and TearDown unregisters the rest,
 * unloads and checks for leftovers.
 */
#include "tests/unit/c2port/c2port_fixture.h"

#include "platform/kernel/device.h"
#include "platform/kernel/kfail.h"
#include "platform/kernel/klayer.h"

namespace c2test {

namespace {

// Works only for a port registered with a sim_bus's ops; the cast can't tell it from a
// scripted_bus. The bus has to stay at its address while the port is registered.
sim_bus *sim_of(c2port_instance *port)
{
    return reinterpret_cast<sim_bus *>(port->line_ops);
}

scripted_bus *script_of(c2port_instance *port)
{
    return reinterpret_cast<scripted_bus *>(port->line_ops);
}

void sim_switch_access(c2port_instance *port, int on) { sim_of(port)->target.switch_access(on); }
void sim_set_direction(c2port_instance *port, int dir) { sim_of(port)->target.set_c2d_direction(dir); }
int sim_read_c2d(c2port_instance *port) { return sim_of(port)->target.read_c2d(); }
void sim_drive_c2d(c2port_instance *port, int level) { sim_of(port)->target.drive_c2d(level); }
void sim_drive_c2ck(c2port_instance *port, int level) { sim_of(port)->target.drive_c2ck(level); }

void script_record(c2port_instance *port, c2sim::line_event::kind_t kind, int value)
{
    script_of(port)->events.push_back({kind, value, kl::clock_ns(), kl::irqs_disabled()});
}

void script_switch_access(c2port_instance *port, int on)
{
    script_record(port, c2sim::line_event::switch_access, on);
}
void script_set_direction(c2port_instance *port, int dir)
{
    script_record(port, c2sim::line_event::set_direction, dir);
}
int script_read_c2d(c2port_instance *port)
{
    scripted_bus *bus = script_of(port);
    // The first read asks the script for index 0. A nonzero answer counts as 1, and the event
    // stores the same level the caller gets.
    int level = bus->read_level(bus->reads++) ? 1 : 0;
    script_record(port, c2sim::line_event::read_c2d, level);
    return level;
}
void script_drive_c2d(c2port_instance *port, int level)
{
    script_record(port, c2sim::line_event::drive_c2d, level);
}
void script_drive_c2ck(c2port_instance *port, int level)
{
    script_record(port, c2sim::line_event::drive_c2ck, level);
}

}  // namespace

// Without this the target sees time 0 and unmasked interrupts, so each strobe would measure 0 ns
// and be noted as a violation.
void attach_clock(c2sim::target &t)
{
    t.now_ns = [] { return kl::clock_ns(); };
    t.irqs_masked = [] { return kl::irqs_disabled(); };
}

sim_bus::sim_bus(const c2sim::target_config &config) : target(config)
{
    ops.flash_block_size = static_cast<unsigned short>(config.flash_block_size);
    ops.flash_blocks_num = static_cast<unsigned short>(config.flash_blocks);
    ops.switch_access = sim_switch_access;
    ops.set_c2d_direction = sim_set_direction;
    ops.read_c2d = sim_read_c2d;
    ops.drive_c2d = sim_drive_c2d;
    ops.drive_c2ck = sim_drive_c2ck;
    attach_clock(target);
}

scripted_bus::scripted_bus(unsigned blocks, unsigned block_size)
{
    ops.flash_block_size = static_cast<unsigned short>(block_size);
    ops.flash_blocks_num = static_cast<unsigned short>(blocks);
    ops.switch_access = script_switch_access;
    ops.set_c2d_direction = script_set_direction;
    ops.read_c2d = script_read_c2d;
    ops.drive_c2d = script_drive_c2d;
    ops.drive_c2ck = script_drive_c2ck;
}

// A C2CK low-high pair is a strobe only when nothing comes between: 0, 1 gives "S", but 0, a read
// of 1, 1 gives "K0 r1 K1". Durations are not looked at, so a long reset pulse prints as "S" too.
std::string scripted_bus::summary() const
{
    std::string out;
    auto add = [&out](const std::string &s) {
        if (!out.empty())
            out += ' ';
        out += s;
    };
    for (std::size_t i = 0; i < events.size(); i++) {
        const c2sim::line_event &e = events[i];
        std::string v = std::to_string(e.value);
        switch (e.kind) {
        case c2sim::line_event::drive_c2ck:
            if (e.value == 0 && i + 1 < events.size() &&
                events[i + 1].kind == c2sim::line_event::drive_c2ck && events[i + 1].value == 1) {
                add("S");
                i++;
            } else {
                add("K" + v);
            }
            break;
        case c2sim::line_event::set_direction: add("D" + v); break;
        case c2sim::line_event::drive_c2d: add("d" + v); break;
        case c2sim::line_event::read_c2d: add("r" + v); break;
        case c2sim::line_event::switch_access: add("A" + v); break;
        }
    }
    return out;
}

// Error pointers carry a negative code in the top 4095 addresses: -12 cast to a pointer is one,
// null is not.
bool is_error(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p) >= static_cast<std::uintptr_t>(-4095);
}

long error_of(const void *p)
{
    return static_cast<long>(reinterpret_cast<std::intptr_t>(p));
}

// Leftover fault injection is cleared before the load, which it could make fail. The log is
// emptied after it, so the load's own messages don't reach the BUG check in TearDown.
void C2PortTest::SetUp()
{
    kl::kfail_clear();
    kl::module_set_dir(C2PORT_MODULE_DIR);
    ASSERT_EQ(kl::module_load("core"), 0);
    kl::log_clear();
    kdevice::take_faults();
    register_port = routine<register_fn>("c2port_device_register");
    unregister_port = routine<unregister_fn>("c2port_device_unregister");
    ASSERT_NE(register_port, nullptr);
    ASSERT_NE(unregister_port, nullptr);
}

// Mutexes are checked while the ports are still registered. unregister_port points into the
// module, so it has to run before the unload, and the leak counts come last, when everything
// should be gone.
void C2PortTest::TearDown()
{
    kl::kfail_clear();
    // Every handler, on every path it took, let go of the port's mutex.
    for (c2port_instance *port : ports) {
        EXPECT_EQ(port->mutex.state, 0) << port->name;
        EXPECT_STREQ(port->mutex.name, "&c2dev->mutex");
    }
    EXPECT_FALSE(kl::log_contains("BUG")) << "the layer caught a misuse";
    for (c2port_instance *port : ports)
        unregister_port(port);
    ports.clear();
    EXPECT_EQ(kl::module_unload("core"), 0);
    kl::module_unload_all();
    EXPECT_FALSE(kdevice::class_exists("c2port"));
    EXPECT_EQ(kdevice::live_devices(), 0u);
    EXPECT_EQ(kdevice::live_idrs(), 0u);
    EXPECT_EQ(kl::live_blocks(), 0);
    EXPECT_EQ(kdevice::take_faults(), std::vector<std::string>{});
}

// Returns null on failure, so an error pointer never enters `ports`. EXPECT is used because
// gtest's ASSERT needs a void function.
c2port_instance *C2PortTest::add(const char *name, c2port_bus_ops *ops)
{
    c2port_instance *port = register_port(name, ops);
    EXPECT_FALSE(is_error(port)) << "register: " << error_of(port);
    if (is_error(port))
        return nullptr;
    ports.push_back(port);
    return port;
}

// Forgets the port first, so TearDown neither reads nor unregisters it again.
void C2PortTest::remove(c2port_instance *port)
{
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        if (*it == port) {
            ports.erase(it);
            break;
        }
    }
    unregister_port(port);
}

std::string C2PortTest::path(const c2port_instance *port, const std::string &file) const
{
    return "/sys/class/c2port/c2port" + std::to_string(port->port_number) + "/" + file;
}

std::string C2PortTest::read(const c2port_instance *port, const std::string &file)
{
    std::string text;
    long n = kdevice::read_file(path(port, file), text);
    if (n < 0)
        return "error " + std::to_string(n);
    EXPECT_EQ(static_cast<std::size_t>(n), text.size());
    return text;
}

long C2PortTest::write(const c2port_instance *port, const std::string &file,
                       const std::string &text)
{
    return kdevice::write_file(path(port, file), text);
}

// Each write returns the 1 byte it took. A failed ASSERT leaves only this function; the calling
// test goes on.
void C2PortTest::open_flash(c2port_instance *port)
{
    ASSERT_EQ(write(port, "access", "1"), 1);
    ASSERT_EQ(write(port, "flash_access", "1"), 1);
}

}  // namespace c2test
