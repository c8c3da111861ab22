/*
 * Reads the processor's identity and cache layout through CPUID and answers questions about them.
 * The constructor runs query, which takes the vendor and the highest leaf from leaf 0, the family,
 * model and stepping from leaf 1, and then fills caches_ from either the AMD extended leaves or
 * the leaf-2 descriptor bytes. The size getters and print search that list by level and kind
 * through findCache. Levels count from zero, so L2 is level 1; kinds are 0 for instruction, 1 for
 * data and 2 for unified. One shared instance is built while the library loads.
 */
#include <libTessimVR/Base/qnProcessorInfo.h>

#include <cstring>
#include <strings.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Pairs one leaf-2 descriptor byte with the cache it stands for.
struct DescriptorEntry {
    std::uint8_t code;
    QnCacheInfo cache;
};

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

// Builds a table row; linesPerTag and associativity keep the values QnCacheInfo starts with, since
// a descriptor row does not supply them.
DescriptorEntry entry(std::uint8_t code, int level, int kind, std::int64_t size, std::int64_t lineSize,
                      std::int64_t ways)
{
    DescriptorEntry e;
    e.code = code;
    e.cache.level = level;
    e.cache.kind = kind;
    e.cache.size = size;
    e.cache.lineSize = lineSize;
    e.cache.ways = ways;
    return e;
}

// Leaf-2 cache descriptors as the processor vendor publishes them (0x49 taken as third level).
const DescriptorEntry* descriptorTable(std::size_t& count)
{
    // These values must match the level and kind numbers that findCache, cacheLevelName and
    // cacheKindName work with.
    enum { L1 = 0, L2 = 1, L3 = 2 };
    enum { Instruction = 0, Data = 1, Unified = 2 };
    // Being local to the function, the table is built on the first call, so it is ready even when
    // the shared instance queries the processor during static initialisation.
    static const DescriptorEntry table[] = {
        entry(0x06, L1, Instruction, 8 * kKiB, 32, 4), entry(0x08, L1, Instruction, 16 * kKiB, 32, 4),
        entry(0x0A, L1, Data, 8 * kKiB, 32, 2),        entry(0x0C, L1, Data, 16 * kKiB, 32, 4),
        entry(0x22, L3, Unified, 512 * kKiB, 64, 4),   entry(0x23, L3, Unified, 1 * kMiB, 64, 8),
        entry(0x25, L3, Unified, 2 * kMiB, 64, 8),     entry(0x29, L3, Unified, 4 * kMiB, 64, 8),
        entry(0x2C, L1, Data, 32 * kKiB, 64, 8),       entry(0x30, L1, Instruction, 32 * kKiB, 64, 8),
        entry(0x39, L2, Unified, 128 * kKiB, 64, 4),   entry(0x3A, L2, Unified, 192 * kKiB, 64, 6),
        entry(0x3B, L2, Unified, 128 * kKiB, 64, 2),   entry(0x3C, L2, Unified, 256 * kKiB, 64, 4),
        entry(0x3D, L2, Unified, 384 * kKiB, 64, 6),   entry(0x3E, L2, Unified, 512 * kKiB, 64, 4),
        entry(0x41, L2, Unified, 128 * kKiB, 32, 4),   entry(0x42, L2, Unified, 256 * kKiB, 32, 4),
        entry(0x43, L2, Unified, 512 * kKiB, 32, 4),   entry(0x44, L2, Unified, 1 * kMiB, 32, 4),
        entry(0x45, L2, Unified, 2 * kMiB, 32, 4),     entry(0x46, L3, Unified, 4 * kMiB, 64, 4),
        entry(0x47, L3, Unified, 8 * kMiB, 64, 8),     entry(0x49, L3, Unified, 4 * kMiB, 64, 16),
        entry(0x4A, L3, Unified, 6 * kMiB, 64, 12),    entry(0x4B, L3, Unified, 8 * kMiB, 64, 16),
        entry(0x4C, L3, Unified, 12 * kMiB, 64, 12),   entry(0x4D, L3, Unified, 16 * kMiB, 64, 16),
        entry(0x60, L1, Data, 16 * kKiB, 64, 8),       entry(0x66, L1, Data, 8 * kKiB, 64, 4),
        entry(0x67, L1, Data, 16 * kKiB, 64, 4),       entry(0x68, L1, Data, 32 * kKiB, 64, 4),
        entry(0x78, L2, Unified, 1 * kMiB, 64, 4),     entry(0x79, L2, Unified, 128 * kKiB, 64, 8),
        entry(0x7A, L2, Unified, 256 * kKiB, 64, 8),   entry(0x7B, L2, Unified, 512 * kKiB, 64, 8),
        entry(0x7C, L2, Unified, 1 * kMiB, 64, 8),     entry(0x7D, L2, Unified, 2 * kMiB, 64, 8),
        entry(0x7F, L2, Unified, 512 * kKiB, 64, 2),   entry(0x82, L2, Unified, 256 * kKiB, 32, 8),
        entry(0x83, L2, Unified, 512 * kKiB, 32, 8),   entry(0x84, L2, Unified, 1 * kMiB, 32, 8),
        entry(0x85, L2, Unified, 2 * kMiB, 32, 8),     entry(0x86, L2, Unified, 512 * kKiB, 64, 4),
        entry(0x87, L2, Unified, 1 * kMiB, 64, 8),
    };
    count = sizeof table / sizeof table[0];
    return table;
}

// Unpacks four characters, lowest byte first, and writes no terminator: 0x756E6547 gives "Genu".
void copyRegisterText(char* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

} // namespace

QnCpuidRegisters qnCpuid(std::uint32_t leaf)
{
    // On other architectures nothing is written here, and the caller gets the registers as
    // QnCpuidRegisters initialises them.
    QnCpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
#endif
    return r;
}

QnProcessorInfo::QnProcessorInfo() : QnProcessorInfo(QnCpuidFunction(qnCpuid)) {}

// Taking CPUID as a function lets a caller supply register values of its own; the default
// constructor passes qnCpuid.
QnProcessorInfo::QnProcessorInfo(const QnCpuidFunction& cpuid) { query(cpuid); }

void QnProcessorInfo::query(const QnCpuidFunction& cpuid)
{
    const QnCpuidRegisters leaf0 = cpuid(0);
    const std::uint32_t maxLeaf = leaf0.eax;
    char vendor[13] = {};
    // The vendor text is spread over EBX, EDX and ECX in that order, not in register order.
    copyRegisterText(vendor, leaf0.ebx);
    copyRegisterText(vendor + 4, leaf0.edx);
    copyRegisterText(vendor + 8, leaf0.ecx);
    // The precision of 4 is needed because the pieces have no terminator between them; without it
    // the first %s would run on through the whole text.
    std::snprintf(manufacturerId_, sizeof manufacturerId_, "%.4s%.4s%.4s", vendor, vendor + 4, vendor + 8);

    if (maxLeaf >= 1) {
        const QnCpuidRegisters leaf1 = cpuid(1);
        // Each field is four bits, so it stays within 0 to 15: an EAX of 0x000306A9 gives family
        // 6, model 10 and stepping 9.
        family_ = static_cast<int>((leaf1.eax >> 8) & 15u);
        model_ = static_cast<int>((leaf1.eax >> 4) & 15u);
        stepping_ = static_cast<int>(leaf1.eax & 15u);
    }
    // This test needs the leaf 1 values, so it must follow them. An AMD processor with model 0
    // goes on to the leaf-2 path instead.
    if (strncasecmp(manufacturerId_, "AuthenticAMD", 12) == 0 && model_ != 0) {
        queryAmdCaches(cpuid);
        return;
    }
    if (maxLeaf >= 2)
        queryIntelDescriptors(cpuid);
}

void QnProcessorInfo::queryIntelDescriptors(const QnCpuidFunction& cpuid)
{
    QnCpuidRegisters r = cpuid(2);
    // The low byte of EAX says how often the leaf must be read. One read is already done, so a
    // count of 3 leads to two more.
    const int reads = static_cast<int>(r.eax & 0xFFu);
    for (int i = 1; i < reads; ++i)
        r = cpuid(2);
    // EAX carries that read count in its low byte, which must not be looked up as a descriptor.
    addDescriptorRegister(r.eax, true);
    addDescriptorRegister(r.ebx, false);
    addDescriptorRegister(r.ecx, false);
    addDescriptorRegister(r.edx, false);
}

void QnProcessorInfo::queryAmdCaches(const QnCpuidFunction& cpuid)
{
    // This leaf returns the highest extended leaf, and each later one is requested only if it lies
    // within that limit.
    const std::uint32_t maxExtended = cpuid(0x80000000u).eax;
    if (maxExtended < 0x80000005u)
        return;
    const QnCpuidRegisters l1 = cpuid(0x80000005u);
    for (int kind = 1; kind >= 0; --kind) {
        // ECX describes the data cache and EDX the instruction cache, in the same layout. A value
        // of 0x40020140 means 65536 bytes, 2 ways, 1 line per tag and 64 bytes per line.
        const std::uint32_t reg = kind == 1 ? l1.ecx : l1.edx;
        QnCacheInfo c;
        c.level = 0;
        c.kind = kind;
        c.size = static_cast<std::int64_t>(reg >> 24) * 1024;
        c.linesPerTag = (reg >> 8) & 0xFFu;
        c.lineSize = reg & 0xFFu;
        c.ways = (reg >> 16) & 0xFFu;
        caches_.push_back(c);
    }
    if (maxExtended < 0x80000006u)
        return;
    const std::uint32_t reg = cpuid(0x80000006u).ecx;
    QnCacheInfo c;
    c.level = 1;
    c.kind = 2;
    // The upper half counts KiB: 0x0200 there gives 524288 bytes.
    c.size = static_cast<std::int64_t>(reg >> 16) * 1024;
    c.linesPerTag = (reg >> 8) & 15u;
    c.lineSize = reg & 0xFFu;
    const int a = static_cast<int>((reg >> 12) & 15u);
    // Codes 1 and 15 set associativity instead of ways; printCache words them as direct mapped and
    // fully associative.
    if (a == 1) {
        c.associativity = 1;
    } else if (a == 15) {
        c.associativity = 2;
    } else {
        c.ways = a;
    }
    caches_.push_back(c);
}

// A byte without a table row, such as the filler value 0, adds nothing.
void QnProcessorInfo::addDescriptor(std::uint8_t descriptor)
{
    std::size_t count = 0;
    const DescriptorEntry* table = descriptorTable(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].code == descriptor)
            caches_.push_back(table[i].cache);
    }
}

void QnProcessorInfo::addDescriptorRegister(std::uint32_t value, bool skipLowByte)
{
    if (value & 0x80000000u)
        return; // the register holds no descriptors
    // With the low byte skipped, 0x665B5001 yields 0x50, 0x5B and 0x66; of these the table knows
    // 0x66, an 8 KiB L1 data cache.
    for (int byte = skipLowByte ? 1 : 0; byte < 4; ++byte)
        addDescriptor(static_cast<std::uint8_t>((value >> (8 * byte)) & 0xFFu));
}

// The first match in the order of caches_ wins, and out is left untouched when there is none.
bool QnProcessorInfo::findCache(int level, int kind, QnCacheInfo& out) const
{
    for (const QnCacheInfo& c : caches_) {
        if (c.level == level && c.kind == kind) {
            out = c;
            return true;
        }
    }
    return false;
}

// A result of 0 means that no such cache was recorded.
int QnProcessorInfo::cacheSize(int level, int kind) const
{
    QnCacheInfo c;
    return findCache(level, kind, c) ? static_cast<int>(static_cast<std::uint32_t>(c.size)) : 0;
}

int QnProcessorInfo::getL1DataCacheSize() const { return cacheSize(0, 1); }
int QnProcessorInfo::getL1InstructionCacheSize() const { return cacheSize(0, 0); }
// L2 is looked up as unified, the one kind under which both query paths record it.
int QnProcessorInfo::getL2CacheSize() const { return cacheSize(1, 2); }

void QnProcessorInfo::print(std::FILE* stream) const
{
    std::fprintf(stream, "Manufacturer ID: %s\nCPU Family: %d\nCPU Model: %d\nCPU Stepping: %d\n", manufacturerId_,
                 family_, model_, stepping_);
    printCache(0, 1, stream);
    printCache(0, 0, stream);
    printCache(1, 2, stream);
    printCache(2, 2, stream);
}

void QnProcessorInfo::printCache(int level, int kind, std::FILE* stream) const
{
    const char* levelName = cacheLevelName(level);
    const char* kindName = cacheKindName(kind);
    QnCacheInfo c;
    if (!findCache(level, kind, c)) {
        std::fprintf(stream, "No details for %s %s Cache\n", levelName, kindName);
        return;
    }
    std::fprintf(stream, "%s %s Cache:\n\t%d bytes\n\t%d lines per tag\n\t%d bytes per line\n", levelName, kindName,
                 static_cast<int>(c.size), static_cast<int>(c.linesPerTag), static_cast<int>(c.lineSize));
    // An associativity other than 0, 1 or 2 prints no line, and ways is shown only for 0.
    if (c.associativity == 0)
        std::fprintf(stream, "\t%d-way set associative\n", static_cast<int>(c.ways));
    else if (c.associativity == 1)
        std::fprintf(stream, "\tDirect mapped\n");
    else if (c.associativity == 2)
        std::fprintf(stream, "\tFully Associative\n");
}

// Takes the zero-based level and returns a string literal, so the caller must not free it.
const char* cacheLevelName(int level)
{
    switch (level) {
    case 0:
        return "L1";
    case 1:
        return "L2";
    case 2:
        return "L3";
    default:
        return "Unknown Cache Level";
    }
}

const char* cacheKindName(int kind)
{
    switch (kind) {
    case 0:
        return "Instruction";
    case 1:
        return "Data";
    case 2:
        return "Unified";
    default:
        return "Unknown Cache Type";
    }
}

const QnProcessorInfo& qnGlobalProcessorInfo()
{
    // The language runs this initialisation once, even if several threads make the first call
    // together.
    static const QnProcessorInfo info;
    return info;
}

namespace {
// The description exists once the library has loaded.
const QnProcessorInfo& loadTimeProcessorInfo = qnGlobalProcessorInfo();
} // namespace
