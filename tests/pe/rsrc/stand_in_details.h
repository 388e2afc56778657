// A details class registered for type "16" while a test runs, standing in for
// the version-information class: shows that the decoder builds items through
// the class factory.
#pragma once

#include <string>

#include "resources/details_registry.h"
#include "resources/resource_details.h"

namespace sw::test {

class TStandInVersionDetails : public TResourceDetails {
public:
    static constexpr const char* kClassName = "TStandInVersionDetails";
    static std::u16string GetBaseType() { return u"16"; }
    TResourceDetailsClass ClassType() const override { return DetailsClassOf<TStandInVersionDetails>(); }
};

}  // namespace sw::test
