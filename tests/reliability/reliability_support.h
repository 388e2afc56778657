// Helpers of the reliability tests: scratch folders, whole-file reads and
// writes, the program run under resource limits or killed at a chosen
// moment, a stream that fails after a set number of bytes, and the update
// that the program makes, done in process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/stampwright/pe_version_info.h"
#include "platform/stream.h"

namespace swrel {

using TBytes = std::vector<std::uint8_t>;

std::string FixturePath(const std::string& name);
std::string ProgramPath();

TBytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const TBytes& bytes);
bool FileExistsAt(const std::string& path);
// The names in a folder, without "." and "..".
std::set<std::string> FolderEntries(const std::string& folder);

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TScratchFolder {
public:
    TScratchFolder();
    ~TScratchFolder();
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;
    const std::string& Path() const { return fPath; }
    std::string operator/(const std::string& name) const { return fPath + "/" + name; }
    // Removes everything inside, keeping the folder.
    void Empty() const;

private:
    std::string fPath;
};

// The list argument every test passes to the program, and the record the
// program makes of it.
extern const char* const kVersionList;
sw::TPEVersionInfo VersionInfoOfList();

// The program's update of the file at path made in process with all of the
// file held in memory (no part of it left in the file), and what its save
// writes, kept in memory; the file stays as it is.
TBytes StampedInMemory(const std::string& path);

struct TToolRun {
    int ExitCode = -1;   // when it exited
    int Signal = 0;      // when a signal ended it
    std::string Err;     // what it wrote to standard error
};

struct TToolLimits {
    // RLIMIT_FSIZE for the program: the kernel refuses to let any file grow
    // past this many bytes (a shell's "ulimit -f").
    std::optional<std::uint64_t> FileSizeLimit{};
    // RLIMIT_AS: the program's whole address space may not grow past this
    // many bytes (a shell's "ulimit -v"); an allocation beyond it fails.
    std::optional<std::uint64_t> AddressSpaceLimit{};
    // RLIMIT_CPU: the kernel ends the program (SIGXCPU, then SIGKILL) after
    // this many seconds of processor time.
    std::optional<std::uint64_t> CpuSecondsLimit{};
};

// Runs the program on `target` with kVersionList and waits for it.
TToolRun RunTool(const std::string& target, const TToolLimits& limits = {});

// Starts the program on `target` with kVersionList; its output is discarded.
pid_t StartTool(const std::string& target);
// Waits for a started program. True when a signal ended it.
bool WaitTool(pid_t pid, int* exitCode = nullptr);

// A stream that passes everything to another one until a set number of
// bytes has been written; then every further write fails: it writes the
// bytes still allowed and reports the rest as not written, as a full disk
// does, or raises the failure the system's streams raise.
class TFailAfterStream : public sw::TStream {
public:
    enum class TFailure { ShortWrite, WriteRaises };

    TFailAfterStream(sw::TStream& inner, std::uint64_t limit, TFailure failure)
        : fInner(inner), fLimit(limit), fFailure(failure) {}

    std::size_t Read(void* buffer, std::size_t count) override { return fInner.Read(buffer, count); }
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::uint64_t Seek(std::int64_t offset, sw::SeekOrigin origin) override { return fInner.Seek(offset, origin); }
    std::uint64_t Size() override { return fInner.Size(); }

    // Whether the limit was reached, i.e. a failure was injected.
    bool Failed() const { return fFailed; }

private:
    sw::TStream& fInner;
    std::uint64_t fLimit;
    std::uint64_t fCounted = 0;
    TFailure fFailure;
    bool fFailed = false;
};

// A stream that passes everything to another one, except that the byte
// written at one offset is written with its bits inverted: a write that
// goes wrong without failing.
class TFlipByteStream : public sw::TStream {
public:
    TFlipByteStream(sw::TStream& inner, std::uint64_t offset) : fInner(inner), fOffset(offset) {}

    std::size_t Read(void* buffer, std::size_t count) override { return fInner.Read(buffer, count); }
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::uint64_t Seek(std::int64_t offset, sw::SeekOrigin origin) override { return fInner.Seek(offset, origin); }
    std::uint64_t Size() override { return fInner.Size(); }

    // Whether the byte at the offset was written (and inverted).
    bool Flipped() const { return fFlipped; }

private:
    sw::TStream& fInner;
    std::uint64_t fOffset;
    bool fFlipped = false;
};

}  // namespace swrel
