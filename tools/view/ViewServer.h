// The viewer's web server: the page, the photos and videos it was given, their
// facts, and the stitch of a panorama anew with the page's turn.
//
// Only what the command line named is served (view/ServedTree.h). Every
// request must name this server in its Host header (127.0.0.1, localhost or
// another address literal, or the host it was told to listen on, with its
// port), so that a page whose name was made to point here cannot use it. The
// files, their facts and the stitch need the run's random token as well, in
// the X-Bisphere-Token header (or, for reads, in the "token" query
// parameter); the page has it from its own address.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace bisphere::view {

struct ViewSettings {
    std::vector<std::string> paths;  // the files and folders to serve
    std::string host = "127.0.0.1";
    int port = 0;            // 0: a free port
    std::string pageFolder;  // the page's files (index.html and the rest)
    std::string tool;        // the bisphere executable that stitches anew
};

class ViewServer {
  public:
    // Resolves the paths and binds the port; throws std::runtime_error with
    // one line when it cannot.
    explicit ViewServer(const ViewSettings& settings);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    int port() const;
    // The page's address with the token: http://127.0.0.1:PORT/?token=...
    std::string address() const;

    // Serves until stop() is called (from another thread, before or while
    // this runs).
    void run();
    // Stops serving; a stitch still running is sent SIGTERM.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> _state;
};

// 128 random bits from the kernel, as 32 hex digits.
std::string randomToken();

// Whether a Host header names this server: "localhost", an IPv4 address or a
// bracketed IPv6 address, or `boundHost` itself, followed by ":port".
bool hostHeaderAllowed(const std::string& header, const std::string& boundHost, int port);

// Whether an angle for --yaw, --pitch or --roll is written as the page
// writes them: an optional minus, up to three digits and up to two decimals,
// from -360 to 360.
bool angleTextAllowed(const std::string& text);

}  // namespace bisphere::view
