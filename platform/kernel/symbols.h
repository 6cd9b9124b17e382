// The layer's symbol table: what a module's imports resolve to.
//
// Each service file keeps a constant table of its symbols and hands it out
// through one function; the loader assembles the tables on first use, so no
// file depends on another's static initialisation.  Device services (device
// classes, attribute files, the ID allocator) come from device*.cpp through
// device_symbols().  The references are strong on purpose: they are what
// pulls each service file out of the layer's static library.
#ifndef PLATFORM_KERNEL_SYMBOLS_H
#define PLATFORM_KERNEL_SYMBOLS_H

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/kernel/device_abi.h"
#include "platform/kernel/ktypes.h"
#include "platform/kernel/module_format.h"

namespace kl {

struct kernel_symbol {
    const char *name;
    const void *address;
    u32 crc;
};

// Prototypes of every importable symbol, as types, so that the tables can
// check each implementation against the declaration modules compile with.
namespace kabi {
#define KSYM_FN(ret, name, params) using name = ret params;
#define KSYM_VAR(type, name) using name = type;
#define KSYM_ARR(type, name) using name = type;
#include "platform/kernel/all_symbols.def"
#undef KSYM_FN
#undef KSYM_VAR
#undef KSYM_ARR
}  // namespace kabi

struct symbol_version {
    const char *name;
    u32 crc;
};

// Every importable symbol with its version.
inline constexpr symbol_version all_symbol_versions[] = {
#define KSYM_FN(ret, name, params) {#name, kl_symbol_crc(#ret " " #name #params)},
#define KSYM_VAR(type, name) {#name, kl_symbol_crc(#type " " #name)},
#define KSYM_ARR(type, name) {#name, kl_symbol_crc(#type " " #name "[]")},
#include "platform/kernel/all_symbols.def"
#undef KSYM_FN
#undef KSYM_VAR
#undef KSYM_ARR
};

constexpr u32 symbol_crc(std::string_view name)
{
    for (const auto &v : all_symbol_versions)
        if (name == v.name)
            return v.crc;
    return 0;
}

// Table entries.  The static_cast makes the compiler compare the
// implementation with the listed prototype.
#define KL_SYMBOL_FN(sym, impl)                                                   \
    ::kl::kernel_symbol{#sym, reinterpret_cast<const void *>(static_cast<::kl::kabi::sym *>(impl)), \
                        ::kl::symbol_crc(#sym)}
#define KL_SYMBOL_VAR(sym, object)                                                \
    ::kl::kernel_symbol{#sym, static_cast<const void *>(static_cast<const ::kl::kabi::sym *>(&(object))), \
                        ::kl::symbol_crc(#sym)}
#define KL_SYMBOL_ARR(sym, array)                                                 \
    ::kl::kernel_symbol{#sym, static_cast<const void *>(static_cast<const ::kl::kabi::sym *>(array)), \
                        ::kl::symbol_crc(#sym)}

// Tables contributed by the service files.
std::span<const kernel_symbol> common_symbols();
std::span<const kernel_symbol> net_symbols();
std::span<const kernel_symbol> crypto_symbols();
std::span<const kernel_symbol> device_symbols();

// Looks a symbol up in all tables; null when the layer does not offer it.
const kernel_symbol *symbol_lookup(std::string_view name);

}  // namespace kl

#endif
