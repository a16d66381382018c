// bisphere view: a page in the browser that shows panoramas and 360-degree
// videos as spheres, served from this machine (tools/view): the seams marked,
// the dual-fisheye frame beside, a turn tried live and stitched for good.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "SignalWatch.h"
#include "view/Children.h"
#include "view/ViewServer.h"

namespace bisphere::cli {

namespace {

struct ViewOptions {
    std::vector<std::string> paths;
    std::string host = "127.0.0.1";
    int port = 0;
    bool noBrowser = false;
};

std::string executableFolder() {
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    const std::string exe(path, static_cast<std::size_t>(n));
    return exe.substr(0, exe.find_last_of('/'));
}

// The page: installed under the data folder, or beside the tool in the build
// tree.
std::string pageFolder() {
    const std::string here = executableFolder();
    for (const char* relative : {BISPHERE_VIEW_PAGE_INSTALLED, "view-page"}) {
        const std::string folder = here + "/" + relative;
        if (::access((folder + "/index.html").c_str(), R_OK) == 0) return folder;
    }
    return here + "/" + BISPHERE_VIEW_PAGE_INSTALLED;
}

// The desktop's browser, where there is a desktop and it is wanted.
bool browserWanted(bool noBrowser) {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return !noBrowser && !set("BISPHERE_NO_BROWSER") && (set("DISPLAY") || set("WAYLAND_DISPLAY"));
}

int serve(const ViewOptions& o) {
    view::ViewSettings settings;
    settings.paths = o.paths.empty() ? std::vector<std::string>{"."} : o.paths;
    settings.host = o.host;
    settings.port = o.port;
    settings.pageFolder = pageFolder();
    settings.tool = "/proc/self/exe";
    view::ViewServer server(settings);
    // The server's threads start after the watch, and inherit its mask.
    SignalWatch watch([&server](int) { server.stop(); });
    const std::string address = server.address();
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
    pid_t opener = -1;
    if (browserWanted(o.noBrowser)) {
        opener = view::startDetached("xdg-open", {"xdg-open", address});
        if (opener < 0)
            std::fprintf(stderr,
                         "bisphere: no browser opened (xdg-open is missing): open the "
                         "address above\n");
    }
    server.run();
    if (opener > 0) ::waitpid(opener, nullptr, WNOHANG);
    return 0;
}

}  // namespace

int viewFiles(const std::vector<std::string>& paths, bool noBrowser) {
    ViewOptions o;
    o.paths = paths;
    o.noBrowser = noBrowser;
    return serve(o);
}

Command addViewCommand(CLI::App& app) {
    auto options = std::make_shared<ViewOptions>();
    CLI::App* command = app.add_subcommand(
        "view",
        "Show panoramas and 360-degree videos as spheres in the browser, served from this "
        "machine until Ctrl-C: a gallery of a folder, the seams marked, the dual-fisheye frame "
        "beside, a turn (yaw, pitch, roll) tried live and stitched anew beside the panorama. "
        "Prints the page's address, with the run's token, on standard output.");
    command->add_option("paths", options->paths,
                        "photos, videos and folders of them to serve (default: this folder); "
                        "nothing else is served");
    command->add_option("--port", options->port, "the port to listen on (default: a free one)")
        ->check(CLI::Range(0, 65535));
    command
        ->add_option("--host", options->host,
                     "the address to listen on (default 127.0.0.1: this machine only)")
        ->capture_default_str();
    command->add_flag("--no-browser", options->noBrowser,
                      "do not open the page in the desktop's browser (nor without a desktop, "
                      "or with BISPHERE_NO_BROWSER set)");
    return {command, [options] { return serve(*options); }};
}

}  // namespace bisphere::cli
