// A minimal in-memory module for exercising the base container's algorithms:
// holds items in a list and writes a fixed payload on save, optionally failing
// part-way through.
#pragma once

#include <memory>
#include <vector>

#include "platform/exceptions.h"
#include "resources/resource_module.h"

namespace sw::test {

// Keeps its items in insertion order in fItems and owns them. The base class builds FindResource,
// name choice, dirty tracking and SaveToFile on top of these overrides.
class TListModule : public TResourceModule {
public:
    std::int32_t GetResourceCount() const override { return static_cast<std::int32_t>(fItems.size()); }
    TResourceDetails* GetResourceDetails(std::int32_t idx) const override {
        // An index out of range goes to RaiseListIndexError instead of being read from fItems.
        if (idx < 0 || idx >= GetResourceCount()) RaiseListIndexError(idx);
        return fItems[static_cast<std::size_t>(idx)].get();
    }
    std::int32_t AddResource(std::unique_ptr<TResourceDetails>&& details) override {
        fItems.push_back(std::move(details));
        return GetResourceCount() - 1;
    }
    std::int32_t IndexOfResource(const TResourceDetails* details) const override {
        for (std::size_t i = 0; i < fItems.size(); ++i) {
            if (fItems[i].get() == details) return static_cast<std::int32_t>(i);
        }
        return -1;
    }
    void DeleteResource(std::int32_t idx) override {
        // The base runs first, while fItems still holds the item at idx.
        TResourceModule::DeleteResource(idx);
        fItems.erase(fItems.begin() + idx);
    }
    // Writes the payload; when failAfter is set, throws after that many bytes.
    void SaveToStream(TStream& stream) override {
        // A failAfter of -1, or any value at least the payload size, writes everything. Otherwise
        // exactly failAfter bytes are written before EWriteError is thrown; 0 writes nothing.
        if (failAfter >= 0 && static_cast<std::size_t>(failAfter) < payload.size()) {
            stream.WriteBuffer(payload.data(), static_cast<std::size_t>(failAfter));
            throw EWriteError("Stream write error");
        }
        stream.WriteBuffer(payload.data(), payload.size());
    }
    void LoadFromStream(TStream& stream) override {
        // Reads the whole stream from offset 0, whatever its position.
        payload.resize(static_cast<std::size_t>(stream.Size()));
        stream.SetPosition(0);
        stream.ReadBuffer(payload.data(), payload.size());
    }

    TResourceDetails* Add(const std::u16string& type, const std::u16string& name, std::int32_t language) {
        const std::uint8_t byte = 0;
        // Each item gets one zero byte, so creation keeps that byte rather than default data; the
        // module is passed as its owner.
        auto item = ConstructDetails(DetailsClassOf<TResourceDetails>(), this, language, name, type, 1, &byte);
        TResourceDetails* raw = item.get();
        AddResource(std::move(item));
        return raw;
    }

    std::vector<std::uint8_t> payload;
    long failAfter = -1;

private:
    std::vector<std::unique_ptr<TResourceDetails>> fItems;
};

}  // namespace sw::test
