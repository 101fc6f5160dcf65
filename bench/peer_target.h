// The generic iSCSI target the benches weigh the controller program against:
// Debian's tgt, a tgtd started as the bench's child, its logical units
// files the bench makes.  `make bench` installs it (scripts/install-deps
// --bench).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"

namespace bench {

// Runs a program to its end, its output appended to `output`; true when it
// ended well.
inline bool RunToEnd(const std::vector<std::string>& args, const std::string& output) {
    const pid_t pid = Spawn(args, output, true);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The tgtd this bench started.  tgtd's control port (1 to 32767) names the
// socket its tgtadm reaches and a lock file beside it, held while that
// tgtd runs: the port is one whose lock nobody holds now, as the
// controller's portal takes a free port, and the tgtd is driven only while
// it is this bench's child and holds that lock, so a tgtd another user
// runs is never reached.
struct Tgt {
    static constexpr char kTarget[] = "iqn.2026-12.bench:peer";
    const char* bench = "bench";   // who says what went wrong
    pid_t pid = -1;
    int control = -1;
    uint16_t port = 0;
    std::string log;
    static std::string LockFile(int control) { return "/var/run/tgtd/socket." + std::to_string(control) + ".lock"; }
    // The process holding the control port's lock; -1 when none does.
    static pid_t LockHolder(int control) {
        const int fd = open(LockFile(control).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        const bool asked = fcntl(fd, F_GETLK, &l) == 0;
        close(fd);
        return asked && l.l_type != F_UNLCK ? l.l_pid : -1;
    }
    // The first control port from `from` on whose lock nobody holds.
    static int FreeControlPort(int from) {
        int control = from;
        while (control <= 32767 && LockHolder(control) >= 0) ++control;
        return control <= 32767 ? control : 1;
    }
    bool Running() const {
        int status = 0;
        return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
    }
    bool Ours() const { return Running() && LockHolder(control) == pid; }
    bool Admin(std::vector<std::string> args) {
        if (!Ours()) {
            std::fprintf(stderr, "%s: tgtd on control port %d is not this benchmark's: left alone\n", bench, control);
            return false;
        }
        args.insert(args.begin(), {"tgtadm", "-C", std::to_string(control)});
        return RunToEnd(args, log);
    }
    bool Target(std::vector<std::string> args) {
        args.insert(args.begin(), {"--lld", "iscsi"});
        return Admin(args);
    }
    // Target kTarget on the loopback, its LUNs 1 to `units` each a file of
    // `unitBytes` in `dir` that holds nothing yet (tgt.img, then tgt2.img on).
    bool Start(const std::filesystem::path& dir, uint64_t unitBytes, unsigned units = 1) {
        std::filesystem::create_directories(dir);
        log = (dir / "tgt.log").string();
        // A port another tgtd holds ends ours at once: another port is tried.
        for (int attempt = 0; attempt < 10 && !Ours(); ++attempt) {
            Stop();
            control = FreeControlPort(control < 0 ? 1024 + getpid() % 30000 : control + 1);
            port = FreeLoopbackPort();
            pid = Spawn({"tgtd", "-f", "-C", std::to_string(control), "--iscsi",
                         "portal=127.0.0.1:" + std::to_string(port)},
                        log, true);
            if (pid <= 0) {
                std::fprintf(stderr, "%s: cannot run tgtd (Debian's tgt: make bench installs it)\n", bench);
                return false;
            }
            for (int i = 0; i < 100 && Running() && LockHolder(control) != pid; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        bool up = false;
        for (int i = 0; i < 100 && !up && Ours(); ++i) {
            up = Target({"--op", "show", "--mode", "target"});
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        bool ok = up && Target({"--op", "new", "--mode", "target", "--tid", "1", "-T", kTarget});
        for (unsigned lun = 1; lun <= units && ok; ++lun) {
            const std::string image = (dir / (lun == 1 ? "tgt.img" : "tgt" + std::to_string(lun) + ".img")).string();
            std::ofstream{image};
            std::filesystem::resize_file(image, unitBytes);
            ok = Target({"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", std::to_string(lun), "-b",
                         image});
        }
        ok = ok && Target({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"});
        // The session keys the program's portal offers, so both move the
        // same PDUs for the same commands.
        for (const auto& [k, v] : std::vector<std::pair<const char*, const char*>>{
                 {"InitialR2T", "No"}, {"ImmediateData", "Yes"}, {"FirstBurstLength", "262144"},
                 {"MaxBurstLength", "1048576"}, {"MaxRecvDataSegmentLength", "262144"},
                 {"MaxXmitDataSegmentLength", "262144"}})
            ok = ok && Target({"--op", "update", "--mode", "target", "--tid", "1", "--name", k, "--value", v});
        if (!ok) {
            std::fprintf(stderr, "%s: tgt did not start (control port %d):\n%s", bench, control,
                         FileText(log).c_str());
        }
        return ok;
    }
    // tgtd ignores SIGTERM: it is told to end, and killed if it will not.
    void Stop() {
        if (pid <= 0) return;
        if (Ours()) {
            Target({"--op", "delete", "--mode", "target", "--tid", "1", "--force"});
            Admin({"--op", "delete", "--mode", "system"});
        }
        int status = 0;
        for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (kill(pid, SIGKILL) == 0) waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Tgt() { Stop(); }
};

}  // namespace bench
