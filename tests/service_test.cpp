// keltavox as systemd runs it from keltavox@.service: the example
// environment file, read as systemd reads an EnvironmentFile=, and the
// unit's own environment, working directory and command line.  Where a
// systemd runs, the same through systemd-run, with the unit's sandbox.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>

#include <cctype>
#include <cstdlib>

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

// The same through systemd-run, where a systemd runs and lets us start
// services: every [Service] setting of the unit but its output and the
// pause before the run.  The drive is in the build directory, which the
// unit's private /tmp would hide.
TEST(Service, RunsInTheUnitsSandboxUnderSystemd) {
    if (!exists("/run/systemd/system") || ::geteuid() != 0)
        GTEST_SKIP() << "no systemd runs here that starts services for us";
    const std::string build = KVOX_BIN_DIR;
    if (build.rfind("/tmp/", 0) == 0 || build.rfind("/var/tmp/", 0) == 0)
        GTEST_SKIP() << "the build directory is in /tmp, which the unit makes private";
    if (run({"/usr/bin/systemd-run", "--quiet", "--wait", "--collect", "/bin/true"}, {}, "/")
            .status != 0)
        GTEST_SKIP() << "systemd-run cannot start a service here";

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
    const std::string conf = etc.path + "/" + name + ".conf";
    write_file(conf, example_conf());

    std::vector<std::string> argv{"/usr/bin/systemd-run", "--quiet", "--pipe", "--wait",
                                  "--collect"};
    for (const auto& [k, v] : service_settings()) {
        if (k == "ExecStart" || k == "ExecStartPre" || k.rfind("Standard", 0) == 0) continue;
        argv.push_back("--property=" + k + "=" + (k == "EnvironmentFile" ? conf : expand(v, name)));
    }
    argv.push_back("--");
    for (const std::string& w : words(setting(service_settings(), "ExecStart")))
        argv.push_back(expand(w, name));

    run_result r = run(argv, {{"PATH", "/usr/bin:/bin"}}, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(one_x_problems(read_file(bag)), "");
    EXPECT_EQ(bag_files(bag), upper_names(mail));
    EXPECT_NE(r.err.find("\nChecking C:\\MAILOUT\\B0001.ZIP"), std::string::npos) << r.err;
}

}  // namespace
