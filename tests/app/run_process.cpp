/*
 * Forks and execs a program with an exact argv and the parent's environment plus extra entries. It
 * captures stdout and stderr through two pipes, read with poll until both close, then reaps the
 * child and folds its status into one exit code.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace sw::test {
namespace {

// Close sets each fd to -1, so closing twice is harmless, and the destructor releases whatever is
// still open, also when an exception is thrown.
class TPipe {
public:
    TPipe() {
        // With O_CLOEXEC, only the dup2 copies on fds 1 and 2 stay open in the executed program.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~TPipe() {
        CloseRead();
        CloseWrite();
    }
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;
    void CloseRead() { Close(fds[0]); }
    void CloseWrite() { Close(fds[1]); }
    int fds[2] = {-1, -1};

private:
    static void Close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& Argv, const std::string& WorkingDirectory,
                          const std::vector<std::string>& ExtraEnvironment) {
    std::vector<char*> argv;
    for (const auto& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The environment array points into environ; nothing is copied. Extra entries are appended
    // after the inherited ones.
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const auto& e : ExtraEnvironment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    TPipe out;
    TPipe err;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child uses _exit so it does not flush the parent's stdio buffers or run its exit
        // handlers. Setup failure gives 126 and a failed execve gives 127, which the caller cannot
        // tell apart from the program's own exit codes.
        if (::chdir(WorkingDirectory.c_str()) != 0 || ::dup2(out.fds[1], 1) < 0 || ::dup2(err.fds[1], 2) < 0) _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Without closing the parent's write ends, the reads would never see EOF and the loop would
    // not end.
    out.CloseWrite();
    err.CloseWrite();

    TProcessResult result;
    // Both pipes are polled together, so a child that fills one pipe does not block while the
    // parent waits on the other.
    pollfd polls[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.Out, &result.Err};
    int open = 2;
    while (open > 0) {
        if (::poll(polls, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // A poll error other than EINTR stops reading and keeps whatever output was already
            // gathered.
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (polls[k].fd < 0 || polls[k].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(polls[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                polls[k].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // For example, a child killed by signal 9 reports 137.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace sw::test
