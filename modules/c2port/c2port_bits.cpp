// C2 frames over the bus driver's line operations.
//
// Fields go over C2D least significant bit first, one bit per clock strobe:
// the host sets C2D and strobes to send, strobes and reads C2D to sample.
// Every frame starts and ends with C2D released.

#include "modules/c2port/c2port_internal.h"

namespace {

// Instruction codes in the order their two bits are sent.
constexpr unsigned char ins_address_write[2] = {1, 1};
constexpr unsigned char ins_address_read[2] = {0, 1};
constexpr unsigned char ins_data_write[2] = {1, 0};
constexpr unsigned char ins_data_read[2] = {0, 0};

// A data frame's LENGTH field: 00 is one byte.
constexpr int length_one_byte_bits = 2;

// How often the host samples C2D for the target's ready bit.
constexpr int wait_tries = 20;

void send_bit(struct c2port_instance *port, int bit)
{
    port->line_ops->drive_c2d(port, bit);
    c2port_strobe_ck(port);
}

int sample_bit(struct c2port_instance *port)
{
    c2port_strobe_ck(port);
    return port->line_ops->read_c2d(port) ? 1 : 0;
}

void send_instruction(struct c2port_instance *port, const unsigned char (&ins)[2])
{
    send_bit(port, ins[0]);
    send_bit(port, ins[1]);
}

void send_byte(struct c2port_instance *port, unsigned char byte)
{
    for (int i = 0; i < 8; i++)
        send_bit(port, (byte >> i) & 1);
}

// The first sampled bit becomes bit 0: each new bit enters at bit 7 while
// the byte shifts right.
unsigned char sample_byte(struct c2port_instance *port)
{
    unsigned char byte = 0;
    for (int i = 0; i < 8; i++) {
        byte >>= 1;
        if (sample_bit(port))
            byte |= 0x80;
    }
    return byte;
}

// The target holds C2D low until it is ready for the data frame to go on.
bool wait_ready(struct c2port_instance *port)
{
    for (int i = 0; i < wait_tries; i++) {
        if (sample_bit(port))
            return true;
        c2port_udelay(1);
    }
    return false;
}

}  // namespace

// The low phase of C2CK runs with interrupts masked: a stretched low phase
// would look like the C2 reset to the target.  Only the high phase may be
// stretched by an interrupt.
extern "C" void c2port_strobe_ck(struct c2port_instance *port)
{
    c2port_irq_disable();
    port->line_ops->drive_c2ck(port, 0);
    c2port_udelay(1);
    port->line_ops->drive_c2ck(port, 1);
    c2port_irq_enable();
    c2port_udelay(1);
}

extern "C" void c2port_write_ar(struct c2port_instance *port, unsigned char address)
{
    struct c2port_bus_ops *ops = port->line_ops;

    c2port_strobe_ck(port);  // START
    ops->set_c2d_direction(port, 0);
    send_instruction(port, ins_address_write);
    send_byte(port, address);
    ops->set_c2d_direction(port, 1);
    c2port_strobe_ck(port);  // STOP
}

extern "C" int c2port_read_ar(struct c2port_instance *port, unsigned char *status)
{
    struct c2port_bus_ops *ops = port->line_ops;

    c2port_strobe_ck(port);  // START
    ops->set_c2d_direction(port, 0);
    send_instruction(port, ins_address_read);
    ops->set_c2d_direction(port, 1);
    *status = sample_byte(port);
    c2port_strobe_ck(port);  // STOP
    return 0;
}

extern "C" int c2port_write_dr(struct c2port_instance *port, unsigned char data)
{
    struct c2port_bus_ops *ops = port->line_ops;

    c2port_strobe_ck(port);  // START
    ops->set_c2d_direction(port, 0);
    send_instruction(port, ins_data_write);
    for (int i = 0; i < length_one_byte_bits; i++)
        send_bit(port, 0);
    send_byte(port, data);
    ops->set_c2d_direction(port, 1);
    // A frame the target never acknowledges is abandoned without STOP; the
    // next frame begins with its own START.
    if (!wait_ready(port))
        return -KE_IO;
    c2port_strobe_ck(port);  // STOP
    return 0;
}

extern "C" int c2port_read_dr(struct c2port_instance *port, unsigned char *data)
{
    struct c2port_bus_ops *ops = port->line_ops;

    c2port_strobe_ck(port);  // START
    ops->set_c2d_direction(port, 0);
    send_instruction(port, ins_data_read);
    for (int i = 0; i < length_one_byte_bits; i++)
        send_bit(port, 0);
    ops->set_c2d_direction(port, 1);
    if (!wait_ready(port))
        return -KE_IO;
    *data = sample_byte(port);
    c2port_strobe_ck(port);  // STOP
    return 0;
}
