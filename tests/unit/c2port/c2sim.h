// A simulated C2 target: a microcontroller with device and revision
// identifiers and a flash of blocks, on the far side of the two C2 lines.
//
// The bus driver's five line operations land here.  The target decodes the
// frames bit by bit from the clock strobes, answers them on C2D, runs the
// flash programming interface, and checks the host's side of the protocol:
// every rule the host breaks is noted in `violations`, and tests expect that
// list to stay empty unless they provoke a break on purpose.
#ifndef TESTS_UNIT_C2PORT_C2SIM_H
#define TESTS_UNIT_C2PORT_C2SIM_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace c2sim {

// One call of a line operation, as the bus driver saw it.
struct line_event {
    enum kind_t { switch_access, set_direction, drive_c2d, read_c2d, drive_c2ck } kind;
    int value;          // the argument, or the level returned by read_c2d
    std::uint64_t ns;   // virtual time of the call
    bool irqs_masked;   // local interrupts masked at the call
};

// One frame as the target decoded it.
struct frame {
    enum type_t { address_write, address_read, data_write, data_read } type;
    std::uint8_t byte = 0;             // address or data sent or returned
    std::vector<int> host_bits;        // C2D bits the host sent (INS, LENGTH, data)
    int wait_samples = 0;              // WAIT strobes, the ready one included
    bool completed = false;            // ended with STOP
};

struct target_config {
    std::uint8_t device_id = 0x0A;
    std::uint8_t revision_id = 0x02;
    unsigned flash_blocks = 16;
    unsigned flash_block_size = 512;
};

// C2 registers and flash-interface values the target understands.
constexpr std::uint8_t reg_deviceid = 0x00;
constexpr std::uint8_t reg_revid = 0x01;
constexpr std::uint8_t reg_fpctl = 0x02;
constexpr std::uint8_t reg_fpdat = 0xB4;
constexpr std::uint8_t status_in_busy = 0x02;
constexpr std::uint8_t status_out_ready = 0x01;
constexpr std::uint8_t response_ok = 0x0D;
constexpr std::uint8_t response_bad_range = 0x0E;

class target {
public:
    explicit target(const target_config &config = {});

    // The line operations.
    void switch_access(int on);
    void set_c2d_direction(int direction);
    void drive_c2d(int level);
    int read_c2d();
    void drive_c2ck(int level);

    // Virtual time and the local interrupt state, from the services layer.
    std::function<std::uint64_t()> now_ns = [] { return std::uint64_t{0}; };
    std::function<bool()> irqs_masked = [] { return false; };

    // ---- inspection --------------------------------------------------------
    std::vector<std::uint8_t> flash;
    std::vector<std::string> violations;
    std::vector<line_event> trace;
    std::vector<frame> frames;
    int resets = 0;                    // C2 resets seen (long C2CK low)
    std::uint64_t last_reset_low_ns = 0;
    int strobes = 0;
    int status_reads = 0;              // Address Reads while programming
    int erases = 0;
    int abandoned_frames = 0;          // data frames the host gave up waiting on
    bool access = false;               // lines handed to the C2 core
    bool programming_enabled() const { return fp_enabled_; }

    void clear_records();
    // Long transfers turn this off to keep the records small.
    bool keep_trace = true;

    // ---- faults ------------------------------------------------------------
    // The next n data frames never see the ready bit: C2D stays low.
    int fail_waits = 0;
    // Let this many data frames pass, then fail the WAIT of the next one
    // (-1: off).  Disarms itself.
    int fail_after_data_frames = -1;
    // Every data frame holds C2D low for this many WAIT samples first.
    int wait_low_samples = 0;
    // The next answer to this command byte is this response instead.
    std::optional<std::pair<std::uint8_t, std::uint8_t>> wrong_response;
    // OutReady is never set while this holds.
    bool out_ready_stuck = false;
    // InBusy stays set for this many status reads after each FPDAT write.
    int in_busy_reads = 1;
    // OutReady comes after this many status reads once a byte is pending.
    int out_ready_reads = 1;

private:
    enum class bit_state {
        idle, ins, length, address_in, data_in, read_out, wait, stop
    };
    enum class fp_state {
        command, erase_confirm, param_high, param_low, param_length, write_data, read_data
    };

    void violation(std::string text);
    void record(line_event::kind_t kind, int value);
    void on_strobe();
    void on_reset();
    void finish_frame_input();
    void start_output(std::uint8_t byte);
    bool wait_ready_now();
    void start_wait();

    std::uint8_t address_read_value();
    void data_write(std::uint8_t byte);
    std::uint8_t data_read();
    void fpdat_write(std::uint8_t byte);
    void push_out(std::uint8_t byte);
    void reject_command(std::uint8_t response);

    target_config config_;

    // Line levels.
    int host_c2d_ = 1;
    bool host_drives_ = false;
    int c2ck_ = 1;
    std::uint64_t c2ck_fell_ns_ = 0;
    bool target_drives_ = false;
    int target_c2d_ = 1;

    // Frame decoding.
    bit_state bits_ = bit_state::idle;
    int bit_count_ = 0;
    int ins_bits_[2] = {0, 0};
    std::uint8_t shift_ = 0;
    std::uint8_t out_byte_ = 0;
    int wait_low_left_ = 0;
    bool wait_fails_ = false;
    frame current_{};

    // Registers and the flash programming interface.
    std::uint8_t address_ = 0;
    int fpctl_step_ = 0;
    bool fp_enabled_ = false;
    std::uint64_t fp_enabled_ns_ = 0;
    fp_state fp_ = fp_state::command;
    std::uint8_t command_ = 0;
    int erase_step_ = 0;
    unsigned block_address_ = 0;
    unsigned block_length_ = 0;
    unsigned block_done_ = 0;
    std::vector<std::uint8_t> write_buffer_;
    int in_busy_left_ = 0;
    std::vector<std::uint8_t> out_queue_;
    int out_ready_wait_ = 0;
};

}  // namespace c2sim

#endif
