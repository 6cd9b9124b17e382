// Flash programming of a C2 target through its programming interface: the
// FPCTL register enables it, FPDAT carries commands, parameters, responses
// and data.  Every transaction holds the port's mutex from its first frame to
// its last; the busy refusal is decided before the mutex is taken.

#include "modules/c2port/c2port_internal.h"

namespace {

// Status byte returned by Address Read while flash programming is enabled.
constexpr unsigned char status_in_busy = 0x02;    // last FPDAT byte not taken yet
constexpr unsigned char status_out_ready = 0x01;  // FPDAT holds a byte for us

// Flash commands written to FPDAT.
constexpr unsigned char cmd_device_erase = 0x03;
constexpr unsigned char cmd_block_read = 0x06;
constexpr unsigned char cmd_block_write = 0x07;

constexpr unsigned char response_command_ok = 0x0D;

// Sent in this order after an accepted device erase command.
constexpr unsigned char erase_confirmation[3] = {0xDE, 0xAD, 0xA5};

// The FPCTL sequence that opens the programming interface, and how long the
// target needs afterwards before it takes commands.
constexpr unsigned char fpctl_enable_sequence[2] = {0x02, 0x01};
constexpr int fpctl_settle_ms = 25;

constexpr int in_busy_polls = 20;
constexpr int out_ready_polls = 10000;

constexpr long transfer_limit = 128;

struct c2port_instance *port_of(struct device *dev)
{
    return static_cast<struct c2port_instance *>(dev_get_drvdata(dev));
}

int poll_status(struct c2port_instance *port, int tries, unsigned char mask,
                bool want_set)
{
    for (int i = 0; i < tries; i++) {
        unsigned char status;
        if (c2port_read_ar(port, &status) < 0)
            return -KE_IO;
        if (((status & mask) != 0) == want_set)
            return 0;
        c2port_udelay(1);
    }
    return -KE_IO;
}

int poll_in_busy(struct c2port_instance *port)
{
    return poll_status(port, in_busy_polls, status_in_busy, false);
}

int poll_out_ready(struct c2port_instance *port)
{
    return poll_status(port, out_ready_polls, status_out_ready, true);
}

int check_response(struct c2port_instance *port)
{
    unsigned char response;
    int ret = c2port_read_dr(port, &response);
    if (ret < 0)
        return ret;
    return response == response_command_ok ? 0 : -KE_BUSY;
}

// The wait for the target's answer to a command or its parameters, then the
// answer itself.
int await_response(struct c2port_instance *port)
{
    int ret = poll_out_ready(port);
    if (ret < 0)
        return ret;
    return check_response(port);
}

// A command, parameter, confirmation or data byte, then the wait until the
// target has taken it.  A Data Write the target never acknowledged fails here: the
// InBusy poll cannot tell a byte that was lost from one already taken, and
// going on would feed the next byte into the wrong step of the command (a
// lost erase confirmation byte would otherwise end in a reported success).
int send_and_wait_taken(struct c2port_instance *port, unsigned char byte)
{
    int ret = c2port_write_dr(port, byte);
    if (ret < 0)
        return ret;
    return poll_in_busy(port);
}

// Several bytes in order, each taken by the target before the next is sent.
int send_all(struct c2port_instance *port, const unsigned char *bytes, long n)
{
    for (long i = 0; i < n; i++) {
        int ret = send_and_wait_taken(port, bytes[i]);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Command byte, then the target's answer to it.
int send_command(struct c2port_instance *port, unsigned char command)
{
    int ret = send_and_wait_taken(port, command);
    if (ret < 0)
        return ret;
    return await_response(port);
}

// Block read or write up to the point where the data bytes follow: command,
// address high and low byte, length, and the target's acceptance.
int start_block(struct c2port_instance *port, unsigned char command,
                long offset, long n)
{
    c2port_write_ar(port, c2_reg_fpdat);
    int ret = send_command(port, command);
    if (ret < 0)
        return ret;
    const unsigned char params[3] = {
        static_cast<unsigned char>((offset >> 8) & 0xFF),
        static_cast<unsigned char>(offset & 0xFF),
        static_cast<unsigned char>(n),
    };
    ret = send_all(port, params, sizeof(params));
    if (ret < 0)
        return ret;
    return await_response(port);
}

int erase_device(struct c2port_instance *port)
{
    c2port_write_ar(port, c2_reg_fpdat);
    int ret = send_command(port, cmd_device_erase);
    if (ret < 0)
        return ret;
    ret = send_all(port, erase_confirmation, sizeof(erase_confirmation));
    if (ret < 0)
        return ret;
    // The target signals the end of the erase with a byte nobody reads.
    return poll_out_ready(port);
}

int write_block(struct c2port_instance *port, const char *buf, long offset, long n)
{
    int ret = start_block(port, cmd_block_write, offset, n);
    if (ret < 0)
        return ret;
    ret = send_all(port, reinterpret_cast<const unsigned char *>(buf), n);
    if (ret < 0)
        return ret;
    return poll_out_ready(port);
}

int read_block(struct c2port_instance *port, char *buf, long offset, long n)
{
    int ret = start_block(port, cmd_block_read, offset, n);
    if (ret < 0)
        return ret;
    for (long i = 0; i < n; i++) {
        ret = poll_out_ready(port);
        if (ret < 0)
            return ret;
        unsigned char byte;
        ret = c2port_read_dr(port, &byte);
        if (ret < 0)
            return ret;
        buf[i] = static_cast<char>(byte);
    }
    return 0;
}

// Flash files answer only while the port is open and programming is on.
bool flash_usable(const struct c2port_instance *port)
{
    return port->access && port->flash_access;
}

// Bytes moved by one call: the request, cut to the transfer limit and to
// what is left of the flash behind the offset.
long transfer_length(kl_size_t count, long room)
{
    long n = count > static_cast<unsigned long>(transfer_limit)
                 ? transfer_limit
                 : static_cast<long>(count);
    return n < room ? n : room;
}

}  // namespace

extern "C" kl_ssize_t c2port_show_flash_access(struct device *dev,
                                               struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->flash_access);
}

extern "C" kl_ssize_t c2port_store_flash_access(struct device *dev,
                                                struct device_attribute *attr,
                                                const char *buf, kl_size_t count)
{
    struct c2port_instance *port = port_of(dev);
    int value;
    int ret = 0;

    if (sscanf(buf, "%d", &value) != 1)
        return -KE_INVAL;

    mutex_lock(&port->mutex);
    if (!port->access) {
        ret = -KE_BUSY;
    } else {
        // The flag keeps the requested value even when the target does not
        // answer below.
        port->flash_access = value != 0;
        if (port->flash_access) {
            c2port_write_ar(port, c2_reg_fpctl);
            for (unsigned char b : fpctl_enable_sequence) {
                ret = c2port_write_dr(port, b);
                if (ret < 0)
                    break;
            }
            if (ret == 0) {
                for (int i = 0; i < fpctl_settle_ms; i++)
                    c2port_udelay(1000);
            }
        }
    }
    mutex_unlock(&port->mutex);

    if (ret < 0) {
        _dev_err(dev, "cannot enable %s flash programming\n",
                 port->name);
        return ret;
    }
    return static_cast<kl_ssize_t>(count);
}

extern "C" kl_ssize_t c2port_store_flash_erase(struct device *dev,
                                               struct device_attribute *attr,
                                               const char *buf, kl_size_t count)
{
    struct c2port_instance *port = port_of(dev);

    if (!flash_usable(port))
        return -KE_BUSY;

    mutex_lock(&port->mutex);
    int ret = erase_device(port);
    mutex_unlock(&port->mutex);

    if (ret < 0) {
        _dev_err(dev, "cannot erase %s flash\n", port->name);
        return ret;
    }
    return static_cast<kl_ssize_t>(count);
}

extern "C" kl_ssize_t c2port_read_flash_data(struct device *dev,
                                             struct bin_attribute *attr, char *buf,
                                             s64 offset, kl_size_t count)
{
    struct c2port_instance *port = port_of(dev);

    if (!flash_usable(port))
        return -KE_BUSY;

    mutex_lock(&port->mutex);
    const long size = c2port_flash_size(port->line_ops);
    if (offset < 0 || offset >= size) {
        mutex_unlock(&port->mutex);
        return 0;
    }
    const long n = transfer_length(count, size - static_cast<long>(offset));
    if (n == 0) {
        mutex_unlock(&port->mutex);
        return 0;
    }
    int ret = read_block(port, buf, static_cast<long>(offset), n);
    mutex_unlock(&port->mutex);

    if (ret < 0) {
        _dev_err(dev, "cannot read %s flash\n", port->name);
        return ret;
    }
    return n;
}

extern "C" kl_ssize_t c2port_write_flash_data(struct device *dev,
                                              struct bin_attribute *attr, char *buf,
                                              s64 offset, kl_size_t count)
{
    struct c2port_instance *port = port_of(dev);

    if (!flash_usable(port))
        return -KE_BUSY;
    // A length byte of 0 means nothing to the target; an empty write is
    // answered here without a transaction, as an empty read is.
    if (count == 0)
        return 0;

    mutex_lock(&port->mutex);
    const long size = c2port_flash_size(port->line_ops);
    int ret;
    long n = 0;
    if (offset < 0 || offset >= size) {
        ret = -KE_INVAL;
    } else {
        n = transfer_length(count, size - static_cast<long>(offset));
        ret = write_block(port, buf, static_cast<long>(offset), n);
    }
    mutex_unlock(&port->mutex);

    if (ret < 0) {
        _dev_err(dev, "cannot write %s flash\n", port->name);
        return ret;
    }
    return n;
}
