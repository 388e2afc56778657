/*
 * Names a caught failure by rethrowing it against the known exception kinds, and formats the
 * failure box text from that name, the module name, a code address and the message.
 */
#include "app/stampwright/failure_report.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <typeinfo>

#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

// Demangles the type name through the C++ ABI demangler, falling back to the raw name when
// demangling fails; the unique_ptr frees the buffer the demangler allocates.
std::string TypeName(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

TFailureDescription DescribeFailure(std::exception_ptr Failure) {
    try {
        std::rethrow_exception(Failure);
    } catch (const Exception& e) {
        // The report keeps the failure's fixed text; what exactly was wrong
        // is for the other front end.
        return {e.ClassName(), e.Summary()};
    } catch (const std::bad_alloc&) {
        return {"EOutOfMemory", "Out of memory"};
    } catch (const std::exception& e) {
        return {TypeName(typeid(e)), e.what()};
    } catch (...) {
        return {"Exception", "Unknown failure"};
    }
}

std::string FailureReportText(std::string_view ClassName, std::string_view ModuleName, std::uint32_t CodeAddress,
                              std::string_view Message) {
    // Eight hex digits and the terminator; a 32-bit value never needs more, e.g. 0 prints as
    // 00000000.
    char address[9];
    std::snprintf(address, sizeof address, "%08X", static_cast<unsigned>(CodeAddress));
    const bool addPeriod = !Message.empty() && Message.back() != '.';
    return FormatMessage("Exception %s in module %s at %s.\r\n%s%s\r\n",
                         {ClassName, ModuleName, address, DisplayText(Message), addPeriod ? "." : ""});
}

}  // namespace sw
