// A process ended by a signal while it writes a file leaves either the whole
// file or nothing: never a partial file, never the temporary file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/AtomicFile.h"

namespace {

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(dir);
    }
    return names;
}

class InterruptedWrite : public ::testing::TestWithParam<int> {};

// The child writes 256 MB; the signal is sent as soon as its temporary file
// appears, so it lands while the bytes are being written.
TEST_P(InterruptedWrite, LeavesTheWholeFileOrNothing) {
    char pattern[] = "/tmp/bisphere-interrupt-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string target = folder + "/big.bin";
    const std::size_t size = std::size_t{256} << 20;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGQUIT and SIGXCPU would dump a 256 MB core.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        try {
            bisphere::writeFileAtomically(target, std::vector<std::uint8_t>(size, 0x5A), false);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    bool seen = false;
    int status = 0;
    while (!seen && ::waitpid(child, &status, WNOHANG) == 0) seen = !entries(folder).empty();
    if (seen) {
        ::kill(child, GetParam());
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }

    const std::vector<std::string> left = entries(folder);
    if (!left.empty()) {
        ASSERT_EQ(left, std::vector<std::string>{"big.bin"}) << "temporary file left behind";
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(static_cast<std::size_t>(info.st_size), size) << "partial file";
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}

// Signals that end a process by default and that it can catch: from the
// terminal, a closed pipe, another process, a timer, a resource limit, and a
// real-time one.
INSTANTIATE_TEST_SUITE_P(Tool, InterruptedWrite,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1,
                                           SIGALRM, SIGXCPU, SIGRTMIN + 3),
                         [](const auto& info) {
                             return info.param == SIGRTMIN + 3
                                        ? std::string("SIGRTMIN_3")
                                        : std::string("SIG") + ::sigabbrev_np(info.param);
                         });

}  // namespace
