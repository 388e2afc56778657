// The details-class registry: one ordered list of class references for the
// whole program, consulted by the class factory. Entries keep registration
// order; the same class may stand in it more than once. The capacity grows in
// steps of 10 entries.
#pragma once

#include <cstddef>

#include "resources/resource_details.h"

namespace sw {

void RegisterDetailsClass(TResourceDetailsClass AClass);
// Removes every entry equal to AClass; the capacity stays.
void UnregisterDetailsClass(TResourceDetailsClass AClass);

std::size_t DetailsClassCount();
std::size_t DetailsClassCapacity();
TResourceDetailsClass DetailsClassAt(std::size_t index);

// Registers a class for as long as the object lives. A static registrar in a
// class's source file registers it before the entry runs and removes it at
// the end of the run.
class TDetailsClassRegistrar {
public:
    explicit TDetailsClassRegistrar(TResourceDetailsClass AClass) : fClass(AClass) { RegisterDetailsClass(fClass); }
    ~TDetailsClassRegistrar() { UnregisterDetailsClass(fClass); }
    TDetailsClassRegistrar(const TDetailsClassRegistrar&) = delete;
    TDetailsClassRegistrar& operator=(const TDetailsClassRegistrar&) = delete;

private:
    TResourceDetailsClass fClass;
};

}  // namespace sw
