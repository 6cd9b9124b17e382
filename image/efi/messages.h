// The stub's messages.  A leading "\x01" and a digit give a message's
// level, which stub_print weighs against the stub's log level.
#pragma once

namespace boot {

// Holds the texts the stub prints, as inline constants with one object each for the whole program.
// Those with a level are written as two adjacent literals, because a \x escape takes in every hex
// digit after it: in one literal, \x013E would be read as a single escape. The conversions in a
// text fix the number and types of the arguments that must be passed with it, so the two have to
// change together. Levels run from 3 for errors to 7 for debug output.
inline constexpr char msg_stub_prefix[] = "EFI stub: ";
inline constexpr char msg_truncated[] = "[Message truncated]\n";
inline constexpr char msg_no_loaded_image[] = "\x01" "3ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n";
inline constexpr char msg_bad_dxe[] = "\x01" "4WARNING: Ignoring DXE services table: invalid signature\n";
inline constexpr char msg_5level_failed[] = "\x01" "3ERROR: efi_setup_5level_paging() failed!\n";
// parse_stub_options fails only when it cannot allocate its copy of the command line; an unknown
// option is skipped without a message.
inline constexpr char msg_parse_options_failed[] = "\x01" "3ERROR: Failed to parse options\n";
inline constexpr char msg_ami_detected[] =
    "\x01" "7DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n";
inline constexpr char msg_decompress_failed[] = "\x01" "3ERROR: Failed to decompress kernel\n";
inline constexpr char msg_decompression_warning[] = "\x01" "4WARNING: Decompression failed: %s\n";
inline constexpr char msg_exit_boot_failed[] = "\x01" "3ERROR: exit_boot() failed!\n";
inline constexpr char msg_stub_failed[] = "\x01" "3ERROR: efi_stub_entry() failed!\n";
// The number is the bytes kept, without the NUL, as load_options_to_cmdline passes its break point
// cast to int.
inline constexpr char msg_cmdline_too_long[] = "\x01" "3ERROR: Command line is too long: truncated to %d bytes\n";
// Printed together with the next message, once, when unwrap_load_option finds a load option record
// and steps past it.
inline constexpr char msg_load_option_bug[] = "\x01" "4WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n";
inline constexpr char msg_load_option_workaround[] = "\x01" "4WARNING: [Firmware Bug]: Using OptionalData as a workaround\n";
inline constexpr char msg_set_ro_failed[] = "\x01" "4WARNING: Failed to set EFI_MEMORY_RO attribute\n";
inline constexpr char msg_clear_xp_failed[] = "\x01" "4WARNING: Failed to clear EFI_MEMORY_XP attribute\n";
// Takes three long values; the two range bounds are zero-padded to at least eight digits, so
// 0x1000 shows as 00001000.
inline constexpr char msg_unprotect_failed[] =
    "\x01" "4WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n";
inline constexpr char msg_get_attributes_failed[] =
    "\x01" "4WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n";
inline constexpr char msg_remap_ro_failed[] = "\x01" "4WARNING: Failed to remap code region read-only\n";
inline constexpr char msg_remap_x_failed[] = "\x01" "4WARNING: Failed to remap code region executable\n";
inline constexpr char msg_remap_nx_failed[] = "\x01" "4WARNING: Failed to remap data region non-executable\n";
inline constexpr char msg_initrd_from_device_path[] =
    "\x01" "6Loaded initrd from QUORM_EFI_INITRD_MEDIA_GUID device path\n";
inline constexpr char msg_initrd_measured[] = "\x01" "6Measured initrd data into PCR 9\n";
inline constexpr char msg_initrd_from_cmdline[] = "\x01" "6Loaded initrd from command line option\n";
inline constexpr char msg_initrd_failed[] = "\x01" "3ERROR: Failed to load initrd: 0x%lx\n";
inline constexpr char msg_unexpected_node[] = "\x01" "4WARNING: Unexpected device path node type: (%x, %x)\n";
inline constexpr char msg_open_volume_failed[] = "\x01" "3ERROR: Failed to open volume\n";
inline constexpr char msg_fs_proto_failed[] = "\x01" "3ERROR: Failed to handle fs_proto\n";
// %ls takes a wide string, unlike the %s of other messages, so a char string passed here would be
// misread.
inline constexpr char msg_open_file_failed[] = "\x01" "3ERROR: Failed to open file: %ls\n";
inline constexpr char msg_file_info_failed[] = "\x01" "3ERROR: Failed to get file info\n";
inline constexpr char msg_file_alloc_failed[] = "\x01" "3ERROR: Failed to allocate memory for files\n";
inline constexpr char msg_read_file_failed[] = "\x01" "3ERROR: Failed to read file\n";
inline constexpr char msg_secure_boot_unknown[] = "\x01" "3ERROR: Could not determine UEFI Secure Boot status.\n";
inline constexpr char msg_secure_boot_enabled[] = "\x01" "6UEFI Secure Boot is enabled.\n";
inline constexpr char msg_pci_handle_alloc_failed[] = "\x01" "3ERROR: Failed to allocate memory for 'pci_handle'\n";
inline constexpr char msg_rom_alloc_failed[] = "\x01" "3ERROR: Failed to allocate memory for 'rom'\n";
inline constexpr char msg_rom_vendor_failed[] = "\x01" "3ERROR: Failed to read rom->vendor\n";
inline constexpr char msg_rom_devid_failed[] = "\x01" "3ERROR: Failed to read rom->devid\n";
inline constexpr char msg_properties_version[] = "\x01" "3ERROR: Unsupported properties proto version\n";
inline constexpr char msg_properties_alloc_failed[] = "\x01" "3ERROR: Failed to allocate memory for 'properties'\n";
inline constexpr char msg_set_mode_failed[] = "\x01" "3ERROR: Failed to set requested mode\n";
inline constexpr char msg_mode_invalid[] = "\x01" "3ERROR: Requested mode is invalid\n";
inline constexpr char msg_mode_info_failed[] = "\x01" "3ERROR: Couldn't get mode information\n";
inline constexpr char msg_invalid_pixel_format[] = "\x01" "3ERROR: Invalid PixelFormat\n";
inline constexpr char msg_mode_not_found[] = "\x01" "3ERROR: Couldn't find requested mode\n";
// The range is inclusive: with twelve modes the argument has to be 11, the last mode number.
inline constexpr char msg_modes_header[] = "Available graphics modes are 0-%u\n";
// Explains the marks that the two %c of msg_mode_line print before each resolution; a new mark
// needs a line here.
inline constexpr char msg_modes_legend[] = "  * = current mode\n  - = unusable mode\n";
// By printf rules %.0hhu prints nothing for 0, so the number after the %s text vanishes when it is
// 0 and shows when it is, say, 24.
inline constexpr char msg_mode_line[] = "Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n";
// The ten seconds is plain text here and in msg_key_failed, so a changed wait means editing both.
inline constexpr char msg_press_key[] = "\nPress any key to continue (or wait 10 seconds)\n";
inline constexpr char msg_key_failed[] = "\x01" "3ERROR: Unable to read key, continuing in 10 seconds\n";
inline constexpr char msg_pci_handles_failed[] = "\x01" "3ERROR: Failed to locate PCI I/O handles'\n";
inline constexpr char msg_busmaster_failed[] = "\x01" "3ERROR: Failed to disable PCI busmastering\n";
// The event is an int and comes first, the long value second; swapped arguments would be read at
// the wrong width.
inline constexpr char msg_measure_failed[] = "\x01" "4WARNING: Failed to measure data for event %d: 0x%lx\n";
inline constexpr char msg_event_log_alloc_failed[] = "\x01" "3ERROR: Unable to allocate memory for event log\n";
inline constexpr char msg_seed_alloc_failed[] = "\x01" "4WARNING: Failed to allocate memory for RNG seed.\n";
inline constexpr char msg_seed_failed[] =
    "\x01" "4WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
inline constexpr char msg_seed_retained[] = "\x01" "4WARNING: Retaining bootloader-supplied seed only";

}  // namespace boot
