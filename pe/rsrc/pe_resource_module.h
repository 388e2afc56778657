// The PE image whose resource section is a list of resource items: loading
// decodes the resource section (found through data directory entry 2) into
// the list, saving encodes the list back into that section before the image
// is laid out and written. The module owns its items.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pe/model/pe_module.h"
#include "pe/rsrc/resource_encoder.h"
#include "resources/resource_details.h"

namespace sw {

class TPEResourceModule : public TPEModule {
public:
    TPEResourceModule() = default;
    ~TPEResourceModule() override = default;

    // ---- the container ----
    std::int32_t GetResourceCount() const override { return static_cast<std::int32_t>(fDetailList.size()); }
    // "List index out of bounds (%d)" outside the list.
    TResourceDetails* GetResourceDetails(std::int32_t idx) const override;
    // Marks the module changed, tells the item, then removes and frees it.
    void DeleteResource(std::int32_t idx) override;
    // Inserts before idx (idx equal to the count appends) and takes the item.
    void InsertResource(std::int32_t idx, std::unique_ptr<TResourceDetails>&& details) override;
    // Appends, takes the item and returns its index.
    std::int32_t AddResource(std::unique_ptr<TResourceDetails>&& details) override;
    // The position of that very item, or -1.
    std::int32_t IndexOfResource(const TResourceDetails* details) const override;
    // Sorts by ResourceOrder; items of equal type and name keep no defined
    // order. An all-digit text beyond 2147483647 fails before anything moves.
    void SortResources() override;

    // ---- reading and writing the image ----
    // Empties the list, parses the image, then decodes its resource section.
    // Data entries may point outside the resource section, into the file
    // bytes of another section (not into the headers, not past a section's
    // file bytes); such data stays where it lies when the image is saved, as
    // long as its item keeps the same bytes.
    void ParseImage(const std::uint8_t* data, std::size_t size) override;
    // Encodes the list into the resource section's raw data, sets the size
    // of data directory entry 2 to the new section contents, then lays the
    // image out. The tree is written in place only when the section holds
    // nothing else: when it also holds data before the directory, data that
    // another data-directory entry points at, or non-zero bytes the tree as
    // read does not reach (the program's own data), or when the new tree
    // does not fit where the section is and a section after it may not move,
    // the tree goes into a section added after the last one instead
    // (kEndResourceName), which entry 2 then points at; every section
    // already there, the old resource section included, keeps its place and
    // its bytes. An image without a resource section gets one in the same
    // way when the list holds items (AddFirstResourceSection); with none it
    // is laid out as it is. Refused with EPEException when the section is
    // too short to hold a table header, when the tree must go to the end and
    // there is no room for one more section header before the first
    // section's data, or when the layout would move the resource section.
    // An item whose data was read from outside the resource section and
    // still holds those bytes keeps them there: its data entry points at
    // them, and the section holding them may not move.
    void RebuildImage() override;
    bool EncodesResources() const override { return true; }

protected:
    // The RVA ranges of resource data kept where it lies outside the
    // resource section (items unchanged since the image was read).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> PinnedRanges() override;

    std::vector<std::unique_ptr<TResourceDetails>> fDetailList;

private:
    // The size bytes at rva, when they lie wholly in the file bytes of one
    // section other than the resource section (resourceSection); EPEException
    // naming why otherwise.
    std::span<const std::uint8_t> OutsideBytes(const TImageSection* resourceSection, std::uint32_t rva,
                                               std::uint32_t size) const;
    // Where item's data is kept outside the resource section, when it is and
    // still holds the bytes that lie there.
    std::optional<std::uint32_t> KeptAt(TResourceDetails& item);
    // Resource data read from outside the resource section (packed
    // executables keep some in another section): per item, the RVA of its
    // data. The data stays there as long as the item holds the same bytes.
    std::unordered_map<const TResourceDetails*, std::uint32_t> fKeptData;
    // The first non-zero byte of the resource section, as read, that its
    // tree does not reach (the program's own data, say), or none.
    std::optional<std::uint64_t> fUnreachedByte;
    // What else the resource section holds besides the tree (data before
    // the directory, a data-directory entry's data, bytes the tree does not
    // reach), or nothing: whether the tree may be written in its place.
    std::optional<std::string> OtherDataInResourceSection(const TImageSection& section, std::uint32_t offset);

    // Lays the image out with the tree, encoded for its place, in a new
    // section after the last one; why: why the tree cannot stay in place.
    // The old resource section (vacated), when it bears the usual name,
    // takes kVacatedResourceName; it keeps its place and its bytes.
    void PlaceTreeAtEnd(const TResourceDirectoryHeader& header, const std::string& why,
                        TImageSection* vacated = nullptr);
    // The first resources of an image without a resource section: a new
    // last section holds them, and data-directory entry 2 points at it.
    // Refused when that entry points at bytes no section holds, or when there
    // is no room for one more section header. (An image whose optional header
    // has no resource entry does not load.)
    void AddFirstResourceSection();
};

}  // namespace sw
