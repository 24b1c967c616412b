#include "testutil.h"

#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace kvtest {

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> base_env() {
    std::map<std::string, std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                             "TMPDIR", "HOME"})
        if (const char* v = std::getenv(name)) env[name] = v;
    env["PATH"] = std::string(KVOX_BIN_DIR) + ":/usr/bin:/bin";
    return env;
}

run_result run(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env,
               const std::string& dir, bool keep_out, int limit) {
    temp_dir scratch;
    std::string err_path = scratch.path + "/err";
    std::string out_path = scratch.path + "/out";

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, keep_out ? out_path.c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // KVOX_TEST_WRAPPER ("valgrind -q ...") goes before each program of ours.
    std::vector<std::string> argv_copy;
    const char* wrapper = std::getenv("KVOX_TEST_WRAPPER");
    const bool wrapped = wrapper && *wrapper && !argv.empty() &&
                         (argv[0] == bin("keltavox") || argv[0] == bin("kvzip") ||
                          argv[0] == bin("kvunzip"));
    if (wrapped) {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) argv_copy.push_back(w);
    }
    argv_copy.insert(argv_copy.end(), argv.begin(), argv.end());
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    // Its own process group, so that a test can be killed with all it ran.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    // Ctrl-C as at a terminal, even when the tests run where it is ignored.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = (wrapped ? posix_spawnp : posix_spawn)(&pid, args[0], &fa, &attr, args.data(),
                                                     envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    run_result r;
    if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);

    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    for (;;) {
        pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.err = read_file(err_path);
    if (keep_out) r.out = read_file(out_path);
    return r;
}

void make_bag(const std::string& bag, const std::map<std::string, std::string>& files,
              const std::vector<std::string>& options) {
    temp_dir scratch;
    std::vector<std::string> argv{"/usr/bin/zip", "-q", "-j", "-X"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(bag);
    for (const auto& [name, bytes] : files) {
        write_file(scratch.path + "/" + name, bytes);
        argv.push_back(scratch.path + "/" + name);
    }
    run_result r = run(argv, base_env(), scratch.path);
    if (r.status != 0) throw std::runtime_error("zip failed: " + r.err);
}

std::map<std::string, std::string> bag_files(const std::string& bag) {
    std::map<std::string, std::string> files;
    temp_dir scratch;
    run_result r = run({"/usr/bin/unzip", "-qq", "-o", bag, "-d", scratch.path},
                       base_env(), scratch.path);
    if (r.status != 0) throw std::runtime_error("unzip failed on " + bag + ": " + r.err);
    for (const std::string& n : list_dir(scratch.path))
        files[n] = read_file(scratch.path + "/" + n);
    return files;
}

files deep_files(const std::string& bag) {
    files out;
    for (const auto& [name, bytes] : bag_files(bag)) {
        if (bytes.rfind("PK\3\4", 0) != 0) {
            out[name] = bytes;
            continue;
        }
        temp_dir t;
        write_file(t.path + "/" + name, bytes);
        for (const auto& [inner, b] : deep_files(t.path + "/" + name)) out[name + "/" + inner] = b;
    }
    return out;
}

std::string bag_bytes(const files& content, const std::vector<std::string>& options) {
    temp_dir t;
    make_bag(t.path + "/BAG.ZIP", content, options);
    return read_file(t.path + "/BAG.ZIP");
}

mail_drive::mail_drive() : c(tmp.path + "/C"), mailout(c + "/MAILOUT") {
    make_dirs(c + "/GT/KELTA");
    make_dirs(mailout);
    env = base_env();
    env["KVOX_DRIVE_C"] = c;
    env["GTPATH"] = "C:\\GT";
    ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
}

run_result mail_drive::run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{bin("keltavox")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::run(argv, env, c);
}

std::string mail_drive::tools_dir() {
    std::string dir = tmp.path + "/tools";
    if (!exists(dir)) {
        make_dirs(dir);
        env["PATH"] = dir + ":" + env["PATH"];
    }
    return dir;
}

void mail_drive::tool(const std::string& name, const std::string& body) {
    std::string path = tools_dir() + "/" + name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

}  // namespace kvtest
