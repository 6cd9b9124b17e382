// Common kernel services of the layer: printing, formatted text, memory and
// strings, allocation with a count of live blocks, failure points, locks and
// interrupt masking, delays on a virtual clock, random bytes, per-processor
// memory, module parameters, and the assembled symbol table.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/kfail.h"
#include "platform/kernel/kinternal.h"
#include "platform/kernel/klayer.h"
#include "platform/kernel/symbols.h"

namespace kl {
namespace {

// Not recursive: code that already holds it appends to log_store() directly, because log_add would
// lock it again and hang.
std::mutex state_lock;  // guards the containers below

// This and the stores below are built on first use, so they also work when called during the
// static initialisation of another source file.
std::vector<log_entry> &log_store()
{
    static std::vector<log_entry> v;
    return v;
}
std::vector<std::string> &trace_store()
{
    static std::vector<std::string> v;
    return v;
}
std::unordered_set<const void *> &live_store()
{
    static std::unordered_set<const void *> s;
    return s;
}
struct fail_point {
    int nth = 0;     // 0: not armed
    int times = 0;
    int calls = 0;
};
std::map<std::string, fail_point> &fail_store()
{
    static std::map<std::string, fail_point> m;
    return m;
}

// Callers load a hook once into a local and test that, so a change made by another thread cannot
// slip in between the test and the call.
std::atomic<device_name_fn> device_name_hook{nullptr};
std::atomic<delay_hook_fn> delay_hook{nullptr};
std::atomic<std::uint64_t> virtual_ns{0};
std::atomic<long> resched_count{0};
std::atomic<int> mutex_waiting{0};

// The processor the thread runs as while it holds one, else the one it last
// held or named; the one it named, or -1 for any; how deep its holds nest.
thread_local int this_cpu = 0;
thread_local int named_cpu = -1;
thread_local int cpu_holds = 0;
// The processors some thread runs as now.
std::mutex cpu_lock;
std::condition_variable cpu_freed;
// Guarded by cpu_lock; a thread that clears an entry then signals cpu_freed.
bool cpu_taken[nr_cpus];
thread_local bool irq_off = false;
thread_local int preempt_depth = 0;

}  // namespace

// ---- log and trace -------------------------------------------------------------
void log_add(int level, const std::string &device, const std::string &text)
{
    // With KL_LOG set in the environment, messages are also echoed to stderr, for example as
    // "<3>name: text". No newline is added, so the text must bring its own.
    if (std::getenv("KL_LOG"))
        std::fprintf(stderr, "<%d>%s%s%s", level, device.c_str(), device.empty() ? "" : ": ", text.c_str());
    std::lock_guard<std::mutex> g(state_lock);
    log_store().push_back({level, device, text});
}
std::vector<log_entry> log_entries()
{
    // The result is a copy taken under the lock, so callers can walk it while other threads keep
    // logging.
    std::lock_guard<std::mutex> g(state_lock);
    return log_store();
}
void log_clear()
{
    std::lock_guard<std::mutex> g(state_lock);
    log_store().clear();
}
bool log_contains(const std::string &needle)
{
    std::lock_guard<std::mutex> g(state_lock);
    // Only the message text is searched; the device name is stored apart and never matches.
    for (const auto &e : log_store())
        if (e.text.find(needle) != std::string::npos)
            return true;
    return false;
}
void set_device_name_hook(device_name_fn fn) { device_name_hook = fn; }

void trace_add(const std::string &event)
{
    std::lock_guard<std::mutex> g(state_lock);
    trace_store().push_back(event);
}
std::vector<std::string> trace()
{
    std::lock_guard<std::mutex> g(state_lock);
    return trace_store();
}
void trace_clear()
{
    std::lock_guard<std::mutex> g(state_lock);
    trace_store().clear();
}

// ---- failure points -----------------------------------------------------------
void kfail_set(const char *point, int nth, int times)
{
    std::lock_guard<std::mutex> g(state_lock);
    // Arming a point also restarts its call count, so nth counts from this moment.
    fail_store()[point] = {nth, times, 0};
}
void kfail_clear()
{
    std::lock_guard<std::mutex> g(state_lock);
    fail_store().clear();
}
bool kfail_hit(const char *point)
{
    std::lock_guard<std::mutex> g(state_lock);
    // Creates the entry on first use, so calls are counted even for points that were never armed.
    fail_point &f = fail_store()[point];
    int call = ++f.calls;
    // With nth 3 and times 2, calls 1 and 2 pass, 3 and 4 fail, and 5 passes again. A negative
    // times fails every call from the nth on; an nth of 0 or less never fails.
    if (f.nth <= 0 || call < f.nth)
        return false;
    return f.times < 0 || call < f.nth + f.times;
}
int kfail_calls(const char *point)
{
    std::lock_guard<std::mutex> g(state_lock);
    // Looks up without creating an entry; a point not hit since the last clear gives 0.
    auto it = fail_store().find(point);
    return it == fail_store().end() ? 0 : it->second.calls;
}

// ---- counted allocation ------------------------------------------------------------
void *alloc_counted(std::size_t size)
{
    // A request for 0 bytes takes one, so success still gives a distinct non-null address that can
    // be tracked.
    void *p = std::calloc(1, size ? size : 1);
    if (!p)
        return nullptr;
    std::lock_guard<std::mutex> g(state_lock);
    live_store().insert(p);
    return p;
}
void free_counted(const void *p)
{
    if (!p)
        return;
    {
        std::lock_guard<std::mutex> g(state_lock);
        // The entry goes before the memory does. Were the block freed first, another thread could
        // be given the same address and this erase would drop its entry. An unknown pointer, such
        // as one freed twice, is logged and never reaches std::free.
        if (!live_store().erase(p)) {
            log_store().push_back({0, "", "BUG: free of a block that is not allocated\n"});
            return;
        }
    }
    std::free(const_cast<void *>(p));
}
long live_blocks()
{
    std::lock_guard<std::mutex> g(state_lock);
    return long(live_store().size());
}

// ---- clock, processors, randomness ------------------------------------------------------
std::uint64_t clock_ns() { return virtual_ns.load(); }
void clock_advance_ns(std::uint64_t ns)
{
    // fetch_add returns the old time, so ns is added again to get the moment this call reached,
    // even if other threads advance the clock meanwhile. The hook runs with no lock held here.
    std::uint64_t now = virtual_ns.fetch_add(ns) + ns;
    if (auto hook = delay_hook.load())
        hook(now, ns);
}
void set_delay_hook(delay_hook_fn fn) { delay_hook = fn; }

void set_current_cpu(int cpu)
{
    // Out-of-range numbers go to the nearest end: -2 becomes 0 and 9 becomes 3. Once a thread has
    // named a processor it therefore cannot go back to "any".
    named_cpu = std::clamp(cpu, 0, nr_cpus - 1);
    // The destructor of processor_hold frees the entry for this_cpu, so changing it in mid-hold
    // would free the wrong processor. The new name takes effect at the next outermost hold.
    if (!cpu_holds)
        this_cpu = named_cpu;  // a hold in progress keeps its processor
}
int current_cpu() { return this_cpu; }

namespace svc {

processor_hold::processor_hold()
{
    // Only the outermost hold claims a processor; nested ones just count, since waiting for the
    // one this thread already has would never end.
    if (cpu_holds++)
        return;
    std::unique_lock<std::mutex> g(cpu_lock);
    if (named_cpu >= 0) {
        cpu_freed.wait(g, [] { return !cpu_taken[named_cpu]; });
        this_cpu = named_cpu;
    } else {
        // Any free processor, the one the thread last ran as first.
        int free_cpu = -1;
        // The choice starts afresh at each wake-up. If this_cpu is 2 and both 2 and 0 are taken,
        // the scan picks 1 when it is free. cpu_lock stays held from here until the entry is
        // marked, so two threads cannot pick the same one.
        cpu_freed.wait(g, [&free_cpu] {
            free_cpu = !cpu_taken[this_cpu] ? this_cpu : -1;
            for (int c = 0; c < nr_cpus && free_cpu < 0; ++c)
                if (!cpu_taken[c])
                    free_cpu = c;
            return free_cpu >= 0;
        });
        this_cpu = free_cpu;
    }
    cpu_taken[this_cpu] = true;
}

processor_hold::~processor_hold()
{
    // An inner hold leaves the processor claimed; the last one out gives it back.
    if (--cpu_holds)
        return;
    {
        std::lock_guard<std::mutex> g(cpu_lock);
        cpu_taken[this_cpu] = false;
    }
    // Waiters may want different processors. Waking just one could reach a thread whose processor
    // is still taken, and leave the right one asleep.
    cpu_freed.notify_all();
}

}  // namespace svc

bool irqs_disabled() { return irq_off; }
long cond_resched_count() { return resched_count.load(); }
int mutex_waiters() { return mutex_waiting.load(); }

namespace {
std::mutex random_lock;
std::mt19937_64 &rng()
{
    // Seeded from the system's random source until random_seed makes the sequence repeatable.
    static std::mt19937_64 g{std::random_device{}()};
    return g;
}
std::vector<std::uint8_t> &random_pending()
{
    static std::vector<std::uint8_t> v;
    return v;
}
}  // namespace

void random_seed(std::uint64_t seed)
{
    std::lock_guard<std::mutex> g(random_lock);
    // Bytes already queued by random_queue stay queued and are still handed out first.
    rng().seed(seed);
}
void random_queue(const std::vector<std::uint8_t> &bytes)
{
    std::lock_guard<std::mutex> g(random_lock);
    auto &p = random_pending();
    p.insert(p.end(), bytes.begin(), bytes.end());
}

// ---- per-processor memory -------------------------------------------------------------
namespace {
// Each simulated processor has one unit of this size; an allocation has the
// same offset in every unit, and __per_cpu_offset[cpu] is the distance from
// unit 0 to unit cpu, so "pointer + offset of cpu" is cpu's copy.
constexpr std::size_t percpu_unit = 64 * 1024;
// The alignment of the area is what makes an aligned offset an aligned address. A unit is a
// multiple of 4096 bytes, so this holds in every unit for alignments up to 4096.
alignas(4096) unsigned char percpu_area[nr_cpus][percpu_unit];
std::map<std::size_t, std::size_t> &percpu_used()  // offset -> size
{
    static std::map<std::size_t, std::size_t> m;
    return m;
}
}  // namespace

long live_percpu()
{
    std::lock_guard<std::mutex> g(state_lock);
    return long(percpu_used().size());
}

namespace svc {

// The distances are 0, 65536, 131072 and 196608 bytes. A change of nr_cpus needs new entries here,
// which the assertion below enforces.
unsigned long per_cpu_offset[nr_cpus] = {
    0, percpu_unit, 2 * percpu_unit, 3 * percpu_unit,
};
static_assert(nr_cpus == 4, "per_cpu_offset lists one entry per processor");

void *percpu_ptr(void *pcpu, int cpu)
{
    // pcpu must be the unit 0 address that alloc_percpu_gfp returned. Neither the pointer nor cpu
    // is checked.
    return static_cast<unsigned char *>(pcpu) + per_cpu_offset[cpu];
}

namespace {

void *alloc_percpu_gfp(kl_size_t size, kl_size_t align, gfp_t)
{
    if (kfail_hit("__alloc_percpu_gfp"))
        return nullptr;
    // Refuses empty or oversized requests, alignments that are not a power of two, and those
    // beyond the area's own 4096.
    if (size == 0 || size > percpu_unit || align == 0 || (align & (align - 1)) || align > 4096)
        return nullptr;
    std::lock_guard<std::mutex> g(state_lock);
    auto &used = percpu_used();
    std::size_t off = 0;
    // First fit: the map is ordered by offset, so each step tests the gap before the next block.
    // With blocks at 0 (24 bytes) and 64, a request for 16 bytes aligned to 32 fails at 0, moves
    // to 24 rounded up to 32, and fits since 48 is below 64.
    for (const auto &[o, s] : used) {
        if (off + size <= o)
            break;
        off = (o + s + align - 1) & ~(align - 1);
    }
    if (off + size > percpu_unit)
        return nullptr;
    used[off] = size;
    // Space may be reused after a free, so every processor's copy is cleared.
    for (int c = 0; c < nr_cpus; ++c)
        std::memset(&percpu_area[c][off], 0, size);
    return &percpu_area[0][off];
}

void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    std::lock_guard<std::mutex> g(state_lock);
    auto *p = static_cast<unsigned char *>(ptr);
    // Only the exact start of a live allocation in unit 0 is accepted; a pointer into its middle
    // or to another processor's copy is logged. The range test comes first so that the subtraction
    // yields a valid offset.
    if (p < &percpu_area[0][0] || p >= &percpu_area[0][0] + percpu_unit ||
        !percpu_used().erase(std::size_t(p - &percpu_area[0][0]))) {
        log_store().push_back({0, "", "BUG: free_percpu of an area that is not allocated\n"});
    }
}

unsigned int smp_processor_id() { return unsigned(this_cpu); }

}  // namespace

// ---- text --------------------------------------------------------------------------------
std::string vformat(const char *fmt, va_list ap)
{
    va_list copy;
    // Measuring the length uses up an argument list, so it works on a copy and leaves ap for the
    // real formatting.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return {};
    // One extra byte makes room for the terminating NUL that vsnprintf writes; the resize then
    // drops it.
    std::string s(std::size_t(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(std::size_t(n));
    return s;
}

// Messages start with 0x01 and a level digit; without one they get the
// default level 4.
int split_level(const char *&text)
{
    // A NUL in either place ends the test early, so short strings are not overrun. For the bytes
    // 0x01 '3' followed by "oops", the result is 3 and the caller's text now points at "oops".
    if (text[0] == '\x01' && text[1] >= '0' && text[1] <= '7') {
        int level = text[1] - '0';
        text += 2;
        return level;
    }
    return 4;
}

namespace {

int printk(const char *fmt, ...)
{
    // split_level moves fmt past the prefix, so neither the stored text nor the returned length
    // includes it.
    int level = split_level(fmt);
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    log_add(level, "", s);
    return int(s.size());
}

void dev_message(int level, const struct device *dev, const char *fmt, va_list ap)
{
    std::string s = vformat(fmt, ap);
    const char *name = nullptr;
    // Without a hook, or when it returns null, the message is filed under "(device)". The hook is
    // called with state_lock free, so it may log as well.
    if (auto hook = device_name_hook.load())
        name = hook(dev);
    log_add(level, name ? name : "(device)", s);
}

void dev_info(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_message(6, dev, fmt, ap);
    va_end(ap);
}
void dev_err(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_message(3, dev, fmt, ap);
    va_end(ap);
}
void dev_warn(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_message(4, dev, fmt, ap);
    va_end(ap);
}

int k_sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}
int k_snprintf(char *buf, kl_size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Returns the length the full text would have had, so a result of size or more means it was
    // cut.
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
int k_sscanf(const char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsscanf(buf, fmt, ap);
    va_end(ap);
    // vsscanf gives a negative value when input ends before the first conversion; callers here see
    // 0 items instead.
    return n < 0 ? 0 : n;
}

// Whole string must be a number (one trailing newline allowed); base 0
// takes a 0x or 0 prefix.
int k_kstrtoint(const char *s, unsigned int base, int *res)
{
    if (!s || !*s)
        return -KE_INVAL;
    std::string text(s);
    // Just one newline is dropped: "5\n" is accepted, but with two newlines one remains and the
    // number is refused below.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // strtoll would skip leading blanks by itself, so they have to be refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return -KE_INVAL;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
    // like a new one.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, int(base));
    // Something must be read and nothing left over: "12a" is refused, while in base 0 "0x10" gives
    // 16 and "010" gives 8.
    if (end == text.c_str() || *end)
        return -KE_INVAL;
    // 3000000000 fits a long long but not an int, so it is a range error. *res is written only on
    // success.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return -KE_RANGE;
    *res = int(v);
    return 0;
}

void *k_memcpy(void *d, const void *s, kl_size_t n) { return std::memcpy(d, s, n); }
void *k_memmove(void *d, const void *s, kl_size_t n) { return std::memmove(d, s, n); }
void *k_memset(void *d, int c, kl_size_t n) { return std::memset(d, c, n); }
int k_memcmp(const void *a, const void *b, kl_size_t n) { return std::memcmp(a, b, n); }
kl_size_t k_strlen(const char *s) { return std::strlen(s); }
char *k_strncpy(char *d, const char *s, kl_size_t n) { return std::strncpy(d, s, n); }

// ---- allocation ---------------------------------------------------------------------------
void *kmalloc_any(const char *point, kl_size_t size, gfp_t flags)
{
    // The point is the exported name, so __kmalloc and kmalloc_large can be made to fail, and are
    // counted, separately.
    if (kfail_hit(point))
        return nullptr;
    void *p = alloc_counted(size);  // always zeroed: harmless, and no stale data
    (void)flags;
    return p;
}
void *k_kmalloc(kl_size_t size, gfp_t flags) { return kmalloc_any("__kmalloc", size, flags); }
void *k_kmalloc_large(kl_size_t size, gfp_t flags) { return kmalloc_any("kmalloc_large", size, flags); }
void k_kfree(const void *p)
{
    // Addresses up to 16 are the kernel's "zero-size" marker, freed as null.
    if (reinterpret_cast<std::uintptr_t>(p) <= 16)
        return;
    free_counted(p);
}

}  // namespace

// ---- locks ----------------------------------------------------------------------------------
namespace {
// Each running thread has its own copy, so the address identifies the thread; the value is not
// used.
thread_local char task_token;
void *current_task() { return &task_token; }

void spin_acquire(int &word)
{
    std::atomic_ref<int> a(word);
    int expected = 0;
    // A failed exchange stores the value it saw in expected. Without the reset to 0, the next try
    // would match a held lock, swap 1 for 1 and count as taken.
    while (!a.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::yield();
    }
}
void spin_release(int &word)
{
    std::atomic_ref<int> a(word);
    // An exchange rather than a plain store, because the old value shows whether the lock was
    // held. The word ends up 0 either way.
    if (a.exchange(0, std::memory_order_release) != 1)
        log_add(0, "", "BUG: release of a lock that is not held\n");
}
}  // namespace

namespace {
// The owner is read without the lock held: by the recursion check before
// the lock is taken, and by an unlock from a task that may not hold it.  So
// every access is atomic; the lock word itself orders everything else.
std::atomic_ref<void *> owner_of(struct mutex *lock)
{
    return std::atomic_ref<void *>(lock->owner);
}
}  // namespace

void mutex_lock(struct mutex *lock)
{
    // Logged before waiting, because a task that locks its own mutex again spins below and would
    // never get to report it.
    if (owner_of(lock).load(std::memory_order_relaxed) == current_task())
        log_add(0, "", std::string("BUG: recursive locking of ") + (lock->name ? lock->name : "mutex") + "\n");
    int expected = 0;
    // The strong form does not fail by chance, so mutex_waiting counts only tasks that really
    // found the lock taken.
    if (!std::atomic_ref<int>(lock->state).compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        ++mutex_waiting;
        spin_acquire(lock->state);
        --mutex_waiting;
    }
    owner_of(lock).store(current_task(), std::memory_order_relaxed);
}
void mutex_unlock(struct mutex *lock)
{
    // A wrong owner is reported, but the lock is still released below.
    if (owner_of(lock).load(std::memory_order_relaxed) != current_task())
        log_add(0, "", std::string("BUG: unlock of ") + (lock->name ? lock->name : "mutex") +
                           " by a task that does not hold it\n");
    // Cleared while the lock is still held. After the release another task may already have stored
    // itself as owner, and this would wipe that out.
    owner_of(lock).store(nullptr, std::memory_order_relaxed);
    spin_release(lock->state);
}

struct rw_semaphore pernet_ops_rwsem = {};

namespace {
const char *sem_name(const struct rw_semaphore *sem)
{
    // Recognised by its address; all other semaphores share one label in the trace.
    return sem == &pernet_ops_rwsem ? "pernet_ops_rwsem" : "rw_semaphore";
}
}  // namespace

void down_write(struct rw_semaphore *sem)
{
    std::atomic_ref<int> a(sem->count);
    int expected = 0;
    // count is 0 when free, positive for the number of readers and -1 for a writer, so a writer
    // gets in only once all readers have left.
    while (!a.compare_exchange_weak(expected, -1, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::yield();
    }
    sem->owner = current_task();
    // Traced after taking the semaphore, and in up_write before giving it back, so the two events
    // of one writer are not interleaved with those of another writer on the same semaphore.
    trace_add(std::string("down_write ") + sem_name(sem));
}
void up_write(struct rw_semaphore *sem)
{
    trace_add(std::string("up_write ") + sem_name(sem));
    // Cleared before the count is released, so it cannot erase the next writer's mark.
    sem->owner = nullptr;
    std::atomic_ref<int> a(sem->count);
    if (a.exchange(0, std::memory_order_release) != -1)
        log_add(0, "", "BUG: up_write of a semaphore not held for writing\n");
}

namespace {
void down_read(struct rw_semaphore *sem)
{
    std::atomic_ref<int> a(sem->count);
    for (;;) {
        int c = a.load();
        // A reader joins others, for instance taking count from 2 to 3, but waits while it is -1.
        // The exchange fails if the count changed since the load, and the loop reads it anew.
        if (c >= 0 && a.compare_exchange_weak(c, c + 1, std::memory_order_acquire))
            return;
        std::this_thread::yield();
    }
}
void up_read(struct rw_semaphore *sem)
{
    std::atomic_ref<int> a(sem->count);
    a.fetch_sub(1, std::memory_order_release);
}

void k_mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
    lock->state = 0;
    lock->owner = nullptr;
    // Only the pointer is kept, so the name must live as long as the mutex. Null is allowed;
    // messages then say "mutex".
    lock->name = name;
    lock->key = key;
}
void k_mutex_lock(struct mutex *lock) { mutex_lock(lock); }
void k_mutex_unlock(struct mutex *lock) { mutex_unlock(lock); }

unsigned long irq_save_fl() { return irq_off ? 0 : 0x200; }  // the IF bit
void irq_disable() { irq_off = true; }
void irq_enable() { irq_off = false; }
// Looks at the IF bit alone, so it accepts any flags word in which that bit tells whether
// interrupts were on.
void irq_restore_fl(unsigned long flags) { irq_off = !(flags & 0x200); }

void raw_spin_lock(spinlock_t *l)
{
    // Raised before the wait and lowered only after the release, so the depth covers the whole
    // time the lock is held.
    ++preempt_depth;
    spin_acquire(l->locked);
}
void raw_spin_unlock(spinlock_t *l)
{
    spin_release(l->locked);
    --preempt_depth;
}
void raw_spin_lock_irq(spinlock_t *l)
{
    // Masked before the lock is taken, so irqs_disabled() is true throughout the wait and the
    // hold; the unlock undoes the steps in reverse.
    irq_disable();
    raw_spin_lock(l);
}
void raw_spin_unlock_irq(spinlock_t *l)
{
    raw_spin_unlock(l);
    // Unmasks whatever the state was before the lock. Inside a region that is already masked, use
    // the irqsave pair instead.
    irq_enable();
}
unsigned long raw_spin_lock_irqsave(spinlock_t *l)
{
    // Read before masking, or it would always be 0. In a nested pair the outer call saves 0x200
    // and the inner one 0, so the inner restore keeps interrupts masked and the outer one turns
    // them on.
    unsigned long flags = irq_save_fl();
    irq_disable();
    raw_spin_lock(l);
    return flags;
}
void raw_spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
    raw_spin_unlock(l);
    irq_restore_fl(flags);
}

// Only counts the call, for cond_resched_count(); the thread does not yield.
void cond_resched() { ++resched_count; }
void k_preempt_count_add(int v) { preempt_depth += v; }
void k_preempt_count_sub(int v) { preempt_depth -= v; }

// ---- delays ------------------------------------------------------------------------------------
// The calibrated busy wait takes microseconds scaled by 2^32 / 10^6.
void const_udelay(unsigned long xloops)
{
    // A wait of 10 microseconds arrives as about 42950, and 42950 * 10^9 / 2^32 is 10000 ns. The
    // product needs 128 bits: beyond roughly 4.3 seconds it would overflow 64.
    unsigned __int128 ns = (static_cast<unsigned __int128>(xloops) * 1000000000u) >> 32;
    clock_advance_ns(std::uint64_t(ns));
}
// This and the other delays return at once in real time; they move the virtual clock and run the
// delay hook.
void udelay(unsigned long usecs) { clock_advance_ns(std::uint64_t(usecs) * 1000); }
void ndelay(unsigned long nsecs) { clock_advance_ns(nsecs); }
void k_msleep(unsigned int msecs) { clock_advance_ns(std::uint64_t(msecs) * 1000000); }

void k_get_random_bytes(void *buf, kl_size_t len)
{
    std::lock_guard<std::mutex> g(random_lock);
    auto *out = static_cast<unsigned char *>(buf);
    auto &pending = random_pending();
    for (kl_size_t i = 0; i < len; ++i) {
        // Queued bytes go out first and do not advance the generator. With two queued, a request
        // for four takes both and then draws two.
        if (!pending.empty()) {
            out[i] = pending.front();
            pending.erase(pending.begin());
        } else {
            out[i] = static_cast<unsigned char>(rng()());
        }
    }
}

// ---- module parameters ---------------------------------------------------------------------------
int param_set_int(const char *value, const struct kernel_param *kp)
{
    // Parsed into a local, so bad text leaves the parameter as it was. Base 0 also accepts
    // hexadecimal and octal.
    int v;
    int r = k_kstrtoint(value, 0, &v);
    if (r)
        return r;
    *static_cast<int *>(kp->arg) = v;
    return 0;
}
int param_get_int(char *buffer, const struct kernel_param *kp)
{
    // The result is the length including the newline: a value of 5 writes "5\n" and returns 2.
    return std::sprintf(buffer, "%d\n", *static_cast<int *>(kp->arg));
}

// Does nothing when called; it gives the module_layout entry in common_symbols something to point
// to.
void module_layout(struct module_record *, struct modversion_entry *, struct kernel_param *,
                   struct module_export *)
{
}

}  // namespace

const struct kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};
// Code that masks interrupts through this table changes the same per-thread flag as the spin lock
// functions, so the two can be mixed.
struct pv_ops_record pv_ops = {{irq_save_fl, irq_disable, irq_enable, irq_restore_fl}};

}  // namespace svc

std::span<const kernel_symbol> common_symbols()
{
    using namespace svc;
    // Maps each exported name to its implementation; the k_ prefix keeps ours apart from C library
    // functions of the same name. Static, because symbol_lookup keeps pointers to the rows.
    static const kernel_symbol table[] = {
        KL_SYMBOL_FN(module_layout, module_layout),
        KL_SYMBOL_FN(_printk, printk),
        KL_SYMBOL_FN(_dev_info, dev_info),
        KL_SYMBOL_FN(_dev_err, dev_err),
        KL_SYMBOL_FN(_dev_warn, dev_warn),
        KL_SYMBOL_FN(sprintf, k_sprintf),
        KL_SYMBOL_FN(snprintf, k_snprintf),
        KL_SYMBOL_FN(sscanf, k_sscanf),
        KL_SYMBOL_FN(kstrtoint, k_kstrtoint),
        KL_SYMBOL_FN(memcpy, k_memcpy),
        KL_SYMBOL_FN(memmove, k_memmove),
        KL_SYMBOL_FN(memset, k_memset),
        KL_SYMBOL_FN(memcmp, k_memcmp),
        KL_SYMBOL_FN(strlen, k_strlen),
        KL_SYMBOL_FN(strncpy, k_strncpy),
        KL_SYMBOL_FN(__kmalloc, k_kmalloc),
        KL_SYMBOL_FN(kmalloc_large, k_kmalloc_large),
        KL_SYMBOL_FN(kfree, k_kfree),
        KL_SYMBOL_FN(__mutex_init, k_mutex_init),
        KL_SYMBOL_FN(mutex_lock, k_mutex_lock),
        KL_SYMBOL_FN(mutex_unlock, k_mutex_unlock),
        KL_SYMBOL_FN(_raw_spin_lock, raw_spin_lock),
        KL_SYMBOL_FN(_raw_spin_unlock, raw_spin_unlock),
        KL_SYMBOL_FN(_raw_spin_lock_irq, raw_spin_lock_irq),
        KL_SYMBOL_FN(_raw_spin_unlock_irq, raw_spin_unlock_irq),
        KL_SYMBOL_FN(_raw_spin_lock_irqsave, raw_spin_lock_irqsave),
        KL_SYMBOL_FN(_raw_spin_unlock_irqrestore, raw_spin_unlock_irqrestore),
        KL_SYMBOL_VAR(pv_ops, pv_ops),
        KL_SYMBOL_FN(down_write, down_write),
        KL_SYMBOL_FN(up_write, up_write),
        KL_SYMBOL_FN(down_read, down_read),
        KL_SYMBOL_FN(up_read, up_read),
        KL_SYMBOL_FN(__SCT__cond_resched, cond_resched),
        KL_SYMBOL_FN(preempt_count_add, k_preempt_count_add),
        KL_SYMBOL_FN(preempt_count_sub, k_preempt_count_sub),
        KL_SYMBOL_FN(__const_udelay, const_udelay),
        KL_SYMBOL_FN(__udelay, udelay),
        KL_SYMBOL_FN(__ndelay, ndelay),
        KL_SYMBOL_FN(msleep, k_msleep),
        KL_SYMBOL_FN(get_random_bytes, k_get_random_bytes),
        KL_SYMBOL_FN(__alloc_percpu_gfp, alloc_percpu_gfp),
        KL_SYMBOL_FN(free_percpu, free_percpu),
        KL_SYMBOL_FN(debug_smp_processor_id, smp_processor_id),
        KL_SYMBOL_ARR(__per_cpu_offset, per_cpu_offset),
        KL_SYMBOL_VAR(param_ops_int, param_ops_int),
        KL_SYMBOL_VAR(pernet_ops_rwsem, pernet_ops_rwsem),
    };
    return table;
}

const kernel_symbol *symbol_lookup(std::string_view name)
{
    // Built once, at the first lookup, and only read afterwards, so later lookups need no lock.
    // The keys refer to the tables' own name text, which must therefore stay in place.
    static const std::unordered_map<std::string_view, const kernel_symbol *> index = [] {
        std::unordered_map<std::string_view, const kernel_symbol *> m;
        auto add = [&m](std::span<const kernel_symbol> t) {
            for (const auto &s : t)
                m.emplace(s.name, &s);
        };
        // emplace keeps an existing entry, so when two tables export the same name the one added
        // first wins, starting with the common services.
        add(common_symbols());
        add(net_symbols());
        add(crypto_symbols());
        add(device_symbols());
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace kl
