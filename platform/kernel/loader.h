// The module loader: maps a module file into the test process, resolves its
// imports against the layer's symbol table and the exports of modules loaded
// before it, checks its version magic, symbol versions and dependencies,
// applies its parameters and calls its init; unload calls its exit.
//
// Return values follow the kernel's convention: 0 or a negative error
// number (-2 no such module or unknown symbol, -8 not a valid module file or
// wrong version magic, -17 already loaded, -16 in use or needing a module
// that is initialising or unloading, -22 malformed parameter value, symbol
// version or dependency cycle, -34 parameter value out of range, -12 no
// memory, or whatever the module's init returned).
// Every refusal of a module file is logged with the module's name and what
// is wrong.
#ifndef PLATFORM_KERNEL_LOADER_H
#define PLATFORM_KERNEL_LOADER_H

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
struct module_record;
}

namespace kl {

// File-name extension of module files made by kernel_module().
inline constexpr const char *module_file_extension = ".mod";

// What a module file says about itself, read without loading it.
struct module_file_info {
    std::vector<std::string> modinfo;        // "key=value", in file order
    struct version {
        std::string name;
        std::uint32_t crc;
    };
    std::vector<version> versions;           // __versions, in file order
    std::vector<version> exports;            // __ksymtab, in file order
    std::vector<std::string> imports;        // undefined symbols of the file
    std::vector<std::string> params;         // names in __param
    std::string record_name;                 // name in the module record
    bool has_init = false;
    bool has_exit = false;
    bool has_static_constructors = false;    // .init_array / .ctors present
    // Values of one key ("alias", "depends", ...), in order.
    std::vector<std::string> values(const std::string &key) const;
};

// Reads a module file; 0 or a negative error (-2 missing, -8 malformed).
int module_inspect(const std::string &path, module_file_info &out);

// Where load-by-name and on-demand loading look for module files.
void module_set_dir(const std::string &dir);
std::string module_dir();

// Loads one file.  Its dependencies must already be loaded.  `params` is a
// blank-separated list of name=value.
int module_load_file(const std::string &path, const std::string &params = "");

// Loads a module by its name or by an alias from the module directory,
// loading the modules it depends on first (by name or by alias too).  Loading an already loaded
// module answers 0 without doing anything (as on-demand loading expects).
// A dependency that is missing, damaged or part of a cycle is found before
// any module of the tree loads; a module that fails after others of the
// tree loaded makes this call unload them again, last first, except one a
// user holds by then and those it depends on, which stay (logged).
int module_load(const std::string &name_or_alias, const std::string &params = "");

// Calls the module's exit and removes it.  -2 when not loaded, -16 when
// another loaded module depends on it or it is still in use.
int module_unload(const std::string &name);

// Unloads every module, last loaded first (test teardown).
void module_unload_all();

bool module_loaded(const std::string &name);
std::vector<std::string> module_names();          // in load order

// Address of a symbol defined in a loaded module (any symbol of its symbol
// table, not only exports; a file-local variable also by its plain name), or
// null.  For tests that drive a module's
// internal routines directly.
void *module_symbol(const std::string &module, const std::string &symbol);

// Module references held by users of a module's records (crypto transforms
// and the like); a module with references cannot be unloaded.  Taking one
// fails until the module's init has succeeded and from the moment its unload
// has decided to go; the two decisions are one atomic step, so an unload
// either sees the reference (and answers -16) or the getter fails.
bool module_get(const ::module_record *mod);
void module_put(const ::module_record *mod);

// On-demand loading by alias, for the layer's services ("rtnl-link-dummy").
// 0 when a module with that name or alias is loaded afterwards.
int request_module(const std::string &alias);

}  // namespace kl

#endif
