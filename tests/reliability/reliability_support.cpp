/*
 * Test helpers for the stamping program. They read and write whole files, make scratch folders,
 * and run the program as a child process under optional resource limits, either waited for with
 * its standard error captured or started and waited for separately. They also stamp a file in
 * process, with the save kept in memory, and wrap streams so that writes fail after a byte count
 * or one written byte is inverted. The child runs and the in-process stamp both use kVersionList,
 * so their results can be compared.
 */
#include "tests/reliability/reliability_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/stampwright/version_list.h"
#include "app/stampwright/version_update.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace swrel {

std::string FixturePath(const std::string& name) { return std::string(STAMPWRIGHT_FIXTURES_DIR) + "/" + name; }
std::string ProgramPath() { return STAMPWRIGHT_PROGRAM; }

// Reads in 64 KiB chunks until read returns 0 or a non-EINTR error. The fstat size only reserves
// space, so a read error partway through returns the bytes read so far without throwing.
TBytes ReadFileBytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + path);
    TBytes bytes;
    struct stat st{};
    if (::fstat(fd, &st) == 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

void WriteFileBytes(const std::string& path, const TBytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check after the write also catches a failed open, since writing to an unopened ofstream
    // sets its failure state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExistsAt(const std::string& path) {
    struct stat st{};
    // lstat makes a dangling symbolic link count as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::set<std::string> FolderEntries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TScratchFolder::TScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills the XXXXXX in place, so pattern
    // becomes the created path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/stampwright-rel-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    fPath = pattern;
}

TScratchFolder::~TScratchFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(fPath, ignored);
}

void TScratchFolder::Empty() const {
    // Unlike the destructor, this uses the throwing overload, so a removal that fails raises.
    for (const auto& entry : std::filesystem::directory_iterator(fPath)) std::filesystem::remove_all(entry.path());
}

// The same text is passed as the program's argument and parsed by VersionInfoOfList, so child runs
// and in-process stamps apply the same record.
const char* const kVersionList =
    "Reliable-Co,Crash-safe-stamping,4.3.2.1,widget,(c)2024-Reliable-Co,None,widget.exe,Widget,4.3,Fault-tested";

sw::TPEVersionInfo VersionInfoOfList() {
    return sw::VersionInfoFromItems(sw::SplitVersionList(sw::Utf16FromNative(kVersionList)));
}

TBytes StampedInMemory(const std::string& path) {
    class TInMemoryModule : public sw::TPEResourceModule {
    public:
        TBytes Written;
        void LoadFromFile(const std::u16string& name) override {
            sw::TFileStream file(name, sw::FileMode::OpenRead);
            LoadFromStream(file);
            // A non-null SourceTail means part of the file was left unread, which would make the
            // saved bytes depend on the file.
            if (SourceTail() != nullptr) throw std::logic_error("the load left bytes in the file");
        }
        // The name is ignored; the image goes to Written and the file is left untouched.
        void SaveToFile(const std::u16string&) override {
            sw::TMemoryStream stream;
            SaveToStream(stream);
            Written = stream.Bytes();
        }
    };
    TInMemoryModule module;
    // ApplyVersionInfo drives the overridden load and save; if it never saves, the result is
    // empty.
    sw::ApplyVersionInfo(module, sw::Utf16FromNative(path), VersionInfoOfList());
    return module.Written;
}

namespace {

// Uses only write and _exit, which are safe between fork and exec; errno is saved first because
// write may change it.
[[noreturn]] void ChildFails(const char* what) {
    const int saved = errno;
    (void)!::write(2, what, std::strlen(what));
    (void)!::write(2, ": ", 2);
    const char* reason = std::strerror(saved);
    (void)!::write(2, reason, std::strlen(reason));
    ::_exit(127);
}

// Reads both pipes to their end.
void Drain(int outFd, int errFd, std::string& err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        // With no timeout, poll waits until a pipe has data or is closed. Standard output is read
        // and thrown away so the child never blocks on a full pipe.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n > 0) {
                if (fd.fd == errFd) err.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fd.fd);
                // poll ignores entries with a negative descriptor, so a closed pipe drops out of
                // later rounds.
                fd.fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

TToolRun RunTool(const std::string& target, const TToolLimits& limits) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    const std::string program = ProgramPath();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The signal dispositions a shell leaves: SIGXFSZ as the system sets it.
        ::signal(SIGXFSZ, SIG_DFL);
        if (limits.FileSizeLimit) {
            // Setting soft and hard limits equal stops the child from raising them.
            const rlimit limit{static_cast<rlim_t>(*limits.FileSizeLimit), static_cast<rlim_t>(*limits.FileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFails("setrlimit");
        }
        if (limits.AddressSpaceLimit) {
            const rlimit limit{static_cast<rlim_t>(*limits.AddressSpaceLimit),
                               static_cast<rlim_t>(*limits.AddressSpaceLimit)};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ChildFails("setrlimit");
        }
        if (limits.CpuSecondsLimit) {
            const rlimit limit{static_cast<rlim_t>(*limits.CpuSecondsLimit),
                               static_cast<rlim_t>(*limits.CpuSecondsLimit + 1)};
            if (::setrlimit(RLIMIT_CPU, &limit) != 0) ChildFails("setrlimit");
        }
        const char* argv[] = {program.c_str(), target.c_str(), kVersionList, nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ChildFails("execv");
    }
    ::close(out[1]);
    ::close(err[1]);
    TToolRun run;
    // Draining comes before waitpid; waiting first could deadlock against a child blocked writing
    // to a full pipe.
    Drain(out[0], err[0], run.Err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // If neither macro matches, ExitCode stays -1 and Signal stays 0.
    if (WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
    return run;
}

pid_t StartTool(const std::string& target) {
    const std::string program = ProgramPath();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // If /dev/null cannot be opened, the child keeps the parent's output streams.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        const char* argv[] = {program.c_str(), target.c_str(), kVersionList, nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    return pid;
}

bool WaitTool(pid_t pid, int* exitCode) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal reports exit code -1.
    if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return WIFSIGNALED(status);
}

std::size_t TFailAfterStream::Write(const void* buffer, std::size_t count) {
    // For example, with a limit of 10, 8 bytes already counted and a write of 5: allowed is 2 and
    // Failed becomes true. The next write is allowed 0, so it raises or returns 0.
    const std::uint64_t left = fCounted >= fLimit ? 0 : fLimit - fCounted;
    const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(count, left));
    if (allowed < count) fFailed = true;
    if (allowed == 0 && count > 0) {
        if (fFailure == TFailure::WriteRaises) throw sw::EWriteError("Stream write error");
        return 0;
    }
    const std::size_t n = fInner.Write(buffer, allowed);
    // Only bytes the inner stream actually took are counted.
    fCounted += n;
    return n;
}

std::size_t TFlipByteStream::Write(const void* buffer, std::size_t count) {
    const std::uint64_t at = fInner.Position();
    // Bytes pass through unchanged unless the offset lies in [at, at+count). With at 100, count 50
    // and offset 120, copy[20] is inverted.
    if (fOffset < at || fOffset - at >= count) return fInner.Write(buffer, count);
    TBytes copy(static_cast<const std::uint8_t*>(buffer), static_cast<const std::uint8_t*>(buffer) + count);
    copy[static_cast<std::size_t>(fOffset - at)] ^= 0xFF;
    const std::size_t n = fInner.Write(copy.data(), count);
    // Counts as flipped only if the inner stream wrote beyond the inverted byte.
    fFlipped = fFlipped || n > fOffset - at;
    return n;
}

}  // namespace swrel
