// Failure classes. Every failure the system raises is one of these; the class
// name is what the failure report shows, the message is UTF-8 text.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sw {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message), fSummary(message) {}
    // A failure whose fixed text (summary) is followed by what exactly was
    // wrong: the message is "summary: detail".
    Exception(const std::string& summary, const std::string& detail)
        : std::runtime_error(detail.empty() ? summary : summary + ": " + detail), fSummary(summary) {}
    virtual const char* ClassName() const noexcept { return "Exception"; }
    std::string Message() const { return what(); }
    // The message without the detail (the whole message when there is none):
    // what the ten-value program shows, as it always has.
    const std::string& Summary() const noexcept { return fSummary; }

private:
    std::string fSummary;
};

#define SW_DECLARE_EXCEPTION(Name, Base)                                  \
    class Name : public Base {                                            \
    public:                                                               \
        using Base::Base;                                                 \
        const char* ClassName() const noexcept override { return #Name; } \
    }

SW_DECLARE_EXCEPTION(EConvertError, Exception);
SW_DECLARE_EXCEPTION(ERangeError, Exception);
SW_DECLARE_EXCEPTION(EListError, Exception);
SW_DECLARE_EXCEPTION(EStreamError, Exception);
SW_DECLARE_EXCEPTION(EFOpenError, EStreamError);
SW_DECLARE_EXCEPTION(EFCreateError, EStreamError);
SW_DECLARE_EXCEPTION(EReadError, EStreamError);
SW_DECLARE_EXCEPTION(EWriteError, EStreamError);
SW_DECLARE_EXCEPTION(EPEException, Exception);

#undef SW_DECLARE_EXCEPTION

// Fills "%s" and "%d" placeholders of a message pattern, in order, with the
// given texts (numbers are passed already formatted). "%%" is a literal percent.
std::string FormatMessage(std::string_view pattern, std::initializer_list<std::string_view> args);

// "List index out of bounds (%d)".
[[noreturn]] void RaiseListIndexError(long long index);

}  // namespace sw
