// Time from the controller's start to its window on the screen: the program
// builds its dialog, runs the first discovery inside the constructor and only
// then shows the window, so this is mostly the discovery's time.
//
//   startup_bench [RUNS]       (default 10 runs per case; needs root)
//
// Cases, each in a network namespace of its own with nothing else in it:
//   loopback only          only lo: one unicast request to ::1, no answer
//   one veth link          lo and a veth link to an empty namespace: the
//                          multicast request goes out on the link as well
//   loopback, demo host    lo with the test host answering on ::1 in demo
//                          mode: the sink queries, then a control connection
// The program runs under an Xvfb of the bench's own; the clock starts just
// before the program is spawned and stops at the MapNotify of its window
// (the one named QuillonControllerGUI), seen through xcb.
#include "HostProcess.h"
#include "NetNamespace.h"
#include "stats.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kWindowName = "QuillonControllerGUI";
constexpr const char* kDisplay = ":93";

// silenced: standard output and error go to /dev/null.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, bool silenced = false)
{
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (silenced) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::string windowName(xcb_connection_t* x, xcb_window_t window)
{
    xcb_get_property_cookie_t cookie =
        xcb_get_property(x, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(x, cookie, nullptr);
    if (!reply)
        return {};
    std::string name(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<size_t>(xcb_get_property_value_length(reply)));
    free(reply);
    return name;
}

// Milliseconds from the spawn to the window's map; negative when it never came.
double timeToWindow(xcb_connection_t* x, const std::string& configHome)
{
    while (xcb_generic_event_t* stale = xcb_poll_for_event(x))
        free(stale);
    const Clock::time_point start = Clock::now();
    const pid_t program = spawn({QUILLON_CONTROLLER},
                                {std::string("DISPLAY=").append(kDisplay), "QT_QPA_PLATFORM=xcb",
                                 std::string("XDG_CONFIG_HOME=").append(configHome)},
                                true);
    double ms = -1;
    while (xcb_generic_event_t* event = xcb_wait_for_event(x)) {
        const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
        const xcb_window_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
        free(event);
        if (mapped && windowName(x, window) == kWindowName) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        if (std::chrono::duration<double>(Clock::now() - start).count() > 30)
            break;
    }
    stop(program);
    return ms;
}

// A run without a window counts as negative, so the least shows it.
void report(const char* name, const std::vector<double>& ms)
{
    const bench::Spread spread = bench::spreadOf(ms);
    if (ms.empty() || spread.least < 0) {
        std::printf("%-22s no window\n", name);
        return;
    }
    std::printf("%-22s median %7.1f ms   min %7.1f   max %7.1f   (%zu runs)\n", name, spread.median, spread.least,
                spread.most, ms.size());
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    char configTemplate[] = "/tmp/startup_bench.XXXXXX";
    if (!::mkdtemp(configTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string configHome = configTemplate;

    const pid_t xvfb = spawn({"/usr/bin/Xvfb", kDisplay, "-screen", "0", "640x560x24",
                              "-nolisten", "tcp"},
                             {});
    xcb_connection_t* x = nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        ::usleep(100000);
        x = xcb_connect(kDisplay, nullptr);
        if (!xcb_connection_has_error(x))
            break;
        xcb_disconnect(x);
        x = nullptr;
    }
    if (!x) {
        std::fprintf(stderr, "startup_bench: Xvfb %s did not come up\n", kDisplay);
        stop(xvfb);
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    int failed = 0;
    std::string why;
    {
        // The program reaches Xvfb through its socket file, which every
        // network namespace sees.
        netns::Namespace alone(netns::uniqueName("sbA"));
        netns::Namespace linked(netns::uniqueName("sbL"));
        netns::Namespace peer(netns::uniqueName("sbP"));
        if (!alone.ok() || !linked.ok() || !peer.ok() ||
            !netns::link(linked, "vL", "fe80::a", peer, "vP", "fe80::b", why)) {
            std::fprintf(stderr, "startup_bench: %s\n", why.empty() ? alone.why().c_str() : why.c_str());
            failed = 1;
        } else {
            struct Case {
                const char* name;
                netns::Namespace* ns;
                bool host;
            };
            const Case cases[] = {{"loopback only", &alone, false},
                                  {"one veth link", &linked, false},
                                  {"loopback, demo host", &alone, true}};
            for (const Case& c : cases) {
                if (!c.ns->enter(why)) {
                    std::fprintf(stderr, "startup_bench: %s\n", why.c_str());
                    failed = 1;
                    break;
                }
                // Started from inside the namespace, so it is there too; its
                // "PORT" line says it listens, before the first run.
                std::unique_ptr<disctest::HostProcess> host;
                if (c.host) {
                    host = std::make_unique<disctest::HostProcess>(
                        "", std::vector<std::string>{"--demo", "--bind", "::1"});
                    if (!host->started()) {
                        std::fprintf(stderr, "startup_bench: the test host did not start\n");
                        failed = 1;
                        host.reset();
                        c.ns->leave();
                        break;
                    }
                }
                std::vector<double> ms;
                for (int i = 0; i < runs; ++i)
                    ms.push_back(timeToWindow(x, configHome));
                host.reset();
                c.ns->leave();
                report(c.name, ms);
            }
        }
    }
    xcb_disconnect(x);
    stop(xvfb);
    std::error_code ignored;
    std::filesystem::remove_all(configHome, ignored);
    return failed;
}
