// The abstract container of resource items. A file format derives from it and
// supplies the storage of the items, the reading and the writing; the base
// offers finding, naming, ordering, dirty tracking and the backup-protected
// file save.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_replace.h"
#include "platform/stream.h"
#include "resources/resource_details.h"

namespace sw {

class TResourceModule {
public:
    TResourceModule() = default;
    virtual ~TResourceModule() = default;
    TResourceModule(const TResourceModule&) = delete;
    TResourceModule& operator=(const TResourceModule&) = delete;

    // ---- the container; a module that holds items overrides all of these ----
    // The base holds no items: a count of 0, no item at any index, -1 for
    // every lookup.
    virtual std::int32_t GetResourceCount() const { return 0; }
    virtual TResourceDetails* GetResourceDetails(std::int32_t idx) const;
    // Marks the module changed and tells the item (BeforeDelete); removes
    // nothing. Overrides run this first, then remove (and free) the item.
    virtual void DeleteResource(std::int32_t idx);
    // Overrides take the item out of `details`; the base leaves it there.
    virtual void InsertResource(std::int32_t idx, std::unique_ptr<TResourceDetails>&& details);
    // Appends and returns the new index; the base adds nothing and returns -1,
    // leaving the item in `details`.
    virtual std::int32_t AddResource(std::unique_ptr<TResourceDetails>&& details);
    virtual std::int32_t IndexOfResource(const TResourceDetails* details) const;

    // ---- streams and files ----
    // The base fails with "Module doesn't support streaming".
    virtual void SaveToStream(TStream& stream);
    virtual void LoadFromStream(TStream& stream);
    // Writes the module under FileName through SaveToStream and keeps the
    // previous file beside it under the backup name (see BackupFileName),
    // then marks the module clean. The new content replaces the target in
    // one step (ReplaceFileSafely in platform/file_replace.h): the target is
    // always either the old or the new file; on any failure the target is as
    // it was, no temporary file remains and the dirty flags are unchanged.
    // The new file keeps the old one's permission bits, and its owner and
    // group where the process may set them. When FileName is a symbolic link
    // (or a chain of them) the file it leads to is the target, and the link
    // stays as it is.
    virtual void SaveToFile(const std::u16string& FileName);
    // Run by SaveToFile once the new content is complete and on the disk,
    // right before it replaces the target: a failure raised here leaves the
    // target as it was. The base does nothing.
    virtual void BeforeReplace() {}
    // Whether SaveToFile keeps the previous file under the backup name (it
    // does unless told otherwise).
    void SetKeepBackup(bool Value) { fKeepBackup = Value; }
    // Opens the file for reading and hands it to LoadFromStream.
    virtual void LoadFromFile(const std::u16string& FileName);
    virtual void SortResources() {}

    std::int32_t ResourceCount() const { return GetResourceCount(); }
    TResourceDetails* ResourceDetails(std::int32_t idx) const { return GetResourceDetails(idx); }

    // The first item of that type, name and language; else the first of that
    // type and name with language 0; else null. Exact, case-sensitive texts.
    TResourceDetails* FindResource(const std::u16string& tp, const std::u16string& Name, std::int32_t ALanguage) const;
    // One more than the highest numeric name among the items of type tp.
    std::u16string GetUniqueResourceName(const std::u16string& tp) const;

    bool GetDirty() const;
    void SetDirty(bool Value) { fDirty = Value; }
    void MarkClean();

protected:
    bool fDirty = false;
    bool fKeepBackup = true;
};

}  // namespace sw
