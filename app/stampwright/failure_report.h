// The failure report: what a failure that ends the program is called, and the
// text of the box that shows it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace sw {

struct TFailureDescription {
    std::string ClassName;
    std::string Message;
};

// The class name and message of a failure: the system's failure classes give
// their own; std::bad_alloc is "EOutOfMemory" with "Out of memory"; any other
// standard exception gives its type name and what(); anything else is
// "Exception" with "Unknown failure".
TFailureDescription DescribeFailure(std::exception_ptr Failure);

// "Exception %s in module %s at %p.\r\n%s%s\r\n": class name, module file
// name, the code address as eight upper-case hexadecimal digits, the message,
// and a "." when the message is not empty and does not end with one.
std::string FailureReportText(std::string_view ClassName, std::string_view ModuleName, std::uint32_t CodeAddress,
                              std::string_view Message);

}  // namespace sw
