// Shared set-up of the C2 port tests: the module file `core` loaded through
// the loader, and bus drivers played by the test, one backed by the
// simulated target and one that only scripts and records the lines.
#ifndef TESTS_UNIT_C2PORT_C2PORT_FIXTURE_H
#define TESTS_UNIT_C2PORT_C2PORT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/c2port/c2port.h"
#include "platform/kernel/loader.h"
#include "tests/unit/c2port/c2sim.h"

namespace c2test {

using register_fn = c2port_instance *(*)(const char *, c2port_bus_ops *);
using unregister_fn = void (*)(c2port_instance *);

// A bus driver whose lines lead to the simulated target.  The operations
// record comes first, so a port's line_ops leads back to the bus.
struct sim_bus {
    c2port_bus_ops ops;
    c2sim::target target;

    explicit sim_bus(const c2sim::target_config &config = {});
};

// A bus driver without a target: it records every line operation and reads
// C2D from a script (index = how many reads came before).
struct scripted_bus {
    c2port_bus_ops ops;
    std::vector<c2sim::line_event> events;
    std::function<int(int)> read_level = [](int) { return 1; };
    int reads = 0;

    explicit scripted_bus(unsigned blocks = 16, unsigned block_size = 512);
    // The events as a compact string: "S" for a C2CK low-high strobe, "D0"
    // / "D1" C2D direction, "d0" / "d1" C2D level, "r0" / "r1" reads, "A0" /
    // "A1" switch_access, "K0" / "K1" a C2CK edge not part of a strobe.
    std::string summary() const;
};

bool is_error(const void *p);
long error_of(const void *p);

class C2PortTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers a port on the bus, expecting success.
    c2port_instance *add(const char *name, c2port_bus_ops *ops);
    void remove(c2port_instance *port);
    std::string path(const c2port_instance *port, const std::string &file) const;

    // Text files; the read result is the text, or "error <n>".
    std::string read(const c2port_instance *port, const std::string &file);
    long write(const c2port_instance *port, const std::string &file, const std::string &text);

    // Switches a sim port on and enables flash programming.
    void open_flash(c2port_instance *port);

    // Routines of the loaded module, looked up by name.
    template <typename F>
    F routine(const char *name)
    {
        void *p = kl::module_symbol("core", name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

    register_fn register_port = nullptr;
    unregister_fn unregister_port = nullptr;
    std::vector<c2port_instance *> ports;
};

// Runs the simulated target on the layer's virtual clock and interrupt flag.
void attach_clock(c2sim::target &t);

}  // namespace c2test

#endif
