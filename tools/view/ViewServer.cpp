/*
 * Serves the viewer over HTTP with cpp-httplib: the page's own files, the media of a ServedTree,
 * JSON about them, and a restitch that runs the stitch tool as a child process. Every request
 * first passes `screen`, which checks the Host header and, for /api/ and /files/, the token.
 * Routing then sends it to a handler. `State` holds everything the handlers share. The constructor
 * checks for the page, readies the metadata library, installs the routes and binds. `run` listens
 * on its own thread until `stop` has ended the children and raised the stopping flag.
 */
#include "view/ViewServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <thread>

#include "lens/Printable.h"
#include "view/Children.h"
#include "view/MediaInfo.h"
#include "view/ServedTree.h"

namespace bisphere::view {

namespace {

using nlohmann::json;

// A POST must carry the token in this header; the "token" query parameter is accepted only on GET
// and HEAD, as tokenGiven shows.
constexpr const char* kTokenHeader = "X-Bisphere-Token";
// Nothing from another host: the page's scripts, styles and media are its
// own. Blob and data addresses are the viewer library's textures and icons.
constexpr const char* kContentPolicy =
    "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' blob: data:; "
    "worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Lowercases byte by byte; the cast keeps bytes above 127 from reaching tolower as negative
// values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The type follows the lowercased text after the last dot, and anything unknown is sent as
// octet-stream.
const char* contentTypeOf(const std::string& path) {
    const std::size_t dot = path.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : lower(path.substr(dot + 1));
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json" || ext == "map") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "mp4") return "video/mp4";
    if (ext == "mov") return "video/quicktime";
    if (ext == "mkv") return "video/x-matroska";
    if (ext == "webm") return "video/webm";
    return "application/octet-stream";
}

// Equal in a time that does not depend on where they differ.
bool sameToken(const std::string& given, const std::string& token) {
    // Only the length check returns early, so the time does not depend on where the strings
    // differ. Every byte pair is XORed into `differ`, which stays 0 only when all pairs are equal.
    if (given.size() != token.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ token[i]);
    return differ == 0;
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& reason) {
    // Every refusal has the same JSON body, {"error": reason}.
    answer(res, status, {{"error", reason}});
}

// Whether every range asked for starts in a file of `size` bytes; a range
// that ends past the file's end is made to end at its last byte, as HTTP
// says. The server library would answer either with a length that is none.
bool fitRanges(httplib::Ranges& ranges, std::int64_t size) {
    // cpp-httplib gives each range as (first, last) with -1 for a missing end, so "bytes=-500"
    // arrives as (-1, 500). For a 1000-byte file, 900-1999 becomes (900, 999) and -5000 becomes
    // the whole file. 1000- and 5-3 make the whole request answer 416.
    for (auto& [first, last] : ranges) {
        if (first < 0 ? last <= 0 : first >= size || (last >= 0 && last < first)) return false;
        if (first < 0 && last > size) last = size;  // the whole file, as a suffix
        if (first >= 0 && last >= size) last = size - 1;
    }
    return true;
}

// Sends an open file, or the ranges of it a request asks for (the status is
// left to the server: 206 for a range).
void sendFile(const httplib::Request& req, httplib::Response& res, Resolved&& found,
              const char* contentType) {
    // Sent on every answer, including a refusal of the range.
    res.set_header("Accept-Ranges", "bytes");
    // The request is the library's own, not a constant object: its ranges are
    // fitted here before the library cuts the answer by them.
    if (!fitRanges(const_cast<httplib::Ranges&>(req.ranges), found.size)) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(found.size));
        return;
    }
    // The descriptor moves into a shared_ptr because std::function needs a copyable callable and
    // UniqueFd only moves. The file closes when the last copy of the provider goes away.
    auto fd = std::make_shared<UniqueFd>(std::move(found.fd));
    res.set_content_provider(static_cast<std::size_t>(found.size), contentType,
                             [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // pread reads at the given offset without touching the
                                 // descriptor's shared position. Each call sends at most 64 KiB.
                                 // Returning false on an error or early end of file stops the
                                 // response.
                                 char buffer[64 * 1024];
                                 const ssize_t n =
                                     ::pread(fd->get(), buffer, std::min(length, sizeof buffer),
                                             static_cast<off_t>(offset));
                                 if (n <= 0) return false;
                                 return sink.write(buffer, static_cast<std::size_t>(n));
                             });
}

// A page file: plain names only, in the page's folder.
bool pagePathAllowed(const std::string& path) {
    // Every name must begin with a letter, digit, '_' or '-', so names such as ".", "..",
    // ".hidden", an empty name or a leading slash never match. "js/app.js" matches and "../x" does
    // not.
    static const std::regex plain(
        R"(([A-Za-z0-9_-][A-Za-z0-9_.-]*/)*[A-Za-z0-9_-][A-Za-z0-9_.-]*)");
    return std::regex_match(path, plain);
}

}  // namespace

// 16 bytes become 32 lowercase hex digits. The loop covers short reads and retries after EINTR;
// any other failure throws.
std::string randomToken() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (const unsigned char b : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    return hex;
}

bool hostHeaderAllowed(const std::string& header, const std::string& boundHost, int port) {
    const std::string suffix = ":" + std::to_string(port);
    if (header.size() <= suffix.size() ||
        header.compare(header.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string name = lower(header.substr(0, header.size() - suffix.size()));
    unsigned char address[16];
    if (name == "localhost" || name == lower(boundHost)) return true;
    if (::inet_pton(AF_INET, name.c_str(), address) == 1) return true;
    return name.size() > 2 && name.front() == '[' && name.back() == ']' &&
           ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), address) == 1;
}

// The regex allows an optional minus, up to three digits without a leading zero and up to two
// decimals; the range check then caps the value at 360. "359.99" and "-0.5" pass; "400", "+5",
// "1e2" and "05" fail. The text is passed to the stitch exactly as given.
bool angleTextAllowed(const std::string& text) {
    static const std::regex angle(R"(-?(0|[1-9][0-9]{0,2})(\.[0-9]{1,2})?)");
    return std::regex_match(text, angle) && std::abs(std::strtod(text.c_str(), nullptr)) <= 360;
}

// Lives as long as the ViewServer; every handler captures a pointer to it.
struct ViewServer::State {
    ViewSettings settings;
    ServedTree tree;
    std::string token = randomToken();
    httplib::Server server;
    Children children;
    std::mutex restitching;  // one stitch at a time: each takes a fresh name
    int port = 0;
    std::mutex stopLock;
    std::condition_variable stopped;
    bool stopping = false;

    explicit State(const ViewSettings& s) : settings(s), tree(s.paths) {}

    // A header, when present, decides alone: a wrong header fails even if the query parameter is
    // right.
    bool tokenGiven(const httplib::Request& req, bool headerOnly) const {
        if (req.has_header(kTokenHeader))
            return sameToken(req.get_header_value(kTokenHeader), token);
        return !headerOnly && req.has_param("token") &&
               sameToken(req.get_param_value("token"), token);
    }

    // Runs before routing for every request, including the page files. Handled stops the request
    // here, and Unhandled passes it on to the routes. Page files need no token, so the page can
    // load from the address, which carries the token.
    httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
        if (!hostHeaderAllowed(req.get_header_value("Host"), settings.host, port)) {
            refuse(res, 403, "wrong Host header: this server answers to 127.0.0.1 or localhost");
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool guarded = req.path.rfind("/api/", 0) == 0 || req.path.rfind("/files/", 0) == 0;
        if (guarded && !tokenGiven(req, req.method != "GET" && req.method != "HEAD")) {
            refuse(res, 403,
                   req.method == "POST" ? "missing or wrong token (X-Bisphere-Token header)"
                                        : "missing or wrong token");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // "source" is null when the frame is not served, so the page cannot link to it.
    json listing() const {
        json files = json::array();
        for (const ListedFile& f : tree.list()) {
            const std::size_t slash = f.path.find_last_of('/');
            files.push_back(
                {{"path", f.path},
                 {"name", slash == std::string::npos ? f.path : f.path.substr(slash + 1)},
                 {"kind", f.kind == MediaKind::Photo ? "photo" : "video"},
                 {"source", f.sourcePath.empty() ? json() : json(f.sourcePath)}});
        }
        return {{"files", files}};
    }

    // mediaInfo gets the source frame so the lens fit is looked up for the frame's size. The
    // fields set after it override any of the same name. "output" is the name a restitch would
    // take at this moment, and it may be taken by the time one runs.
    void info(const httplib::Request& req, httplib::Response& res) const {
        const std::string path = req.get_param_value("path");
        Resolved found = tree.resolve(path);
        if (found.status != 200) return refuse(res, found.status, found.reason);
        const MediaKind kind = *mediaKindOf(found.file);
        const std::optional<std::string> source = sourceOf(found.file);
        json facts = mediaInfo(found.file, kind, source.value_or(""));
        facts["path"] = path;
        facts["file"] = printable(found.file);
        facts["kind"] = kind == MediaKind::Photo ? "photo" : "video";
        if (source) {
            const std::optional<std::string> served = tree.servedPathOf(*source);
            facts["source"] = {{"file", printable(*source)},
                               {"path", served ? json(*served) : json()},
                               {"output", printable(freshOutputFor(*source, found.file))}};
        }
        answer(res, 200, facts);
    }

    void restitch(const httplib::Request& req, httplib::Response& res) {
        // The third argument makes a bad body a discarded value instead of an exception, and that
        // value is no object, so it is refused with 400.
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
            return refuse(res, 400, "the request names no panorama (a JSON object with \"path\")");
        std::vector<std::string> angles;
        for (const char* name : {"yaw", "pitch", "roll"}) {
            // A missing angle counts as "0"; an angle given as a JSON number fails is_string and
            // is refused.
            const json value = body.value(name, json("0"));
            if (!value.is_string() || !angleTextAllowed(value.get<std::string>()))
                return refuse(res, 400,
                              std::string(name) +
                                  " must be a number from -360 to 360 with up to "
                                  "two decimals, as text");
            angles.push_back(value.get<std::string>());
        }
        Resolved found = tree.resolve(body["path"].get<std::string>());
        if (found.status != 200) return refuse(res, found.status, found.reason);
        const std::optional<std::string> source = sourceOf(found.file);
        if (!source)
            return refuse(res, 409,
                          "the frame this panorama was stitched from is not beside it "
                          "(NAME.jpg beside NAME-pano.jpg)");
        // Held from choosing the name until the output is added, so two restitches never choose
        // the same free name.
        const std::lock_guard<std::mutex> hold(restitching);
        const std::string output = freshOutputFor(*source, found.file);
        // The same list goes back to the page as "command".
        const std::vector<std::string> arguments = {"bisphere", "stitch", *source,   "-o",
                                                    output,     "--yaw",  angles[0], "--pitch",
                                                    angles[1],  "--roll", angles[2]};
        ChildOutcome outcome;
        try {
            outcome = children.run(settings.tool, arguments);
        } catch (const std::exception& e) {
            return refuse(res, 500, e.what());
        }
        if (outcome.exitCode != 0) {
            // The tool's own one-line error.
            std::string errors = outcome.errors;
            while (!errors.empty() && errors.back() == '\n') errors.pop_back();
            // The stitch's last line of error output, after trailing newlines are trimmed:
            // "warn\nerror: x\n" gives "error: x".
            const std::size_t line = errors.find_last_of('\n');
            return refuse(
                res, 500,
                errors.empty()
                    ? "the stitch failed (exit code " + std::to_string(outcome.exitCode) + ")"
                    : printable(line == std::string::npos ? errors : errors.substr(line + 1)));
        }
        // The output's real folder is the panorama's, so servedPathOf finds it whether add made it
        // a new root or it was already under a served folder.
        tree.add(output);
        answer(res, 200,
               {{"path", tree.servedPathOf(output).value_or("")},
                {"file", printable(output)},
                {"command", arguments}});
    }

    void page(const httplib::Request& req, httplib::Response& res) const {
        // "/" matches with an empty capture, so it serves index.html.
        std::string path = req.matches.size() > 1 ? req.matches[1].str() : "";
        if (path.empty()) path = "index.html";
        if (!pagePathAllowed(path)) return refuse(res, 404, "no such page file");
        Resolved found;
        const std::string file = settings.pageFolder + "/" + path;
        found.fd = UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        // Only a regular file is sent; O_NONBLOCK keeps the open of a FIFO from waiting for a
        // writer.
        if (!found.fd || ::fstat(found.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return refuse(res, 404, "no such page file");
        found.size = st.st_size;
        sendFile(req, res, std::move(found), contentTypeOf(path));
    }

    void setUp() {
        // These headers go on every answer, the refusals included.
        server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                    {"Referrer-Policy", "no-referrer"},
                                    {"Cross-Origin-Resource-Policy", "same-origin"},
                                    {"Cache-Control", "no-store"},
                                    {"Content-Security-Policy", kContentPolicy}});
        // Caps request bodies at 64 KiB, far above a restitch request.
        server.set_payload_max_length(64 * 1024);
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return screen(req, res);
        });
        server.Get("/api/list", [this](const httplib::Request&, httplib::Response& res) {
            answer(res, 200, listing());
        });
        server.Get("/api/info",
                   [this](const httplib::Request& req, httplib::Response& res) { info(req, res); });
        server.Post("/api/restitch", [this](const httplib::Request& req, httplib::Response& res) {
            restitch(req, res);
        });
        // cpp-httplib tries routes in the order they are added, so this route must come before the
        // catch-all "/(.*)" below, which would otherwise take /files/ paths as page files.
        server.Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            Resolved found = tree.resolve(req.matches[1].str());
            if (found.status != 200) return refuse(res, found.status, found.reason);
            const char* type = contentTypeOf(found.file);
            sendFile(req, res, std::move(found), type);
        });
        server.Get("/(.*)",
                   [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
        // A throw from any handler becomes a 500 with a JSON error, like the handlers' own
        // refusals.
        server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    refuse(res, 500, printable(e.what()));
                } catch (...) {
                    refuse(res, 500, "unknown failure");
                }
            });
    }
};

ViewServer::ViewServer(const ViewSettings& settings) : _state(std::make_unique<State>(settings)) {
    struct stat st {};
    // The page is checked before binding, so a missing build fails before a port is taken.
    if (::stat((settings.pageFolder + "/index.html").c_str(), &st) != 0)
        throw std::runtime_error("the viewer's page is missing ('" +
                                 printable(settings.pageFolder) +
                                 "/index.html'); build or install it with the tool");
    // Called before any request can arrive, because handlers call mediaInfo from many threads at
    // once.
    prepareMediaInfo();
    _state->setUp();
    if (settings.port == 0) {
        // Port 0 lets the system choose a port. A failure from either bind leaves the port at or
        // below 0, which the check below turns into the error.
        _state->port = _state->server.bind_to_any_port(settings.host);
    } else if (_state->server.bind_to_port(settings.host, settings.port)) {
        _state->port = settings.port;
    } else {
        _state->port = -1;
    }
    if (_state->port <= 0)
        throw std::runtime_error("cannot listen on " + printable(settings.host) +
                                 (settings.port ? ":" + std::to_string(settings.port) : "") +
                                 " (an address of this machine, and a free port?)");
}

ViewServer::~ViewServer() = default;

int ViewServer::port() const {
    return _state->port;
}

std::string ViewServer::address() const {
    std::string host = _state->settings.host;
    if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(_state->port) + "/?token=" + _state->token;
}

void ViewServer::run() {
    // Cleared when listen_after_bind returns, so the stop loop below knows when the listener has
    // ended.
    std::atomic<bool> listening{true};
    std::thread listener([this, &listening] {
        _state->server.listen_after_bind();
        listening = false;
    });
    {
        std::unique_lock<std::mutex> hold(_state->stopLock);
        // Blocks until stop sets `stopping`; the predicate covers a stop that came before this
        // wait.
        _state->stopped.wait(hold, [this] { return _state->stopping; });
    }
    // A stop before the listener has started would find nothing to stop:
    // asked again until it has ended.
    while (listening) {
        _state->server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listener.join();
}

void ViewServer::stop() {
    // The children are stopped first, so a restitch waiting on the stitch tool returns before the
    // server is stopped.
    _state->children.stopAll();
    {
        const std::lock_guard<std::mutex> hold(_state->stopLock);
        _state->stopping = true;
    }
    _state->stopped.notify_all();
}

}  // namespace bisphere::view
