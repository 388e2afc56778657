// The differences between two snapshots of a file's version resources, one
// line each, as `set --dry-run` prints them.
#pragma once

#include <string>
#include <vector>

#include "app/verstamp/version_resources.h"

namespace sw {

// Resources are compared in module order; a resource only in After is new.
// Lines read "version resource 1 (0x0409): CompanyName: \"old\" -> \"new\"".
std::vector<std::string> DescribeChanges(const std::vector<TVersionResourceState>& Before,
                                         const std::vector<TVersionResourceState>& After);

// Text in double quotes with JSON escapes: control characters, quotes and
// backslashes escaped, other characters as UTF-8.
std::string QuotedText(const std::u16string& Text);

}  // namespace sw
