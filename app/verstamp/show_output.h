// What `verstamp show` prints for one file: text for people, or the JSON
// object of the file (doc/verstamp-json.md describes it).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/verstamp/version_resources.h"

namespace sw {

struct TFileReport {
    std::string File;
    bool Signed = false;
    std::vector<TVersionResourceState> Resources;
};

std::string ShowText(const TFileReport& Report);

nlohmann::ordered_json ShowJson(const TFileReport& Report);

// The document for several files: {"files": [...]}.
std::string ShowJsonDocument(const std::vector<nlohmann::ordered_json>& Files);

}  // namespace sw
