#include "tests/fuzz/image_view.h"

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

namespace swfuzz {
namespace {

std::uint32_t Get16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool Inside(std::size_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

constexpr std::size_t kCoffSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
// PE32 (magic 0x10B) and PE32+ (0x20B, no BaseOfData, 64-bit ImageBase and
// stack and heap sizes): where the directory count and the directories lie.
constexpr std::uint32_t kMagic32 = 0x10B;
constexpr std::uint32_t kMagic64 = 0x20B;
std::size_t DirectoriesOffset(bool plus) { return plus ? 112 : 96; }
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kCertificateDirectory = 4;

// Optional header fields a rewrite may change: SizeOfCode,
// SizeOfInitializedData, SizeOfUninitializedData (sums over the sections),
// BaseOfCode, BaseOfData (PE32 only; PE32+ has its ImageBase there),
// SizeOfImage, CheckSum, the resource directory's size, and the certificate
// table entry (a file position, not an address).
bool MayChange(std::size_t offset, bool plus) {
    const std::size_t kDirectoriesOffset = DirectoriesOffset(plus);
    const std::size_t field = offset & ~std::size_t{3};
    if (field == 4 || field == 8 || field == 12 || field == 56 || field == 64) return true;
    // BaseOfCode and BaseOfData follow from the sections as well; no loader
    // uses them.
    if (field == 20 || (field == 24 && !plus)) return true;
    if (field == kDirectoriesOffset + 8 * kResourceDirectory + 4) return true;
    if (field == kDirectoriesOffset + 8 * kCertificateDirectory ||
        field == kDirectoriesOffset + 8 * kCertificateDirectory + 4) {
        return true;
    }
    return false;
}

std::string Hex(std::uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

}  // namespace

std::uint32_t TImageView::Optional32(std::size_t offset) const {
    return Inside(OptionalHeader.size(), offset, 4) ? Get32(OptionalHeader.data() + offset) : 0;
}

unsigned TImageView::Machine() const {
    const std::size_t at = std::size_t{PEOffset} + 4;
    return Front.size() >= at + 2 ? Get16(Front.data() + at) : 0;
}

bool TImageView::Plus() const { return OptionalHeader.size() >= 2 && Get16(OptionalHeader.data()) == kMagic64; }

std::uint32_t TImageView::DirectoryCount() const {
    const std::size_t kDirectoriesOffset = DirectoriesOffset(Plus());
    if (OptionalHeader.size() < kDirectoriesOffset) return 0;
    const std::uint32_t declared = Optional32(kDirectoriesOffset - 4);
    const std::uint32_t present = static_cast<std::uint32_t>((OptionalHeader.size() - kDirectoriesOffset) / 8);
    return std::min(declared, present);
}

std::uint32_t TImageView::DirectoryRva(std::uint32_t index) const {
    return index < DirectoryCount() ? Optional32(DirectoriesOffset(Plus()) + 8 * index) : 0;
}

std::uint32_t TImageView::DirectorySize(std::uint32_t index) const {
    return index < DirectoryCount() ? Optional32(DirectoriesOffset(Plus()) + 8 * index + 4) : 0;
}

bool TImageView::HeadersSizeIrregular() const {
    if (SizeOfHeaders() < SectionTableEnd) return true;
    for (const TViewSection& s : Sections) {
        if (s.VirtualAddress != 0 && SizeOfHeaders() > s.VirtualAddress) return true;
        if (s.PointerToRawData != 0 && s.SizeOfRawData != 0 && SizeOfHeaders() > s.PointerToRawData) return true;
    }
    return false;
}

int TImageView::ResourceSection() const {
    const std::uint32_t rva = DirectoryRva(kResourceDirectory);
    if (rva == 0) return -1;
    for (std::size_t i = 0; i < Sections.size(); ++i) {
        const TViewSection& s = Sections[i];
        if (rva >= s.VirtualAddress && rva < std::uint64_t{s.VirtualAddress} + s.MappedSize()) return static_cast<int>(i);
    }
    return -1;
}

// A name "/N" stands for the string at offset N of the COFF string table,
// which follows the symbol records; any other name, or one whose string
// cannot be read, stands for itself up to its first zero byte.
std::string LongSectionName(const std::uint8_t* data, std::size_t size, const std::string& raw) {
    const std::string name = raw.substr(0, raw.find('\0'));
    if (name.size() < 2 || name[0] != '/' || name.find_first_not_of("0123456789", 1) != std::string::npos) return name;
    const std::uint32_t peOffset = Get32(data + 0x3C);
    const std::uint64_t coff = std::uint64_t{peOffset} + 4;
    const std::uint64_t strings = std::uint64_t{Get32(data + coff + 8)} + 18ull * Get32(data + coff + 12);
    const std::uint64_t at = strings + std::stoull(name.substr(1));
    if (Get32(data + coff + 8) == 0 || at >= size) return name;
    const std::uint8_t* end = std::find(data + at, data + size, std::uint8_t{0});
    if (end == data + size) return name;
    return std::string(data + at, end);
}

std::optional<TImageView> ReadImageView(const std::uint8_t* data, std::size_t size) {
    if (!Inside(size, 0, 64) || data[0] != 'M' || data[1] != 'Z') return std::nullopt;
    TImageView view;
    view.FileSize = size;
    view.PEOffset = Get32(data + 0x3C);
    const std::uint64_t coff = std::uint64_t{view.PEOffset} + 4;
    if (!Inside(size, view.PEOffset, 4 + kCoffSize) || Get32(data + view.PEOffset) != 0x00004550) return std::nullopt;
    const std::size_t sectionCount = Get16(data + coff + 2);
    const std::size_t optionalSize = Get16(data + coff + 16);
    const std::uint64_t optional = coff + kCoffSize;
    if (!Inside(size, optional, optionalSize) || optionalSize < 2) return std::nullopt;
    const std::uint32_t magic = Get16(data + optional);
    if ((magic != kMagic32 && magic != kMagic64) || optionalSize < DirectoriesOffset(magic == kMagic64)) {
        return std::nullopt;
    }
    const std::uint64_t table = optional + optionalSize;
    if (!Inside(size, table, std::uint64_t{sectionCount} * kSectionHeaderSize)) return std::nullopt;

    view.Front.assign(data, data + optional);
    std::fill_n(view.Front.begin() + static_cast<std::ptrdiff_t>(coff + 8), 4, std::uint8_t{0});
    view.OptionalHeader.assign(data + optional, data + table);

    std::uint64_t rawEnd = 0;
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::uint8_t* h = data + table + i * kSectionHeaderSize;
        TViewSection s;
        s.Name.assign(reinterpret_cast<const char*>(h), 8);
        s.VirtualSize = Get32(h + 8);
        s.VirtualAddress = Get32(h + 12);
        s.SizeOfRawData = Get32(h + 16);
        s.PointerToRawData = Get32(h + 20);
        s.Characteristics = Get32(h + 36);
        std::uint64_t mapped = s.VirtualSize == 0 ? s.SizeOfRawData : std::min(s.VirtualSize, s.SizeOfRawData);
        if (s.PointerToRawData >= size) mapped = 0;
        mapped = std::min<std::uint64_t>(mapped, size - std::min<std::uint64_t>(s.PointerToRawData, size));
        const std::uint8_t* from = data + std::min<std::uint64_t>(s.PointerToRawData, size);
        s.Stored = mapped;
        while (mapped > 0 && from[mapped - 1] == 0) --mapped;
        s.Mapped.assign(from, from + mapped);
        if (s.SizeOfRawData != 0) {
            rawEnd = std::max<std::uint64_t>(rawEnd, std::uint64_t{s.PointerToRawData} + s.SizeOfRawData);
        }
        s.LongName = LongSectionName(data, size, s.Name);
        view.Sections.push_back(std::move(s));
    }
    const std::uint64_t tableEnd = table + std::uint64_t{sectionCount} * kSectionHeaderSize;
    view.SectionTableEnd = tableEnd;
    std::uint64_t headersEnd = std::min<std::uint64_t>(view.SizeOfHeaders(), size);
    for (const TViewSection& s : view.Sections) {
        if (s.PointerToRawData != 0 && s.SizeOfRawData != 0) headersEnd = std::min<std::uint64_t>(headersEnd, s.PointerToRawData);
    }
    if (headersEnd > tableEnd) view.HeaderTail.assign(data + tableEnd, data + headersEnd);
    rawEnd = std::max(rawEnd, std::max(tableEnd, headersEnd));
    if (rawEnd < size) view.Trailer.assign(data + rawEnd, data + size);
    return view;
}

namespace {

constexpr std::uint32_t kDiscardable = 0x02000000;
constexpr std::uint32_t kBaseRelocationDirectory = 5;
constexpr std::uint32_t kDebugDirectory = 6;
constexpr std::uint32_t kDebugEntrySize = 28;

bool Holds(const TViewSection& s, std::uint32_t rva) {
    return rva >= s.VirtualAddress && rva < std::uint64_t{s.VirtualAddress} + s.MappedSize();
}

// Byte i of the mapped section, zero past its stored bytes.
std::uint8_t MappedByte(const TViewSection& s, std::size_t i) { return i < s.Mapped.size() ? s.Mapped[i] : 0; }

// n bytes (at most 8) at rva of the image as mapped, little-endian; none
// when no section holds them all.
std::optional<std::uint64_t> MappedValue(const TImageView& v, std::uint64_t rva, unsigned n) {
    for (const TViewSection& s : v.Sections) {
        if (rva < s.VirtualAddress || rva + n > std::uint64_t{s.VirtualAddress} + s.MappedSize()) continue;
        std::uint64_t value = 0;
        for (unsigned k = 0; k < n; ++k)
            value |= std::uint64_t{MappedByte(s, static_cast<std::size_t>(rva - s.VirtualAddress + k))} << (8 * k);
        return value;
    }
    return std::nullopt;
}

bool Stores(const TViewSection& s, std::uint64_t offset, std::uint64_t length) {
    return offset <= s.Stored && length <= s.Stored - offset;
}

// n bytes (at most 8) at offset of the section's stored bytes, little-endian;
// none when they do not all lie there.
std::optional<std::uint64_t> StoredValue(const TViewSection& s, std::uint64_t offset, unsigned n) {
    if (!Stores(s, offset, n)) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned k = 0; k < n; ++k)
        value |= std::uint64_t{MappedByte(s, static_cast<std::size_t>(offset + k))} << (8 * k);
    return value;
}

// How far past its page a block of dynamic relocations patches: a page and
// the widest fixup that starts on its last byte.
constexpr std::uint64_t kDynamicPageReach = 0x1000 + 8;

bool PatchesSection(std::uint64_t page, const TViewSection& s) {
    return s.MappedSize() != 0 && page + kDynamicPageReach > s.VirtualAddress &&
           page < std::uint64_t{s.VirtualAddress} + s.MappedSize();
}

// The pages that the dynamic value relocations named by the load
// configuration (entry 10) patch, every read inside the stored bytes of one
// section. The configuration names the table by section number and offset,
// or else by virtual address, with the fields its own Size covers; the table
// (version 1) holds relocations of a symbol (the image's word) and a size,
// each followed by that many bytes of blocks that begin with their page and
// their size. Empty when no table is named, and when the table cannot be
// read: the library refuses to save such an image, so it is not judged here.
std::vector<std::uint64_t> DynamicRelocationPages(const TImageView& v) {
    constexpr std::uint32_t kLoadConfigDirectory = 10;
    const std::uint32_t configRva = v.DirectoryRva(kLoadConfigDirectory);
    if (configRva == 0 || v.DirectorySize(kLoadConfigDirectory) == 0) return {};
    // The first section whose stored bytes hold rva, with rva's offset there.
    const auto locate = [&](std::uint64_t rva) -> std::optional<std::pair<const TViewSection*, std::uint64_t>> {
        for (const TViewSection& s : v.Sections)
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.Stored)
                return std::make_pair(&s, rva - s.VirtualAddress);
        return std::nullopt;
    };
    const auto config = locate(configRva);
    if (!config) return {};
    const auto declared = StoredValue(*config->first, config->second, 4);
    if (!declared) return {};
    const auto field = [&](std::uint64_t offset, unsigned n) -> std::optional<std::uint64_t> {
        if (*declared < offset + n) return std::nullopt;
        return StoredValue(*config->first, config->second + offset, n);
    };
    const bool plus = v.Plus();
    std::optional<std::uint64_t> tableRva;
    // The offset (32 bits) and the 1-based section number (16 bits).
    if (const auto place = field(plus ? 0xE0 : 0x88, 6)) {
        const std::uint64_t number = *place >> 32;
        if (number > v.Sections.size()) return {};
        if (number != 0) tableRva = v.Sections[number - 1].VirtualAddress + (*place & 0xFFFFFFFFu);
    }
    if (!tableRva) {
        const auto address = field(plus ? 0xC0 : 0x78, plus ? 8 : 4);
        if (!address || *address == 0) return {};
        const std::uint64_t imageBase =
            plus ? (std::uint64_t{v.Optional32(28)} << 32 | v.Optional32(24)) : v.Optional32(28);
        tableRva = *address - imageBase;
    }
    const auto table = locate(*tableRva);
    if (!table) return {};
    const TViewSection& s = *table->first;
    const std::uint64_t start = table->second;
    const auto version = StoredValue(s, start, 4);
    const auto size = StoredValue(s, start + 4, 4);
    if (!version || !size || *version != 1 || !Stores(s, start, 8 + *size)) return {};
    const std::uint64_t end = start + 8 + *size;
    const unsigned symbolSize = plus ? 8 : 4;
    std::vector<std::uint64_t> pages;
    for (std::uint64_t at = start + 8; at < end;) {
        const std::uint64_t blocks = at + symbolSize + 4;
        const auto relocationSize = StoredValue(s, at + symbolSize, 4);
        if (!relocationSize || blocks + *relocationSize > end) return {};
        const std::uint64_t blocksEnd = blocks + *relocationSize;
        for (std::uint64_t b = blocks; b < blocksEnd;) {
            const auto page = StoredValue(s, b, 4);
            const auto blockSize = StoredValue(s, b + 4, 4);
            if (!page || !blockSize || *blockSize < 8 || *blockSize > blocksEnd - b) return {};
            pages.push_back(*page);
            b += *blockSize;
        }
        at = blocksEnd;
    }
    return pages;
}

// The first non-zero byte of the resource section that its tree does not
// reach: the tree reaches its tables with their entries, the directory
// strings of name entries, its data entries and the data they place wholly
// inside the section. None when it reaches them all, and also when the walk
// cannot tell: a table or data entry past the section's stored bytes, a tree
// nested deeper than the library reads, or more tables and entries than a
// tree the size of the section holds (the library refuses those trees).
std::optional<std::uint64_t> UnreachedResourceByte(const TImageView& v) {
    const int r = v.ResourceSection();
    if (r < 0) return std::nullopt;
    const TViewSection& s = v.Sections[static_cast<std::size_t>(r)];
    const std::uint64_t root = v.DirectoryRva(kResourceDirectory) - s.VirtualAddress;
    constexpr unsigned kDeepestLevel = 15;
    // A tree the library reads holds no more tables (16 bytes) and entries
    // (8 bytes) than its section holds side by side.
    std::uint64_t budget = s.Stored / 4 + 64;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reached;
    std::set<std::uint64_t> seen;
    std::vector<std::pair<std::uint64_t, unsigned>> pending{{root, 0}};
    while (!pending.empty()) {
        const auto [table, level] = pending.back();
        pending.pop_back();
        if (level > kDeepestLevel || budget == 0) return std::nullopt;
        --budget;
        if (!seen.insert(table).second) continue;
        const auto named = StoredValue(s, table + 12, 2);
        const auto ids = StoredValue(s, table + 14, 2);
        if (!named || !ids || !Stores(s, table, 16 + 8 * (*named + *ids))) return std::nullopt;
        reached.emplace_back(table, 16 + 8 * (*named + *ids));
        for (std::uint64_t k = 0; k < *named + *ids; ++k) {
            if (budget-- == 0) return std::nullopt;
            const std::uint64_t entry = table + 16 + 8 * k;
            const std::uint64_t name = *StoredValue(s, entry, 4);
            const std::uint64_t target = *StoredValue(s, entry + 4, 4);
            if (k < *named) {
                const std::uint64_t at = root + (name & 0x7FFFFFFFu);
                if (const auto length = StoredValue(s, at, 2); length && Stores(s, at, 2 + 2 * *length))
                    reached.emplace_back(at, 2 + 2 * *length);
            }
            if ((target & 0x80000000u) != 0) {
                pending.emplace_back(root + (target & 0x7FFFFFFFu), level + 1);
                continue;
            }
            const std::uint64_t dataEntry = root + target;
            const auto rva = StoredValue(s, dataEntry, 4);
            const auto size = StoredValue(s, dataEntry + 4, 4);
            if (!rva || !size || !Stores(s, dataEntry, 16)) return std::nullopt;
            reached.emplace_back(dataEntry, 16);
            if (*size != 0 && *rva >= s.VirtualAddress && Stores(s, *rva - s.VirtualAddress, *size))
                reached.emplace_back(*rva - s.VirtualAddress, *size);
        }
    }
    std::sort(reached.begin(), reached.end());
    std::uint64_t from = 0;
    const auto firstNonZero = [&](std::uint64_t to) -> std::optional<std::uint64_t> {
        for (std::uint64_t i = from; i < std::min<std::uint64_t>(to, s.Mapped.size()); ++i)
            if (s.Mapped[static_cast<std::size_t>(i)] != 0) return i;
        return std::nullopt;
    };
    for (const auto& [offset, length] : reached) {
        if (offset > from)
            if (const auto found = firstNonZero(offset)) return found;
        from = std::max(from, offset + length);
    }
    return firstNonZero(s.Mapped.size());
}

// The RVAs of the resource data that data entries place outside the
// resource section (packed executables keep some there), read through the
// mapped image: three levels of tables, each table read once, the walk
// bounded by the directory's size.
std::vector<std::uint64_t> OutsideResourceData(const TImageView& v) {
    std::vector<std::uint64_t> outside;
    const int r = v.ResourceSection();
    if (r < 0) return outside;
    const TViewSection& tree = v.Sections[static_cast<std::size_t>(r)];
    const std::uint64_t root = v.DirectoryRva(kResourceDirectory);
    std::set<std::uint64_t> seen;
    std::uint64_t budget = std::max<std::uint64_t>(tree.MappedSize(), 16) / 8;
    std::function<void(std::uint64_t, int)> walk = [&](std::uint64_t table, int level) {
        if (level > 3 || !seen.insert(table).second) return;
        const auto named = MappedValue(v, table + 12, 2);
        const auto ids = MappedValue(v, table + 14, 2);
        if (!named || !ids) return;
        for (std::uint64_t k = 0; k < *named + *ids && budget > 0; ++k, --budget) {
            const auto target = MappedValue(v, table + 16 + 8 * k + 4, 4);
            if (!target) return;
            if ((*target & 0x80000000u) != 0) {
                walk(root + (*target & 0x7FFFFFFFu), level + 1);
                continue;
            }
            const auto rva = MappedValue(v, root + *target, 4);
            const auto size = MappedValue(v, root + *target + 4, 4);
            if (rva && size && *size != 0 && !Holds(tree, static_cast<std::uint32_t>(*rva))) outside.push_back(*rva);
        }
    };
    walk(root, 0);
    return outside;
}

// The bytes a base relocation of this type rewrites on this machine, 0 when
// its meaning there is not known: the shared types everywhere, MOVW/MOVT
// pairs (5, 7) on 32-bit ARM only.
unsigned RelocationWidth(unsigned machine, unsigned type) {
    if (machine != 0x14C && machine != 0x1C4 && machine != 0x8664 && machine != 0xAA64 && machine != 0xA641) return 0;
    switch (type) {
        case 1: case 2: case 4: return 2;
        case 3: return 4;
        case 10: return 8;
        case 5: case 7: return machine == 0x1C4 ? 8 : 0;
        default: return 0;
    }
}

// The address a relocated HIGHLOW, DIR64 or MOVW/MOVT pair holds.
std::optional<std::uint64_t> RelocatedValue(const TImageView& v, unsigned type, std::uint64_t site) {
    if (type == 3) return MappedValue(v, site, 4);
    if (type == 10) return MappedValue(v, site, 8);
    if (type != 5 && type != 7) return std::nullopt;
    const auto a = MappedValue(v, site, 4);
    const auto b = MappedValue(v, site + 4, 4);
    if (!a || !b) return std::nullopt;
    const auto imm = [type](std::uint64_t word) -> std::uint64_t {
        if (type == 5) return (word >> 16 & 0xF) << 12 | (word & 0xFFF);
        const std::uint64_t first = word & 0xFFFF, second = word >> 16;
        return (first & 0xF) << 12 | (first >> 10 & 1) << 11 | (second >> 12 & 7) << 8 | (second & 0xFF);
    };
    return imm(*a) | imm(*b) << 16;
}

// Why section i of the image as read may not take a new address, or empty.
// No section may that a directory entry (but live base relocations) or a
// resource data entry points into, that a base relocation applies inside,
// that a relocated address (the value a HIGHLOW or DIR64 entry patches)
// points into, or that overlaps a page the dynamic relocations patch. Beyond that the base-relocation section may; another section
// only when it is discardable, holds no code and no debug entry points into
// it, is not writable, and only with base relocations of a PE32 image to
// show what refers to it, whatever its name.
std::string WhyPinned(const TImageView& v, std::size_t i) {
    const TViewSection& a = v.Sections[i];
    const std::uint64_t low = a.VirtualAddress;
    const std::uint64_t high = low + a.MappedSize();
    const std::uint32_t align = std::max<std::uint32_t>(v.Optional32(32), 1);
    const std::uint64_t reach = (high + align - 1) / align * align;
    // Every entry that names an address in it, of size 0 too (loaders read
    // some tables without their size), but live base relocations.
    for (std::uint32_t e = 0; e < v.DirectoryCount(); ++e) {
        const bool relocations = e == kBaseRelocationDirectory && v.DirectorySize(e) != 0;
        if (e != kCertificateDirectory && !relocations && v.DirectoryRva(e) != 0 && Holds(a, v.DirectoryRva(e)))
            return "a directory entry points into it";
    }
    for (const std::uint64_t rva : OutsideResourceData(v))
        if (rva >= low && rva < high) return "resource data entries point into it";
    for (const std::uint64_t page : DynamicRelocationPages(v))
        if (PatchesSection(page, a)) return "the load configuration's dynamic relocations patch it";
    const std::uint32_t relocs = v.DirectoryRva(kBaseRelocationDirectory);
    const std::uint32_t relocsSize = v.DirectorySize(kBaseRelocationDirectory);
    const bool relocationSection = relocsSize != 0 && Holds(a, relocs);
    if (!relocationSection) {
        if ((a.Characteristics & 0x20000020u) != 0) return "it holds code";
        if ((a.Characteristics & 0x80000000u) != 0) return "it is writable";
        if ((a.Characteristics & kDiscardable) == 0) return "it is not discardable";
        // The entries the image maps: the walk ends where the mapping does,
        // however large the directory's size claims it is.
        const std::uint64_t debug = v.DirectoryRva(kDebugDirectory);
        const std::uint64_t debugSize = v.DirectorySize(kDebugDirectory);
        for (std::uint64_t k = 0; debug != 0 && k + kDebugEntrySize <= debugSize; k += kDebugEntrySize) {
            const auto address = MappedValue(v, debug + k + 20, 4);
            if (!address) break;
            if (*address != 0 && *address >= low && *address < high) return "a debug entry addresses it";
        }
    }
    const bool plus = v.Plus();
    const unsigned machine = v.Machine();
    const std::uint64_t imageBase = plus ? (std::uint64_t{v.Optional32(28)} << 32 | v.Optional32(24)) : v.Optional32(28);
    for (std::uint64_t pos = 0; relocs != 0 && pos + 8 <= relocsSize;) {
        const auto page = MappedValue(v, relocs + pos, 4);
        const auto blockSize = MappedValue(v, relocs + pos + 4, 4);
        if (!page || !blockSize) return "its base relocations cannot be read";
        if (*blockSize < 8) break;
        const std::uint64_t end = std::min<std::uint64_t>(pos + *blockSize, relocsSize);
        for (std::uint64_t at = pos + 8; at + 2 <= end; at += 2) {
            const auto entry = MappedValue(v, relocs + at, 2);
            if (!entry) return "its base relocations cannot be read";
            const unsigned type = static_cast<unsigned>(*entry >> 12);
            if (type == 0) continue;
            const std::uint64_t site = *page + (*entry & 0xFFF);
            const unsigned width = RelocationWidth(machine, type);
            if (width == 0) return relocationSection ? "" : "its base relocations cannot be read for the machine";
            if (site + width > low && site < high) return "a base relocation applies in it";
            if (const auto value = RelocatedValue(v, type, site)) {
                const std::uint64_t target = (*value - imageBase) & (type == 10 ? ~std::uint64_t{0} : 0xFFFFFFFFu);
                if (target >= low && target < reach) return "a relocated address points into it";
            }
            if (type == 4) at += 2;
        }
        pos += *blockSize;
    }
    if (!relocationSection && (plus || relocs == 0 || relocsSize == 0)) return "nothing shows that no code refers to it";
    return {};
}

// What is wrong with the section added after the last one for the resource
// tree: it must follow every other section in memory and in the file, be
// initialized readable data inside the image, and hold the whole directory.
std::string NewResourceSectionProblems(const TImageView& before, const TImageView& after) {
    std::ostringstream out;
    const TViewSection& added = after.Sections.back();
    const std::uint32_t alignment = std::max<std::uint32_t>(after.Optional32(32), 1);
    std::uint64_t end = 0;
    std::uint64_t dataEnd = 0;
    for (const TViewSection& s : before.Sections) {
        end = std::max<std::uint64_t>(end, std::uint64_t{s.VirtualAddress} + s.MappedSize());
        if (s.PointerToRawData != 0 && s.SizeOfRawData != 0)
            dataEnd = std::max<std::uint64_t>(dataEnd, std::uint64_t{s.PointerToRawData} + s.SizeOfRawData);
    }
    if (added.VirtualAddress != (end + alignment - 1) / alignment * alignment)
        out << "the new resource section does not follow the last section in memory; ";
    if (added.PointerToRawData < dataEnd) out << "the new resource section's data lie before other section data; ";
    if (added.Characteristics != 0x40000040u) out << "the new resource section is not initialized readable data; ";
    if (std::uint64_t{added.VirtualAddress} + added.MappedSize() > after.SizeOfImage())
        out << "the new resource section runs past SizeOfImage; ";
    if (after.DirectoryRva(kResourceDirectory) != added.VirtualAddress ||
        after.DirectorySize(kResourceDirectory) > added.MappedSize())
        out << "the resource directory does not lie in the new section; ";
    return out.str();
}

}  // namespace

std::string DifferencesOutsideResources(const TImageView& before, const TImageView& after) {
    std::ostringstream out;
    // One section more: the resource tree went into a section added after
    // the last one, and nothing else may move.
    const bool appended = after.Sections.size() == before.Sections.size() + 1 &&
                          after.ResourceSection() == static_cast<int>(before.Sections.size());
    std::vector<std::uint8_t> front = after.Front;
    const std::size_t sectionCountAt = std::size_t{after.PEOffset} + 4 + 2;
    if (appended && front.size() >= sectionCountAt + 2 && before.Front.size() == front.size()) {
        front[sectionCountAt] = before.Front[sectionCountAt];
        front[sectionCountAt + 1] = before.Front[sectionCountAt + 1];
    }
    if (before.Front != front) out << "DOS part or file header differ; ";
    if (before.Sections.size() != after.Sections.size() && !appended) {
        out << "section count differs; ";
        return out.str();
    }
    if (appended) out << NewResourceSectionProblems(before, after);
    const int resource = appended ? -1 : before.ResourceSection();

    // Sections after the resource section may take a new address when
    // nothing can point into them but what the rewrite updates (WhyPinned).
    std::vector<std::int64_t> shift(before.Sections.size(), 0);
    for (std::size_t i = 0; i < before.Sections.size(); ++i) {
        const TViewSection& a = before.Sections[i];
        const TViewSection& b = after.Sections[i];
        if (a.VirtualAddress == b.VirtualAddress) continue;
        shift[i] = std::int64_t{b.VirtualAddress} - std::int64_t{a.VirtualAddress};
        if (appended) {
            out << "section " << i << " moved though the resources went into a new section; ";
        } else if (resource < 0 || static_cast<int>(i) <= resource) {
            out << "section " << i << " moved though it lies before or is the resource section; ";
        } else if (const std::string why = WhyPinned(before, i); !why.empty()) {
            out << "section " << i << " moved though " << why << "; ";
        }
    }

    // Directory entries that point into a moved section move with it.
    std::vector<bool> movedEntry(before.DirectoryCount(), false);
    for (std::uint32_t e = 0; e < before.DirectoryCount(); ++e) {
        if (e == kResourceDirectory || e == kCertificateDirectory) continue;
        const std::uint32_t rva = before.DirectoryRva(e);
        for (std::size_t i = 0; i < before.Sections.size(); ++i) {
            if (shift[i] == 0 || rva == 0 || !Holds(before.Sections[i], rva)) continue;
            movedEntry[e] = true;
            if (std::int64_t{after.DirectoryRva(e)} != rva + shift[i]) {
                out << "directory entry " << e << " did not follow its section; ";
            }
        }
    }

    if (before.OptionalHeader.size() != after.OptionalHeader.size()) {
        out << "optional header size differs; ";
    } else {
        const bool headersMayChange = before.HeadersSizeIrregular();
        // A program (not a DLL) without an entry point is given its first
        // code section as one.
        const std::size_t coffCharacteristics = std::size_t{before.PEOffset} + 4 + 18;
        const bool dll = coffCharacteristics + 2 > before.Front.size() ||
                         (before.Front[coffCharacteristics + 1] & 0x20) != 0;
        const std::uint32_t entry = after.Optional32(16);
        const bool entrySupplied =
            before.Optional32(16) == 0 && entry != 0 && !dll &&
            std::any_of(after.Sections.begin(), after.Sections.end(), [&](const TViewSection& s) {
                return s.VirtualAddress == entry && (s.Characteristics & 0x20u) != 0;
            });
        const bool plus = before.Plus();
        const std::size_t kDirectoriesOffset = DirectoriesOffset(plus);
        for (std::size_t i = 0; i < before.OptionalHeader.size(); ++i) {
            const std::size_t field = i & ~std::size_t{3};
            if ((headersMayChange || (appended && before.SizeOfHeaders() < after.SectionTableEnd)) && field == 60)
                continue;
            if (entrySupplied && field == 16) continue;
            // The resource directory's address: NewResourceSectionProblems.
            if (appended && field == kDirectoriesOffset + 8 * kResourceDirectory) continue;
            if (field >= kDirectoriesOffset && (field - kDirectoriesOffset) % 8 == 0 &&
                (field - kDirectoriesOffset) / 8 < movedEntry.size() && movedEntry[(field - kDirectoriesOffset) / 8]) {
                continue;
            }
            if (before.OptionalHeader[i] != after.OptionalHeader[i] && !MayChange(i, plus)) {
                out << "optional header byte " << Hex(i) << " differs; ";
                break;
            }
        }
    }
    if (before.DirectoryRva(kResourceDirectory) != after.DirectoryRva(kResourceDirectory) && !appended) {
        out << "the resource directory moved; ";
    }

    // The debug directory addresses its data by RVA and by file offset; the
    // rewrite updates both, so those two fields of each entry may differ.
    const std::uint32_t debugRva = before.DirectoryRva(kDebugDirectory);
    const std::uint32_t debugSize = before.DirectorySize(kDebugDirectory);
    auto isDebugPointer = [&](const TViewSection& s, std::size_t offset) {
        const std::uint64_t rva = std::uint64_t{s.VirtualAddress} + offset;
        if (debugRva == 0 || rva < debugRva || rva >= std::uint64_t{debugRva} + debugSize) return false;
        return (rva - debugRva) % kDebugEntrySize >= 20;
    };

    for (std::size_t i = 0; i < before.Sections.size(); ++i) {
        const TViewSection& a = before.Sections[i];
        const TViewSection& b = after.Sections[i];
        // With the tree in a new last section, the old resource section
        // gives up the usual name (whatever bytes follow its first zero).
        const bool vacated = appended && static_cast<int>(i) == before.ResourceSection() &&
                             a.Name.substr(0, a.Name.find('\0')) == ".rsrc" && b.Name == std::string(".oldrsrc", 8);
        if ((a.Name != b.Name && !vacated) || a.Characteristics != b.Characteristics) {
            out << "section " << i << " name or flags differ; ";
            continue;
        }
        if (static_cast<int>(i) == resource) continue;
        if (a.MappedSize() != b.MappedSize()) out << "section " << i << " virtual size differs; ";
        const std::size_t length = std::max(a.Mapped.size(), b.Mapped.size());
        for (std::size_t k = 0; k < length; ++k) {
            if (MappedByte(a, k) != MappedByte(b, k) && !isDebugPointer(a, k)) {
                out << "section " << i << " maps to different bytes at " << Hex(k) << "; ";
                break;
            }
        }
    }
    if (resource >= 0) {
        // The rewritten resource section stays in its own address range.
        const TViewSection& r = after.Sections[static_cast<std::size_t>(resource)];
        const std::uint64_t end = std::uint64_t{r.VirtualAddress} + r.MappedSize();
        for (const TViewSection& s : after.Sections) {
            if (s.VirtualAddress > r.VirtualAddress && s.VirtualAddress < end) {
                out << "the resource section runs into section " << s.Name.c_str() << "; ";
            }
        }
        // (Unless the image was already too small for it.)
        const TViewSection& was = before.Sections[static_cast<std::size_t>(resource)];
        if (end > after.SizeOfImage() && std::uint64_t{was.VirtualAddress} + was.MappedSize() <= before.SizeOfImage()) {
            out << "the resource section runs past SizeOfImage; ";
        }
        if (after.DirectorySize(kResourceDirectory) > std::max(r.MappedSize(), r.SizeOfRawData)) {
            out << "the resource directory is larger than its section; ";
        }
        // Written in place, the tree replaced the whole section: the old one
        // held nothing but its tree, from its first byte on, and no page that
        // dynamic relocations patch.
        if (before.DirectoryRva(kResourceDirectory) != was.VirtualAddress)
            out << "the tree was written in place though its directory did not begin the resource section; ";
        if (const auto unreached = UnreachedResourceByte(before))
            out << "the tree was written in place over byte " << Hex(*unreached)
                << " of the resource section, which the old tree did not reach; ";
        for (const std::uint64_t page : DynamicRelocationPages(before)) {
            if (!PatchesSection(page, was)) continue;
            out << "the tree was written in place over the page at " << Hex(page)
                << ", which dynamic relocations patch; ";
            break;
        }
    }
    if (before.SizeOfImage() != after.SizeOfImage() && resource < 0 && !appended) out << "SizeOfImage changed; ";
    // Resource data kept outside the tree lies in a section that kept its
    // place (and, as checked above, its bytes).
    for (const std::uint64_t rva : OutsideResourceData(after)) {
        bool kept = false;
        for (std::size_t i = 0; i < after.Sections.size() && i < before.Sections.size(); ++i)
            kept = kept || (Holds(after.Sections[i], static_cast<std::uint32_t>(rva)) && shift[i] == 0 &&
                            static_cast<int>(i) != resource);
        if (!kept) out << "a resource data entry points at " << Hex(rva) << ", outside every kept section; ";
    }
    // A corrected SizeOfHeaders maps more or fewer of the same bytes.
    // The new section's header took the room of zero bytes after the table.
    std::vector<std::uint8_t> tail = before.HeaderTail;
    if (appended) {
        const auto room = static_cast<std::ptrdiff_t>(std::min(tail.size(), kSectionHeaderSize));
        if (std::any_of(tail.begin(), tail.begin() + room, [](std::uint8_t b) { return b != 0; }) ||
            room < static_cast<std::ptrdiff_t>(kSectionHeaderSize))
            out << "the new section header took bytes that were not free; ";
        tail.erase(tail.begin(), tail.begin() + room);
    }
    const std::size_t common = std::min(tail.size(), after.HeaderTail.size());
    const bool tailsAgree =
        before.HeadersSizeIrregular() || appended
            ? std::equal(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(common), after.HeaderTail.begin())
            : tail == after.HeaderTail;
    if (!tailsAgree) out << "bytes after the section table differ; ";
    if (before.Trailer != after.Trailer) out << "data after the last section differs; ";
    return out.str();
}

std::uint32_t ImageChecksum(const std::uint8_t* data, std::size_t size, std::size_t checkSumOffset) {
    std::uint64_t sum = 0;
    auto byteAt = [&](std::size_t i) -> std::uint32_t {
        if (i >= size || (i >= checkSumOffset && i < checkSumOffset + 4)) return 0;
        return data[i];
    };
    for (std::size_t i = 0; i < size; i += 2) {
        sum += byteAt(i) | (byteAt(i + 1) << 8);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + size);
}

}  // namespace swfuzz
