// Runs the bisphere command (its path in BISPHERE_CLI) in a scratch folder of
// the test's own, as a user would, and collects its exit code and both
// output streams.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace toolrun {

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class ToolRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/bisphere-tool-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        logs = folder + ".logs";
        ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "' '" + logs + "'").c_str()); }

    // Runs the tool in the test's folder with `arguments` (shell words);
    // `prefix` goes before the command (a limit, for instance); `input` is
    // the file on its standard input.
    Outcome bisphere(const std::string& arguments, const std::string& prefix = "",
                     const std::string& input = "/dev/null") const {
        const std::string command = "cd '" + folder + "' && " + prefix + " '" BISPHERE_CLI "' " +
                                    arguments + " >'" + logs + "/out' 2>'" + logs + "/err' <'" +
                                    input + "'";
        const int status = std::system(command.c_str());
        Outcome run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = slurp(logs + "/out");
        run.err = slurp(logs + "/err");
        return run;
    }

    // Runs the tool in the test's folder with `arguments` (one word each,
    // the program first) and sends it `signal` as soon as its standard output
    // (and standard error, with `withErrors`) shows `cue`; `signal` 0 closes
    // the pipe instead, so that the tool's next write to it fails. Returns the
    // wait status; `seen` gets all the output read.
    int interruptWhenSeen(std::vector<std::string> arguments, const std::string& cue, int signal,
                          bool withErrors, std::string& seen) const {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return -1;
        const pid_t child = ::fork();
        if (child < 0) return -1;
        if (child == 0) {
            ::dup2(pipeFds[1], 1);
            if (withErrors) ::dup2(pipeFds[1], 2);
            ::close(pipeFds[0]);
            if (::chdir(folder.c_str()) != 0) ::_exit(127);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        char buffer[256];
        ssize_t n;
        while (seen.find(cue) == std::string::npos &&
               (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            seen.append(buffer, static_cast<std::size_t>(n));
        if (signal != 0) {
            ::kill(child, signal);
            while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
                seen.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipeFds[0]);
        int status = 0;
        return ::waitpid(child, &status, 0) == child ? status : -1;
    }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    // Every name in the folder (the test's own by default), hidden temporary
    // files included, sorted.
    std::vector<std::string> entries(const std::string& where = "") const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(where.empty() ? folder.c_str() : where.c_str())) {
            while (dirent* e = ::readdir(dir))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string folder, logs;
};

}  // namespace toolrun
