/*
 * Turns C2CK edges into frames and frames into register and flash operations. drive_c2ck times
 * each low phase and calls on_reset or on_strobe; on_strobe moves the frame decoder one step and,
 * when a data frame's WAIT ends, calls data_write or data_read. Bytes written to FPDAT drive a
 * second state machine for flash commands, whose answers queue in out_queue_ until the host reads
 * them. Broken rules are only noted, and decoding goes on as well as it can. The clock and
 * interrupt callbacks must be set before the lines are driven.
 */
#include "tests/unit/c2port/c2sim.h"

#include <algorithm>

namespace c2sim {

namespace {

// C2CK low phases: a strobe holds it low for about a microsecond; 20
// microseconds and more reset the target; anything between is neither.
constexpr std::uint64_t strobe_low_min_ns = 1000;
constexpr std::uint64_t strobe_low_max_ns = 5000;
constexpr std::uint64_t reset_low_min_ns = 20000;

// The programming interface takes commands 20 ms after it was enabled.
constexpr std::uint64_t fp_settle_ns = 20'000'000;

constexpr std::uint8_t cmd_device_erase = 0x03;
constexpr std::uint8_t cmd_block_read = 0x06;
constexpr std::uint8_t cmd_block_write = 0x07;
constexpr std::uint8_t erase_confirmation[3] = {0xDE, 0xAD, 0xA5};

}  // namespace

// Flash starts erased; the default 16 blocks of 512 give 8192 bytes. The size comes from the
// parameter because `flash` is declared, and so initialised, before config_.
target::target(const target_config &config)
    : flash(static_cast<std::size_t>(config.flash_blocks) * config.flash_block_size, 0xFF),
      config_(config)
{
}

// Leaves the decoder, the registers and the reset, erase and abandoned-frame counts alone, so it
// can be called in the middle of a session.
void target::clear_records()
{
    violations.clear();
    trace.clear();
    frames.clear();
    strobes = 0;
    status_reads = 0;
}

void target::violation(std::string text)
{
    violations.push_back(std::move(text));
}

void target::record(line_event::kind_t kind, int value)
{
    if (keep_trace)
        trace.push_back({kind, value, now_ns(), irqs_masked()});
}

void target::switch_access(int on)
{
    record(line_event::switch_access, on);
    access = on != 0;
}

void target::set_c2d_direction(int direction)
{
    record(line_event::set_direction, direction);
    bool drives = direction == 0;
    // A host that stops waiting sends its next START with C2D released, which looks like one more
    // WAIT strobe here. Only when it then takes the line to send INS does the target learn of the
    // new frame, so it corrects the sample count, files the old frame as not completed and carries
    // on at INS.
    if (drives && target_drives_) {
        if (bits_ == bit_state::wait) {
            // The host gave up waiting: the strobe it took for a WAIT sample
            // was the START of its next frame.
            current_.wait_samples--;
            if (keep_trace)
                frames.push_back(current_);
            abandoned_frames++;
            target_drives_ = false;
            current_ = frame{};
            bits_ = bit_state::ins;
            bit_count_ = 0;
        } else {
            violation("host drives C2D while the target drives it");
        }
    }
    host_drives_ = drives;
}

void target::drive_c2d(int level)
{
    record(line_event::drive_c2d, level);
    host_c2d_ = level ? 1 : 0;
}

// The host's level wins over the target's. Reading never advances the decoder; only strobes do.
int target::read_c2d()
{
    int level;
    if (host_drives_)
        level = host_c2d_;
    else if (target_drives_)
        level = target_c2d_;
    else
        level = 1;  // pulled up
    record(line_event::read_c2d, level);
    if (!access)
        violation("C2D read while the bus driver holds the lines");
    return level;
}

void target::drive_c2ck(int level)
{
    record(line_event::drive_c2ck, level);
    level = level ? 1 : 0;
    // A call that repeats the current level is traced but is no edge, so it neither restarts the
    // low phase nor counts as a strobe.
    if (level == c2ck_)
        return;
    // Both edges need interrupts masked: an interrupt during the low phase could stretch a strobe,
    // and from 20 us on it would be a reset.
    if (!irqs_masked())
        violation(level ? "C2CK rose with interrupts enabled"
                        : "C2CK fell with interrupts enabled");
    c2ck_ = level;
    if (level == 0) {
        if (!access)
            violation("C2CK clocked while the bus driver holds the lines");
        c2ck_fell_ns_ = now_ns();
        return;
    }
    if (!access)
        return;
    // The limits are inclusive: 1000 and 5000 ns are strobes, 5001 to 19999 ns is a violation,
    // 20000 ns is a reset.
    std::uint64_t low = now_ns() - c2ck_fell_ns_;
    if (low >= reset_low_min_ns) {
        last_reset_low_ns = low;
        on_reset();
    } else if (low < strobe_low_min_ns) {
        violation("C2CK low for less than 1 us");
    } else if (low > strobe_low_max_ns) {
        violation("C2CK low too long for a strobe and too short for a reset");
    } else {
        strobes++;
        on_strobe();
    }
}

// Ends programming mode, so the host must repeat the FPCTL sequence. Flash contents and the
// injected faults survive. out_ready_wait_ can stay as it is, since push_out reloads it when the
// queue is empty.
void target::on_reset()
{
    resets++;
    bits_ = bit_state::idle;
    target_drives_ = false;
    address_ = 0;
    fpctl_step_ = 0;
    fp_enabled_ = false;
    fp_ = fp_state::command;
    in_busy_left_ = 0;
    out_queue_.clear();
}

// Uses up one low sample per call, so it must run once per WAIT strobe. With wait_low_samples at
// 2, the third strobe is the ready one.
bool target::wait_ready_now()
{
    if (wait_fails_)
        return false;
    if (wait_low_left_ > 0) {
        wait_low_left_--;
        return false;
    }
    return true;
}

void target::start_wait()
{
    bits_ = bit_state::wait;
    wait_low_left_ = wait_low_samples;
    wait_fails_ = false;
    if (fail_waits > 0) {
        fail_waits--;
        wait_fails_ = true;
    }
    // Tested before the countdown: a value of 2 lets two data frames through as it drops to 0, the
    // third fails, and the last decrement leaves -1, which is off.
    if (fail_after_data_frames == 0)
        wait_fails_ = true;
    if (fail_after_data_frames >= 0)
        fail_after_data_frames--;
}

void target::on_strobe()
{
    const bool host = host_drives_;
    const int bit = host_c2d_;

    // Takes the bit even when the host has released the line, so the decoder stays in step with
    // the strobes.
    auto take_host_bit = [&]() {
        if (!host)
            violation("frame bit strobed with C2D released");
        current_.host_bits.push_back(bit);
    };

    switch (bits_) {
    case bit_state::idle:
        if (host)
            violation("START strobed with C2D driven by the host");
        current_ = frame{};
        bits_ = bit_state::ins;
        bit_count_ = 0;
        break;

    case bit_state::ins:
        take_host_bit();
        ins_bits_[bit_count_++] = bit;
        if (bit_count_ < 2)
            break;
        bit_count_ = 0;
        shift_ = 0;
        // INS bits in order of arrival: 1 1 is Address Write, 0 1 Address Read, 1 0 Data Write and
        // 0 0 Data Read.
        if (ins_bits_[0] == 1 && ins_bits_[1] == 1) {
            current_.type = frame::address_write;
            bits_ = bit_state::address_in;
        } else if (ins_bits_[0] == 0 && ins_bits_[1] == 1) {
            current_.type = frame::address_read;
            // The value is fixed here for the whole frame. While programming, this call also
            // counts down the status timers, so it must happen once per frame, not once per bit.
            out_byte_ = address_read_value();
            current_.byte = out_byte_;
            bits_ = bit_state::read_out;
        } else {
            current_.type = ins_bits_[0] ? frame::data_write : frame::data_read;
            bits_ = bit_state::length;
        }
        break;

    case bit_state::length:
        take_host_bit();
        if (bit != 0)
            violation("data frame LENGTH other than one byte");
        if (++bit_count_ < 2)
            break;
        bit_count_ = 0;
        shift_ = 0;
        if (current_.type == frame::data_write)
            bits_ = bit_state::data_in;
        else
            start_wait();
        break;

    case bit_state::address_in:
    case bit_state::data_in:
        take_host_bit();
        // Bits arrive lowest first: 0, 0, 1, 0, 1, 1, 0, 1 builds 0xB4. shift_ must be 0 when the
        // byte begins.
        shift_ |= static_cast<std::uint8_t>(bit << bit_count_);
        if (++bit_count_ < 8)
            break;
        current_.byte = shift_;
        // An Address Write takes effect at its eighth bit and has no WAIT; a Data Write has to
        // wait first.
        if (bits_ == bit_state::address_in) {
            address_ = shift_;
            bits_ = bit_state::stop;
        } else {
            start_wait();
        }
        break;

    case bit_state::wait:
        if (host)
            violation("WAIT strobed with C2D driven by the host");
        current_.wait_samples++;
        target_drives_ = true;
        if (!wait_ready_now()) {
            target_c2d_ = 0;
            break;
        }
        target_c2d_ = 1;
        // The write is carried out at the ready sample, so a frame abandoned in WAIT changes no
        // register or flash.
        if (current_.type == frame::data_write) {
            data_write(current_.byte);
            bits_ = bit_state::stop;
        } else {
            // Reading takes a byte off the queue, so it is done once here, before the bits go out.
            out_byte_ = data_read();
            current_.byte = out_byte_;
            bit_count_ = 0;
            bits_ = bit_state::read_out;
        }
        break;

    case bit_state::read_out:
        if (host)
            violation("host drives C2D while the target sends");
        target_drives_ = true;
        // Each strobe puts out the next bit, lowest first: 0x0D goes out as 1, 0, 1, 1, 0, 0, 0,
        // 0.
        target_c2d_ = (out_byte_ >> bit_count_) & 1;
        if (++bit_count_ == 8)
            bits_ = bit_state::stop;
        break;

    case bit_state::stop:
        if (host)
            violation("STOP strobed with C2D driven by the host");
        target_drives_ = false;
        current_.completed = true;
        if (keep_trace)
            frames.push_back(current_);
        bits_ = bit_state::idle;
        break;
    }
}

// Outside programming this is the address register. Otherwise it is the status, and reading it
// moves both timers: with the defaults, the first read after a command gives 0x02 (InBusy) and the
// second 0x01 (OutReady).
std::uint8_t target::address_read_value()
{
    if (!fp_enabled_)
        return address_;
    status_reads++;
    std::uint8_t status = 0;
    if (in_busy_left_ > 0) {
        status |= status_in_busy;
        in_busy_left_--;
    }
    if (!out_queue_.empty() && !out_ready_stuck) {
        if (out_ready_wait_ > 0)
            out_ready_wait_--;
        else
            status |= status_out_ready;
    }
    return status;
}

void target::data_write(std::uint8_t byte)
{
    switch (address_) {
    case reg_fpctl:
        // Enabling takes 0x02 and then 0x01. Any other byte restarts the sequence, and the
        // settling time runs from the second write.
        if (fpctl_step_ == 0 && byte == 0x02) {
            fpctl_step_ = 1;
        } else if (fpctl_step_ == 1 && byte == 0x01) {
            fpctl_step_ = 0;
            fp_enabled_ = true;
            fp_enabled_ns_ = now_ns();
            fp_ = fp_state::command;
            out_queue_.clear();
            in_busy_left_ = 0;
        } else {
            fpctl_step_ = 0;
            violation("unexpected FPCTL write");
        }
        break;
    case reg_fpdat:
        fpdat_write(byte);
        break;
    default:
        violation("Data Write to a read-only register");
        break;
    }
}

std::uint8_t target::data_read()
{
    switch (address_) {
    case reg_deviceid:
        return config_.device_id;
    case reg_revid:
        return config_.revision_id;
    case reg_fpdat:
        break;
    default:
        violation("Data Read of an unknown register");
        return 0;
    }
    if (out_queue_.empty() || out_ready_wait_ > 0 || out_ready_stuck) {
        violation("FPDAT read without OutReady");
        return 0;
    }
    std::uint8_t byte = out_queue_.front();
    out_queue_.erase(out_queue_.begin());
    // A block read keeps one data byte queued at a time. Taking the OK answer queues the first
    // flash byte, and each byte taken queues the next, so OutReady has its delay again for each.
    // Once the last is taken, the next FPDAT write is a command.
    if (fp_ == fp_state::read_data && out_queue_.empty()) {
        if (block_done_ < block_length_) {
            push_out(flash[block_address_ + block_done_]);
            block_done_++;
        } else {
            fp_ = fp_state::command;
        }
    }
    return byte;
}

void target::push_out(std::uint8_t byte)
{
    if (out_queue_.empty())
        out_ready_wait_ = out_ready_reads;
    out_queue_.push_back(byte);
}

void target::reject_command(std::uint8_t response)
{
    push_out(response);
    fp_ = fp_state::command;
}

void target::fpdat_write(std::uint8_t byte)
{
    if (!fp_enabled_) {
        violation("FPDAT write with flash programming disabled");
        return;
    }
    if (in_busy_left_ > 0)
        violation("FPDAT write while InBusy");
    in_busy_left_ = in_busy_reads;

    switch (fp_) {
    case fp_state::command: {
        if (now_ns() - fp_enabled_ns_ < fp_settle_ns)
            violation("flash command before the programming interface settled");
        // A new command drops whatever answer was left unread.
        out_queue_.clear();
        command_ = byte;
        std::uint8_t response = response_ok;
        if (byte != cmd_device_erase && byte != cmd_block_read && byte != cmd_block_write) {
            violation("unknown flash command");
            response = 0;
        }
        // The injected answer is used once, for the matching command only. An answer other than OK
        // leaves the machine waiting for a new command.
        if (wrong_response && wrong_response->first == byte) {
            response = wrong_response->second;
            wrong_response.reset();
        }
        push_out(response);
        if (response != response_ok)
            break;
        erase_step_ = 0;
        fp_ = byte == cmd_device_erase ? fp_state::erase_confirm : fp_state::param_high;
        break;
    }
    case fp_state::erase_confirm:
        if (byte != erase_confirmation[erase_step_]) {
            violation("wrong erase confirmation byte");
            fp_ = fp_state::command;
            break;
        }
        if (++erase_step_ < 3)
            break;
        std::fill(flash.begin(), flash.end(), 0xFF);
        erases++;
        push_out(response_ok);
        fp_ = fp_state::command;
        break;
    case fp_state::param_high:
        // The address comes high byte first: 0x02 then 0x00 gives 0x0200, the start of the second
        // 512-byte block.
        block_address_ = static_cast<unsigned>(byte) << 8;
        fp_ = fp_state::param_low;
        break;
    case fp_state::param_low:
        block_address_ |= byte;
        fp_ = fp_state::param_length;
        break;
    case fp_state::param_length:
        // The target reads a length byte of 0 as 256.
        block_length_ = byte ? byte : 256;
        if (byte == 0)
            violation("block length byte 0 (256 bytes to the target)");
        // A block may end exactly at the end of flash: in 8192 bytes, 256 bytes at 0x1F00 fit, but
        // at 0x1F01 they are refused.
        if (block_address_ + block_length_ > flash.size()) {
            reject_command(response_bad_range);
            break;
        }
        push_out(response_ok);
        block_done_ = 0;
        write_buffer_.clear();
        fp_ = command_ == cmd_block_write ? fp_state::write_data : fp_state::read_data;
        break;
    case fp_state::write_data:
        write_buffer_.push_back(byte);
        // Flash is untouched until the whole block has arrived, and one answer covers it.
        // Programming 0x3C over 0xF0 leaves 0x30.
        if (write_buffer_.size() < block_length_)
            break;
        // Programming only clears bits; a byte must be erased to take any value.
        for (unsigned i = 0; i < block_length_; i++)
            flash[block_address_ + i] &= write_buffer_[i];
        push_out(response_ok);
        fp_ = fp_state::command;
        break;
    case fp_state::read_data:
        violation("FPDAT write during a block read");
        fp_ = fp_state::command;
        break;
    }
}

}  // namespace c2sim
