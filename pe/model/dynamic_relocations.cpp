/*
 * Finds the dynamic value relocation table through the load configuration directory and lists the
 * page RVA of each fixup block in it. DynamicRelocationPages locates the load configuration's
 * bytes with BytesAt and asks TableRva where the table lies. It then reads the table with BytesAt
 * again and walks its entries and their blocks. Every read goes through a TByteReader that ends at
 * the end of the holding section's raw data, so no read runs into another section or into an
 * uninitialized tail.
 */
#include "pe/model/dynamic_relocations.h"

#include <string>

#include "pe/model/pe_format.h"
#include "pe/model/pe_module.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

// The bytes of the section that holds rva, from rva to the end of its raw
// data, or none.
std::optional<TByteReader> BytesAt(TPEModule& module, std::uint64_t rva, const char* what) {
    // Sections are tried in order, and the first whose raw data covers rva wins. The test
    // subtracts VirtualAddress only after checking that rva is not below it, so no sum can
    // overflow. Example: VirtualAddress 0x1000 with 0x200 raw bytes and rva 0x1180 give a reader
    // of the last 0x80 bytes. An rva in a section's uninitialized tail, past its raw data, gives
    // none.
    for (std::int32_t i = 0; i < module.ImageSectionCount(); ++i) {
        const TImageSection& s = *module.GetImageSection(i);
        const IMAGE_SECTION_HEADER& h = s.SectionHeader();
        const std::uint64_t held = s.RawData().ByteSize();
        if (rva < h.VirtualAddress || rva - h.VirtualAddress >= held) continue;
        const std::uint64_t at = rva - h.VirtualAddress;
        return TByteReader(s.RawData().Memory() + at, static_cast<std::size_t>(held - at), what);
    }
    return std::nullopt;
}

// Where the table lies: by section number and offset, or (older images) by
// virtual address; none when neither is set.
std::optional<std::uint64_t> TableRva(TPEModule& module, const TByteReader& config, bool plus) {
    const std::uint64_t offsetField = plus ? kLoadConfigDvrtOffset64 : kLoadConfigDvrtOffset32;
    const std::uint64_t addressField = plus ? kLoadConfigDvrtAddress64 : kLoadConfigDvrtAddress32;
    const std::uint64_t word = plus ? 8 : 4;
    // Fields the structure's own Size leaves out are not there.
    const std::uint32_t declared = config.U32(0, "The load configuration's Size");
    // A field counts only if both the declared Size and the bytes the section holds reach its end;
    // a Size that stops before the offset field sends the lookup straight to the address field.
    const auto has = [&](std::uint64_t field, std::uint64_t length) {
        return declared >= field + length && config.Contains(field, length);
    };
    if (has(offsetField, 6)) {
        const std::uint32_t offset = config.U32(offsetField, "The load configuration");
        const std::uint16_t section = config.U16(offsetField + 4, "The load configuration");
        // Section numbers are 1-based, so a value equal to the section count names the last
        // section.
        if (section > module.ImageSectionCount())
            throw EPEException(FormatMessage("The load configuration names its dynamic relocations in section %s, "
                                             "which the image does not have",
                                             {std::to_string(section)}));
        // A section number of 0 means the offset form is unset, and the address form is tried
        // next.
        if (section != 0)
            return std::uint64_t{module.GetImageSection(section - 1)->SectionHeader().VirtualAddress} + offset;
    }
    if (!has(addressField, word)) return std::nullopt;
    // In PE32+ the address is 64 bits stored low half first, so the half at +4 is shifted up.
    const std::uint64_t address =
        plus ? (std::uint64_t{config.U32(addressField + 4, "The load configuration")} << 32 |
                config.U32(addressField, "The load configuration"))
             : config.U32(addressField, "The load configuration");
    if (address == 0) return std::nullopt;
    // The field holds a virtual address, and subtracting ImageBase gives the RVA: 0x140005000 with
    // base 0x140000000 gives 0x5000.
    return address - module.ImageBase();
}

}  // namespace

std::optional<std::vector<std::uint32_t>> DynamicRelocationPages(TPEModule& module) {
    // An image whose directory array stops before the load configuration entry names no table, and
    // neither does one whose entry is zero.
    if (module.DataDirectoryCount() <= IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG) return std::nullopt;
    const IMAGE_DATA_DIRECTORY entry =
        *module.GetDataDirectory(static_cast<std::int32_t>(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG));
    if (entry.VirtualAddress == 0 || entry.Size == 0) return std::nullopt;
    const std::optional<TByteReader> config = BytesAt(module, entry.VirtualAddress, "load configuration");
    // The first 4 bytes, the structure's Size, are needed before any field can be checked against
    // it.
    if (!config || !config->Contains(0, 4)) return std::nullopt;
    const bool plus = module.IsPE32Plus();
    const std::optional<std::uint64_t> rva = TableRva(module, *config, plus);
    if (!rva) return std::nullopt;
    const std::optional<TByteReader> table = BytesAt(module, *rva, "dynamic relocation table");
    // Once a location is named, failing to find its bytes is an error rather than none.
    if (!table)
        throw EPEException(FormatMessage("The dynamic relocation table at RVA %s lies outside the sections' bytes",
                                         {HexText(*rva)}));
    const std::uint32_t version = table->U32(0, "The dynamic relocation table");
    const std::uint64_t size = table->U32(4, "The dynamic relocation table");
    if (version != 1)
        throw EPEException(FormatMessage("The dynamic relocation table has version %s, which is not known here",
                                         {std::to_string(version)}));
    // The whole declared size after the header must lie in the section's bytes before any entry is
    // read.
    table->Require(kDvrtHeaderSize, size, "The dynamic relocation table");

    std::vector<std::uint32_t> pages;
    const std::uint64_t symbolSize = plus ? 8 : 4;
    // Each entry is a symbol of pointer width, a 4-byte size, then that many bytes of blocks.
    // Example in PE32+: an entry at 0x10 has its size at 0x18 and blocks from 0x1C, and a size of
    // 0x20 puts the next entry at 0x3C.
    for (std::uint64_t at = kDvrtHeaderSize; at < kDvrtHeaderSize + size;) {
        const std::uint64_t relocSize = table->U32(at + symbolSize, "A dynamic relocation");
        const std::uint64_t blocks = at + symbolSize + 4;
        table->Require(blocks, relocSize, "The fixups of a dynamic relocation");
        for (std::uint64_t b = blocks; b < blocks + relocSize;) {
            const std::uint32_t page = table->U32(b, "A dynamic relocation block");
            const std::uint32_t blockSize = table->U32(b + 4, "A dynamic relocation block");
            // blocks + relocSize - b is what is left of this entry: with 0x20 left, a block size
            // of 0x24 throws. The lower bound makes each step at least a block header long, so the
            // walk always advances.
            if (blockSize < kBaseRelocationBlockHeader || blockSize > blocks + relocSize - b)
                throw EPEException(FormatMessage("A dynamic relocation block at RVA %s has size %s, which its "
                                                 "relocation does not hold",
                                                 {HexText(page), std::to_string(blockSize)}));
            // Pages are not merged, so a page that several blocks patch appears once per block.
            pages.push_back(page);
            b += blockSize;
        }
        at = blocks + relocSize;
    }
    return pages;
}

}  // namespace sw
