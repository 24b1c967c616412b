// keltavox as systemd runs it from keltavox@.service: the example
// environment file, read as systemd reads an EnvironmentFile=, and the
// unit's own environment, working directory and command line.  Where a
// systemd runs, the same through systemd-run, with the unit's sandbox.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include "case_name.h"
#include "testutil.h"

using namespace kvtest;

namespace {

using assignments = std::map<std::string, std::string>;

// ------------------------------------------- EnvironmentFile= syntax

// systemd's rules (systemd.exec(5), "EnvironmentFile="; the parser of
// systemd 252): lines without "=" and lines beginning with "#" or ";" are
// ignored; leading and trailing blanks go; outside quotes a backslash
// takes the next character literally and one before a newline continues
// the line; '...' is verbatim, "..." knows \" \\ \` \$ and the
// continuation and keeps any other backslash; quoted values span lines.
// A comment that ends in a backslash goes on into the next line (until
// systemd 254).
// Assignments whose names are not variable names are dropped.
assignments parse_env_file(const std::string& text) {
    enum {
        pre_key,
        key,
        pre_value,
        value,
        value_escape,
        single_quoted,
        double_quoted,
        double_escape,
        comment,
        comment_escape
    } state = pre_key;
    const auto newline = [](char c) { return c == '\n' || c == '\r'; };
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    assignments out;
    std::string k, v;
    std::size_t key_end = std::string::npos, value_end = std::string::npos;
    const auto push = [&] {
        if (key_end != std::string::npos) k.resize(key_end);
        if (value_end != std::string::npos) v.resize(value_end);
        bool valid = !k.empty() && !std::isdigit(static_cast<unsigned char>(k[0]));
        for (char c : k) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
        if (valid) out[k] = v;
        k.clear();
        v.clear();
        key_end = value_end = std::string::npos;
    };
    for (char c : text) {
        switch (state) {
        case pre_key:
            if (c == '#' || c == ';')
                state = comment;
            else if (!blank(c)) {
                state = key;
                k = c;
            }
            break;
        case key:
            if (newline(c)) {
                state = pre_key;
                k.clear();
                key_end = std::string::npos;
            } else if (c == '=')
                state = pre_value;
            else {
                if (!blank(c))
                    key_end = std::string::npos;
                else if (key_end == std::string::npos)
                    key_end = k.size();
                k += c;
            }
            break;
        case pre_value:
            if (newline(c)) {
                state = pre_key;
                push();
            } else if (c == '\'')
                state = single_quoted;
            else if (c == '"')
                state = double_quoted;
            else if (c == '\\')
                state = value_escape;
            else if (!blank(c)) {
                state = value;
                v += c;
            }
            break;
        case value:
            if (newline(c)) {
                state = pre_key;
                push();
            } else if (c == '\\') {
                state = value_escape;
                value_end = std::string::npos;
            } else {
                if (!blank(c))
                    value_end = std::string::npos;
                else if (value_end == std::string::npos)
                    value_end = v.size();
                v += c;
            }
            break;
        case value_escape:
            state = value;
            if (!newline(c)) {
                v += c;
                value_end = std::string::npos;
            }
            break;
        case single_quoted:
            if (c == '\'')
                state = pre_value;
            else
                v += c;
            break;
        case double_quoted:
            if (c == '"')
                state = pre_value;
            else if (c == '\\')
                state = double_escape;
            else
                v += c;
            break;
        case double_escape:
            state = double_quoted;
            if (c == '"' || c == '\\' || c == '`' || c == '$')
                v += c;
            else if (c != '\n') {
                v += '\\';
                v += c;
            }
            break;
        case comment:
            if (c == '\\')
                state = comment_escape;
            else if (newline(c))
                state = pre_key;
            break;
        case comment_escape: state = comment; break;
        }
    }
    if (state != pre_key && state != key && state != comment && state != comment_escape) push();
    return out;
}

struct env_case {
    const char* name;
    const char* text;
    assignments expected;
};

// The rules as systemd.exec(5) states them, so that the test's reading of
// the example cannot drift from systemd's.
const env_case env_cases[] = {
    {"blanks", "  A=  one  two \t\r\n", {{"A", "one  two"}}},
    {"comments", "# A=1\n; B=2\nno assignment\nC=3", {{"C", "3"}}},
    {"backslash_unquoted", "GTPATH=C:\\GT\nB=a\\\\b", {{"GTPATH", "C:GT"}, {"B", "a\\b"}}},
    {"continuation", "A=one \\\ntwo\nB=3", {{"A", "one two"}, {"B", "3"}}},
    {"single_quotes", "GTPATH='C:\\GT'  \nB='x\ny'", {{"GTPATH", "C:\\GT"}, {"B", "x\ny"}}},
    {"double_quotes", "A=\"C:\\\\GT \\$X \\q \\\"\"", {{"A", "C:\\GT $X \\q \""}}},
    {"quotes_inside", "A=it's \"so\"", {{"A", "it's \"so\""}}},
    {"empty_values", "A=\nB=", {{"A", ""}, {"B", ""}}},
    {"bad_names", "1A=x\nA-B=y\nA B=z", {}},
    {"comment_continued", "# note \\\nA=1\nB=2", {{"B", "2"}}},
};

class EnvironmentFile : public ::testing::TestWithParam<env_case> {};

TEST_P(EnvironmentFile, IsReadAsSystemdDocumentsIt) {
    EXPECT_EQ(parse_env_file(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, EnvironmentFile, ::testing::ValuesIn(env_cases),
                         [](const auto& i) { return case_name(i.param.name); });

// ------------------------------------------------------- the unit

// A host path as an instance name, as "systemd-escape --path" makes it,
// and back again as %f gives it.
std::string escape_path(const std::string& path) {
    std::string name;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '/') {
            if (!name.empty() && i + 1 < path.size() && path[i + 1] != '/') name += '-';
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
                   (c == '.' && !name.empty())) {
            name += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            name += hex;
        }
    }
    return name;
}

std::string unescape_name(const std::string& name) {
    std::string path = "/";
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '-')
            path += '/';
        else if (name.compare(i, 2, "\\x") == 0 && i + 3 < name.size()) {
            path += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else
            path += name[i];
    }
    return path;
}

// The [Service] settings of keltavox@.service as this build installs it
// (its programs in the build directory), key and value, in order.
std::vector<std::pair<std::string, std::string>> service_settings() {
    std::string text = read_file(std::string(KVOX_SOURCE_DIR) + "/systemd/keltavox@.service.in");
    for (const std::string dir : {"@bindir@", "@libexecdir@"})
        for (std::size_t at; (at = text.find(dir)) != std::string::npos;)
            text.replace(at, dir.size(), KVOX_BIN_DIR);
    std::vector<std::pair<std::string, std::string>> settings;
    std::istringstream lines(text);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (section != "[Service]" || eq == std::string::npos) continue;
        EXPECT_NE(line.back(), '\\')
            << "a continued line, which this reading does not join: " << line;
        EXPECT_EQ(line.find_first_of("\"'@$"), std::string::npos)
            << "quotes, variables or an unmade substitution, which this reading does not take: "
            << line;
        settings.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return settings;
}

// A unit value with its specifiers for instance `name` filled in.
std::string expand(const std::string& value, const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 'i': out += name; break;
        case 'f': out += unescape_name(name); break;
        case '%': out += '%'; break;
        default: ADD_FAILURE() << "a specifier this test does not know: " << value;
        }
    }
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::string setting(const std::vector<std::pair<std::string, std::string>>& settings,
                    const std::string& key) {
    std::string found;
    for (const auto& [k, v] : settings)
        if (k == key) {
            EXPECT_TRUE(found.empty()) << key << " more than once";
            found = v;
        }
    return found;
}

// The example as the sysop makes it for this drive: the tools are found in
// the build directory, as an installed system finds them in /usr/bin.
std::string example_conf() {
    std::string text = read_file(std::string(KVOX_SOURCE_DIR) + "/systemd/EXAMPLE.conf");
    // systemd 254 stopped continuing a comment that ends in a backslash.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line[0] == '#' && line.back() == '\\') << line;
    const std::string path_line = "#PATH=/usr/local/bin:/usr/bin:/bin\n";
    const std::size_t at = text.find(path_line);
    if (at == std::string::npos) throw std::runtime_error("EXAMPLE.conf has no PATH line");
    return text.replace(at, path_line.size(),
                        "PATH=" + std::string(KVOX_BIN_DIR) + ":/usr/bin:/bin\n");
}

// What would start keltavox@NAME.path again: the changes its PathChanged=
// watches for in MAILOUT.
struct mail_watch {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    explicit mail_watch(const std::string& dir) {
        if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(),
                                          IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                              IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM |
                                              IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify on " + dir);
    }
    ~mail_watch() { ::close(fd); }
    // The number of changes since the last call.
    int changes() {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + got;
                 p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                ++n;
        return n;
    }
};

const files mail = {{"0001.PKT", std::string(3000, 'm') + "packet"},
                    {"0002.PKT", "another packet\r\n"}};

// The environment systemd gives the service: its own PATH, the unit's
// Environment=, then the environment file over it (the sanitizers' options
// of the test run pass through).
std::map<std::string, std::string> service_env(
    const std::vector<std::pair<std::string, std::string>>& settings, const std::string& name,
    const assignments& conf) {
    std::map<std::string, std::string> env;
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) env[keep] = v;
    env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";
    for (const auto& [k, v] : settings)
        if (k == "Environment")
            for (const std::string& w : words(v)) {
                const std::size_t eq = w.find('=');
                env[w.substr(0, eq)] = expand(w.substr(eq + 1), name);
            }
    for (const auto& [k, v] : conf) env[k] = v;
    return env;
}

TEST(Service, TheExampleEnvironmentFileRunsAConversionAndTheNextRunChangesNothing) {
    mail_drive d;
    const std::string bag = d.mailout + "/B0001.ZIP";
    make_bag(bag, mail);
    ASSERT_NE(one_x_problems(read_file(bag)), "");

    const auto settings = service_settings();
    const std::string name = escape_path(d.c);
    ASSERT_EQ(unescape_name(name), d.c);
    EXPECT_EQ(expand(setting(settings, "EnvironmentFile"), name), "/etc/keltavox" + d.c + ".conf");
    const assignments conf = parse_env_file(example_conf());
    EXPECT_EQ(conf.at("GTPATH"), "C:\\GT");
    const auto env = service_env(settings, name, conf);
    std::vector<std::string> argv;
    for (const std::string& w : words(setting(settings, "ExecStart")))
        argv.push_back(expand(w, name));
    // kvsettle, watching MAILOUT, runs keltavox log; here without its pause.
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], std::string(KVOX_BIN_DIR) + "/kvsettle");
    EXPECT_EQ(argv[3], d.mailout);
    EXPECT_EQ(argv[4], std::string(KVOX_BIN_DIR) + "/keltavox");
    argv[1] = "0";
    const std::string dir = expand(setting(settings, "WorkingDirectory"), name);

    mail_watch watch(d.mailout);
    run_result r = run(argv, env, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(one_x_problems(read_file(bag)), "");
    EXPECT_EQ(bag_files(bag), upper_names(mail));
    EXPECT_NE(d.log().find("KVZIP: Creating C:\\MAILOUT\\KVOXNEW.$$$\\B0001.ZIP\r\n"),
              std::string::npos)
        << d.log();
    // The plain console, for the journal.
    EXPECT_NE(r.err.find("\nChecking C:\\MAILOUT\\B0001.ZIP"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\r"), std::string::npos) << r.err;
    EXPECT_GT(watch.changes(), 0);

    // The run its own renames would start (were systemd still watching)
    // finds nothing to do and changes nothing that is watched.
    const std::string converted = read_file(bag);
    r = run(argv, env, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(watch.changes(), 0);
    EXPECT_EQ(list_dir(d.mailout), std::vector<std::string>{"B0001.ZIP"});
    EXPECT_EQ(read_file(bag), converted);
}

// How the tests reach a systemd that starts services for them: root's user
// manager of scripts/systemd-session.sh (KVOX_SYSTEMD_SESSION=user), or
// PID 1.  Empty where there is none; `why` then says so.
std::vector<std::string> systemd_scope(std::string& why) {
    const char* session = std::getenv("KVOX_SYSTEMD_SESSION");
    if (session && std::string(session) == "user") return {"--user"};
    if (::geteuid() != 0)
        why = "not root";
    else if (!exists("/run/systemd/system"))
        why =
            "PID 1 is not systemd and no scripts/systemd-session.sh runs (ctest's "
            "systemd_units runs these tests under it)";
    else
        return {"--system"};
    return {};
}

// The environment systemctl, systemd-run and journalctl need to reach it.
std::map<std::string, std::string> systemd_env() {
    std::map<std::string, std::string> env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    for (const char* keep : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "SYSTEMD_LOG_LEVEL"})
        if (const char* v = std::getenv(keep)) env[keep] = v;
    return env;
}

// The same through systemd-run, where a systemd runs and lets us start
// services: every [Service] setting of the unit but its output, and
// kvsettle without its pause.  The drive is in the build directory, which
// the unit's private /tmp would hide; its path holds a dash (kvox-XXXXXX),
// and the environment file is named as the unit names it, in a directory
// of the test's.
TEST(Service, RunsInTheUnitsSandboxUnderSystemd) {
    std::string why;
    const std::vector<std::string> scope = systemd_scope(why);
    if (scope.empty()) GTEST_SKIP() << why;
    const std::string build = KVOX_BIN_DIR;
    if (build.rfind("/tmp/", 0) == 0 || build.rfind("/var/tmp/", 0) == 0)
        GTEST_SKIP() << "the build directory is in /tmp, which the unit makes private";
    std::vector<std::string> systemd_run{"/usr/bin/systemd-run"};
    systemd_run.insert(systemd_run.end(), scope.begin(), scope.end());
    {
        std::vector<std::string> argv = systemd_run;
        argv.insert(argv.end(), {"--quiet", "--wait", "--collect", "/bin/true"});
        const run_result r = run(argv, systemd_env(), "/");
        if (r.status != 0) GTEST_SKIP() << "systemd-run cannot start a service here: " << r.err;
    }

    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", build.c_str(), 1);
    mail_drive d;
    temp_dir etc;
    if (old_tmpdir)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");

    const std::string bag = d.mailout + "/B0001.ZIP";
    make_bag(bag, mail);
    const std::string name = escape_path(d.c);
    const auto settings = service_settings();
    const std::string etc_dir = "/etc/keltavox";
    const std::string conf_in_etc = expand(setting(settings, "EnvironmentFile"), name);
    ASSERT_EQ(conf_in_etc.rfind(etc_dir + "/", 0), 0u) << conf_in_etc;
    const std::string conf = etc.path + conf_in_etc.substr(etc_dir.size());
    make_dirs(conf.substr(0, conf.rfind('/')));
    write_file(conf, example_conf());

    std::vector<std::string> argv = systemd_run;
    argv.insert(argv.end(), {"--quiet", "--pipe", "--wait", "--collect"});
    for (const auto& [k, v] : settings) {
        if (k == "ExecStart" || k.rfind("Standard", 0) == 0) continue;
        argv.push_back("--property=" + k + "=" + (k == "EnvironmentFile" ? conf : expand(v, name)));
    }
    argv.push_back("--");
    const std::size_t program = argv.size();
    for (const std::string& w : words(setting(settings, "ExecStart")))
        argv.push_back(expand(w, name));
    argv[program + 1] = "0";

    run_result r = run(argv, systemd_env(), "/");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(one_x_problems(read_file(bag)), "");
    EXPECT_EQ(bag_files(bag), upper_names(mail));
    EXPECT_NE(r.err.find("\nChecking C:\\MAILOUT\\B0001.ZIP"), std::string::npos) << r.err;
}

// ------------------------------------------------------------- kvsettle

// kvsettle with no pause and at most three runs, watching `dir`, running
// the program of a case: what came into the directory during a run starts
// another, Keltavox's own changes do not.
struct settle_case {
    const char* name;
    // Makes what the case needs; returns the program and its arguments.
    std::function<std::vector<std::string>(const std::string& dir, const std::string& elsewhere)>
        setup;
    int runs;
    int status;
};

const settle_case settle_cases[] = {
    {"file_written",  // once: cp -n leaves the copy of the first run alone
     [](const std::string& dir, const std::string& elsewhere) {
         write_file(elsewhere + "/B0001.ZIP", "bag");
         return std::vector<std::string>{"/usr/bin/cp", "-n", elsewhere + "/B0001.ZIP", dir};
     },
     2, 0},
    {"written_during_every_run",
     [](const std::string& dir, const std::string&) {
         return std::vector<std::string>{"/usr/bin/mktemp", dir + "/B000XXXXXX"};
     },
     3, 0},
    {"renamed_in_from_elsewhere",
     [](const std::string& dir, const std::string& elsewhere) {
         write_file(elsewhere + "/B0001.ZIP", "bag");
         return std::vector<std::string>{"/usr/bin/mv", elsewhere + "/B0001.ZIP", dir};
     },
     2, 1},
    {"renamed_within",
     [](const std::string& dir, const std::string&) {
         write_file(dir + "/B0001.TMP", "bag");
         return std::vector<std::string>{"/usr/bin/mv", dir + "/B0001.TMP", dir + "/B0001.ZIP"};
     },
     2, 1},
    {"swapped_out_of_the_private_place",
     [](const std::string& dir, const std::string&) {
         make_dirs(dir + "/KVOXNEW.$$$");
         write_file(dir + "/KVOXNEW.$$$/B0001.ZIP", "new bag");
         write_file(dir + "/B0001.ZIP", "bag");
         return std::vector<std::string>{"/usr/bin/mv", dir + "/KVOXNEW.$$$/B0001.ZIP",
                                         dir + "/B0001.ZIP"};
     },
     1, 0},
    {"back_from_a_hidden_name",
     [](const std::string& dir, const std::string&) {
         write_file(dir + "/.kvkeep.B0001.ZIP", "bag");
         return std::vector<std::string>{"/usr/bin/mv", dir + "/.kvkeep.B0001.ZIP",
                                         dir + "/B0001.ZIP"};
     },
     1, 0},
    {"hidden_name_written",
     [](const std::string& dir, const std::string&) {
         return std::vector<std::string>{"/usr/bin/touch", dir + "/.kvnew.B0001.ZIP"};
     },
     1, 0},
    {"deleted",
     [](const std::string& dir, const std::string&) {
         write_file(dir + "/B0001.ZIP", "bag");
         return std::vector<std::string>{"/usr/bin/rm", dir + "/B0001.ZIP"};
     },
     1, 0},
    {"failed",
     [](const std::string&, const std::string&) {
         return std::vector<std::string>{"/usr/bin/false"};
     },
     1, 1},
};

// The runs kvsettle made, by what it said between them.
int settle_runs(const std::string& err) {
    int runs = 1;
    for (std::size_t at = 0; (at = err.find("running again", at)) != std::string::npos; ++at)
        ++runs;
    return runs;
}

class Settle : public ::testing::TestWithParam<settle_case> {};

TEST_P(Settle, RunsAgainOnlyForWhatCameDuringARun) {
    temp_dir t;
    const std::string dir = t.path + "/MAILOUT", elsewhere = t.path + "/elsewhere";
    make_dirs(dir);
    make_dirs(elsewhere);
    std::vector<std::string> argv{bin("kvsettle"), "0", "3", dir};
    for (const std::string& a : GetParam().setup(dir, elsewhere)) argv.push_back(a);
    const run_result r = run(argv, base_env(), t.path);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_EQ(settle_runs(r.err), GetParam().runs) << r.err;
    EXPECT_EQ(r.err.find("during each of 3 runs") != std::string::npos, GetParam().runs == 3)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, Settle, ::testing::ValuesIn(settle_cases),
                         [](const auto& i) { return case_name(i.param.name); });

// A conversion by keltavox itself (a B bag and a G bag holding one) is
// one run: its swaps and hidden names are its own.
TEST(Settle, AConversionIsOneRun) {
    mail_drive d;
    temp_dir work;
    make_bag(d.mailout + "/B0001.ZIP", mail);
    make_bag(work.path + "/B0002.ZIP", mail);
    make_bag(d.mailout + "/G0001.ZIP", files{{"B0002.ZIP", read_file(work.path + "/B0002.ZIP")}},
             {"-0"});
    const run_result r =
        run({bin("kvsettle"), "0", "3", d.mailout, bin("keltavox"), "log"}, d.env, d.c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(settle_runs(r.err), 1) << r.err;
    EXPECT_EQ(one_x_problems(read_file(d.mailout + "/B0001.ZIP")), "");
    EXPECT_NE(d.log().find("KVZIP: Creating C:\\MAILOUT\\KVOXNEW.$$$\\G0001.ZIP"),
              std::string::npos)
        << d.log();
}

TEST(Settle, RefusesBadArgumentsAndRunsOnceUnwatched) {
    temp_dir t;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"5", "10", t.path},
                                                 {"x", "10", t.path, "/usr/bin/true"},
                                                 {"5", "0", t.path, "/usr/bin/true"},
                                                 {"5", "10", t.path, "true"}}) {
        std::vector<std::string> argv{bin("kvsettle")};
        argv.insert(argv.end(), args.begin(), args.end());
        const run_result r = run(argv, base_env(), t.path);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("usage: kvsettle"), std::string::npos) << r.err;
    }
    // A directory it cannot watch: the program runs once all the same.
    const run_result r =
        run({bin("kvsettle"), "0", "3", t.path + "/none", "/usr/bin/touch", t.path + "/ran"},
            base_env(), t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(t.path + "/ran"));
    EXPECT_NE(r.err.find("kvsettle: cannot watch " + t.path + "/none"), std::string::npos) << r.err;
    EXPECT_EQ(settle_runs(r.err), 1) << r.err;
}

// ------------------------------------------------ the units under systemd

using steady = std::chrono::steady_clock;

// Seconds until `done`, looked at every 50 ms; -1 after `limit` seconds
// (a drop takes the 5 s pause and a run, a drop during a run one more).
double wait_for(const std::function<bool()>& done, double limit = 45) {
    const auto start = steady::now();
    for (;;) {
        const double took = std::chrono::duration<double>(steady::now() - start).count();
        if (done()) return took;
        if (took > limit) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool converted(const std::string& bag) {
    try {
        return exists(bag) && one_x_problems(read_file(bag)).empty();
    } catch (const std::exception&) {
        return false;
    }
}

uid_t owner(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// One journal entry: field, value.
using journal_entry = std::map<std::string, std::string>;

// journalctl's export format: KEY=VALUE lines, an empty line after each
// entry; a binary value is KEY, a newline, its length (64 bits,
// little-endian) and its bytes.
std::vector<journal_entry> parse_export(const std::string& text) {
    std::vector<journal_entry> entries(1);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty()) {
            entries.emplace_back();
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            entries.back()[line.substr(0, eq)] = line.substr(eq + 1);
            continue;
        }
        if (at + 8 > text.size()) break;
        const std::uint64_t n = get_le(text, at, 8);
        if (at + 8 + n > text.size()) break;
        entries.back()[line] = text.substr(at + 8, n);
        at += 8 + n + 1;
    }
    if (entries.back().empty()) entries.pop_back();
    return entries;
}

// A drive of a GT Power system at a host directory, as the sysop sets it
// up for the units: KELTA.INI, the environment file from the package's
// example, the unit's name from systemd-escape.
struct unit_drive {
    std::string c, mailout, unit;  // unit: keltavox@NAME, without a suffix
    std::string bag(int n) const { return mailout + "/B000000" + std::to_string(n) + ".MO1"; }
};

class Units : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            set_up();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    static void TearDownTestSuite();
    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
        if (!failure.empty()) FAIL() << failure;
    }

    static void set_up();
    static run_result call(std::vector<std::string> argv, bool keep_out = false) {
        if (argv[0] == "systemctl") argv.insert(argv.begin() + 1, scope.begin(), scope.end());
        argv[0] = (argv[0].rfind("user", 0) == 0 ? "/usr/sbin/" : "/usr/bin/") + argv[0];
        return run(argv, systemd_env(), "/", keep_out, 60);
    }
    static std::string must(const std::vector<std::string>& argv) {
        const run_result r = call(argv, true);
        if (r.status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + ": " + r.err);
        return r.out;
    }
    static unit_drive make_drive(const std::string& dir, const std::string& ini);
    // ActiveState, and whether a run of the service has ended.
    static std::pair<std::string, bool> state(const unit_drive& d) {
        const run_result r = call({"systemctl", "show", "-p", "ActiveState", "-p",
                                   "ExecMainExitTimestampMonotonic", d.unit + ".service"},
                                  true);
        const bool ended = r.out.find("ExecMainExitTimestampMonotonic=0\n") == std::string::npos;
        const std::size_t at = r.out.find("ActiveState=");
        return {
            at == std::string::npos ? "" : r.out.substr(at + 12, r.out.find('\n', at) - at - 12),
            ended};
    }
    // Not running, after a run or a start that failed.
    static bool idle(const unit_drive& d) {
        const auto [active, ended] = state(d);
        return (ended && active == "inactive") || active == "failed";
    }
    // The journal's entries of a unit: its processes' and the manager's
    // about it.
    static std::vector<journal_entry> journal(const unit_drive& d) {
        const bool user = scope[0] == "--user";
        const std::string unit = d.unit + ".service";
        return parse_export(must({"journalctl", "--no-pager", "-o", "export", "--since", since,
                                  (user ? "_SYSTEMD_USER_UNIT=" : "_SYSTEMD_UNIT=") + unit, "+",
                                  (user ? "USER_UNIT=" : "UNIT=") + unit}));
    }
    // The lines keltavox wrote to the journal for a unit.
    static std::vector<journal_entry> run_lines(const unit_drive& d) {
        std::vector<journal_entry> lines;
        for (const journal_entry& e : journal(d))
            if (e.count("SYSLOG_IDENTIFIER") && e.at("SYSLOG_IDENTIFIER") == "keltavox" &&
                e.count("_TRANSPORT") && e.at("_TRANSPORT") == "stdout")
                lines.push_back(e);
        return lines;
    }
    static bool has_line(const std::vector<journal_entry>& lines, const std::string& message) {
        for (const journal_entry& e : lines)
            if (e.count("MESSAGE") && e.at("MESSAGE") == message) return true;
        return false;
    }

    static inline std::string skip, failure;
    static inline std::vector<std::string> scope;
    static inline const std::string base = "/srv/kvox-units", user_name = "kvoxunits";
    static inline bool user_made = false;
    static inline uid_t uid = 0;
    static inline gid_t gid = 0;
    static inline std::string bag_bytes_, drop_in;
    static inline std::vector<unit_drive> drives;
    // Dashes and spaces; dots, several levels and letters beyond ASCII; the
    // run that packs slowly; the drive whose unit runs as its owner; the
    // drive with a timer and no path unit.
    static inline unit_drive dash_space, waiting, slow, as_owner, by_timer;
    static inline steady::time_point dropped;
    static inline std::string since;  // journalctl's --since: the journal may be older
    static inline std::thread drop_during;
    static inline std::string state_at_drop;
    static inline std::optional<steady::time_point> dropped_during;
};

unit_drive Units::make_drive(const std::string& dir, const std::string& ini) {
    unit_drive d{dir, dir + "/MAILOUT", ""};
    make_dirs(d.c + "/GT/KELTA");
    make_dirs(d.mailout);
    write_file(d.c + "/GT/KELTA/KELTA.INI", ini);
    const std::string conf = "/etc/keltavox" + d.c + ".conf";
    make_dirs(conf.substr(0, conf.rfind('/')));
    write_file(conf, read_file("/usr/share/doc/keltavox/examples/EXAMPLE.conf"));
    std::string name = must({"systemd-escape", "--path", "--template=keltavox@.path", d.c});
    if (!name.empty() && name.back() == '\n') name.pop_back();
    d.unit = name.substr(0, name.size() - 5);
    drives.push_back(d);
    return d;
}

void Units::set_up() {
    scope = systemd_scope(skip);
    if (scope.empty()) return;
    if (scope[0] != "--user") {
        skip =
            "the package's units are not installed here; scripts/systemd-session.sh installs "
            "them (ctest's systemd_units)";
        return;
    }
    since = "@" + std::to_string(std::time(nullptr) - 1);
    must({"useradd", "-M", "-l", "-U", "-s", "/usr/sbin/nologin", user_name});
    user_made = true;
    const passwd* pw = ::getpwnam(user_name.c_str());
    if (!pw) throw std::runtime_error("useradd made no " + user_name);
    uid = pw->pw_uid;
    gid = pw->pw_gid;

    temp_dir t;
    make_bag(t.path + "/B0000001.MO1", mail);
    bag_bytes_ = read_file(t.path + "/B0000001.MO1");
    if (one_x_problems(bag_bytes_).empty()) throw std::runtime_error("the bag needs no conversion");

    const std::string kv = "[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n";
    dash_space = make_drive(base + "/gt-c/my c", kv);
    waiting = make_drive(base +
                             "/bbs.d/gr\xc3\xb6\xc3\x9f"
                             "e/c",
                         kv);
    slow = make_drive(base + "/slow", "[KELTAVOX]\r\nZIP=SLOWZIP\r\nUNZIP=KVUNZIP\r\n");
    as_owner = make_drive(base + "/owner", kv);
    by_timer = make_drive(base + "/timer only", kv);
    // The packer of the slow drive says when it starts, then takes 3 s.
    write_script(slow.c + "/SLOWZIP", ": > '" + slow.c + "/PACKING'\nsleep 3\nexec kvzip \"$@\"");
    for (const unit_drive& d : {dash_space, as_owner})
        must({"chown", "-R", std::to_string(uid) + ":" + std::to_string(gid), d.c});
    drop_in = "/etc/systemd/user/" + as_owner.unit + ".service.d/owner.conf";
    make_dirs(drop_in.substr(0, drop_in.rfind('/')));
    write_file(drop_in, "[Service]\nUser=" + user_name + "\nGroup=" + user_name + "\n");
    must({"systemctl", "daemon-reload"});

    write_file(waiting.bag(1), bag_bytes_);
    write_file(by_timer.bag(1), bag_bytes_);
    std::vector<std::string> enable{"systemctl", "enable", "--now"};
    for (const unit_drive& d : drives)
        enable.push_back(d.unit + (d.c == by_timer.c ? ".timer" : ".path"));
    must(enable);
    // Starting a path unit runs the service once; the drops below come after.
    for (const unit_drive& d : {dash_space, slow, as_owner})
        if (wait_for([&] { return idle(d); }) < 0)
            throw std::runtime_error(d.unit + ".service did not run once when enabled");
    for (const unit_drive& d : {dash_space, slow, as_owner}) write_file(d.bag(1), bag_bytes_);
    dropped = steady::now();
    if (::chown(dash_space.bag(1).c_str(), uid, gid) != 0) throw std::runtime_error("chown");
    // The second bag of the slow drive comes while its first is packed,
    // renamed into place from elsewhere on the drive, whatever the other
    // tests are doing meanwhile.
    write_file(slow.c + "/B0000002.MO1", bag_bytes_);
    drop_during = std::thread([] {
        if (wait_for([] { return exists(slow.c + "/PACKING"); }) < 0) return;
        state_at_drop = state(slow).first;
        if (std::rename((slow.c + "/B0000002.MO1").c_str(), slow.bag(2).c_str()) == 0)
            dropped_during = steady::now();
    });
}

void Units::TearDownTestSuite() {
    if (drop_during.joinable()) drop_during.join();
    if (scope.empty() || scope[0] != "--user") return;
    std::vector<std::string> disable{"systemctl", "disable", "--now"};
    for (const unit_drive& d : drives)
        for (const char* suffix : {".path", ".timer", ".service"})
            disable.push_back(d.unit + suffix);
    if (drives.size()) call(disable);
    call({"systemctl", "reset-failed"});
    ::nftw("/etc/keltavox", remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    ::nftw(base.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (!drop_in.empty())
        ::nftw(drop_in.substr(0, drop_in.rfind('/')).c_str(), remove_entry, 16,
               FTW_DEPTH | FTW_PHYS);
    if (user_made) call({"userdel", user_name});
    call({"systemctl", "daemon-reload"});
}

// A bag dropped into MAILOUT when no run works: the path unit starts the
// service, which takes the environment file named by a directory whose
// path holds a dash and a space.  Root's manager; the drive and the bag
// belong to another user, whose the new bag stays, and whose the log is:
// a run started as root acts as the drive's owner.
TEST_F(Units, ABagDroppedIntoAnIdleMailDirectoryIsConverted) {
    const double took = wait_for([] { return converted(dash_space.bag(1)); });
    ASSERT_GE(took, 0) << dash_space.unit << ": not converted";
    std::cout << "[ figure ] a bag dropped into an idle MAILOUT converted after "
              << std::chrono::duration<double>(steady::now() - dropped).count() << " s\n";
    EXPECT_EQ(bag_files(dash_space.bag(1)), upper_names(mail));
    EXPECT_EQ(owner(dash_space.bag(1)), uid);
    EXPECT_EQ(owner(dash_space.c + "/GT/KELTAVOX.LOG"), uid);
    EXPECT_TRUE(wait_for([] { return idle(dash_space); }) >= 0);
    EXPECT_EQ(state(dash_space).first, "inactive");
}

// What the run said is in the journal, by its unit, as keltavox's lines
// on standard output; and the manager's word that the start succeeded.
TEST_F(Units, TheJournalShowsTheRunsLines) {
    ASSERT_GE(wait_for([] { return converted(dash_space.bag(1)) && idle(dash_space); }), 0);
    std::vector<journal_entry> lines;
    wait_for(
        [&] {
            lines = run_lines(dash_space);
            return has_line(lines, "Checking C:\\MAILOUT\\B0000001.MO1");
        },
        10);
    EXPECT_TRUE(has_line(lines, "Checking C:\\MAILOUT\\B0000001.MO1")) << lines.size();
    EXPECT_TRUE(has_line(lines, "Required PKUnzip Version for C:\\MAILOUT\\B0000001.MO1 = 2.00"));
    for (const journal_entry& e : lines) EXPECT_EQ(e.at("_UID"), "0");
    int done = 0;
    for (const journal_entry& e : journal(dash_space))
        if (e.count("JOB_TYPE") && e.at("JOB_TYPE") == "start" && e.count("JOB_RESULT"))
            done += e.at("JOB_RESULT") == "done" ? 1 : -100;
    EXPECT_EQ(done, 2) << "the run when the path unit started, and the one for the bag";
}

// A bag waiting when the path unit is enabled is converted then, in a
// directory whose path holds dots, letters beyond ASCII and several
// levels.
TEST_F(Units, ABagAlreadyThereWhenThePathUnitIsEnabledIsConverted) {
    EXPECT_GE(wait_for([] { return converted(waiting.bag(1)); }), 0) << waiting.unit;
    EXPECT_EQ(bag_files(waiting.bag(1)), upper_names(mail));
}

// The same for a timer enabled without the path unit: its start runs the
// service, not only its first expiry.
TEST_F(Units, ABagAlreadyThereWhenTheTimerIsEnabledIsConverted) {
    EXPECT_GE(wait_for([] { return converted(by_timer.bag(1)); }), 0) << by_timer.unit;
}

// A bag that comes while a run packs (3 s, by its packer) is converted
// with nothing else changing in MAILOUT: kvsettle runs again.
TEST_F(Units, ABagDroppedDuringARunIsConvertedWithoutAnotherChange) {
    drop_during.join();
    ASSERT_TRUE(dropped_during) << "no run packed, or the bag could not be dropped";
    EXPECT_EQ(state_at_drop, "activating");
    const double took = wait_for([] { return converted(slow.bag(2)); });
    ASSERT_GE(took, 0) << "the bag that came during the run was not converted";
    std::cout << "[ figure ] a bag dropped during a run (3 s of packing) converted after "
              << std::chrono::duration<double>(steady::now() - *dropped_during).count() << " s\n";
    EXPECT_TRUE(converted(slow.bag(1)));
    EXPECT_EQ(bag_files(slow.bag(2)), upper_names(mail));
    EXPECT_GE(wait_for([] { return idle(slow); }), 0);
    EXPECT_EQ(state(slow).first, "inactive");
}

// A drop-in naming the drive's owner as User= and Group=: keltavox runs as
// that user, so the new bag is the user's although root wrote the old one.
TEST_F(Units, ADropInWithUserRunsAsThatUser) {
    ASSERT_GE(wait_for([] { return converted(as_owner.bag(1)) && idle(as_owner); }), 0)
        << as_owner.unit;
    EXPECT_EQ(owner(as_owner.bag(1)), uid);
    EXPECT_EQ(owner(as_owner.c + "/GT/KELTAVOX.LOG"), uid);
    std::vector<journal_entry> lines;
    wait_for(
        [&] {
            lines = run_lines(as_owner);
            return has_line(lines, "Checking C:\\MAILOUT\\B0000001.MO1");
        },
        10);
    ASSERT_TRUE(has_line(lines, "Checking C:\\MAILOUT\\B0000001.MO1"));
    for (const journal_entry& e : lines) EXPECT_EQ(e.at("_UID"), std::to_string(uid));
}

}  // namespace
